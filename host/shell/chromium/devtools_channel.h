// The DevTools protocol as the backend speaks it: numbered commands with their
// answers, and events, each for a session ("" for the browser's own). A channel hands
// every answer and event to the `post` function it was opened with (the event loop's),
// so that they run on the loop's thread; send() may be called from any thread.
//
// DevtoolsConnection is the channel over the browser's pipe; tests script one.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.h"

namespace studora::shell {

using Json = nlohmann::json;

class DevtoolsChannel {
 public:
  // The answer to one command: its `result`, or the browser's error message.
  using Reply = std::function<void(Result<Json>)>;
  // An event: method, params and the session id ("" for the browser's own).
  using EventHandler =
      std::function<void(const std::string& method, const Json& params, const std::string& session)>;
  using Poster = std::function<void(std::function<void()>)>;

  virtual ~DevtoolsChannel() = default;

  // Sends a command to `session` ("" for the browser). `reply`, when given, is posted
  // with the answer. A command that cannot be delivered is answered with an error.
  virtual void send(std::string_view method, Json params = Json::object(), const std::string& session = {},
                    Reply reply = {}) = 0;
  // Stops delivering answers and events (the loop is ending).
  virtual void stop() = 0;
  // stop(), then waits until nothing more can be posted. Later commands go nowhere.
  virtual void close() = 0;
};

// Opens a channel that posts with `post`, hands events to `on_event` and posts
// `on_closed` once when the other side has gone (every command still waiting is then
// answered with an error).
using ChannelOpener = std::function<std::shared_ptr<DevtoolsChannel>(
    DevtoolsChannel::Poster post, DevtoolsChannel::EventHandler on_event, std::function<void()> on_closed)>;

}  // namespace studora::shell
