// A DevTools command whose answer the main thread waits for. The wait pumps the event
// loop re-entrantly: other tasks (events, answers, timers, host calls) run before it
// returns, and may change what the caller looked up before.
#pragma once

#include <chrono>
#include <string>

#include "shell/chromium/devtools_channel.h"
#include "shell/chromium/event_loop.h"

namespace studora::shell {

// The answer to `method` on `session` ("" for the browser), or "<method> got no
// answer" when none came within `limit`.
Result<Json> call(EventLoop& loop, DevtoolsChannel& channel, const std::string& method, Json params,
                  const std::string& session, std::chrono::milliseconds limit);

}  // namespace studora::shell
