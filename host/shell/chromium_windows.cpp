// Windows: opening a target for each, fitting its inner size, keeping a fixed-size
// window at its size, and noticing when it has gone.
#include <algorithm>
#include <string>

#include "config/config.h"
#include "log.h"
#include "shell/bridge_script.h"
#include "shell/chromium_app.h"
#include "shell/test_channel.h"

namespace studora::shell {

Result<Json> ChromiumApp::call(const std::string& method, Json params, const std::string& session,
                               std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::optional<Result<Json>>>();
  connection_->send(method, std::move(params), session, [answer](Result<Json> result) { *answer = std::move(result); });
  if (!loop_.run_until([&] { return answer->has_value(); }, EventLoop::Clock::now() + limit)) {
    return fail(method + " got no answer");
  }
  return std::move(**answer);
}

// The page target a new window lives in: the browser's first blank page when still
// unused, else a new window.
Result<std::string> ChromiumApp::open_target() {
  if (spare_target_) {
    std::string target = *spare_target_;
    spare_target_.reset();
    return target;
  }
  auto created = call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, "");
  if (!created) return std::unexpected(created.error());
  const std::string target = created->value("targetId", std::string());
  // Wait until its session is set up and running.
  const bool attached = loop_.run_until(
      [&] {
        return std::ranges::any_of(sessions_, [&](const auto& entry) {
          return entry.second.target_id == target && entry.second.ready;
        });
      },
      EventLoop::Clock::now() + std::chrono::seconds(20));
  if (!attached) return fail("the browser did not open a window");
  return target;
}

Status ChromiumApp::create_window(const WindowSpec& settings) {
  auto target = open_target();
  if (!target) return fail("cannot create the window: " + target.error().message);
  had_window_ = true;
  Window window;
  window.settings = settings;
  window.target_id = *target;
  for (const auto& [id, session] : sessions_) {
    if (session.target_id == *target && session.type == "page") window.session = id;
  }
  if (window.session.empty()) return fail("cannot create the window: its page is gone");

  auto found = call("Browser.getWindowForTarget", {{"targetId", *target}}, "");
  if (!found) return fail("cannot create the window: " + found.error().message);
  window.window_id = found->value("windowId", 0LL);
  if (auto fitted = fit_inner_size(window); !fitted) return fail("cannot size the window: " + fitted.error().message);

  for (const std::string& script : settings.init_scripts) {
    auto added = call("Page.addScriptToEvaluateOnNewDocument",
                      {{"source", main_frame_script(script, config::app_origin)}}, window.session);
    if (!added) return fail("cannot add the window's init script: " + added.error().message);
  }
  const std::string url = std::string(config::app_origin) + "/" + settings.page;
  const std::string session = window.session;
  windows_[*target] = std::move(window);
  auto navigated = call("Page.navigate", {{"url", url}}, session);
  if (!navigated) return fail("cannot load " + url + ": " + navigated.error().message);
  if (!settings.resizable) watch_size(*target);
  if (test_channel_) test_channel_->send_event({{"event", "window"}, {"label", settings.label}, {"url", url}});
  return {};
}

// Sets the outer bounds so that the page's innerWidth x innerHeight is the asked
// size: the frame around the page is measured once and the bounds corrected by it.
Status ChromiumApp::fit_inner_size(Window& window) {
  const int width = window.settings.width, height = window.settings.height;
  auto set_outer = [&](int w, int h) -> Status {
    // A window in full screen or maximised must be normal before it takes a size.
    auto normal = call("Browser.setWindowBounds",
                       {{"windowId", window.window_id}, {"bounds", {{"windowState", "normal"}}}}, "");
    if (!normal) return std::unexpected(normal.error());
    auto sized = call("Browser.setWindowBounds",
                      {{"windowId", window.window_id}, {"bounds", {{"width", w}, {"height", h}}}}, "");
    if (!sized) return std::unexpected(sized.error());
    return {};
  };
  // The browser's first blank document does not follow the window's size; a document
  // of its own does.
  if (auto blank = call("Page.navigate", {{"url", "data:text/html,"}}, window.session); !blank) {
    return std::unexpected(blank.error());
  }
  if (auto set = set_outer(width, height); !set) return set;

  auto measure = [&]() -> Result<std::pair<int, int>> {
    auto value = call("Runtime.evaluate",
                      {{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}}, window.session);
    if (!value) return std::unexpected(value.error());
    const Json& pair = (*value)["result"]["value"];
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) {
      return fail("the page did not report its size");
    }
    return std::pair{pair[0].get<int>(), pair[1].get<int>()};
  };
  // The page sees a resize a moment after the window changes: wait for it to settle.
  auto settled = [&]() -> Result<std::pair<int, int>> {
    std::pair<int, int> last{-1, -1};
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto inner = measure();
      if (!inner) return inner;
      if (*inner == last || *inner == std::pair{width, height}) return inner;
      last = *inner;
      loop_.run_until([] { return false; }, EventLoop::Clock::now() + std::chrono::milliseconds(50));
    }
    return last;
  };
  // The frame is the outer size last set minus the inner size the page reports. A
  // reading taken before the page caught up gives a wrong frame, so correct until the
  // page reports the asked size, a few times at most.
  int outer_w = width, outer_h = height;
  for (int correction = 0; correction < 4; ++correction) {
    auto inner = settled();
    if (!inner) return std::unexpected(inner.error());
    if (*inner == std::pair{width, height}) return {};
    window.frame_width = std::max(0, outer_w - inner->first);
    window.frame_height = std::max(0, outer_h - inner->second);
    outer_w = width + window.frame_width;
    outer_h = height + window.frame_height;
    if (auto set = set_outer(outer_w, outer_h); !set) return set;
  }
  log::warning("the window's inner size could not be made exact");
  return {};
}

// A window that may not be resized is put back to its size whenever the user changed
// it (minimising, maximising and full screen are left alone).
void ChromiumApp::watch_size(const std::string& target) {
  loop_.post_after(std::chrono::milliseconds(250), [this, target] {
    auto it = windows_.find(target);
    if (it == windows_.end() || !it->second.open || ending_) return;
    const long long window_id = it->second.window_id;
    const int width = it->second.settings.width + it->second.frame_width;
    const int height = it->second.settings.height + it->second.frame_height;
    connection_->send("Browser.getWindowBounds", {{"windowId", window_id}}, "",
                      [this, target, window_id, width, height](Result<Json> answer) {
                        if (!answer) return;
                        const Json& bounds = (*answer)["bounds"];
                        if (bounds.value("windowState", std::string()) == "normal" &&
                            (bounds.value("width", width) != width || bounds.value("height", height) != height)) {
                          connection_->send("Browser.setWindowBounds",
                                            {{"windowId", window_id},
                                             {"bounds", {{"width", width}, {"height", height}}}},
                                            "");
                        }
                        watch_size(target);
                      });
  });
}

void ChromiumApp::window_gone(const std::string& target_id) {
  auto it = windows_.find(target_id);
  if (it == windows_.end() || !it->second.open) return;
  it->second.open = false;
  if (on_event_) on_event_(*this, Event::window_closed);
  if (test_channel_) test_channel_->send_event({{"event", "closed"}, {"label", it->second.settings.label}});
  const bool any_open = std::ranges::any_of(windows_, [](const auto& entry) { return entry.second.open; });
  if (!any_open) end_loop();
}

void ChromiumApp::close_window(Window& window) {
  connection_->send("Target.closeTarget", {{"targetId", window.target_id}}, "");
}

}  // namespace studora::shell
