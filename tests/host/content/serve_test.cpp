// The application protocol over small fixture bundles packed by the real packer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bundles/content_no_home_bundle.h"
#include "bundles/content_site_bundle.h"
#include "content/serve.h"
#include "log.h"
#include "pack.h"
#include "table.h"

namespace studora::content {
namespace {

const std::filesystem::path fixtures = CONTENT_FIXTURES;

// Records a failure when the file can't be opened, so a mistyped fixture name doesn't turn into an
// empty expected body.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string site(const std::string& relative) { return read(fixtures / "site" / relative); }

std::string header(const Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

// Collects the debug lines of the log facility while it lives.
class LogCapture {
 public:
  // Installs its own sink and keeps the one it replaced. The sink holds `this`, so the object must
  // stay where it was made for as long as it is installed. Captured text isn't passed on to the
  // earlier sink, and lines of other levels are dropped.
  LogCapture() {
    previous_ = log::set_sink([this](log::Level level, std::string_view text) {
      if (level == log::Level::debug) lines.emplace_back(text);
    });
  }
  // Puts the earlier sink back before `lines` is destroyed, so no log call can reach a dead
  // vector. Captures must therefore end in the reverse order of their creation.
  ~LogCapture() { log::set_sink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  log::Sink previous_;
};

// Each request gets status 200 here because this bundle has a home page, the last candidate for a
// path that nothing else matches.
TEST(Serve, AnswersEveryRequestFromTheBundle) {
  struct Case {
    // `type` belongs to the requested path and not to `file`: "/engine/missing.js" is answered
    // with the home page's bytes as text/javascript. A foreign origin has its path replaced by
    // "index.html" first, so its ".js" ending no longer counts and the type is text/html.
    std::string url;
    std::string file;  // the fixture file whose bytes answer
    std::string type;
  };
  const std::string origin = "http://studora.localhost";
  const Case cases[] = {
      {origin, "index.html", "text/html"},
      {origin + "/", "index.html", "text/html"},
      {origin + "/games/play/index.html?x=1#top", "games/play/index.html", "text/html"},
      {origin + "/games/play", "games/play/index.html", "text/html"},
      {origin + "/games/play/", "games/play/index.html", "text/html"},
      {origin + "/games/demo", "games/demo/index.html", "text/html"},
      {origin + "/engine/engine.js", "engine/engine.js", "text/javascript"},
      {origin + "/ENGINE/engine.js", "index.html", "text/javascript"},  // keys are case-sensitive
      {origin + "/textures/tile.png", "textures/tile.png", "image/png"},
      {origin + "/models/Character.gltf", "models/Character.gltf", "text/html"},
      {origin + "/games%2Fplay%2Findex.html", "games/play/index.html", "text/html"},
      {origin + "/games/../index.html", "index.html", "text/html"},
      {origin + "/engine/missing.js", "index.html", "text/javascript"},
      {origin + "/about", "about.html", "text/html"},  // the ".html" candidate
      {origin + "/games//play/./index.html", "games/play/index.html", "text/html"},
      {origin + "/games\\play\\index.html", "games/play/index.html", "text/html"},
      {origin + "/notes.txt", "notes.txt", "text/plain"},
      {origin + "/%FF%FE", "index.html", "text/html"},
      {"http://example.com/engine/engine.js", "index.html", "text/html"},
  };
  const Bundle& bundle = bundles::content_site_bundle();
  for (const Case& c : cases) {
    const Response r = serve(bundle, c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, site(c.file)) << c.url;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.url;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), origin) << c.url;
    // Nothing else: no caching header, no content security policy.
    EXPECT_EQ(r.headers.size(), 2u) << c.url;
  }
}

// With no "/index.html" in the bundle the last candidate misses too, and the answer is a 500. Its
// body names the path after the query is cut, the trailing slash dropped and the escapes decoded:
// "/a%20b/" is reported as "a b".
TEST(Serve, WithoutHomePageUnknownPathsFail) {
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  const std::string page = read(fixtures / "no-home" / "page.html");
  const Case cases[] = {
      {"http://studora.localhost/page.html", 200, page},
      {"http://studora.localhost/page", 200, page},
      {"http://studora.localhost/missing.js?v=2", 500, "asset not found: missing.js"},
      {"http://studora.localhost/", 500, "asset not found: index.html"},
      {"http://studora.localhost/a%20b/", 500, "asset not found: a b"},
  };
  for (const Case& c : cases) {
    const Response r = serve(bundles::content_no_home_bundle(), c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
    // An error is still readable by a page of the application's origin, because it carries the
    // same allow-origin header as a success.
    if (c.status == 500) {
      EXPECT_EQ(header(r, "Content-Type"), "text/plain");
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://studora.localhost");
    }
  }
}

// A default bundle has neither entries nor pairs, so the lookup has to miss without choosing a
// slot.
TEST(Serve, EmptyBundleFailsEveryRequest) {
  const Response r = serve(Bundle{}, "http://studora.localhost/index.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: index.html");
}

// Shows the order of candidates: the path itself, then with ".html", then with "/index.html", then
// the home page. One line is written for each step to the next candidate, so a direct hit writes
// none and "/games/play/" writes two.
TEST(Serve, NotesEachFallbackAtDebugLevel) {
  const Bundle& bundle = bundles::content_site_bundle();
  {
    // The inner blocks end each capture before the next begins, so its lines come from one request
    // only.
    LogCapture capture;
    serve(bundle, "http://studora.localhost/engine/engine.js");
    EXPECT_TRUE(capture.lines.empty());
  }
  {
    LogCapture capture;
    serve(bundle, "http://studora.localhost/games/play/");
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 "Asset `games/play` not found; fallback to games/play.html",
                                 "Asset `games/play` not found; fallback to games/play/index.html",
                             }));
  }
  {
    // The third line is written although the home page is absent as well: it notes the attempt,
    // not its success.
    LogCapture capture;
    serve(bundles::content_no_home_bundle(), "http://studora.localhost/x");
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 "Asset `x` not found; fallback to x.html",
                                 "Asset `x` not found; fallback to x/index.html",
                                 "Asset `x` not found; fallback to index.html",
                             }));
  }
}

