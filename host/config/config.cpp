#include "config/config.h"

#include <algorithm>

namespace studora::config {

namespace {

// The update-signing public key comes from the build (STUDORA_UPDATE_PUBKEY), so a
// publisher builds with its own key without touching the code.
#ifndef STUDORA_UPDATE_PUBKEY
#error "STUDORA_UPDATE_PUBKEY must be defined by the build"
#endif
// The version is the project's (CMakeLists.txt), the one the installer and the
// executable's version block carry too.
#ifndef STUDORA_VERSION
#error "STUDORA_VERSION must be defined by the build"
#endif

Config make_launcher_config() {
  Config c;
  c.identity = {"Studora", STUDORA_VERSION, "com.studora.launcher"};
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.security.content_security_policy = "";
  c.security.host_bridge_in_every_page = true;

  PermissionRule game;
  game.window_label = "game";
  game.origin = std::string(app_origin);
  game.granted = default_read_only_operations();
  for (std::string_view extra : {op::window_close, op::window_is_fullscreen, op::window_set_fullscreen}) {
    if (std::ranges::find(game.granted, extra) == game.granted.end()) game.granted.emplace_back(extra);
  }
  c.permissions = {std::move(game)};

  c.updates.endpoints = {"https://studora.example/updates/launcher.json"};
  c.updates.pubkey = STUDORA_UPDATE_PUBKEY;
  c.updates.install_mode = "passive";
  c.updates.max_package_bytes = default_max_package_bytes;
  return c;
}

}  // namespace

const std::vector<std::string>& default_read_only_operations() {
  static const std::vector<std::string> ops = [] {
    std::vector<std::string> names;
    for (const HostOperation& operation : host_operations) {
      if (operation.read_only) names.emplace_back(operation.name);
    }
    return names;
  }();
  return ops;
}

const Config& launcher_config() {
  static const Config config = make_launcher_config();
  return config;
}

Status validate_update_settings(const UpdateSettings& settings) {
  if (settings.dangerous_insecure_transport_protocol) return {};
  for (const std::string& endpoint : settings.endpoints) {
    // The scheme is compared without regard to case, as URL schemes are.
    std::string scheme = endpoint.substr(0, endpoint.find(':'));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char ch) { return static_cast<char>(ch | 0x20); });
    if (endpoint.find(':') == std::string::npos || scheme != "https") {
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  return {};
}

bool is_permitted(const std::vector<PermissionRule>& rules, std::string_view window_label, std::string_view origin,
                  std::string_view operation) {
  return std::ranges::any_of(rules, [&](const PermissionRule& rule) {
    return rule.window_label == window_label && rule.origin == origin &&
           std::ranges::find(rule.granted, operation) != rule.granted.end();
  });
}

}  // namespace studora::config
