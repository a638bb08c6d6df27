#include "launch_script.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "launch_request.h"
#include "setup.h"

namespace studora {
namespace {

TEST(LaunchScript, IsTheFivePiecesTokenFirst) {
  EXPECT_EQ(launch_script({"brick-park", "00AAff"}),
            "window.__LAUNCH_TOKEN = '00AAff'; window.__GAME = 'brick-park';");
}

// Pieces that a hostile or broken link might carry, mixed with the link's own.
const std::vector<std::string> kFragments = {
    "plinthwave://play/",
    "token=",
    "?",
    "&",
    "/",
    "#",
    "%27",
    "%22",
    "'",
    "\"",
    "\\",
    "\\'",
    "\n",
    "\r",
    "\t",
    " ",
    "</script>",
    "${",
    "`",
    ";",
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",
    "\xc3\xa9",
    "\xef\xbf\xbd",
    "\xff",
    std::string(1, '\0'),
    "demo",
    "brick-park",
    "-",
    "_",
    "0123456789abcdefABCDEF",
    "g",
    "Z",
    "mytoken=",
    "=",
};

std::string random_argument(std::mt19937& rng) {
  std::uniform_int_distribution<int> pieces(0, 12), pick(0, static_cast<int>(kFragments.size()) - 1), byte(0, 255),
      coin(0, 3);
  std::string arg = coin(rng) != 0 ? "plinthwave://play/" : "";
  for (int n = pieces(rng); n > 0; --n) {
    if (coin(rng) == 0) {
      arg += static_cast<char>(byte(rng));
    } else {
      arg += kFragments[static_cast<std::size_t>(pick(rng))];
    }
  }
  return arg;
}

// No request that the scan can produce yields a script that leaves its quotes: the
// whole script must be exactly the fixed text with a hex run and a slug in place.
TEST(LaunchScript, NoScannedRequestBreaksOutOfItsQuotes) {
  unsigned seed = 20261214;
  if (const char* env = std::getenv("STUDORA_PROPERTY_SEED"))
    seed = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
  std::mt19937 rng(seed);
  const std::regex shape("window\\.__LAUNCH_TOKEN = '([0-9A-Fa-f]*)'; window\\.__GAME = '([A-Za-z0-9_-]+)';");
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> args = {random_argument(rng)};
    if (round % 3 == 0) args.push_back(random_argument(rng));
    const auto request = find_launch_request(args);
    if (!request) continue;
    ++found;
    const std::string script = launch_script(*request);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(script, m, shape)) << "seed " << seed << " round " << round << ": " << script;
    EXPECT_EQ(m[1].str(), request->token);
    EXPECT_EQ(m[2].str(), request->game);
    // The window gets the script only when the token is not empty.
    const auto window = choose_window(request);
    EXPECT_EQ(window.init_scripts.empty(), request->token.empty());
  }
  EXPECT_GT(found, 1000) << "the generator should reach the script often";
}

}  // namespace
}  // namespace studora
