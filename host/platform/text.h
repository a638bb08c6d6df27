// Text of the OS layer: UTF-8 throughout, with the conversions to and from the UTF-16
// of Windows. Pure, and free of error values, so that any code can include it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace studora::platform {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);
// UTF-8 to UTF-16 (input assumed valid; invalid bytes become U+FFFD).
std::u16string utf16_from_utf8(std::string_view text);
// Returns `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Paths as UTF-8 text and back, the same on every system. Never path::string() into a
// path again, nor a path made from a narrow string: on Windows the narrow form of a
// path is read back by the C locale, which turns every letter outside ASCII into others.
std::string utf8_path(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace studora::platform
