// The host side of the bridge: every call is checked against the permission rule with
// the browser's own record of the calling context, then carried out and answered in
// that same context.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "shell/chromium/browser_windows.h"
#include "shell/chromium/targets.h"

namespace studora::shell {

// Answers a page's host call (Runtime.bindingCalled's params, on `session_id`). `session`
// and `window` are the run's records of the calling session and of its window, or null
// when it has none: the call is refused unless it comes from an open window's own
// document with an origin the permission rule grants the operation.
void handle_host_call(const std::shared_ptr<DevtoolsChannel>& channel, const config::Config* config,
                      const Json& params, const std::string& session_id, const Session* session,
                      const Window* window);

}  // namespace studora::shell
