// Base64 of the standard alphabet with padding, on libsodium: the DevTools protocol
// carries response bodies and screenshots in it, and release keys and signatures are
// written in it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace studora {

std::string encode_base64(std::string_view bytes);

// Strict: padding required, nothing outside the alphabet. Fails with the offset of the
// first character that is not Base64.
Result<std::string> decode_base64(std::string_view text);

}  // namespace studora
