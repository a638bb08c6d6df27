/*
 * Turns a request URL into a lookup key in two separate steps. request_path strips query, fragment
 * and origin and decodes what is left; asset_key splits such a path into components and joins them
 * again with single slashes. Decoding comes before splitting, so an encoded separator such as %2F
 * divides components just as a plain one does.
 */
#include "content/request_path.h"

#include <cstdint>

#include "platform/text.h"

namespace studora::content {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Scheme and host compare without regard to ASCII case, as URLs do.
bool starts_with_origin(std::string_view url) {
  if (url.size() < app_origin.size()) return false;
  for (std::size_t i = 0; i < app_origin.size(); ++i) {
    // Only the URL's side is lowered, so app_origin itself must be in lower case to match.
    if (ascii_lower(url[i]) != app_origin[i]) return false;
  }
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For example, %2F gives 2 * 16 + 15 = 47, the slash.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return platform::valid_utf8(bytes);
}

std::string request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));

  std::string_view path;
  if (starts_with_origin(url)) {
    const std::string_view rest = url.substr(app_origin.size());
    // A longer host name or a port after the origin means another origin, so the path stays empty.
    if (rest.empty() || rest.front() == '/') path = rest;
  }
  // Done before decoding, so a trailing %2F is not removed here.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::string decoded = percent_decode(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  while (!path.empty()) {
    const std::size_t end = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, end);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  if (key.empty()) key.push_back('/');
  return key;
}

}  // namespace studora::content
