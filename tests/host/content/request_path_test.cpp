// From request URL to path, and from path to asset key.
#include <gtest/gtest.h>

#include <string>

#include "content/request_path.h"

namespace studora::content {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character that stands in for bytes that are not valid
// UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

struct Case {
  std::string input;
  std::string expected;
};

// The order of steps shows in the results. The query or fragment is cut at whichever of "?" and
// "#" comes first, one trailing "/" is dropped, and percent decoding comes last. For "/%2F" that
// leaves "/"; decoding before dropping the slash would leave nothing.
TEST(RequestPath, FromUrl) {
  // Malformed escapes such as "%4" or "%zz" stay as written, and backslashes pass through
  // untouched because asset_key deals with them. The origin must match as a whole, so a port or a
  // longer host name makes it a foreign one.
  const Case cases[] = {
      {"http://studora.localhost", "index.html"},
      {"http://studora.localhost/", "index.html"},
      {"", "index.html"},
      {"http://studora.localhost/games/play/index.html?x=1#top", "games/play/index.html"},
      {"http://studora.localhost/a#b?c", "a"},
      {"http://studora.localhost/a?b#c", "a"},
      {"http://studora.localhost/?x=1", "index.html"},
      {"http://studora.localhost/games/play/", "games/play"},
      {"http://studora.localhost//", ""},  // one "/" removed, the other is the leading one
      {"http://studora.localhost/games%2Fplay%2Findex.html", "games/play/index.html"},
      {"http://studora.localhost/%2F", "/"},
      {"http://studora.localhost/a%3Fb", "a?b"},  // decoded after the cut
      {"http://studora.localhost/%e2%82%ac.txt", "\xE2\x82\xAC.txt"},
      {"http://studora.localhost/%FF.js", fffd + ".js"},
      {"http://studora.localhost/100%", "100%"},
      {"http://studora.localhost/%4", "%4"},
      {"http://studora.localhost/%zz%4g", "%zz%4g"},
      {"http://studora.localhost/a%20b", "a b"},
      {"http://studora.localhost/games\\play", "games\\play"},
      {"HTTP://Studora.LocalHost/Engine.js", "Engine.js"},  // scheme and host are case-free
      // Other origins give the empty path, which is the home page.
      {"http://example.com/engine/engine.js", "index.html"},
      {"https://studora.localhost/engine/engine.js", "index.html"},
      {"http://studora.localhost.example.com/x", "index.html"},
      {"http://studora.localhost:8080/x", "index.html"},
      {"http://studora.localhostx/x", "index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_path(c.input), c.expected) << c.input;
}

// Splits at "/" and "\", drops empty and "." segments, and joins the rest behind one leading "/".
// For "./\/." nothing remains, which gives "/".
TEST(RequestPath, ToAssetKey) {
  // ".." is kept as an ordinary segment and never climbs a level, so such a key simply matches no
  // packed file. "..." and ".hidden" are plain names, since only a lone dot is dropped.
  const Case cases[] = {
      {"index.html", "/index.html"},
      {"games//play/./index.html", "/games/play/index.html"},
      {"games\\play\\index.html", "/games/play/index.html"},
      {"games/../index.html", "/games/../index.html"},
      {"..\\x", "/../x"},
      {"a/", "/a"},
      {"/a", "/a"},
      {"", "/"},
      {".", "/"},
      {"./\\/.", "/"},
      {"...", "/..."},
      {".hidden", "/.hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_key(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace studora::content
