#include "catalog.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace studora::server {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t max_title = 80;

Result<ordered_json> read_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(file.string() + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad input gives a discarded value. The ordered type keeps members
  // in file order, which `load_logins` needs for its positions and for the first token.
  ordered_json value = ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return fail(file.string() + ": not valid JSON");
  return value;
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Accepts both letter cases; `load_logins` lower-cases the token before hashing it.
bool hex32(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Explicit ASCII ranges keep the result independent of the locale. Neither '.' nor '/' passes, so
// a slug cannot form a path.
bool valid_slug(std::string_view slug) {
  return !slug.empty() && slug.size() <= 64 && std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<std::vector<Game>> load_games(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  if (ec) return fail(dir.string() + ": cannot be read: " + ec.message());
  std::sort(files.begin(), files.end());

  std::vector<Game> games;
  for (const auto& file : files) {
    auto value = read_json(file);
    if (!value) return std::unexpected(value.error());
    const std::string where = file.string() + ": ";
    if (!value->is_object()) return fail(where + "a game must be a JSON object");
    const auto slug = value->find("slug");
    const auto title = value->find("title");
    const auto map = value->find("map");
    if (slug == value->end() || !slug->is_string() || !valid_slug(slug->get<std::string>()))
      return fail(where + "`slug` must be letters, digits, '-' or '_'");
    if (title == value->end() || !title->is_string() || title->get<std::string>().empty() ||
        title->get<std::string>().size() > max_title)
      return fail(where + "`title` must be a text of 1 to 80 characters");
    if (map == value->end() || !map->is_object()) return fail(where + "`map` must be a map record");
    const bool v2 = map->contains("parts") && (*map)["parts"].is_array();
    const bool legacy = map->contains("bricks") && (*map)["bricks"].is_array();
    if (!v2 && !legacy) return fail(where + "`map` needs a `parts` or `bricks` list");
    Game game{slug->get<std::string>(), title->get<std::string>(), map->dump()};
    for (const auto& other : games) {
      if (other.slug == game.slug) return fail(where + "the slug \"" + game.slug + "\" is used twice");
    }
    games.push_back(std::move(game));
  }
  std::sort(games.begin(), games.end(), [](const Game& a, const Game& b) { return a.slug < b.slug; });
  return games;
}

Result<std::vector<Login>> load_logins(const std::filesystem::path& file, std::string* first_token,
                                       std::vector<OfferedLogin>* offered) {
  std::vector<OfferedLogin> all;
  auto value = read_json(file);
  if (!value) return std::unexpected(value.error());
  const std::string where = file.string() + ": ";
  if (!value->is_object()) return fail(where + "logins must be a JSON object of token -> name");
  std::vector<Login> logins;
  for (const auto& [token, name] : value->items()) {
    // The token itself never goes into a message: only its position in the file.
    const std::string entry = where + "login " + std::to_string(logins.size() + 1) + ": ";
    if (!hex32(token)) return fail(entry + "the token must be 32 hexadecimal digits");
    if (!name.is_string() || name.get<std::string>().empty() || name.get<std::string>().size() > max_name_bytes)
      return fail(entry + "the name must be a text of 1 to 40 characters");
    std::string lower = token;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });
    for (const auto& other : logins) {
      if (other.token_hash == sha256(lower)) return fail(entry + "the token is listed twice");
    }
    if (first_token != nullptr && logins.empty()) *first_token = lower;
    all.push_back(OfferedLogin{lower, name.get<std::string>()});
    logins.push_back(Login{sha256(lower), name.get<std::string>()});
  }
  if (logins.empty()) return fail(where + "no logins");
  if (offered != nullptr) {
    std::stable_sort(all.begin() + 1, all.end(),
                     [](const OfferedLogin& a, const OfferedLogin& b) { return a.name < b.name; });
    *offered = std::move(all);
  }
  return logins;
}

// The search stops at the first slug not below the wanted one, so equality must still be tested:
// with "a" and "c" loaded, "b" lands on "c" and gives null. The pointer refers into
// `catalog.games` and lasts only as long as that vector is unchanged.
const Game* find_game(const Catalog& catalog, std::string_view slug) {
  auto it = std::lower_bound(catalog.games.begin(), catalog.games.end(), slug,
                             [](const Game& g, std::string_view s) { return g.slug < s; });
  return it != catalog.games.end() && it->slug == slug ? &*it : nullptr;
}

// Returns null for an unknown token. The format is not checked, since a malformed token simply has
// a digest that matches no login.
const Login* find_login(const Catalog& catalog, std::string_view token) {
  // Tokens are compared by their digests, so the time taken depends neither on how much of a
  // token matches nor on its length; every login is compared, without an early exit.
  std::string lower(token);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });
  const auto digest = sha256(lower);
  const Login* found = nullptr;
  for (const auto& login : catalog.logins) {
    if (CRYPTO_memcmp(digest.data(), login.token_hash.data(), digest.size()) == 0) found = &login;
  }
  return found;
}

}  // namespace studora::server
