// Development builds: the tests and local play map the website's host name to a
// local server, trust that server's certificate authority, and may name the key
// their releases are signed with.
#include <charconv>

#include "platform/platform.h"
#include "update/transport.h"

namespace studora::update {
namespace {

std::vector<std::string> entries(const char* variable) {
  std::vector<std::string> out;
  const std::string value = platform::environment_variable(variable).value_or("");
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(", \t\n");
    const std::string_view entry = rest.substr(0, end);
    if (!entry.empty()) out.emplace_back(entry);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

TransportOptions transport_options_from_environment() {
  TransportOptions options;
  if (auto ca = platform::environment_variable("STUDORA_DEV_CA")) options.extra_ca_file = *ca;
  options.resolve = entries("STUDORA_DEV_RESOLVE");
  options.connect_to = entries("STUDORA_DEV_CONNECT_TO");
  options.proxy = platform::environment_variable("STUDORA_DEV_PROXY").value_or("");
  return options;
}

std::optional<std::string> update_pubkey_from_environment() {
  auto key = platform::environment_variable("STUDORA_DEV_UPDATE_PUBKEY");
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::optional<std::uint64_t> update_package_limit_from_environment() {
  const auto value = platform::environment_variable("STUDORA_DEV_UPDATE_MAX_PACKAGE_BYTES");
  if (!value) return std::nullopt;
  std::uint64_t limit = 0;
  const char* text = value->data();
  const char* end = text + value->size();
  const auto [stop, ec] = std::from_chars(text, end, limit);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return limit;
}

}  // namespace studora::update
