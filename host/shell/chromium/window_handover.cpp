// What a start handed on by another process asks of the windows: bring one to the
// front, load its page afresh with other init scripts (and, for another kind of
// window, another size), close one.
#include <string>
#include <utility>

#include "config/config.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/browser_windows.h"

namespace studora::shell {

Window* BrowserWindows::open_window(const std::string& label) {
  for (auto& [target, window] : windows_) {
    if (window.open && window.settings.label == label) return &window;
  }
  return nullptr;
}

// Adds the window's init scripts for the documents to come, keeping the identifiers
// the browser gives them; the first failure is left in `error`.
void BrowserWindows::add_init_scripts(const std::string& target, std::shared_ptr<std::optional<std::string>> error,
                                      bool hold_requests) {
  const auto it = windows_.find(target);
  if (it == windows_.end()) return;
  for (const std::string& script : it->second.settings.init_scripts) {
    Json params = {{"source", main_frame_script(script, config::app_origin)}};
    auto then = [this, target, error](Result<Json> answer) {
      if (!answer) {
        if (!*error) *error = answer.error().message;
        return;
      }
      if (auto found = windows_.find(target); found != windows_.end()) {
        found->second.script_ids.push_back(answer->value("identifier", std::string()));
      }
    };
    if (hold_requests)
      targets_.send_setup(it->second.session, "Page.addScriptToEvaluateOnNewDocument", std::move(params), then);
    else channel_->send("Page.addScriptToEvaluateOnNewDocument", std::move(params), it->second.session, then);
  }
}

Status BrowserWindows::raise(const std::string& label) {
  const Window* window = open_window(label);
  if (window == nullptr) return fail("no window " + label + " is open");
  if (hooks_.before_raise) hooks_.before_raise();
  const long long window_id = window->window_id;
  const std::string session = window->session;
  channel_->send("Browser.getWindowBounds", {{"windowId", window_id}}, "",
                 [this, window_id, session](Result<Json> answer) {
                   if (answer && (*answer)["bounds"].value("windowState", std::string()) == "minimized") {
                     channel_->send("Browser.setWindowBounds",
                                    {{"windowId", window_id}, {"bounds", {{"windowState", "normal"}}}}, "");
                   }
                   channel_->send("Page.bringToFront", Json::object(), session);
                   if (native_) native_->raise(window_id);
                 });
  return {};
}

Status BrowserWindows::reload(const std::string& label, const WindowSpec& settings) {
  Window* window = open_window(label);
  if (window == nullptr) return fail("no window " + label + " is open");
  const std::string target = window->target_id;
  for (const std::string& id : std::exchange(window->script_ids, {})) {
    channel_->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}}, window->session);
  }
  const bool resize = window->settings.width != settings.width || window->settings.height != settings.height ||
                      window->settings.resizable != settings.resizable;
  window->settings.label = settings.label;
  window->settings.page = settings.page;
  window->settings.init_scripts = settings.init_scripts;
  if (resize) {
    // Another kind of window (the home window becoming the game window): its size and
    // whether the user may change it follow, and the new page is fitted to that size.
    window->settings.width = settings.width;
    window->settings.height = settings.height;
    window->settings.resizable = settings.resizable;
    window->sizer = WindowSizer(settings.width, settings.height, frames_.known.value_or(window->sizer.frame()));
    window->fitting = true;
    if (settings.resizable && window->size_held) {
      window->size_held = false;
      if (native_) native_->release_size(window->window_id);
    }
    send_outer_size(*window, [](Result<Json>) {});
    if (!settings.resizable) watch_size(target);
  }
  return load_page(target, false);
}

Status BrowserWindows::close(const std::string& label) {
  const Window* window = open_window(label);
  if (window == nullptr) return fail("no window " + label + " is open");
  close_target(*channel_, *window);
  return {};
}

}  // namespace studora::shell
