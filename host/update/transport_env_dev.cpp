// Development builds: the tests and local play map the website's host name to a
// local server and trust that server's certificate authority.
#include <cstdlib>

#include "update/transport.h"

namespace studora::update {

TransportOptions transport_options_from_environment() {
  TransportOptions options;
  if (const char* ca = std::getenv("STUDORA_DEV_CA"); ca != nullptr) options.extra_ca_file = ca;
  if (const char* resolve = std::getenv("STUDORA_DEV_RESOLVE"); resolve != nullptr) {
    std::string_view rest = resolve;
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(", \t\n");
      const std::string_view entry = rest.substr(0, end);
      if (!entry.empty()) options.resolve.emplace_back(entry);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return options;
}

}  // namespace studora::update
