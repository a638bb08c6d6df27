// An answer of the application protocol: what the shell hands back to the browser.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace studora {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;                                          // raw bytes
};

}  // namespace studora
