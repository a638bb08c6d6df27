// The browser's targets (pages, frames in a process of their own, workers) and their
// sessions: each new target is set up before it runs anything, a page that no window
// of ours asked for is closed, and the execution contexts each reports are recorded,
// since they tell a host call's caller apart. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "shell/chromium/app_requests.h"
#include "shell/chromium/devtools_channel.h"

namespace studora::shell {

// One JavaScript execution context, as the browser recorded it.
struct ExecutionContext {
  std::string origin;
  std::string frame_id;
  bool is_default = false;
};

// One attached target.
struct Session {
  std::string id;
  std::string target_id;
  std::string type;
  std::string main_frame_id;  // pages only
  bool ready = false;         // set up and running
  std::unordered_map<long long, ExecutionContext> contexts;
};

// What the targets tell the windows.
struct TargetHooks {
  // A page's session or target has ended.
  std::function<void(const std::string& target)> page_gone;
  // A page's main frame has a document of the application origin (context `id`).
  std::function<void(const std::string& target, long long id)> page_document;
};

class Targets {
 public:
  // `developer_tools`: their shortcuts open them (development builds).
  Targets(std::shared_ptr<DevtoolsChannel> channel, AppRequests& requests, bool developer_tools, TargetHooks hooks);

  // Target.attachedToTarget's params: records the session and starts its set-up.
  void attached(const Json& params);
  void detached(const std::string& session_id);
  // Runtime.executionContext* events of the session.
  void context_event(const std::string& method, const Json& params, const std::string& session_id);

  // Sends a set-up command to a session: its requests for the application origin wait
  // until every set-up command sent to it has been answered.
  void send_setup(const std::string& session_id, const std::string& method, Json params,
                  DevtoolsChannel::Reply then);

  // The session `session_id`, or null.
  const Session* find(const std::string& session_id) const;
  // The session of the page `target`, or "".
  std::string page_session(const std::string& target) const;
  // Whether a session of `target` is set up and running.
  bool running(const std::string& target) const;

  // The browser's first page, open before the launcher attached, while no window has
  // been made: it becomes the first window.
  bool has_spare() const { return spare_.has_value(); }
  std::optional<std::string> take_spare() { return std::exchange(spare_, std::nullopt); }
  // A window has been made: a page that appears later is never the spare one.
  void window_made() { window_made_ = true; }
  // While set, a new page is one the launcher opens; at other times a new page (a
  // window or tab asked for from the keyboard, a popup) is closed before it runs.
  void expect_page(bool expected) { page_expected_ = expected; }

 private:
  void start_setup(const std::string& session_id, const std::string& type, bool running);

  std::shared_ptr<DevtoolsChannel> channel_;
  AppRequests& requests_;
  bool developer_tools_;
  TargetHooks hooks_;
  std::unordered_map<std::string, Session> sessions_;  // by session id
  std::optional<std::string> spare_;
  bool window_made_ = false;
  bool page_expected_ = false;
};

}  // namespace studora::shell
