// Base64 (standard alphabet, with padding), as the DevTools protocol carries bodies.
#pragma once

#include <string>
#include <string_view>

namespace studora::shell {

std::string base64_encode(std::string_view bytes);
// Characters outside the alphabet (padding, line breaks) are skipped.
std::string base64_decode(std::string_view text);

}  // namespace studora::shell
