// Release builds read no setting at run time: system trust and name resolution only.
#include "update/transport.h"

namespace studora::update {

TransportOptions transport_options_from_environment() { return {}; }

std::optional<std::string> update_pubkey_from_environment() { return std::nullopt; }

std::optional<std::uint64_t> update_package_limit_from_environment() { return std::nullopt; }

}  // namespace studora::update
