// Windows: opening a target for each, fitting its inner size, keeping a fixed-size
// window at its size, and noticing when it has gone.
#include "shell/chromium/browser_windows.h"

#include <algorithm>
#include <string>
#include <utility>

#include "log.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/devtools_call.h"
#include "shell/chromium/timing.h"

namespace studora::shell {

namespace {

std::string page_url(const WindowSpec& settings) { return std::string(config::app_origin) + "/" + settings.page; }

}  // namespace

BrowserWindows::BrowserWindows(EventLoop& loop, std::shared_ptr<DevtoolsChannel> channel, Targets& targets,
                               NativeWindows* native, const config::Config* config, FrameMemory frames,
                               WindowHooks hooks)
    : loop_(loop),
      channel_(std::move(channel)),
      targets_(targets),
      native_(native),
      config_(config),
      frames_(std::move(frames)),
      hooks_(std::move(hooks)) {}

Result<Json> BrowserWindows::call(const std::string& method, Json params, const std::string& session) {
  return shell::call(loop_, *channel_, method, std::move(params), session, chromium_timing::answer_limit);
}

// The page target a new window lives in: the browser's first blank page when still
// unused, else a new window.
Result<std::string> BrowserWindows::open_target() {
  if (auto spare = targets_.take_spare()) return *spare;
  targets_.expect_page(true);
  auto created = call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, "");
  if (!created) {
    targets_.expect_page(false);
    return std::unexpected(created.error());
  }
  const std::string target = created->value("targetId", std::string());
  // Wait until its session is set up and running.
  const bool attached = loop_.run_until([&] { return targets_.running(target); },
                                        EventLoop::Clock::now() + chromium_timing::answer_limit);
  targets_.expect_page(false);
  if (!attached) return fail("the browser did not open a window");
  return target;
}

// The record of a new window on `target`, with the desktop's side of it in place.
Result<Window> BrowserWindows::new_window(const WindowSpec& settings, const std::string& target) {
  Window window;
  window.settings = settings;
  window.target_id = target;
  window.session = targets_.page_session(target);
  if (window.session.empty()) return fail("its page is gone");
  auto found = call("Browser.getWindowForTarget", {{"targetId", target}}, "");
  if (!found) return std::unexpected(found.error());
  window.window_id = found->value("windowId", 0LL);
  // The system title, the window class and the icon, which DevTools cannot set.
  if (native_) {
    native_->adopt(window.window_id, {settings.title, config_ ? config_->identity.product_name : std::string(),
                                      config_ ? config_->identity.identifier : std::string(), settings.background});
  }
  window.sizer = WindowSizer(settings.width, settings.height, frames_.known.value_or(WindowFrame{}));
  return window;
}

// With the frame around the page known (from an earlier window or start), the window
// gets its size at once and the page is checked when its document exists (check_size),
// so sizing never holds up loading. Otherwise the frame is measured first on a blank
// document of the window's own, so the page starts at its size.
//
// With the frame known, loading starts without waiting for the size's answer: the
// browser handles commands in the order they arrive, so the window has its size before
// the navigation begins. The answer is checked once the navigation's is in. The
// navigation must not begin before the size is asked for: the new document takes the
// window's size at that moment, even when its answer is held until the size's answer
// is in (a home window then starts at the browser's least width, 500 pixels).
Status BrowserWindows::create(const WindowSpec& settings) {
  auto target = open_target();
  if (!target) return fail("cannot create the window: " + target.error().message);
  targets_.window_made();
  auto window = new_window(settings, *target);
  if (!window) return fail("cannot create the window: " + window.error().message);
  const bool measure_first = !frames_.known;
  send_background(*window);
  auto sized = std::make_shared<std::optional<Result<Json>>>();
  send_outer_size(*window, [sized](Result<Json> answer) { *sized = std::move(answer); });
  if (measure_first) {
    if (auto answered = size_answered(sized); !answered) return answered;
  }
  window->fitting = true;
  windows_[*target] = std::move(*window);
  if (measure_first) {
    if (auto measured = measure_frame(*target); !measured) return measured;
  }
  if (auto loaded = load_page(*target, true); !loaded) return loaded;
  if (auto answered = size_answered(sized); !answered) return answered;
  if (!settings.resizable) watch_size(*target);
  hooks_.notify({WindowEvent::Kind::window, settings.label, page_url(settings)});
  return {};
}

