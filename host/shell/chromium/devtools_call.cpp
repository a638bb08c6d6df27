#include "shell/chromium/devtools_call.h"

#include <memory>
#include <optional>
#include <utility>

namespace studora::shell {

Result<Json> call(EventLoop& loop, DevtoolsChannel& channel, const std::string& method, Json params,
                  const std::string& session, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::optional<Result<Json>>>();
  channel.send(method, std::move(params), session, [answer](Result<Json> result) { *answer = std::move(result); });
  if (!loop.run_until([&] { return answer->has_value(); }, EventLoop::Clock::now() + limit)) {
    return fail(method + " got no answer");
  }
  return std::move(**answer);
}

}  // namespace studora::shell
