// Fuzz target for the reading of an update endpoint's answer, as the check reads it
// with a log sink attached: the answer parsed, written back for the diagnostic, read
// as a manifest, described, and its platform entry chosen.
//
// Whatever the input: nothing crashes or throws, however deep or odd the JSON; a
// parsed answer is never nested deeper than the limit; a manifest that is read is
// read the same from its own description; choosing the platform either succeeds or
// fails with one of its two fixed texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/manifest.h"

namespace {

using namespace studora::update;
using nlohmann::json;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "manifest fuzzer: %s\n", what);
  std::abort();
}

// The nesting depth of a value, counted without recursion.
int depth_of(const json& root) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const json& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

bool same(const Manifest& a, const Manifest& b) {
  auto entries = [](const Manifest& m) {
    std::vector<std::string> out;
    if (m.platforms) {
      for (const auto& [key, entry] : *m.platforms) out.push_back(key + "\n" + entry.url + "\n" + entry.signature);
    }
    return out;
  };
  return to_string(a.version) == to_string(b.version) && a.notes == b.notes && a.pub_date == b.pub_date &&
         a.platforms.has_value() == b.platforms.has_value() && entries(a) == entries(b) && a.url == b.url &&
         a.signature == b.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The transport never hands over more than this.
  if (size > max_answer_bytes) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto answer = parse_answer(body);
  if (!answer) return 0;
  check(depth_of(*answer) <= max_answer_depth, "a parsed answer is nested deeper than the limit");
  const std::string text = answer->dump();
  check(json::parse(text) == *answer, "the answer written back reads differently");

  auto manifest = parse_manifest(*answer);
  if (!manifest) return 0;
  const std::string described = describe(*manifest);
  auto again = parse_answer(described);
  check(again.has_value(), "a description is not JSON");
  auto reread = parse_manifest(*again);
  check(reread.has_value() && same(*manifest, *reread), "a description reads as another manifest");

  for (const Target& target : {Target{"windows", "x86_64", "nsis"}, Target{"windows", "x86_64", "unknown"}}) {
    auto entry = choose_platform(*manifest, target);
    if (entry) continue;
    const std::string& message = entry.error().message;
    check(message.starts_with("the platform `") || message.starts_with("None of the fallback platforms `"),
          "choosing a platform failed with another text");
  }
  return 0;
}
