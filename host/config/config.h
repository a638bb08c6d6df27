// The launcher's configuration record: fixed when the executable is built, read-only
// afterwards, read by the shell, the application protocol and the updater.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_origin.h"
#include "config/host_operations.h"
#include "error.h"

namespace studora::config {

struct Identity {
  std::string product_name;  // "Studora"
  std::string version;       // the project version, "0.1.2"
  std::string identifier;    // "com.studora.launcher"
};

struct Security {
  std::string content_security_policy;  // empty: no policy is sent or injected
  bool host_bridge_in_every_page = true;
};

// Which host-bridge operations a page may call. A call is allowed only from the
// window with exactly this label, from a page of exactly this origin, and only for
// an operation in `granted`.
struct PermissionRule {
  std::string window_label;
  std::string origin;
  std::vector<std::string> granted;
};

// The host's read-only queries (sizes, positions, states, titles, identity...), the
// operations of host_operations marked read-only: granted wherever a rule grants
// "the default read-only set".
const std::vector<std::string>& default_read_only_operations();

// The most an update package may hold: it is kept whole in memory until the
// install, and an archive package may unpack to no more. Generous for a game
// launcher's installer.
inline constexpr std::uint64_t default_max_package_bytes = 1ull << 30;

struct UpdateSettings {
  std::vector<std::string> endpoints;  // tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string install_mode;            // "passive", "basicUi" or "quiet"
  std::vector<std::string> installer_args;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::uint64_t max_package_bytes = default_max_package_bytes;
};

struct Config {
  Identity identity;
  std::vector<std::string> icons;
  Security security;
  std::vector<PermissionRule> permissions;
  UpdateSettings updates;
};

// The compiled-in record of this build. Built on first use; lives for the process.
const Config& launcher_config();

// Checks the update settings as the updater does when it starts: every endpoint
// must be https unless insecure transport is allowed.
Status validate_update_settings(const UpdateSettings& settings);

// True when a host-bridge call of `operation` from a page of `origin` (as recorded
// by the browser for the calling context, never as claimed by the page) in the
// window labelled `window_label` is allowed by one of the rules.
bool is_permitted(const std::vector<PermissionRule>& rules, std::string_view window_label, std::string_view origin,
                  std::string_view operation);

}  // namespace studora::config