Status BrowserWindows::size_answered(const std::shared_ptr<std::optional<Result<Json>>>& sized) {
  if (!loop_.run_until([&] { return sized->has_value(); },
                       EventLoop::Clock::now() + chromium_timing::answer_limit)) {
    return fail("cannot size the window: Browser.setWindowBounds got no answer");
  }
  if (!**sized) return fail("cannot size the window: " + (*sized)->error().message);
  return {};
}

// Measures the frame around the page on a blank document of the window's own: the
// browser's first blank document does not follow the window's size.
Status BrowserWindows::measure_frame(const std::string& target) {
  if (auto blank = call("Page.navigate", {{"url", "data:text/html,"}}, windows_[target].session); !blank) {
    return fail("cannot size the window: " + blank.error().message);
  }
  check_size(target, 0);
  Window& measured = windows_[target];
  loop_.run_until([&] { return !measured.fitting; }, EventLoop::Clock::now() + chromium_timing::measure_limit);
  if (!measured.open) return fail("cannot create the window: it was closed");
  // The page's own document is checked once more, which costs one reading.
  measured.fitting = true;
  measured.sizer.restart();
  return {};
}

// Sends the window to its page, with its init scripts in place first: commands of one
// session are handled in order, so the scripts are in before the navigation that the
// last answer confirms. `hold_requests`: the page's requests wait for the scripts'
// answers, as for a set-up.
Status BrowserWindows::load_page(const std::string& target, bool hold_requests) {
  auto script_error = std::make_shared<std::optional<std::string>>();
  add_init_scripts(target, script_error, hold_requests);
  const std::string url = page_url(windows_[target].settings);
  auto navigated = call("Page.navigate", {{"url", url}}, windows_[target].session);
  windows_[target].page_requested = true;
  if (*script_error) return fail("cannot add the window's init script: " + **script_error);
  if (!navigated) return fail("cannot load " + url + ": " + navigated.error().message);
  return {};
}

// Until the page paints, and wherever it paints no background of its own, the window
// shows the page's colour rather than the browser's white. Sent first: the browser
// handles one session's commands in order, so every document that follows has it.
void BrowserWindows::send_background(const Window& window) {
  if (!window.settings.background) return;
  const std::uint32_t colour = *window.settings.background;
  channel_->send(
      "Emulation.setDefaultBackgroundColorOverride",
      {{"color", {{"r", (colour >> 16) & 255}, {"g", (colour >> 8) & 255}, {"b", colour & 255}, {"a", 1}}}},
      window.session);
}

// Sends the outer size that holds the window's page at the asked size with the frame
// as last measured, making a window in full screen or maximised normal first; `done`
// gets the answer to the size.
void BrowserWindows::send_outer_size(const Window& window, DevtoolsChannel::Reply done) {
  channel_->send("Browser.setWindowBounds",
                 {{"windowId", window.window_id}, {"bounds", {{"windowState", "normal"}}}}, "");
  const auto [width, height] = window.sizer.outer_size();
  channel_->send("Browser.setWindowBounds",
                 {{"windowId", window.window_id}, {"bounds", {{"width", width}, {"height", height}}}}, "",
                 std::move(done));
}

void BrowserWindows::page_document(const std::string& target, long long id) {
  if (windows_.contains(target)) check_size(target, id);
}

// Reads the page's inner size in the given context (0: the main frame's current one)
// and, while it is not the asked size, corrects the outer bounds by the frame around
// it, as the window's sizer decides. A document that goes away before it answers
// leaves the check to the next.
void BrowserWindows::check_size(const std::string& target, long long context_id) {
  auto it = windows_.find(target);
  if (it == windows_.end() || !it->second.fitting) return;
  if (!it->second.open || stopped_) {
    it->second.fitting = false;
    return;
  }
  Json params = {{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}};
  if (context_id != 0) params["contextId"] = context_id;
  channel_->send("Runtime.evaluate", std::move(params), it->second.session,
                 [this, target, context_id](Result<Json> answer) {
                   on_size_read(target, context_id, std::move(answer));
                 });
}

