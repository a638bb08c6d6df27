#include "shell/chromium/targets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/shortcut_guard.h"

namespace studora::shell {

namespace {

using Steps = std::vector<std::pair<std::string, Json>>;

// What a target of `type` is sent before it may run. `running`: its document exists
// already (the browser's first page).
Steps setup_steps(const std::string& type, bool running, bool developer_tools) {
  if (type == "page" || type == "iframe") {
    const std::string guard = shortcut_guard_script(developer_tools);
    Steps steps = {
        {"Runtime.enable", Json::object()},
        {"Page.enable", Json::object()},
        {"Runtime.addBinding", {{"name", std::string(bridge_binding)}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", guard}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script()}}},
        {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
    };
    // The browser's first page has its document already: the guard is put into it too.
    if (running) steps.emplace_back("Runtime.evaluate", Json{{"expression", guard}});
    // Frames in a process of their own ask for the application origin on their own
    // session.
    steps.emplace_back("Fetch.enable", AppRequests::fetch_patterns());
    return steps;
  }
  if (type.find("worker") != std::string::npos) return {{"Fetch.enable", AppRequests::fetch_patterns()}};
  return {};
}

}  // namespace

Targets::Targets(std::shared_ptr<DevtoolsChannel> channel, AppRequests& requests, bool developer_tools,
                 TargetHooks hooks)
    : channel_(std::move(channel)),
      requests_(requests),
      developer_tools_(developer_tools),
      hooks_(std::move(hooks)) {}

void Targets::attached(const Json& params) {
  const std::string session_id = params.value("sessionId", std::string());
  const Json& info = params.contains("targetInfo") ? params["targetInfo"] : Json::object();
  const bool waiting = params.value("waitingForDebugger", false);
  Session session;
  session.id = session_id;
  session.target_id = info.value("targetId", std::string());
  session.type = info.value("type", std::string());
  // A page that appears while the launcher opens none would be an ordinary browser
  // window with an address bar: it is closed before it runs. The browser's first page,
  // open before the launcher attached, is not waiting; it becomes the first window.
  if (session.type == "page" && waiting && !page_expected_) {
    channel_->send("Target.closeTarget", {{"targetId", session.target_id}}, "");
    return;
  }
  // For a page, the target id is its main frame's id.
  if (session.type == "page") session.main_frame_id = session.target_id;
  const std::string type = session.type;
  const std::string target = session.target_id;
  sessions_[session_id] = std::move(session);
  requests_.forget(session_id);
  // The browser's first page becomes the first window at once, while its set-up is
  // still under way: the page it is sent to waits for the set-up (AppRequests), so
  // loading need not.
  if (type == "page" && !window_made_ && !spare_) spare_ = target;
  start_setup(session_id, type, !waiting);
}

// Each step must have been answered before the target may run; the last answer lets
// it go.
void Targets::start_setup(const std::string& session_id, const std::string& type, bool running) {
  Steps steps = setup_steps(type, running, developer_tools_);
  auto remaining = std::make_shared<std::size_t>(steps.size());
  auto release = [this, session_id] {
    channel_->send("Runtime.runIfWaitingForDebugger", Json::object(), session_id);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) it->second.ready = true;
  };
  if (steps.empty()) return release();
  for (auto& [method, step_params] : steps) {
    send_setup(session_id, method, std::move(step_params), [remaining, release, method](Result<Json> answer) {
      if (!answer) log::warning(method + " failed: " + answer.error().message);
      if (--*remaining == 0) release();
    });
  }
}

void Targets::send_setup(const std::string& session_id, const std::string& method, Json params,
                         DevtoolsChannel::Reply then) {
  if (sessions_.contains(session_id)) requests_.setup_sent(session_id);
  channel_->send(method, std::move(params), session_id,
                 [this, session_id, then = std::move(then)](Result<Json> answer) {
                   requests_.setup_answered(session_id);
                   then(std::move(answer));
                 });
}

void Targets::detached(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  const std::string target = it->second.target_id;
  const bool page = it->second.type == "page";
  sessions_.erase(it);
  requests_.forget(session_id);
  if (page) hooks_.page_gone(target);
}

void Targets::context_event(const std::string& method, const Json& params, const std::string& session_id) {
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return;
  Session& session = found->second;
  if (method == "Runtime.executionContextCreated") {
    const Json& context = params.value("context", Json::object());
    const Json& aux = context.value("auxData", Json::object());
    ExecutionContext record;
    record.origin = context.value("origin", std::string());
    record.frame_id = aux.value("frameId", std::string());
    record.is_default = aux.value("isDefault", false);
    const long long id = context.value("id", 0LL);
    // A window's own document is the one whose size can be checked (the browser's
    // first blank document does not follow the window's size).
    const bool page_document =
        record.is_default && record.frame_id == session.main_frame_id && record.origin == config::app_origin;
    session.contexts[id] = std::move(record);
    if (page_document) hooks_.page_document(session.target_id, id);
  } else if (method == "Runtime.executionContextDestroyed") {
    session.contexts.erase(params.value("executionContextId", 0LL));
  } else if (method == "Runtime.executionContextsCleared") {
    session.contexts.clear();
  }
}

const Session* Targets::find(const std::string& session_id) const {
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::string Targets::page_session(const std::string& target) const {
  for (const auto& [id, session] : sessions_) {
    if (session.target_id == target && session.type == "page") return id;
  }
  return {};
}

bool Targets::running(const std::string& target) const {
  return std::ranges::any_of(sessions_, [&](const auto& entry) {
    return entry.second.target_id == target && entry.second.ready;
  });
}

}  // namespace studora::shell
