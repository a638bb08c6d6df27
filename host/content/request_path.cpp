#include "content/request_path.h"

#include <cstdint>

namespace studora::content {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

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
    if (ascii_lower(url[i]) != app_origin[i]) return false;
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length of the
// maximal ill-formed subpart to replace (at least 1) as a negative number.
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return -i;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(replacement);
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return utf8_lossy(bytes);
}

std::string request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));

  std::string_view path;
  if (starts_with_origin(url)) {
    const std::string_view rest = url.substr(app_origin.size());
    if (rest.empty() || rest.front() == '/') path = rest;
  }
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
