// Semantic versions (2.0.0): parsing, the normal text form and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace studora::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build-metadata identifiers, empty when none
};

// Parses "1.2.3", "1.2.3-rc.1", "1.2.3+b5" and the like, strictly: three numbers
// without leading zeros, identifiers of ASCII letters, digits and "-", numeric
// pre-release identifiers without leading zeros. Fails with a text naming the fault.
Result<Version> parse_version(std::string_view text);

// The text with every leading "v" removed ("vv1.0.0" -> "1.0.0").
std::string_view strip_leading_v(std::string_view text);

// The normal text form: "1.2.3-rc.1+b5".
std::string to_string(const Version& version);

// Precedence: major, minor and patch numerically, a pre-release below the same
// version without one, pre-release identifiers one by one (numeric ones
// numerically and below alphanumeric ones, a shorter list below a longer one that
// it starts). When that finds two versions equal, the build metadata decides by
// the same identifier rules, no metadata ranking below some. Only versions equal
// in every part, build metadata included, compare equal.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace studora::update
