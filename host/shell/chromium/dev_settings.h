// Settings that only a development build reads from the environment, for local play
// and the tests. The release build links dev_settings_release.cpp, which reads nothing.
#pragma once

#include <optional>
#include <string>

namespace studora::shell {

struct DevSettings {
  std::optional<std::string> browser;  // STUDORA_BROWSER: the browser to run instead of a search
  std::string host_rules;              // STUDORA_DEV_HOST_RULES: --host-resolver-rules
  std::string spki;                    // STUDORA_DEV_SPKI: --ignore-certificate-errors-spki-list
  std::string test_channel;            // STUDORA_TEST_CHANNEL: socket path of a test's channel
  bool development = false;            // true in a development build
};

DevSettings dev_settings();

}  // namespace studora::shell
