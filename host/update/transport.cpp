// The parts of the HTTPS transport that do not depend on the client library.
#include <algorithm>
#include <cctype>

#include "update/transport.h"

namespace studora::update {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Strings of different length are unequal. The casts are needed because tolower is undefined for
  // a negative char, which a byte above 127 can be.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Searches in order of arrival and returns a copy. A header that is present but blank gives an
// empty string, not nullopt; a caller that needs repeated headers must read the list itself.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Takes whatever stands before the first colon without checking that it is a scheme, so
// "localhost:8080" gives "localhost". http_get runs check_url first.
std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == url.npos) return {};
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// The views point at string literals and stay valid for the program's life.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // The empty view tells deliver_head to use the server's own phrase instead, as for 418.
    default: return {};
  }
}

}  // namespace studora::update
