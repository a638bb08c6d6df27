// The release manifest that the update endpoint answers with, and the pure steps of
// the check around it: endpoint placeholders, platform keys, the newer-or-not test.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"
#include "update/semver.h"

namespace studora::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Platform form: platform key -> entry. Flat form: nullopt, and `url` and
  // `signature` hold the one package for every platform.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::string url;
  std::string signature;
};

// What the running launcher is and looks for.
struct Target {
  std::string os;    // "windows"; a Linux build uses "linux"
  std::string arch;  // "x86_64"
  std::string kind;  // installer kind name: "nsis", "msi", "deb", ... or "unknown"
};

// Replaces the endpoint placeholders, percent-encoded forms first, then the plain
// ones: {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}. The version is
// inserted percent-encoded (control bytes, 0x7F, bytes above 0x7F and "+").
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, const Target& target);

// Percent-encodes the bytes 0x00-0x1F, 0x7F, 0x80-0xFF and "+".
std::string encode_version_for_url(std::string_view version);

// Checks an RFC 3339 date-time ("2025-01-01T00:00:00Z"). Fails with what is wrong.
Status parse_rfc3339(std::string_view text);

// What an endpoint's answer may be. A manifest is a few hundred bytes and three
// levels deep; these leave room for long notes and many platforms while keeping
// the parsed value small and every recursive walk over it shallow.
inline constexpr std::size_t max_answer_bytes = 1 << 20;
inline constexpr int max_answer_depth = 64;

// Reads an endpoint's answer as JSON. An answer nested deeper than
// max_answer_depth is refused before any value is built, so nothing recursive
// ever walks it: with "Could not fetch a valid release JSON from the remote". A
// body that is not JSON fails with the reader's text. The body's size is the
// caller's to hold to max_answer_bytes while it arrives.
Result<nlohmann::json> parse_answer(std::string_view body);

// Reads a manifest. Fails with the texts the check reports for a bad manifest.
Result<Manifest> parse_manifest(const nlohmann::json& json);

// The manifest back as JSON, for the diagnostic after a successful read.
std::string describe(const Manifest& manifest);

// The keys looked up in "platforms", in order: "<os>-<arch>-<kind>" (not for an
// unknown kind), then "<os>-<arch>".
std::vector<std::string> platform_keys(const Target& target);

// The entry the release is downloaded from: the first key of `platform_keys`
// present in a platform-form manifest, or the flat url and signature.
Result<PlatformEntry> choose_platform(const Manifest& manifest, const Target& target);

}  // namespace studora::update
