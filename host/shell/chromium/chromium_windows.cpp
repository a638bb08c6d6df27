// Windows: opening a target for each, fitting its inner size, keeping a fixed-size
// window at its size, and noticing when it has gone.
#include <algorithm>
#include <string>

#include "config/config.h"
#include "log.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/chromium_app.h"

namespace studora::shell {

Result<Json> ChromiumApp::call(const std::string& method, Json params, const std::string& session,
                               std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::optional<Result<Json>>>();
  connection_->send(method, std::move(params), session,
                    [answer](Result<Json> result) { *answer = std::move(result); });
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
  opening_target_ = true;
  auto created = call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, "");
  if (!created) {
    opening_target_ = false;
    return std::unexpected(created.error());
  }
  const std::string target = created->value("targetId", std::string());
  // Wait until its session is set up and running.
  const bool attached = loop_.run_until(
      [&] {
        return std::ranges::any_of(sessions_, [&](const auto& entry) {
          return entry.second.target_id == target && entry.second.ready;
        });
      },
      EventLoop::Clock::now() + chromium_timing::answer_limit);
  opening_target_ = false;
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
  // The system title, the window class and the icon, which DevTools cannot set.
  if (native_) {
    native_->adopt(window.window_id,
                   {settings.title, context_.config ? context_.config->identity.product_name : std::string(),
                    context_.config ? context_.config->identity.identifier : std::string()});
  }
  // With the frame around the page known (from an earlier window or start), the
  // window gets its size at once and the page is checked when its document exists
  // (check_size), so sizing never holds up loading. Otherwise the frame is measured
  // first on a blank document of the window's own, so the page starts at its size.
  window.sizer = WindowSizer(settings.width, settings.height, known_frame_.value_or(WindowFrame{}));
  const bool measure_first = !known_frame_;
  // With the frame known, loading starts without waiting for the size's answer: the
  // browser handles commands in the order they arrive, so the window has its size
  // before the navigation begins. The answer is checked once the navigation's is in.
  // The navigation must not begin before the size is asked for: the new document takes
  // the window's size at that moment, even when its answer is held until the size's
  // answer is in (a home window then starts at the browser's least width, 500 pixels).
  auto sized = std::make_shared<std::optional<Result<Json>>>();
  send_outer_size(window, [sized](Result<Json> answer) { *sized = std::move(answer); });
  const auto size_answered = [&]() -> Status {
    if (!loop_.run_until([&] { return sized->has_value(); },
                         EventLoop::Clock::now() + chromium_timing::answer_limit)) {
      return fail("cannot size the window: Browser.setWindowBounds got no answer");
    }
    if (!**sized) return fail("cannot size the window: " + (*sized)->error().message);
    return {};
  };
  if (measure_first) {
    if (auto answered = size_answered(); !answered) return answered;
  }
  window.fitting = true;
  windows_[*target] = window;
  if (measure_first) {
    // The browser's first blank document does not follow the window's size; a
    // document of its own does.
    if (auto blank = call("Page.navigate", {{"url", "data:text/html,"}}, window.session); !blank) {
      return fail("cannot size the window: " + blank.error().message);
    }
    check_size(*target, 0);
    Window& measured = windows_[*target];
    loop_.run_until([&] { return !measured.fitting; }, EventLoop::Clock::now() + chromium_timing::measure_limit);
    if (!measured.open) return fail("cannot create the window: it was closed");
    // The page's own document is checked once more, which costs one reading.
    measured.fitting = true;
    measured.sizer.restart();
  }

  // Commands of one session are handled in order: the scripts are in place before
  // the navigation that the last answer confirms.
  auto script_error = std::make_shared<std::optional<std::string>>();
  for (const std::string& script : settings.init_scripts) {
    send_setup(window.session, "Page.addScriptToEvaluateOnNewDocument",
               {{"source", main_frame_script(script, config::app_origin)}}, [script_error](Result<Json> answer) {
                 if (!answer && !*script_error) *script_error = answer.error().message;
               });
  }
  const std::string url = std::string(config::app_origin) + "/" + settings.page;
  const std::string session = window.session;
  auto navigated = call("Page.navigate", {{"url", url}}, session);
  windows_[*target].page_requested = true;
  if (*script_error) return fail("cannot add the window's init script: " + **script_error);
  if (!navigated) return fail("cannot load " + url + ": " + navigated.error().message);
  if (auto answered = size_answered(); !answered) return answered;
  if (!settings.resizable) watch_size(*target);
  notify({WindowEvent::Kind::window, settings.label, url});
  return {};
}

