// The HTTP side of the server: the content tree, the website's routes and the CDN's two
// three.js files. Plain data in, plain data out, so the rules are testable without sockets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog.h"

namespace studora::server {

struct Site {
  std::filesystem::path content;                  // served over plain HTTP only
  std::filesystem::path three;                    // the npm package folder of three.js
  std::optional<std::filesystem::path> releases;  // update manifest and packages
  std::string public_url;                         // the game server address written into /server.json
  std::vector<std::string> allowed_origins{"http://studora.localhost"};
  const Catalog* catalog = nullptr;
  // Whether the home page hands out the first development login. Only for a server that no
  // other machine can reach: anyone who can load the page can play with it.
  bool offer_dev_login = true;
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string origin;  // the Origin header, empty when absent
  bool tls = false;    // arrived on the HTTPS port
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file instead, streamed from disk by the transport (which answers
  // 404 when it can no longer be opened).
  std::filesystem::path file;
};

HttpResponse route(const Site& site, const HttpRequest& request);

// The request path decoded and checked: percent escapes resolved, and nothing that could leave
// the served folder (".." or "." segments, backslashes, NUL, hidden names). Returns the
// relative path without a leading slash, or nothing when the path is refused.
std::optional<std::string> safe_path(std::string_view target);

std::string media_type(const std::filesystem::path& file);

}  // namespace studora::server
