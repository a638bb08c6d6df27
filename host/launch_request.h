// The play link: "plinthwave://play/<game>?token=<hex>" among the process's arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studora {

inline constexpr std::string_view play_link_prefix = "plinthwave://play/";

// A parsed play link. `game` is one or more ASCII letters, digits, '-' or '_';
// `token` zero or more ASCII hexadecimal digits. Neither can hold a character that
// needs escaping inside a quoted script string.
struct LaunchRequest {
  std::string game;
  std::string token;

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// Looks at the arguments in order, the program path included, and returns the
// request of the first play link whose game is not empty. Later arguments are not
// looked at. No side effects.
std::optional<LaunchRequest> find_launch_request(const std::vector<std::string>& args);

// The request of one argument, or nothing when it is not a play link or its game
// is empty.
std::optional<LaunchRequest> parse_play_link(std::string_view arg);

}  // namespace studora
