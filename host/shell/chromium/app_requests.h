// The application origin's requests, paused in the browser on their way out (Fetch):
// each is answered once, by the protocol on a worker thread, which writes the answer to
// the channel itself; another origin's go on untouched. A target's requests wait while
// set-up commands of its own are unanswered, so that no document of ours reaches it
// before its scripts and bridge are in place. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/chromium/devtools_channel.h"
#include "shell/shell.h"
#include "shell/worker_pool.h"

namespace studora::shell {

class AppRequests {
 public:
  AppRequests(std::shared_ptr<DevtoolsChannel> channel, ProtocolHandler protocol, WorkerPool& workers);

  // The Fetch.enable parameters that pause the application origin's requests.
  static Json fetch_patterns();

  // A set-up command was sent to `session`, and answered: at the last answer the
  // requests held meanwhile are taken up.
  void setup_sent(const std::string& session);
  void setup_answered(const std::string& session);
  // A request paused on `session` (Fetch.requestPaused's params).
  void paused(const Json& params, const std::string& session);
  // The session is gone, or starts afresh: its count and held requests with it.
  void forget(const std::string& session);

 private:
  struct Gate {
    int unanswered = 0;
    std::vector<Json> held;
  };

  std::shared_ptr<DevtoolsChannel> channel_;
  ProtocolHandler protocol_;
  WorkerPool& workers_;
  std::unordered_map<std::string, Gate> gates_;  // by session id
};

}  // namespace studora::shell
