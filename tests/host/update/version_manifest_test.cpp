// Versions, endpoint placeholders, dates, manifests and platform choice: the pure
// steps of the update check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_depth.h"
#include "update/manifest.h"
#include "update/semver.h"

namespace studora::update {
namespace {

// Parses a version the test expects to be valid. ASSERT needs a void function, so a bad text is
// recorded with EXPECT and a default Version lets the test go on.
Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : Version{};
}

// Parsing and printing must give back the same text. The cases include hyphens inside identifiers,
// build metadata with leading zeros, and 18446744073709551615, the largest unsigned 64-bit number,
// as a major version.
TEST(Semver, ParsesAndPrintsTheNormalForm) {
  for (std::string_view text :
       {"0.1.2", "1.0.0-rc.1", "1.0.0+b.5", "1.0.0-alpha-1.0+001.x-y", "18446744073709551615.0.0"}) {
    EXPECT_EQ(to_string(v(text)), text);
  }
  // Every leading v goes, not just one, while a v elsewhere stays.
  EXPECT_EQ(strip_leading_v("vv1.0.0"), "1.0.0");
  EXPECT_EQ(strip_leading_v("1.0.0v"), "1.0.0v");
}

// The last case is 2^64, one more than the largest number accepted above, so overflow has to be
// refused rather than wrapped to 0. "v1.2.3" fails here because removing the v is a separate step,
// and surrounding spaces are not trimmed either.
TEST(Semver, RefusesMalformedVersions) {
  for (std::string_view text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3-a_b", " 1.2.3", "v1.2.3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
  // Build metadata may have leading zeros; pre-release numbers may not.
  EXPECT_TRUE(parse_version("1.2.3+007"));
}

// Semantic Versioning leaves build metadata out of precedence, but here it breaks ties, so 0.1.2+1
// ranks above 0.1.2. Numeric identifiers compare as numbers (2 before 10, beta.2 before beta.11)
// and rank below alphanumeric ones (+10 before +b1). A longer list wins when the shared part is
// equal, which puts b1.1 after b1, yet b2 still beats it on the first identifier.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // Each version ranks strictly below the next.
  const std::vector<std::string_view> ascending = {"0.1.2-rc.1",
                                                   "0.1.2",
                                                   "0.1.2+1",
                                                   "0.1.2+2",
                                                   "0.1.2+10",
                                                   "0.1.2+b1",
                                                   "0.1.2+b1.1",
                                                   "0.1.2+b2",
                                                   "0.1.3-alpha",
                                                   "0.1.3-alpha.1",
                                                   "0.1.3-alpha.beta",
                                                   "0.1.3-beta",
                                                   "0.1.3-beta.2",
                                                   "0.1.3-beta.11",
                                                   "0.1.3-rc.1",
                                                   "0.1.3",
                                                   "0.2.0",
                                                   "0.10.0",
                                                   "1.0.0",
                                                   "10.0.0"};
  // The 20 versions give 19 neighbouring pairs, each compared both ways so that a comparison that
  // is not antisymmetric fails too. A new version must be inserted at its rank, not appended.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(compare(v(ascending[i]), v(ascending[i + 1])) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(v(ascending[i + 1]), v(ascending[i])) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(compare(v("1.0.0-rc.1+b1"), v("1.0.0-rc.1+b1")) == 0);
  // The pre-release decides before any build metadata.
  EXPECT_TRUE(compare(v("1.0.0-rc.1+zzz"), v("1.0.0+a")) < 0);
  // Equal numbers written differently are still different versions.
  EXPECT_TRUE(compare(v("1.0.0+01"), v("1.0.0+1")) != 0);
}

// Placeholders are recognised both as plain braces and percent-encoded as %7B%7B and %7D%7D, and
// each occurrence is replaced. One with an unknown name stays as it is.
TEST(Endpoint, ReplacesPlaceholdersAndEncodesTheVersion) {
  const Target windows{"windows", "x86_64", "nsis"};
  struct Case {
    std::string_view endpoint, version, expected;
  };
  // Version text is percent-encoded byte by byte where needed: + becomes %2B, and the two bytes c3
  // a9 become %C3%A9, while dots, hyphens, letters and digits pass unchanged.
  const Case cases[] = {
      {"https://studora.example/updates/launcher.json", "0.1.2", "https://studora.example/updates/launcher.json"},
      {"https://h/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", "0.1.2",
       "https://h/windows/x86_64/0.1.2?k=nsis"},
      {"https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", "0.1.2",
       "https://h/windows-x86_64/0.1.2"},
      {"https://h/{{current_version}}/{{current_version}}", "1.0.0-rc.1+b1",
       "https://h/1.0.0-rc.1%2Bb1/1.0.0-rc.1%2Bb1"},
      {"https://h/{{current_version}}", "1.0.0+\x01\x7f\xc3\xa9", "https://h/1.0.0%2B%01%7F%C3%A9"},
      {"https://h/{{unknown}}", "0.1.2", "https://h/{{unknown}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_endpoint(c.endpoint, c.version, windows), c.expected) << c.endpoint;
}

// Accepted forms include second 60, lower-case t and z, a space between date and time, fractions
// and numeric offsets. 29 February passes for 2024, a leap year, and is out of range for 2025.
TEST(Rfc3339, AcceptsDateTimesAndRefusesTheRest) {
  for (std::string_view good : {"2025-01-01T00:00:00Z", "2024-02-29T23:59:60z", "2025-06-30t12:00:00.123456+02:00",
                                "2025-12-31 10:00:00-05:30"}) {
    EXPECT_TRUE(parse_rfc3339(good)) << good;
  }
  struct Case {
    std::string_view text, error;
  };
  // The exact texts matter because the manifest reader puts them into its own message, as the "bad
  // pub_date" case further down shows. A date without a time, or a time without an offset, counts
  // as input that ended too early.
  const Case bad[] = {{"2025-01-01", "premature end of input"},
                      {"2025-01-01T00:00:00", "premature end of input"},
                      {"2025-13-01T00:00:00Z", "input is out of range"},
                      {"2025-02-29T00:00:00Z", "input is out of range"},
                      {"2025-01-01T24:00:00Z", "input is out of range"},
                      {"2025/01/01T00:00:00Z", "input contains invalid characters"},
                      {"2025-01-01T00:00:00Zjunk", "trailing input"},
                      {"", "premature end of input"}};
  for (const Case& c : bad) {
    const Status r = parse_rfc3339(c.text);
    // ASSERT leaves the test here, so error() is not read from a successful result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

// A manifest read and the platform entry chosen for the Windows NSIS build: the
// entry's url, or the error text.
std::string read_for_windows(std::string_view text, const Target& target = {"windows", "x86_64", "nsis"}) {
  auto manifest = parse_manifest(nlohmann::json::parse(text));
  if (!manifest) return "error: " + manifest.error().message;
  auto entry = choose_platform(*manifest, target);
  if (!entry) return "error: " + entry.error().message;
  return to_string(manifest->version) + " " + entry->url + " " + entry->signature;
}

// A manifest either lists its entries under `platforms` or carries a single url and signature at
// the top level, which then serve every platform.
TEST(Manifest, ReadsBothFormsAndChoosesThePlatform) {
  struct Case {
    std::string_view name, manifest, expected;
  };
  const Case cases[] = {
      {"nsis entry before the generic one",
       R"({"version":"0.1.3","platforms":{"windows-x86_64":{"url":"https://g","signature":"G"},
           "windows-x86_64-nsis":{"url":"https://n","signature":"N"}}})",
       "0.1.3 https://n N"},
      {"generic entry alone",
       R"({"version":"0.1.3","platforms":{"windows-x86_64":{"url":"https://g","signature":"G"}}})",
       "0.1.3 https://g G"},
      {"\"name\" for \"version\", leading v's", R"({"name":"vv0.1.3","url":"https://f","signature":"F"})",
       "0.1.3 https://f F"},
      {"\"version\" wins over \"name\"", R"({"version":"0.1.4","name":"0.1.3","url":"https://f","signature":"F"})",
       "0.1.4 https://f F"},
      {"flat form for every platform", R"({"version":"0.1.3","url":"https://f","signature":"F","notes":"n"})",
       "0.1.3 https://f F"},
      {"flat form without signature", R"({"version":"0.1.3","url":"https://f"})",
       "error: the `signature` field was not set on the updater response"},
      {"flat form without url", R"({"version":"0.1.3","signature":"F"})",
       "error: the `url` field was not set on the updater response"},
      {"no version", R"({"url":"https://f","signature":"F"})",
       "error: the `version` field was not set on the updater response"},
      {"version not a string", R"({"version":3,"url":"https://f","signature":"F"})",
       "error: invalid type for `version`: expected a string"},
      {"good pub_date",
       R"({"version":"0.1.3","pub_date":"2025-01-01T00:00:00Z","url":"https://f","signature":"F"})",
       "0.1.3 https://f F"},
      {"bad pub_date", R"({"version":"0.1.3","pub_date":"2025-01-01","url":"https://f","signature":"F"})",
       "error: invalid value for `pub_date`: premature end of input"},
      {"no platform entry",
       R"({"version":"0.1.3","platforms":{"linux-x86_64":{"url":"https://l","signature":"L"}}})",
       "error: None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
       "response `platforms` object"},
      {"malformed platform entry", R"({"version":"0.1.3","platforms":{"windows-x86_64":{"url":"https://g"}}})",
       "error: invalid platform entry `windows-x86_64`: expected an object with the strings `url` and `signature`"},
      {"not an object", R"(["0.1.3"])", "error: invalid type: expected a JSON object"},
  };
  // One key was tried in the check below, so the message names that platform alone instead of a
  // list of fallbacks. The nsis entry present in the manifest is not picked up.
  for (const Case& c : cases) EXPECT_EQ(read_for_windows(c.manifest), c.expected) << c.name;

  // An unknown installer kind looks for the generic key only.
  EXPECT_EQ(read_for_windows(
                R"({"version":"0.1.3","platforms":{"windows-x86_64-nsis":{"url":"https://n","signature":"N"}}})",
                {"windows", "x86_64", "unknown"}),
            "error: the platform `windows-x86_64` was not found in the response `platforms` object");
}

// The limit is the deepest nesting allowed: "[]" has depth 1, so it is deeper than 0 but not than
// 1. The nested object case opens {, [, {, [ and so reaches 4.
TEST(JsonDepth, CountsTheNestingOfArraysAndObjectsOnly) {
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  };
  // The text need not be valid JSON. "[[[ not json" is judged by its three open brackets, and the
  // million brackets must give an answer without being closed.
  const Case cases[] = {
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {"[[],[],[[]]]", 3, false},                          // siblings do not add up
      {R"(["[[[[", "\"[[[[", {"]]]{{{": 1}])", 2, false},  // brackets in strings and keys
      {std::string(1'000'000, '['), 64, true},             // unfinished: judged as far as it reads
      {"[[[ not json", 2, true},
      {"[[ not json", 2, false},
  };
  // The label is cut to 40 characters so that a failure does not print a million brackets.
  for (const Case& c : cases) {
    EXPECT_EQ(json_nested_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 40) << " / " << c.limit;
  }
  // The manifest reader refuses an answer past its limit before building a value.
  const std::string deep = std::string(max_answer_depth + 1, '[') + std::string(max_answer_depth + 1, ']');
  // `deep` is one level past the limit. Dropping its first and last characters below leaves
  // exactly max_answer_depth pairs, which must still be accepted.
  EXPECT_EQ(parse_answer(deep).error().message, "Could not fetch a valid release JSON from the remote");
  EXPECT_TRUE(parse_answer(deep.substr(1, deep.size() - 2)));
  // An unfinished object is shallow enough to pass the depth check, so it is the JSON parser's own
  // message that must reach the caller.
  EXPECT_NE(parse_answer("{").error().message.find("parse error"), std::string::npos);
}

// The date is checked when read but kept as the text the manifest gave. The output of describe()
// is parsed again before comparing, so key order and spacing do not matter.
TEST(Manifest, KeepsNotesAndDate) {
  auto m = parse_manifest(nlohmann::json::parse(
      R"({"version":"0.1.3","notes":"Faster","pub_date":"2025-01-01T00:00:00Z","url":"https://f","signature":"F"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes, "Faster");
  EXPECT_EQ(m->pub_date, "2025-01-01T00:00:00Z");
  EXPECT_EQ(nlohmann::json::parse(describe(*m))["notes"], "Faster");
}

// Order is part of the result: the key for the installer kind comes first and the generic one is
// the fallback. An "unknown" kind gets no key of its own.
TEST(Manifest, PlatformKeysFollowTheInstallerKind) {
  EXPECT_EQ(platform_keys({"windows", "x86_64", "nsis"}),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"windows", "x86_64", "msi"}),
            (std::vector<std::string>{"windows-x86_64-msi", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"windows", "x86_64", "unknown"}), (std::vector<std::string>{"windows-x86_64"}));
}

}  // namespace
}  // namespace studora::update
