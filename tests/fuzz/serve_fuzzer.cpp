// Fuzz target for the application protocol: any request URL gets either a file of the
// bundle or the "asset not found" error, and nothing reads outside the table.
//
// The input is the URL. An input that does not start with "http" is taken as a path of
// the application origin. Even-length inputs go to a bundle with a home page (every answer
// must be a bundle file with status 200), odd-length ones to a bundle without one (a 500
// answer is then allowed).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "bundles/fuzz_no_home_bundle.h"
#include "bundles/fuzz_site_bundle.h"
#include "content/request_path.h"
#include "content/serve.h"

namespace {

using namespace studora;

void check(bool ok, const char* what, std::string_view url) {
  if (ok) return;
  std::fprintf(stderr, "serve fuzzer: %s for URL of %zu bytes\n", what, url.size());
  std::abort();
}

// The decompressed files of a bundle: every 200 answer must be one of them.
std::set<std::string> bodies_of(const content::Bundle& bundle) {
  std::set<std::string> bodies;
  for (const content::Entry& e : bundle.entries) {
    auto body = content::lookup(bundle, e.key);
    if (body) bodies.insert(std::move(*body));
  }
  return bodies;
}

std::string_view header(const Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> site_bodies = bodies_of(content::bundles::fuzz_site_bundle());
  static const std::set<std::string> no_home_bodies = bodies_of(content::bundles::fuzz_no_home_bundle());

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string url =
      input.starts_with("http") ? std::string(input) : std::string(content::app_origin) + std::string(input);
  const bool with_home = size % 2 == 0;
  const content::Bundle& bundle =
      with_home ? content::bundles::fuzz_site_bundle() : content::bundles::fuzz_no_home_bundle();

  const Response r = content::serve(bundle, url);
  check(header(r, "Access-Control-Allow-Origin") == content::app_origin, "wrong origin header", url);
  check(!header(r, "Content-Type").empty(), "no media type", url);
  check(r.headers.size() == 2, "unexpected headers", url);
  if (r.status == 200) {
    check((with_home ? site_bodies : no_home_bodies).count(r.body) == 1, "body is no bundle file", url);
  } else {
    check(!with_home, "home page bundle failed a request", url);
    check(r.status == 500, "status neither 200 nor 500", url);
    check(header(r, "Content-Type") == "text/plain", "error not plain text", url);
    check(r.body == "asset not found: " + content::request_path(url), "wrong error text", url);
  }
  return 0;
}