// A bundle made in the test, so that entries can be broken on purpose.
class HandMadeBundle {
 public:
  // `files` pairs keys with the stored streams (already compressed, or broken).
  explicit HandMadeBundle(std::vector<std::pair<std::string, std::string>> files) : files_(std::move(files)) {
    // The keys keep the order of `files_`, because the table reports its layout as indexes into
    // this list.
    std::vector<std::string> keys;
    for (const auto& f : files_) keys.push_back(f.first);
    auto table = packer::build_table(keys, 5);
    EXPECT_TRUE(table);
    table_ = *table;
    // Entries have to stand in slot order, since a lookup goes straight to the slot it computes.
    // With an order of {2, 0, 1}, the first entry is the third file. Any other order would make
    // good keys miss.
    for (std::size_t index : table_.order) entries_.push_back({files_[index].first, files_[index].second});
  }
  // Both digest lists stay empty, as serving doesn't need them. Callers keep the HandMadeBundle in
  // a named variable for as long as they use the result.
  Bundle bundle() const { return {entries_, table_.hash_key, table_.pairs, {}, {}}; }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  packer::Table table_;
  std::vector<Entry> entries_;
};

std::string packed(std::string_view text) { return *packer::compress(text); }

// A stream that doesn't decode counts as an absent key, so serving moves on to the next candidate,
// "/page.html", and still answers 200. Its text differs from the original page, which shows which
// entry answered.
TEST(Serve, CorruptEntryCountsAsMissing) {
  const std::string good = packed("<!DOCTYPE html><p>page</p>");
  struct Case {
    std::string name;
    std::string stream;
  };
  // Each row breaks the stream in another way. The truncated one ends before the decoder is done,
  // while the one with trailing bytes decodes fully and is refused only because input is left
  // over.
  const Case corruptions[] = {
      {"garbage", "this is not brotli at all"},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailing bytes", good + "xx"},
      {"flipped byte",
       [&] {
         std::string s = good;
         // XOR with a nonzero value is certain to change the byte. Brotli streams carry no
         // checksum, so whether a flip is noticed depends on the stream; after a change to the
         // page text this row may need another position.
         s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x5A);
         return s;
       }()},
  };
  for (const Case& c : corruptions) {
    const HandMadeBundle hand(
        {{"/index.html", packed("home")}, {"/page", c.stream}, {"/page.html", packed("fallback page")}});
    const Bundle bundle = hand.bundle();
    EXPECT_EQ(lookup(bundle, "/page"), std::nullopt) << c.name;
    const Response r = serve(bundle, "http://studora.localhost/page");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "fallback page") << c.name;
  }

  // A corrupt home page leaves nothing to fall back to.
  const HandMadeBundle broken_home({{"/index.html", good.substr(1)}});
  // All four candidates miss: three are absent and the home page lacks its first byte. The message
  // names the requested path, not the broken entry.
  const Response r = serve(broken_home.bundle(), "http://studora.localhost/other");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: other");
}

// The expected answers are made on one thread first, then four threads repeat the same requests on
// the shared bundle, 200 rounds each.
TEST(Serve, ConcurrentRequestsGetTheSameAnswers) {
  const Bundle& bundle = bundles::content_site_bundle();
  const std::vector<std::string> urls{"http://studora.localhost/", "http://studora.localhost/games/play",
                                      "http://studora.localhost/textures/tile.png",
                                      "http://studora.localhost/engine/missing.js",
                                      "http://studora.localhost/models/Character.gltf"};
  std::vector<Response> expected;
  for (const auto& url : urls) expected.push_back(serve(bundle, url));

  // One counter per thread, so the threads write to separate elements and need no lock. The vector
  // keeps its size while they run.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The thread number shifts the start, so in any one round the four threads ask for
        // different URLs: in round 4 they use indexes 4, 0, 1 and 2.
        const std::size_t i = (t + static_cast<std::size_t>(round)) % urls.size();
        const Response r = serve(bundle, urls[i]);
        if (r.status != expected[i].status || r.body != expected[i].body || r.headers != expected[i].headers) {
          ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after the joins, which also have to come before the thread
  // objects are destroyed.
  for (auto& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace studora::content
