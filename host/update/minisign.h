// Verification of minisign signatures over update packages (Ed25519 with libsodium).
//
// The configured public key and a release's signature string are both the Base64
// of a whole minisign text file: the public-key file (a comment line and the key
// line) and the signature file (untrusted comment, signature line, trusted comment,
// global signature). Both the current pre-hashed algorithm ("ED", BLAKE2b-512 of
// the data is signed) and the legacy one ("Ed", the data itself) are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace studora::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the Base64 of a public-key file / of a signature file.
Result<PublicKey> decode_public_key(std::string_view base64);
Result<Signature> decode_signature(std::string_view base64);

// Verifies `data` against `signature` made with `key`: the key ids must match, the
// signature must hold over the data and the global signature over the signature
// and the trusted comment, so the comment can be trusted afterwards.
Status verify_signature(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// The value of the first tab-separated field of `trusted_comment` that begins with
// "version:", or none.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Checks the version a signature was made for against the version the endpoint
// announced. A comment without a version passes unless `require_signed_version`.
Status check_signed_version(std::string_view trusted_comment, std::string_view release_version,
                            bool require_signed_version);

// The whole verification of a package: key and signature strings decoded, the
// signature verified, then the signed version checked.
Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      std::span<const std::uint8_t> data, std::string_view release_version,
                      bool require_signed_version);

}  // namespace studora::update