// Sends the outer size that holds the window's page at the asked size with the frame
// as last measured, making a window in full screen or maximised normal first; `done`
// gets the answer to the size.
void ChromiumApp::send_outer_size(const Window& window, DevtoolsConnection::Reply done) {
  connection_->send("Browser.setWindowBounds",
                    {{"windowId", window.window_id}, {"bounds", {{"windowState", "normal"}}}}, "");
  const auto [width, height] = window.sizer.outer_size();
  connection_->send("Browser.setWindowBounds",
                    {{"windowId", window.window_id}, {"bounds", {{"width", width}, {"height", height}}}}, "",
                    std::move(done));
}

// Reads the page's inner size in the given context (0: the main frame's current one)
// and, while it is not the asked size, corrects the outer bounds by the frame around
// it, as the window's sizer decides. A document that goes away before it answers
// leaves the check to the next.
void ChromiumApp::check_size(const std::string& target, long long context_id) {
  auto it = windows_.find(target);
  if (it == windows_.end() || !it->second.fitting) return;
  if (!it->second.open || ending_) {
    it->second.fitting = false;
    return;
  }
  Json params = {{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}};
  if (context_id != 0) params["contextId"] = context_id;
  connection_->send("Runtime.evaluate", std::move(params), it->second.session,
                    [this, target, context_id](Result<Json> answer) {
                      on_size_read(target, context_id, std::move(answer));
                    });
}

void ChromiumApp::on_size_read(const std::string& target, long long context_id, Result<Json> answer) {
  auto found = windows_.find(target);
  if (found == windows_.end() || !found->second.fitting) return;
  Window& window = found->second;
  // A document that went away before it answered: the next one is checked.
  if (!answer) {
    if (context_id == 0) window.fitting = false;
    return;
  }
  const Json& pair = (*answer)["result"]["value"];
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) {
    log::warning("the page did not report its size");
    window.fitting = false;
    return;
  }
  const auto again = [this, target, context_id] {
    loop_.post_after(chromium_timing::reading_interval,
                     [this, target, context_id] { check_size(target, context_id); });
  };
  switch (window.sizer.reading({pair[0].get<int>(), pair[1].get<int>()})) {
    case WindowSizer::Step::done: {
      window.fitting = false;
      // At its size: a window that may not be resized is now held there by the
      // desktop itself.
      if (!window.settings.resizable && native_ && !window.size_held) {
        window.size_held = true;
        native_->hold_size(window.window_id);
      }
      if (known_frame_ != window.sizer.frame()) {
        known_frame_ = window.sizer.frame();
        save_window_frame(profile_.folder, display_mode_, *known_frame_);
      }
      return;
    }
    case WindowSizer::Step::read: return again();
    case WindowSizer::Step::give_up:
      log::warning("the window's inner size could not be made exact");
      window.fitting = false;
      return;
    case WindowSizer::Step::resize: send_outer_size(window, [again](Result<Json>) { again(); }); return;
  }
}

// A window that may not be resized is put back to its size whenever it was changed
// anyway (minimising, maximising and full screen are left alone). The desktop holds it
// at its size (NativeWindows::hold_size); this is for where it cannot, such as a window
// manager that ignores size hints, or no window system reached at all.
void ChromiumApp::watch_size(const std::string& target) {
  loop_.post_after(chromium_timing::size_watch_interval, [this, target] {
    auto it = windows_.find(target);
    if (it == windows_.end() || !it->second.open || ending_) return;
    const long long window_id = it->second.window_id;
    const auto [width, height] = it->second.sizer.outer_size();
    connection_->send("Browser.getWindowBounds", {{"windowId", window_id}}, "",
                      [this, target, window_id, width, height](Result<Json> answer) {
                        if (!answer) return;
                        const Json& bounds = (*answer)["bounds"];
                        if (bounds.value("windowState", std::string()) == "normal" &&
                            (bounds.value("width", width) != width || bounds.value("height", height) != height)) {
                          connection_->send(
                              "Browser.setWindowBounds",
                              {{"windowId", window_id}, {"bounds", {{"width", width}, {"height", height}}}}, "");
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
  notify({WindowEvent::Kind::closed, it->second.settings.label, {}});
  const bool any_open = std::ranges::any_of(windows_, [](const auto& entry) { return entry.second.open; });
  if (!any_open) end_loop();
}

void ChromiumApp::close_window(Window& window) {
  connection_->send("Target.closeTarget", {{"targetId", window.target_id}}, "");
}

}  // namespace studora::shell
