// The DevTools channel over the browser's pipe. Each message is one JSON text followed
// by a NUL byte. A reader thread splits and parses what the browser writes and posts
// every answer and event.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "error.h"
#include "shell/chromium/devtools_channel.h"

namespace studora::shell {

class BrowserProcess;

class DevtoolsConnection final : public DevtoolsChannel {
 public:
  // `on_closed` is posted once, when the pipe ends (the browser is gone); every command
  // still waiting is then answered with an error.
  DevtoolsConnection(std::shared_ptr<BrowserProcess> browser, Poster post, EventHandler on_event,
                     std::function<void()> on_closed);
  DevtoolsConnection(const DevtoolsConnection&) = delete;
  DevtoolsConnection& operator=(const DevtoolsConnection&) = delete;
  ~DevtoolsConnection() override;  // close()

  // A command that cannot be written is answered with an error.
  void send(std::string_view method, Json params = Json::object(), const std::string& session = {},
            Reply reply = {}) override;
  void stop() override;
  // Ends the reader thread and waits for it. Not from the reader thread.
  void close() override;

 private:
  void read_loop();
  void deliver(Json message);
  void fail_pending(const std::string& why);

  std::shared_ptr<BrowserProcess> browser_;
  Poster post_;
  EventHandler on_event_;
  std::function<void()> on_closed_;
  std::atomic<long long> next_id_{1};
  std::atomic<bool> stopped_{false};
  std::mutex write_mutex_;
  std::mutex pending_mutex_;
  std::unordered_map<long long, Reply> pending_;  // guarded by pending_mutex_
  bool closed_ = false;                           // guarded by pending_mutex_
  std::thread reader_;
};

// Splits a byte stream into NUL-terminated messages. Pure; used by the reader.
class MessageSplitter {
 public:
  // Appends `bytes` and calls `on_message` with every message now complete.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_message);

 private:
  std::string buffer_;
};

}  // namespace studora::shell
