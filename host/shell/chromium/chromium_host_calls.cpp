#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/host_operations.h"
#include "json_depth.h"
#include "log.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/chromium_host_calls.h"

namespace studora::shell {
namespace {

// A host call is {seq, op, args} with a few plain arguments.
constexpr int max_host_call_depth = 16;

// Settles the page's call `seq` in the calling context.
void answer_call(DevtoolsChannel& channel, const std::string& session, long long context_id, long long seq, bool ok,
                 Json value) {
  channel.send("Runtime.callFunctionOn",
               {{"functionDeclaration", settle_function()},
                {"executionContextId", context_id},
                {"arguments", Json::array({{{"value", seq}}, {{"value", ok}}, {{"value", std::move(value)}}})},
                {"returnByValue", true}},
               session);
}

}  // namespace

// One host call of a window's page: each handler answers it once, in the calling
// context, now or when the browser has answered. It speaks to the browser alone and
// reads the window's record and the configuration; it keeps none of them.
class ChromiumHostCall final : public config::HostCallHandler {
 public:
  ChromiumHostCall(std::shared_ptr<DevtoolsChannel> channel, const config::Config* config, const Window& window,
                   const config::HostOperation& operation, std::string session, long long context_id, long long seq,
                   Json args)
      : channel_(std::move(channel)),
        config_(config),
        window_(window),
        operation_(operation),
        session_(std::move(session)),
        context_id_(context_id),
        args_(std::move(args)) {
    answer_ = [channel = channel_, session = session_, context_id, seq](bool ok, Json value) {
      answer_call(*channel, session, context_id, seq, ok, std::move(value));
    };
  }

  void window_close() override {
    answer_(true, nullptr);
    close_target(*channel_, window_);
  }
  void window_is_fullscreen() override { with_state("fullscreen"); }
  void window_set_fullscreen() override {
    if (args_.empty() || !args_[0].is_boolean()) return answer_(false, "setFullscreen takes true or false");
    channel_->send("Browser.setWindowBounds",
                   {{"windowId", window_.window_id},
                    {"bounds", {{"windowState", args_[0].get<bool>() ? "fullscreen" : "normal"}}}},
                   "", [answer = answer_](Result<Json> result) {
                     if (!result) return answer(false, result.error().message);
                     answer(true, nullptr);
                   });
  }
  void window_label() override { answer_(true, window_.settings.label); }
  void window_title() override { answer_(true, window_.settings.title); }
  void window_inner_size() override {
    const WindowFrame frame = window_.sizer.frame();
    with_bounds([frame](const Json& b) {
      return Json{{"width", b.value("width", 0) - frame.width}, {"height", b.value("height", 0) - frame.height}};
    });
  }
  void window_outer_size() override {
    with_bounds([](const Json& b) {
      return Json{{"width", b.value("width", 0)}, {"height", b.value("height", 0)}};
    });
  }
  // Where the page sits inside the frame is not told by the browser, only the frame's size.
  void window_inner_position() override { not_supported(); }
  void window_outer_position() override {
    with_bounds([](const Json& b) { return Json{{"x", b.value("left", 0)}, {"y", b.value("top", 0)}}; });
  }
  void window_scale_factor() override { evaluate("devicePixelRatio"); }
  void window_is_maximized() override { with_state("maximized"); }
  void window_is_minimized() override { with_state("minimized"); }
  void window_is_focused() override { evaluate("document.hasFocus()"); }
  void window_is_visible() override { evaluate("document.visibilityState === 'visible'"); }
  void window_is_resizable() override { answer_(true, window_.settings.resizable); }
  void window_theme() override {
    evaluate("matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'");
  }
  // The browser tells a page its screen's size but not which monitor it is.
  void window_current_monitor() override { not_supported(); }
  void app_name() override { identity(&config::Identity::product_name); }
  void app_version() override { identity(&config::Identity::version); }
  void app_identifier() override { identity(&config::Identity::identifier); }

 private:
  using Answer = std::function<void(bool ok, Json value)>;

  // Answers with what `pick` takes from the window's bounds.
  void with_bounds(std::function<Json(const Json&)> pick) {
    channel_->send("Browser.getWindowBounds", {{"windowId", window_.window_id}}, "",
                   [answer = answer_, pick = std::move(pick)](Result<Json> result) {
                     if (!result) return answer(false, result.error().message);
                     answer(true, pick((*result)["bounds"]));
                   });
  }
  void with_state(const std::string& state) {
    with_bounds([state](const Json& b) { return b.value("windowState", std::string()) == state; });
  }
  // Answers with the value of `expression` in the calling document.
  void evaluate(const std::string& expression) {
    channel_->send("Runtime.evaluate",
                   {{"expression", expression}, {"contextId", context_id_}, {"returnByValue", true}}, session_,
                   [answer = answer_](Result<Json> result) {
                     if (!result) return answer(false, result.error().message);
                     if (result->contains("exceptionDetails")) return answer(false, "the page did not answer");
                     answer(true, (*result)["result"].value("value", Json()));
                   });
  }
  void identity(std::string config::Identity::*field) {
    if (config_ == nullptr) return answer_(false, "no configuration");
    answer_(true, config_->identity.*field);
  }
  void not_supported() { answer_(false, "not supported: " + std::string(operation_.name)); }

  std::shared_ptr<DevtoolsChannel> channel_;
  const config::Config* config_;
  const Window& window_;
  const config::HostOperation& operation_;
  std::string session_;
  long long context_id_;
  Json args_;
  Answer answer_;
};

void handle_host_call(const std::shared_ptr<DevtoolsChannel>& channel, const config::Config* config,
                      const Json& params, const std::string& session_id, const Session* session,
                      const Window* window) {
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
    answer_call(*channel, session_id, context_id, seq, false, "not allowed: " + op + " (" + why + ")");
  };
  if (session == nullptr || session->type != "page") return refuse("not a launcher window");
  if (window == nullptr || !window->open) return refuse("not a launcher window");
  auto context = session->contexts.find(context_id);
  if (context == session->contexts.end()) return refuse("unknown page");
  const ExecutionContext& caller = context->second;
  // Only the window's own document may speak for the window: not a frame inside it,
  // not an extension's or a script world's context.
  if (!caller.is_default || caller.frame_id != session->main_frame_id) return refuse("not the window's page");
  // The rules are read in place, not copied for each call.
  static const std::vector<config::PermissionRule> no_rules;
  if (!config::is_permitted(config ? config->permissions : no_rules, window->settings.label, caller.origin, op)) {
    return refuse("window " + window->settings.label + ", origin " + caller.origin);
  }
  const config::HostOperation* operation = config::find_host_operation(op);
  if (operation == nullptr)
    return answer_call(*channel, session_id, context_id, seq, false, "unknown operation: " + op);
  ChromiumHostCall host_call(channel, config, *window, *operation, session_id, context_id, seq, args);
  (host_call.*(operation->handle))();
}

}  // namespace studora::shell