void BrowserWindows::on_size_read(const std::string& target, long long context_id, Result<Json> answer) {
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
    case WindowSizer::Step::done: return size_fitted(window);
    case WindowSizer::Step::read: return again();
    case WindowSizer::Step::give_up:
      log::warning("the window's inner size could not be made exact");
      window.fitting = false;
      return;
    case WindowSizer::Step::resize: send_outer_size(window, [again](Result<Json>) { again(); }); return;
  }
}

// At its size: a window that may not be resized is now held there by the desktop
// itself, and the frame around the page is remembered for the next start.
void BrowserWindows::size_fitted(Window& window) {
  window.fitting = false;
  if (!window.settings.resizable && native_ && !window.size_held) {
    window.size_held = true;
    native_->hold_size(window.window_id);
  }
  if (frames_.known != window.sizer.frame()) {
    frames_.known = window.sizer.frame();
    save_window_frame(frames_.profile, frames_.display_mode, *frames_.known);
  }
}

// A window that may not be resized is put back to its size whenever it was changed
// anyway (minimising, maximising and full screen are left alone). The desktop holds it
// at its size (NativeWindows::hold_size); this is for where it cannot, such as a window
// manager that ignores size hints, or no window system reached at all.
void BrowserWindows::watch_size(const std::string& target) {
  loop_.post_after(chromium_timing::size_watch_interval, [this, target] {
    auto it = windows_.find(target);
    if (it == windows_.end() || !it->second.open || stopped_ || it->second.settings.resizable) return;
    const long long window_id = it->second.window_id;
    const auto [width, height] = it->second.sizer.outer_size();
    channel_->send("Browser.getWindowBounds", {{"windowId", window_id}}, "",
                   [this, target, window_id, width, height](Result<Json> answer) {
                     if (!answer) return;
                     const Json& bounds = (*answer)["bounds"];
                     if (bounds.value("windowState", std::string()) == "normal" &&
                         (bounds.value("width", width) != width || bounds.value("height", height) != height)) {
                       channel_->send("Browser.setWindowBounds",
                                      {{"windowId", window_id}, {"bounds", {{"width", width}, {"height", height}}}},
                                      "");
                     }
                     watch_size(target);
                   });
  });
}

// The documents before the window's page (the browser's first one, the one its size
// was measured on) are the set-up's, not places to go back to: going back (Alt+Left,
// the mouse's back button, history.back()) would leave a blank window.
void BrowserWindows::page_loaded(const std::string& session) {
  for (auto& [target, window] : windows_) {
    if (window.session != session || !window.page_requested) continue;
    if (!window.history_cleared) {
      window.history_cleared = true;
      channel_->send("Page.resetNavigationHistory", Json::object(), session);
    }
    hooks_.notify({WindowEvent::Kind::load, window.settings.label, {}});
  }
}

void BrowserWindows::gone(const std::string& target) {
  auto it = windows_.find(target);
  if (it == windows_.end() || !it->second.open) return;
  it->second.open = false;
  hooks_.closed();
  hooks_.notify({WindowEvent::Kind::closed, it->second.settings.label, {}});
  if (std::ranges::none_of(windows_, [](const auto& entry) { return entry.second.open; })) hooks_.last_closed();
}

void BrowserWindows::all_gone() {
  std::vector<std::string> open;
  for (const auto& [target, window] : windows_) {
    if (window.open) open.push_back(target);
  }
  for (const std::string& target : open) gone(target);
}

void BrowserWindows::forget_all() {
  for (auto& [target, window] : windows_) window.open = false;
}

const Window* BrowserWindows::find_target(const std::string& target) const {
  const auto it = windows_.find(target);
  return it == windows_.end() ? nullptr : &it->second;
}

std::optional<WindowHandle> BrowserWindows::find(const std::string& label) const {
  for (const auto& [target, window] : windows_) {
    if (window.open && (label.empty() || window.settings.label == label)) {
      return WindowHandle{window.session, window.window_id};
    }
  }
  return std::nullopt;
}

void close_target(DevtoolsChannel& channel, const Window& window) {
  channel.send("Target.closeTarget", {{"targetId", window.target_id}}, "");
}

}  // namespace studora::shell
