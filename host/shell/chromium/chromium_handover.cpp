// What a start handed on by another process asks of the windows: bring one to the
// front, load its page afresh with other init scripts (and, for another kind of
// window, another size), close one.
#include <string>
#include <utility>

#include "config/config.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/chromium_app.h"
#include "shell/chromium/foreground.h"

namespace studora::shell {

Window* ChromiumApp::open_window(const std::string& label) {
  for (auto& [target, window] : windows_) {
    if (window.open && window.settings.label == label) return &window;
  }
  return nullptr;
}

void ChromiumApp::add_init_scripts(const std::string& target, const std::vector<std::string>& scripts,
                                   std::shared_ptr<std::optional<std::string>> error, bool hold_requests) {
  const auto it = windows_.find(target);
  if (it == windows_.end()) return;
  for (const std::string& script : scripts) {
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
      send_setup(it->second.session, "Page.addScriptToEvaluateOnNewDocument", std::move(params), then);
    else connection_->send("Page.addScriptToEvaluateOnNewDocument", std::move(params), it->second.session, then);
  }
}

Status ChromiumApp::raise_window(const std::string& label) {
  const Window* window = open_window(label);
  if (window == nullptr) return fail("no window " + label + " is open");
  // The start that handed its link on let this process take the foreground; the
  // browser's windows are the browser's, so it is let to as well.
  if (browser_) let_take_foreground(browser_->pid());
  const long long window_id = window->window_id;
  const std::string session = window->session;
  connection_->send("Browser.getWindowBounds", {{"windowId", window_id}}, "",
                    [this, window_id, session](Result<Json> answer) {
                      if (answer && (*answer)["bounds"].value("windowState", std::string()) == "minimized") {
                        connection_->send("Browser.setWindowBounds",
                                          {{"windowId", window_id}, {"bounds", {{"windowState", "normal"}}}}, "");
                      }
                      connection_->send("Page.bringToFront", Json::object(), session);
                      if (native_) native_->raise(window_id);
                    });
  return {};
}

Status ChromiumApp::reload_window(const std::string& label, const WindowSpec& settings) {
  Window* window = open_window(label);
  if (window == nullptr) return fail("no window " + label + " is open");
  const std::string target = window->target_id;
  const std::string session = window->session;
  for (const std::string& id : std::exchange(window->script_ids, {})) {
    connection_->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}}, session);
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
    window->sizer = WindowSizer(settings.width, settings.height, known_frame_.value_or(window->sizer.frame()));
    window->fitting = true;
    if (settings.resizable && window->size_held) {
      window->size_held = false;
      if (native_) native_->release_size(window->window_id);
    }
    send_outer_size(*window, [](Result<Json>) {});
    if (!settings.resizable) watch_size(target);
  }
  auto script_error = std::make_shared<std::optional<std::string>>();
  add_init_scripts(target, settings.init_scripts, script_error, false);
  const std::string url = std::string(config::app_origin) + "/" + settings.page;
  auto navigated = call("Page.navigate", {{"url", url}}, session);
  if (*script_error) return fail("cannot add the window's init script: " + **script_error);
  if (!navigated) return fail("cannot load " + url + ": " + navigated.error().message);
  return {};
}

Status ChromiumApp::close_window(const std::string& label) {
  Window* window = open_window(label);
  if (window == nullptr) return fail("no window " + label + " is open");
  close_window(*window);
  return {};
}

}  // namespace studora::shell
