// Brotli decompression of one bundle entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace studora::content {

// The bytes of the one complete brotli stream `stream`; nothing when the stream is
// corrupt, truncated or followed by extra bytes.
std::optional<std::string> decompress(std::string_view stream);

}  // namespace studora::content
