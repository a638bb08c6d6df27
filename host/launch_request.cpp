#include "launch_request.h"

namespace studora {

namespace {

bool is_game_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
}

bool is_hex_digit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// The leading run of `text` whose characters all satisfy `keep`. Bytes of non-ASCII
// characters never satisfy it, so they end the run.
template <class Pred>
std::string_view leading(std::string_view text, Pred keep) {
  std::size_t n = 0;
  while (n < text.size() && keep(text[n])) ++n;
  return text.substr(0, n);
}

}  // namespace

std::optional<LaunchRequest> parse_play_link(std::string_view arg) {
  if (!arg.starts_with(play_link_prefix)) return std::nullopt;
  const std::string_view rest = arg.substr(play_link_prefix.size());
  const std::string_view game = leading(rest, is_game_char);
  if (game.empty()) return std::nullopt;
  // "token=" is looked for anywhere in the rest, the game included, without first
  // looking for '?' or '&'.
  std::string_view token;
  constexpr std::string_view key = "token=";
  if (const std::size_t at = rest.find(key); at != std::string_view::npos) {
    token = leading(rest.substr(at + key.size()), is_hex_digit);
  }
  return LaunchRequest{std::string(game), std::string(token)};
}

std::optional<LaunchRequest> find_launch_request(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (auto request = parse_play_link(arg)) return request;
  }
  return std::nullopt;
}

}  // namespace studora
