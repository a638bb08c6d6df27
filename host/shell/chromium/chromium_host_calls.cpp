// The host side of the bridge: every call is checked against the permission rule with
// the browser's own record of the calling context, then carried out and answered in
// that same context.
#include <string>

#include "config/config.h"
#include "json_depth.h"
#include "log.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/chromium_app.h"

namespace studora::shell {
namespace {

// A host call is {seq, op, args} with a few plain arguments.
constexpr int max_host_call_depth = 16;

}  // namespace

void ChromiumApp::on_binding_called(const Json& params, const std::string& session_id) {
  if (params.value("name", std::string()) != bridge_binding) return;
  const long long context_id = params.value("executionContextId", 0LL);
  // The payload is the page's to write: one nested deeper than any host call needs
  // is dropped before a value is built, since copying a value recurses per level.
  const std::string payload = params.value("payload", std::string());
  if (json_nested_deeper_than(payload, max_host_call_depth)) return;
  const Json call = Json::parse(payload, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("seq") || !call["seq"].is_number_integer()) return;
  const long long seq = call["seq"].get<long long>();
  const std::string op = call.value("op", std::string());
  const Json args = call.contains("args") && call["args"].is_array() ? call["args"] : Json::array();

  auto refuse = [&](const std::string& why) {
    log::warning("host call " + op + " refused: " + why);
    answer_call(session_id, context_id, seq, false, "not allowed: " + op + " (" + why + ")");
  };
  auto session = sessions_.find(session_id);
  if (session == sessions_.end() || session->second.type != "page") return refuse("not a launcher window");
  auto window = windows_.find(session->second.target_id);
  if (window == windows_.end() || !window->second.open) return refuse("not a launcher window");
  auto context = session->second.contexts.find(context_id);
  if (context == session->second.contexts.end()) return refuse("unknown page");
  const ExecutionContext& caller = context->second;
  // Only the window's own document may speak for the window: not a frame inside it,
  // not an extension's or a script world's context.
  if (!caller.is_default || caller.frame_id != session->second.main_frame_id) return refuse("not the window's page");
  if (!config::is_permitted(context_.config ? context_.config->permissions : std::vector<config::PermissionRule>{},
                            window->second.settings.label, caller.origin, op)) {
    return refuse("window " + window->second.settings.label + ", origin " + caller.origin);
  }
  run_host_call(window->second, session_id, context_id, seq, op, args);
}

void ChromiumApp::answer_call(const std::string& session, long long context_id, long long seq, bool ok,
                              Json value) {
  connection_->send("Runtime.callFunctionOn",
                    {{"functionDeclaration", settle_function()},
                     {"executionContextId", context_id},
                     {"arguments", Json::array({{{"value", seq}}, {{"value", ok}}, {{"value", std::move(value)}}})},
                     {"returnByValue", true}},
                    session);
}

void ChromiumApp::run_host_call(Window& window, const std::string& session, long long context_id, long long seq,
                                const std::string& op, const Json& args) {
  const std::string target = window.target_id;
  const long long window_id = window.window_id;
  auto answer = [this, session, context_id, seq](bool ok, Json value) {
    answer_call(session, context_id, seq, ok, std::move(value));
  };
  // Queries of the window's state read its bounds first.
  auto with_bounds = [this, window_id, answer](std::function<Json(const Json&)> pick) {
    connection_->send("Browser.getWindowBounds", {{"windowId", window_id}}, "",
                      [answer, pick = std::move(pick)](Result<Json> result) {
                        if (!result) return answer(false, result.error().message);
                        answer(true, pick((*result)["bounds"]));
                      });
  };
  const int frame_w = window.sizer.frame().width, frame_h = window.sizer.frame().height;
  const config::Config* config = context_.config;

  if (op == config::op::window_close) {
    answer(true, nullptr);
    close_window(window);
  } else if (op == config::op::window_is_fullscreen) {
    with_bounds([](const Json& b) { return b.value("windowState", std::string()) == "fullscreen"; });
  } else if (op == config::op::window_set_fullscreen) {
    if (args.empty() || !args[0].is_boolean()) return answer(false, "setFullscreen takes true or false");
    connection_->send("Browser.setWindowBounds",
                      {{"windowId", window_id}, {"bounds", {{"windowState", args[0].get<bool>() ? "fullscreen" : "normal"}}}},
                      "", [answer](Result<Json> result) {
                        if (!result) return answer(false, result.error().message);
                        answer(true, nullptr);
                      });
  } else if (op == "window.is_maximized") {
    with_bounds([](const Json& b) { return b.value("windowState", std::string()) == "maximized"; });
  } else if (op == "window.is_minimized") {
    with_bounds([](const Json& b) { return b.value("windowState", std::string()) == "minimized"; });
  } else if (op == "window.outer_size") {
    with_bounds([](const Json& b) { return Json{{"width", b.value("width", 0)}, {"height", b.value("height", 0)}}; });
  } else if (op == "window.inner_size") {
    with_bounds([frame_w, frame_h](const Json& b) {
      return Json{{"width", b.value("width", 0) - frame_w}, {"height", b.value("height", 0) - frame_h}};
    });
  } else if (op == "window.label") {
    answer(true, window.settings.label);
  } else if (op == "window.title") {
    answer(true, window.settings.title);
  } else if (op == "window.is_resizable") {
    answer(true, window.settings.resizable);
  } else if (op == "app.name" && config) {
    answer(true, config->identity.product_name);
  } else if (op == "app.version" && config) {
    answer(true, config->identity.version);
  } else if (op == "app.identifier" && config) {
    answer(true, config->identity.identifier);
  } else {
    answer(false, "unknown operation: " + op);
  }
  (void)target;
}

}  // namespace studora::shell
