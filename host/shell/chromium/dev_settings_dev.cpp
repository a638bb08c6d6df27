#include "platform/platform.h"
#include "shell/chromium/dev_settings.h"

namespace studora::shell {

namespace {

std::string env(const char* name) { return platform::environment_variable(name).value_or(""); }

}  // namespace

DevSettings dev_settings() {
  DevSettings settings;
  settings.development = true;
  settings.browser = platform::environment_variable("STUDORA_BROWSER");
  settings.host_rules = env("STUDORA_DEV_HOST_RULES");
  settings.spki = env("STUDORA_DEV_SPKI");
  settings.test_channel = env("STUDORA_TEST_CHANNEL");
  return settings;
}

}  // namespace studora::shell
