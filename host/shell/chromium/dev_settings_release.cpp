/*
 * Returns only defaults: no browser, empty texts, development false.
 */
#include "shell/chromium/dev_settings.h"

namespace studora::shell {

DevSettings dev_settings() { return {}; }

}  // namespace studora::shell
