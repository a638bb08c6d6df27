#include "base64.h"

#include <sodium.h>

namespace studora {

std::string encode_base64(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The encoded length counts the terminating NUL that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return fail("the cryptography library could not be initialised");
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                   text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) {
    const std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
    if (offset >= text.size()) return fail("invalid Base64: the input ends before its padding");
    return fail("invalid Base64: unexpected character at offset " + std::to_string(offset));
  }
  out.resize(length);
  return out;
}

}  // namespace studora
