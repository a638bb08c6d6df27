/*
 * Turns version text into a Version, writes it back as text and ranks two versions. parse_version
 * cuts the text from the right, first build metadata, then pre-release, then the three numbers,
 * and hands each piece to parse_identifiers or parse_number; the first piece that fails ends the
 * parse with its error. compare goes through the same parts from the weightiest down and stops at
 * the first difference. The functions share no state, so they can run on several threads at once.
 */
#include "update/semver.h"

#include <algorithm>

namespace studora::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view id) { return !id.empty() && std::ranges::all_of(id, is_digit); }

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (text.empty()) return fail("empty " + std::string(what) + " version number");
  if (!is_numeric(text)) {
    return fail("invalid character in " + std::string(what) + " version number \"" + std::string(text) + "\"");
  }
  // A lone "0" passes, "01" does not.
  if (text.size() > 1 && text[0] == '0') {
    return fail("leading zero in " + std::string(what) + " version number \"" + std::string(text) + "\"");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161, a next digit of 5 just fits (18446744073709551615) and 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return fail(std::string(what) + " version number \"" + std::string(text) + "\" is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Splits at dots and keeps the order. Empty text counts as one empty identifier, so "1.2.3-" and
// "1.2.3+" both fail.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // For "rc." the second round starts at the text's end, where substr still works and gives an
    // empty identifier, which the next line refuses.
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return fail("empty identifier in " + std::string(what));
    if (!std::ranges::all_of(id, is_identifier_char)) {
      return fail("invalid character in " + std::string(what) + " identifier \"" + std::string(id) + "\"");
    }
    // Build metadata may keep its zeros: "1.0.0+001" parses, "1.0.0-001" does not. "0" and "0a"
    // pass in both.
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return fail("leading zero in numeric pre-release identifier \"" + std::string(id) + "\"");
    }
    ids.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return ids;
}

// Identifier order shared by pre-release and build metadata.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_numeric(a);
  const bool bn = is_numeric(b);
  if (an && bn) {
    // Digit strings of any length: drop leading zeros, then the longer is larger.
    const std::string_view as = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    // An all-zero string has no other digit, so the search gives npos; min turns that into the
    // size and leaves an empty view, where substr(npos) would throw.
    const std::string_view bs = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (as.size() != bs.size()) return as.size() <=> bs.size();
    // With equal lengths, text order is numeric order. Comparing text alone would put "10" below
    // "9".
    if (auto c = as.compare(bs) <=> 0; c != 0) return c;
    return a.compare(b) <=> 0;  // "01" and "1" in build metadata: still not the same
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // Byte order, so case counts and digits inside a word are not read as a number: "RC" < "rc" and
  // "rc10" < "rc2".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    // The dot depends on earlier output, which works because parsed identifiers are never empty.
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Version v;
  std::string_view core = text;
  // Metadata goes first because it may contain a dash: "1.2.3+a-b" has no pre-release. A second
  // "+" stays in the metadata and is refused there as an invalid character.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const std::string_view names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
    // The error names the number that is missing, not the one being read: "1.2" stops at i = 1 and
    // reports "patch".
    if (i < 2 && dot == std::string_view::npos) {
      return fail("unexpected end of input while parsing " + std::string(names[i + 1]) + " version number in \"" +
                  std::string(text) + "\"");
    }
    auto number = parse_number(core.substr(0, dot), names[i]);
    if (!number) return std::unexpected(number.error());
    *parts[i] = *number;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

// Returns a view into the caller's text, which must outlive it. parse_version does not strip by
// itself and refuses "v1.0.0".
std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  // Appended piece by piece: "-" + join(...) trips a false -Wrestrict in g++ 12 at -O3.
  if (!v.pre.empty()) {
    out += '-';
    out += join(v.pre);
  }
  if (!v.build.empty()) {
    out += '+';
    out += join(v.build);
  }
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Exactly one side is a pre-release here, and it is the lower: 1.0.0-rc.1 < 1.0.0. If neither
  // is, the empty lists below compare equal and the metadata decides.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Makes 1.0.0+2 rank above 1.0.0+1, and both above plain 1.0.0.
  return compare_identifiers(a.build, b.build);
}

}  // namespace studora::update
