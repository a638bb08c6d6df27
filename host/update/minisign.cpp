#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base64.h"
#include "platform/platform.h"
#include "update/semver.h"

namespace studora::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// A static local is initialised once even when several threads arrive together. sodium_init gives
// a negative value only on failure, as 1 means it was already initialised; a failure is remembered
// for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::string> decode_text(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return bytes;
  // The text is accepted only if valid_utf8 gives it back unchanged, so it is refused and not
  // silently altered.
  if (platform::valid_utf8(*bytes) != *bytes) {
    return fail("the string \"" + std::string(base64) +
                "\" cannot be decoded as text: it must be valid Base64 of the contents of the "
                "signature file");
  }
  return bytes;
}

// The lines of a minisign text, without line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes, std::size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string_view> lines = lines_of(*text);
  // The comment line is optional, so the Base64 of the bare key line is accepted as well. Lines
  // after the key line are ignored.
  if (!lines.empty() && lines.front().starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.empty()) return fail("invalid public key: the key line is missing");
  auto key_line = decode_base64(lines.front());
  if (!key_line) return fail("invalid public key: " + key_line.error().message);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
  // offsets 2 and 10 used below.
  if (key_line->size() != 42) return fail("invalid public key: the key line has the wrong length");
  if (key_line->compare(0, 2, "Ed") != 0) return fail("invalid public key: unsupported algorithm");
  PublicKey key;
  copy_to(key.key_id, *key_line, 2);
  copy_to(key.key, *key_line, 10);
  return key;
}

Result<Signature> decode_signature(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return std::unexpected(text.error());
  const std::vector<std::string_view> lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return fail("invalid signature: not the four lines of a signature file");
  }
  auto sig_line = decode_base64(lines[1]);
  if (!sig_line) return fail("invalid signature: " + sig_line.error().message);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The two
  // algorithm names differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (sig_line->size() != 74) return fail("invalid signature: the signature line has the wrong length");
  Signature sig;
  if (sig_line->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (sig_line->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return fail("invalid signature: unsupported algorithm");
  }
  copy_to(sig.key_id, *sig_line, 2);
  copy_to(sig.signature, *sig_line, 10);
  // Copied into the Signature because the view points into `text`, which is gone after the return.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return fail("invalid signature: " + global.error().message);
  if (global->size() != 64) return fail("invalid signature: the global signature has the wrong length");
  copy_to(sig.global_signature, *global, 0);
  return sig;
}

Status verify_signature(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return fail("the cryptography library could not be initialised");
  // The ids are compared first to give a clear message for a wrong key. A match proves nothing by
  // itself; the checks below do.
  if (key.key_id != sig.key_id) {
    return fail("The signature was made with a different key than the configured public key");
  }
  int rc = 0;
  if (sig.prehashed) {
    // The digest is the unkeyed 64-byte BLAKE2b hash of the data, and it is this digest, not the
    // package, that was signed.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail("The signature verification failed");

  // The global signature covers the 64 signature bytes followed directly by the comment text, in
  // that order. This ties the comment to this signature, so one taken from another release fails
  // even though the package itself verified.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return fail("The signature verification failed: the trusted comment was not signed with this key");
  }
  return {};
}

// Goes through the fields from left to right: in "timestamp:1\tversion:1.2.3" the first does not
// match and the second gives "1.2.3". The result is a view into `comment` and may be empty if
// nothing follows the colon.
std::optional<std::string_view> signed_version(std::string_view comment) {
  constexpr std::string_view prefix = "version:";
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with(prefix)) return field.substr(prefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

Status check_signed_version(std::string_view comment, std::string_view release_version,
                            bool require_signed_version) {
  const std::optional<std::string_view> signed_for = signed_version(comment);
  if (!signed_for) {
    if (!require_signed_version) return {};
    return fail(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  }
  const std::string_view a = strip_leading_v(*signed_for);
  const std::string_view b = strip_leading_v(release_version);
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  // When both texts parse they are compared as versions; if either does not, the texts must be
  // identical. The leading "v" is gone by then, so "v1.2.0" and "1.2.0" agree.
  const bool same = va && vb ? compare(*va, *vb) == 0 : a == b;
  if (same) return {};
  return fail("The update was signed for version " + std::string(*signed_for) +
              " but the update endpoint announced version " + std::string(release_version) +
              ". The endpoint response may have been tampered with to force installing a different "
              "release.");
}

Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      std::span<const std::uint8_t> data, std::string_view release_version,
                      bool require_signed_version) {
  auto key = decode_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto sig = decode_signature(signature_base64);
  if (!sig) return std::unexpected(sig.error());
  // Must come before the version check: until the global signature holds, the comment could say
  // anything.
  if (auto ok = verify_signature(*key, *sig, data); !ok) return ok;
  return check_signed_version(sig->trusted_comment, release_version, require_signed_version);
}

}  // namespace studora::update
