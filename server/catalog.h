// The server's data, read once at start: the games it hosts and the development logins it accepts.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace studora::server {

// A display name's length in bytes, at most (and at least 1).
inline constexpr std::size_t max_name_bytes = 40;

struct Game {
  std::string slug;
  std::string title;
  std::string map_json;  // the map record as compact JSON, sent as it stands in lookups
};

// A login is kept as the SHA-256 of its token, never as the token itself.
struct Login {
  std::array<unsigned char, 32> token_hash;
  std::string name;
};

// A development login as the home page of a server on loopback offers it.
struct OfferedLogin {
  std::string token;
  std::string name;
};

struct Catalog {
  std::vector<Game> games;  // sorted by slug
  std::vector<Login> logins;
  std::string first_token;  // the login that the website's play links carry
  // Every login of the file, the first token's first, then by name: what the home page
  // of a server that only this machine can reach offers, so that several players here
  // can play as different people.
  std::vector<OfferedLogin> offered;
};

// Reads every `*.json` of `dir` as a game {slug, title, map}. A file that cannot be read or
// parsed, a bad field or a slug used twice fails with the file's name in the text.
Result<std::vector<Game>> load_games(const std::filesystem::path& dir);

// Reads the logins file: one JSON object of token (32 hex digits) -> display name.
// `first_token` and `offered`, when given, receive the login that play links carry and
// every login in the order of Catalog::offered.
Result<std::vector<Login>> load_logins(const std::filesystem::path& file, std::string* first_token,
                                       std::vector<OfferedLogin>* offered = nullptr);

const Game* find_game(const Catalog& catalog, std::string_view slug);

// Finds the login of `token`, comparing against every login in constant time.
const Login* find_login(const Catalog& catalog, std::string_view token);

bool valid_slug(std::string_view slug);

}  // namespace studora::server
