/*
 * Builds the settings from environment variables, where an unset text becomes "" and an unset
 * browser leaves the optional empty.
 */
#include <cstdlib>

#include "shell/chromium/dev_settings.h"

namespace studora::shell {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer.
  return value != nullptr ? value : "";
}

}  // namespace

DevSettings dev_settings() {
  DevSettings settings;
  settings.development = true;
  if (const char* browser = std::getenv("STUDORA_BROWSER")) settings.browser = browser;
  settings.host_rules = env("STUDORA_DEV_HOST_RULES");
  settings.spki = env("STUDORA_DEV_SPKI");
  settings.test_channel = env("STUDORA_TEST_CHANNEL");
  return settings;
}

}  // namespace studora::shell
