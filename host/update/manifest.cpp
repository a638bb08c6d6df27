/*
 * Turns an update endpoint's answer into the one download that fits this build. The caller expands
 * the endpoint with expand_endpoint, hands the body to parse_answer and the resulting JSON to
 * parse_manifest, then asks choose_platform for the url and signature. A manifest is in either
 * platform form or flat form, and the presence of `platforms` in the Manifest decides which one
 * describe and choose_platform read. Nothing here does network work or keeps state; failures come
 * back as Result or Status values.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "json_depth.h"
#include "log.h"

namespace studora::update {
namespace {

using nlohmann::json;

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, because an empty pattern matches at
// every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The bounds test makes a text that is too short give false, so callers may ask about any position
// without reading past the end.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Only valid after digits() has accepted the same range: it checks neither bounds nor characters.
// The callers read at most four digits, so the int can't overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// 2024 and 2000 are leap years; 1900 is not, because it divides by 100 but not by 400.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The optional string member `name`; a member of another type is an error.
Result<std::optional<std::string>> optional_string(const json& object, const char* name) {
  const auto it = object.find(name);
  // An explicit null counts as absent, so callers see three outcomes: no value, a string, or an
  // error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

std::string encode_version_for_url(std::string_view version) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    // char may be signed, in which case a byte such as 0xE9 would be negative: the comparisons
    // would misjudge it and the shift would give a bad index into `hex`.
    const auto c = static_cast<unsigned char>(ch);
    // "+" is escaped because servers commonly read it as a blank in a query: "1.0.0+5" becomes
    // "1.0.0%2B5".
    if (c < 0x20 || c >= 0x7F || c == '+') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, const Target& target) {
  // The tables below hold views into this string, so it has to live until the last replacement is
  // done.
  const std::string version = encode_version_for_url(current_version);
  std::string url(endpoint);
  // The first element spells out its pair type so that the list's type can be deduced; the others
  // can then be plain braces.
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"current_version", version},
                                    {"target", target.os},
                                    {"arch", target.arch},
                                    {"bundle_type", target.kind}}) {
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"current_version", version},
                                    {"target", target.os},
                                    {"arch", target.arch},
                                    {"bundle_type", target.kind}}) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
  }
  return url;
}

// Walks the text from left to right and checks the length before each group, so a text cut off
// after a good start reports a premature end and not a bad character. It only validates: no time
// value is produced, and parse_manifest keeps the original string.
Status parse_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (s.size() < 10) return fail("premature end of input");
  if (!digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
    return fail("input contains invalid characters");
  }
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  static constexpr int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return fail("input is out of range");
  // The month was checked just before, which keeps the table index within 0 to 11. For 2023-02-29
  // the limit is 28 + 0, so the day is out of range; for 2024-02-29 it is 28 + 1 and the day
  // passes.
  if (day < 1 || day > days_in[month - 1] + (month == 2 && leap(year) ? 1 : 0)) {
    return fail("input is out of range");
  }
  // A date alone is well formed so far but lacks the time, hence the premature end.
  if (s.size() == 10) return fail("premature end of input");
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return fail("input contains invalid characters");
  if (s.size() < 19) return fail("premature end of input");
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return fail("input contains invalid characters");
  }
  // Second 60 is let through because RFC 3339 allows leap seconds; it is not checked whether one
  // really occurred at that moment.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) {
    return fail("input is out of range");
  }
  // Index 19 is just behind "hh:mm:ss". A fraction may follow with any number of digits but at
  // least one, so "00.5Z" passes and "00.Z" fails.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return fail("input contains invalid characters");
  }
  // The offset is mandatory: a local time without "Z" or a numeric offset is refused.
  if (i == s.size()) return fail("premature end of input");
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    // A numeric offset takes six characters, sign included, as in "+02:00". Checking the length
    // first keeps the reads of s[i + 3] and the digits after it in bounds.
    if (s.size() < i + 6) return fail("premature end of input");
    if (!digits(s, i + 1, 2) || s[i + 3] != ':' || !digits(s, i + 4, 2)) {
      return fail("input contains invalid characters");
    }
    if (number(s, i + 1, 2) > 23 || number(s, i + 4, 2) > 59) return fail("input is out of range");
    i += 6;
  } else {
    return fail("input contains invalid characters");
  }
  if (i != s.size()) return fail("trailing input");
  return {};
}

Result<json> parse_answer(std::string_view body) {
  // This must come before the parse, since building, copying and printing a JSON value can recurse
  // once per level. The log gets the exact reason while the caller gets the general text.
  if (json_nested_deeper_than(body, max_answer_depth)) {
    log::error("the update response is nested deeper than " + std::to_string(max_answer_depth) + " levels");
    return fail("Could not fetch a valid release JSON from the remote");
  }
  // Within the depth limit: the library's reader gives the value or its own error.
  try {
    // The library reports bad input by throwing; the exception is turned into a failure here so
    // that callers only deal with Result.
    return json::parse(body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Fields are checked in a fixed order and the first bad one ends the read, so a manifest with
// several faults reports only the earliest.
Result<Manifest> parse_manifest(const json& j) {
  if (!j.is_object()) return fail("invalid type: expected a JSON object");
  Manifest m;

  // "name" is consulted only when "version" is missing altogether. A "version" that is null or a
  // number is an error and does not fall back to "name".
  const auto version_it = j.contains("version") ? j.find("version") : j.find("name");
  if (version_it == j.end()) return fail("the `version` field was not set on the updater response");
  if (!version_it->is_string()) return fail("invalid type for `version`: expected a string");
  auto version = parse_version(strip_leading_v(version_it->get_ref<const std::string&>()));
  if (!version) return std::unexpected(version.error());
  m.version = std::move(*version);

  auto notes = optional_string(j, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto date = optional_string(j, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date) {
    if (auto ok = parse_rfc3339(**date); !ok) return fail("invalid value for `pub_date`: " + ok.error().message);
  }
  m.pub_date = std::move(*date);

  const auto platforms = j.find("platforms");
  // A null `platforms` is treated like a missing one and leads to the flat form. An empty object
  // is still the platform form, and choose_platform then finds no key in it.
  if (platforms != j.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("invalid type for `platforms`: expected an object");
    std::map<std::string, PlatformEntry> entries;
    // Each entry is checked, not just those for this build, so a single malformed entry refuses
    // the whole manifest.
    for (const auto& [key, entry] : platforms->items()) {
      const auto url = entry.is_object() ? entry.find("url") : entry.end();
      const auto sig = entry.is_object() ? entry.find("signature") : entry.end();
      // The order of the tests matters: the iterators are dereferenced only once the entry is
      // known to be an object and both members were found.
      if (!entry.is_object() || url == entry.end() || sig == entry.end() || !url->is_string() ||
          !sig->is_string()) {
        return fail("invalid platform entry `" + key +
                    "`: expected an object with the strings `url` and `signature`");
      }
      entries[key] = {url->get<std::string>(), sig->get<std::string>()};
    }
    m.platforms = std::move(entries);
    // In platform form the top-level `url` and `signature` are not read, and both members of the
    // Manifest stay empty.
    return m;
  }

  auto url = optional_string(j, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return fail("the `url` field was not set on the updater response");
  auto sig = optional_string(j, "signature");
  if (!sig) return std::unexpected(sig.error());
  if (!*sig) return fail("the `signature` field was not set on the updater response");
  m.url = std::move(**url);
  m.signature = std::move(**sig);
  return m;
}

std::string describe(const Manifest& m) {
  json out = {{"version", to_string(m.version)}};
  if (m.notes) out["notes"] = *m.notes;
  if (m.pub_date) out["pub_date"] = *m.pub_date;
  if (m.platforms) {
    // Starting from an explicit object makes an empty map print as {} and not as null.
    json platforms = json::object();
    for (const auto& [key, entry] : *m.platforms) {
      platforms[key] = {{"url", entry.url}, {"signature", entry.signature}};
    }
    out["platforms"] = std::move(platforms);
  } else {
    out["url"] = m.url;
    out["signature"] = m.signature;
  }
  return out.dump();
}

// For linux, x86_64 and deb this gives "linux-x86_64-deb" and then "linux-x86_64". The list is
// never empty, which choose_platform relies on when it calls front().
std::vector<std::string> platform_keys(const Target& target) {
  std::vector<std::string> keys;
  if (target.kind != "unknown" && !target.kind.empty()) {
    keys.push_back(target.os + "-" + target.arch + "-" + target.kind);
  }
  keys.push_back(target.os + "-" + target.arch);
  return keys;
}

Result<PlatformEntry> choose_platform(const Manifest& m, const Target& target) {
  // A flat manifest names no platform, so its package is returned without looking at the target.
  if (!m.platforms) return PlatformEntry{m.url, m.signature};
  const std::vector<std::string> keys = platform_keys(target);
  // The keys go from specific to general, so a package for this installer kind wins over the
  // general one for the same system.
  for (const std::string& key : keys) {
    log::debug("Searching for updater target '" + key + "' in release data");
    if (const auto it = m.platforms->find(key); it != m.platforms->end()) return it->second;
  }
  if (keys.size() == 1) {
    return fail("the platform `" + keys.front() + "` was not found in the response `platforms` object");
  }
  std::string list = "[";
  // The keys are quoted and separated by commas, giving ["linux-x86_64-deb", "linux-x86_64"].
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace studora::update
