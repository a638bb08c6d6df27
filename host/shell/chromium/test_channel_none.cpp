/*
 * Satisfies the channel's interface by refusing every open with an error.
 */
#include "shell/chromium/test_channel.h"

namespace studora::shell {

Result<std::unique_ptr<TestChannel>> TestChannel::open(const std::string&, WindowControl) {
  return fail("this build has no test channel");
}

}  // namespace studora::shell
