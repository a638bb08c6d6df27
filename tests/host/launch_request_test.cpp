/*
 * Checks how a play link on the command line becomes a game name and a token. A table of named
 * cases feeds argument lists to find_launch_request, and each result is compared as a whole with
 * an optional LaunchRequest. The first test puts a program path in front of the arguments, as a
 * real start does; the second passes lists without one.
 */
#include "launch_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace studora {
namespace {

// Holds each hexadecimal digit, the letters in both cases, so it shows that a token is taken whole
// and keeps its case.
const std::string kHex32 = "0123456789abcdef0123456789ABCDEF";

// An empty `expected` means that no link was usable. That differs from a request with an empty
// token, which names a game but carries no token.
struct ScanCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  std::optional<LaunchRequest> expected;
};

// The game name ends at the first character it can't hold, such as "/", "?", "%" or a non-ASCII
// byte. The token is the run of hexadecimal digits after the first "token=" in the link, wherever
// that stands, so "play/token=00ff" yields both the game "token" and the token "00ff".
std::vector<ScanCase> scan_cases() {
  const std::string link = "plinthwave://play/";
  // A link with an empty game is passed over and the search goes on, but the first link with a
  // game wins even without a token. In the last case the string is split in two because a
  // hexadecimal escape would otherwise swallow the "cd" after it.
  return {
      {"no_argument", {}, std::nullopt},
      {"full_link", {link + "brick-park?token=" + kHex32}, LaunchRequest{"brick-park", kHex32}},
      {"game_without_token", {link + "demo"}, LaunchRequest{"demo", ""}},
      {"slash_ends_game", {link + "demo/?token=00ff"}, LaunchRequest{"demo", "00ff"}},
      {"ampersand_ends_token", {link + "demo?token=00ff&lang=en"}, LaunchRequest{"demo", "00ff"}},
      {"non_hex_letter_ends_token", {link + "demo?token=G00ff"}, LaunchRequest{"demo", ""}},
      {"lower_non_hex_ends_token", {link + "demo?token=z00ff"}, LaunchRequest{"demo", ""}},
      {"mixed_case_kept", {link + "demo?token=aBcDeF09"}, LaunchRequest{"demo", "aBcDeF09"}},
      {"empty_game_dropped", {link + "?token=00ff"}, std::nullopt},
      {"empty_game_then_later_link",
       {link + "?token=00ff", link + "brick-park?token=abc"},
       LaunchRequest{"brick-park", "abc"}},
      {"no_percent_decoding", {link + "caf%C3%A9?token=00ff"}, LaunchRequest{"caf", "00ff"}},
      {"raw_non_ascii_ends_game", {link + "caf\xc3\xa9?token=00ff"}, LaunchRequest{"caf", "00ff"}},
      {"token_inside_game", {link + "token=00ff"}, LaunchRequest{"token", "00ff"}},
      {"token_inside_longer_word", {link + "demo?mytoken=00ff"}, LaunchRequest{"demo", "00ff"}},
      {"first_token_occurrence_wins", {link + "demo?token=&token=00ff"}, LaunchRequest{"demo", ""}},
      {"first_link_wins_even_without_token",
       {link + "demo?lang=en", link + "brick-park?token=00ff"},
       LaunchRequest{"demo", ""}},
      {"prefix_case_matters_scheme", {"PLINTHWAVE://play/demo?token=00ff"}, std::nullopt},
      {"prefix_case_matters_path", {"plinthwave://Play/demo?token=00ff"}, std::nullopt},
      {"prefix_without_final_slash", {"plinthwave://play"}, std::nullopt},
      {"prefix_only", {link}, std::nullopt},
      {"link_after_unrelated_arguments",
       {"--verbose", "", "plinthwave://other/x", link + "demo?token=00ff"},
       LaunchRequest{"demo", "00ff"}},
      {"underscore_and_dash_only_game", {link + "-_-?token=1"}, LaunchRequest{"-_-", "1"}},
      {"leading_blank_is_not_a_link", {" " + link + "demo?token=1"}, std::nullopt},
      {"replacement_character_ends_game",
       {link + "ab\xef\xbf\xbd"
               "cd?token=1"},
       LaunchRequest{"ab", "1"}},
  };
}

TEST(Scan, FindsTheRequestOfEachPlayLinkCase) {
  for (const ScanCase& c : scan_cases()) {
    // This path contains no link, so any request found must come from the case's own arguments.
    std::vector<std::string> args = {"C:\\Program Files\\Studora\\studora-launcher.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(find_launch_request(args), c.expected) << c.name;
  }
}

// The first element gets no special treatment, so a caller may pass a list without the program
// path, and an empty list gives no request.
TEST(Scan, ProgramPathIsTestedLikeAnyArgument) {
  EXPECT_EQ(find_launch_request({"plinthwave://play/demo?token=ab"}), (LaunchRequest{"demo", "ab"}));
  EXPECT_EQ(find_launch_request({}), std::nullopt);
}

}  // namespace
}  // namespace studora
