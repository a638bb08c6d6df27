// Targets and their sessions: setting up each new target before it runs, and the
// execution contexts it reports. The application protocol's requests are AppRequests'.
#include <string>
#include <utility>

#include "config/config.h"
#include "log.h"
#include "shell/chromium/app_requests.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/chromium_app.h"
#include "shell/chromium/shortcut_guard.h"

namespace studora::shell {

void ChromiumApp::on_event(const std::string& method, const Json& params, const std::string& session_id) {
  if (method == "Target.attachedToTarget") return on_attached(params);
  if (method == "Target.detachedFromTarget") return on_detached(params.value("sessionId", std::string()));
  if (method == "Target.targetDestroyed") return on_target_destroyed(params.value("targetId", std::string()));
  if (method == "Target.targetCrashed") return on_target_destroyed(params.value("targetId", std::string()));
  if (method == "Fetch.requestPaused") return requests_->paused(params, session_id);
  if (method == "Runtime.bindingCalled") return on_binding_called(params, session_id);
  auto session = sessions_.find(session_id);
  if (session == sessions_.end()) return;
  if (method.starts_with("Runtime.executionContext")) return on_context_event(method, params, session->second);
  if (method == "Page.loadEventFired") {
    for (auto& [target, window] : windows_) {
      if (window.session != session_id || !window.page_requested) continue;
      // The documents before the window's page (the browser's first one, the one its
      // size was measured on) are the set-up's, not places to go back to: going back
      // (Alt+Left, the mouse's back button, history.back()) would leave a blank window.
      if (!window.history_cleared) {
        window.history_cleared = true;
        connection_->send("Page.resetNavigationHistory", Json::object(), session_id);
      }
      notify({WindowEvent::Kind::load, window.settings.label, {}});
    }
  }
}

void ChromiumApp::on_attached(const Json& params) {
  const std::string session_id = params.value("sessionId", std::string());
  const Json& info = params.contains("targetInfo") ? params["targetInfo"] : Json::object();
  Session session;
  session.id = session_id;
  session.target_id = info.value("targetId", std::string());
  session.type = info.value("type", std::string());
  // A page that appears while the launcher opens none (a new window or tab asked for
  // from the keyboard, a popup) would be an ordinary browser window with an address
  // bar: it is closed before it runs. The browser's first page, open before the
  // launcher attached, is not waiting; it becomes the first window.
  if (session.type == "page" && params.value("waitingForDebugger", false) && !opening_target_) {
    connection_->send("Target.closeTarget", {{"targetId", session.target_id}}, "");
    return;
  }
  const std::string type = session.type;
  const bool framed = type == "page" || type == "iframe";
  // For a page, the target id is its main frame's id.
  if (session.type == "page") session.main_frame_id = session.target_id;
  const std::string target = session.target_id;
  sessions_[session_id] = std::move(session);
  requests_->forget(session_id);
  // The browser's first page, open before the launcher attached, becomes the first
  // window at once, while its set-up is still under way: the page it is sent to waits
  // for the set-up (on_request_paused), so loading need not.
  if (type == "page" && !had_window_ && !spare_target_) spare_target_ = target;

  std::vector<std::pair<std::string, Json>> steps;
  if (framed) {
    const std::string guard = shortcut_guard_script(developer_tools_);
    steps = {
        {"Runtime.enable", Json::object()},
        {"Page.enable", Json::object()},
        {"Runtime.addBinding", {{"name", std::string(bridge_binding)}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", guard}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script()}}},
        {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
    };
    // The browser's first page has its document already: the guard is put into it too.
    if (!params.value("waitingForDebugger", false))
      steps.emplace_back("Runtime.evaluate", Json{{"expression", guard}});
    // Frames in a process of their own ask for the application origin on their own
    // session.
    steps.emplace_back("Fetch.enable", AppRequests::fetch_patterns());
  } else if (type.find("worker") != std::string::npos) {
    steps = {{"Fetch.enable", AppRequests::fetch_patterns()}};
  }
  // Each step must have been answered before the target may run; the last answer
  // lets it go.
  auto remaining = std::make_shared<std::size_t>(steps.size());
  auto release = [this, session_id] {
    connection_->send("Runtime.runIfWaitingForDebugger", Json::object(), session_id);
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

// Sends one set-up command to a target; its requests for the application origin wait
// until every set-up command has been answered.
void ChromiumApp::send_setup(const std::string& session_id, const std::string& method, Json params,
                             std::function<void(Result<Json>)> then) {
  if (sessions_.contains(session_id)) requests_->setup_sent(session_id);
  connection_->send(method, std::move(params), session_id,
                    [this, session_id, then = std::move(then)](Result<Json> answer) {
                      requests_->setup_answered(session_id);
                      then(std::move(answer));
                    });
}

void ChromiumApp::on_detached(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  const std::string target = it->second.target_id;
  const bool page = it->second.type == "page";
  sessions_.erase(it);
  requests_->forget(session_id);
  if (page) window_gone(target);
}

void ChromiumApp::on_target_destroyed(const std::string& target_id) { window_gone(target_id); }

void ChromiumApp::on_context_event(const std::string& method, const Json& params, Session& session) {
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
    const bool window_document =
        record.is_default && record.frame_id == session.main_frame_id && record.origin == config::app_origin;
    session.contexts[id] = std::move(record);
    if (window_document && windows_.contains(session.target_id)) check_size(session.target_id, id);
  } else if (method == "Runtime.executionContextDestroyed") {
    session.contexts.erase(params.value("executionContextId", 0LL));
  } else if (method == "Runtime.executionContextsCleared") {
    session.contexts.clear();
  }
}

}  // namespace studora::shell
