// The running application of the Chromium backend: the browser process, its pipe, the
// sessions of its targets, the windows, and the event loop. Owns them all; destroying
// it ends the browser. Everything runs on the main thread, except the application
// protocol's requests, which run on the worker pool and write their answers to the
// pipe themselves.
//
// Waiting for the browser pumps the event loop re-entrantly (EventLoop::run_until):
// start, create_window, and inside them call and open_target run other
// tasks (events, answers, timers, host calls) before they return. Such a task may
// change `windows_` and `sessions_`: after one of these calls, look entries up again
// rather than holding references from before. Every other method returns without
// running other tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "shell/chromium/app_requests.h"
#include "shell/chromium/browser_process.h"
#include "shell/chromium/devtools_channel.h"
#include "shell/chromium/event_loop.h"
#include "shell/chromium/native_window.h"
#include "shell/chromium/profile.h"
#include "shell/chromium/window_events.h"
#include "shell/chromium/window_sizer.h"
#include "shell/shell.h"
#include "shell/worker_pool.h"

namespace studora::shell {

class TestChannel;

// How long the main thread waits for the browser, and how often it looks again.
namespace chromium_timing {
// A command's answer, the browser's first page, a new window's page set up and running.
inline constexpr std::chrono::seconds answer_limit{20};
// Measuring the frame around a new window on a blank document of its own.
inline constexpr std::chrono::seconds measure_limit{10};
// Between two readings of a page's inner size.
inline constexpr std::chrono::milliseconds reading_interval{50};
// Between two looks at a fixed-size window's size.
inline constexpr std::chrono::milliseconds size_watch_interval{250};
// Between two looks for a stop signal (SIGINT, SIGTERM).
inline constexpr std::chrono::milliseconds signal_interval{100};
// The browser's own shutdown before it is ended.
inline constexpr std::chrono::seconds browser_exit_limit{5};
}  // namespace chromium_timing

// Requests for the application origin served at the same time.
inline constexpr std::size_t protocol_workers = 4;

// One JavaScript execution context, as the browser recorded it.
struct ExecutionContext {
  std::string origin;
  std::string frame_id;
  bool is_default = false;
};

// One attached target (a page, a frame in its own process, a worker).
struct Session {
  std::string id;
  std::string target_id;
  std::string type;
  std::string main_frame_id;  // pages only
  bool ready = false;         // set up and running
  std::unordered_map<long long, ExecutionContext> contexts;
};

struct Window {
  WindowSpec settings;
  std::string target_id;
  std::string session;
  long long window_id = 0;
  bool open = true;
  bool page_requested = false;   // its page asked for (loads before are the set-up's own)
  bool history_cleared = false;  // the set-up's documents taken out of its history
  // Fitting the page to the asked size (check_size): the sizer holds the frame as last
  // measured; `fitting` while a check is under way.
  WindowSizer sizer;
  bool fitting = false;
  bool size_held = false;  // a fixed-size window held at its size by the desktop
  // The identifiers of the window's own init scripts, as the browser gave them, so
  // that a reload with others can take them away.
  std::vector<std::string> script_ids;
};

// Asks the browser to close the window's target; its going is noticed as the target's
// end.
void close_target(DevtoolsChannel& channel, const Window& window);

class ChromiumApp final : public App, public Application {
 public:
  ChromiumApp(ShellSpec shell, Context context, Profile profile);
  ~ChromiumApp() override;

  // Starts the browser and waits for it to answer. Fails with a text.
  Status start(const std::filesystem::path& browser, bool headless, bool no_sandbox);
  // The part of start() after the browser is running: opens the DevTools channel to
  // it, asks to attach to every new target and waits for the browser's first page.
  // Fails with a text naming `browser`.
  Status connect(const ChannelOpener& open, const std::string& browser);

  // App
  Status create_window(const WindowSpec& settings) override;
  Status raise_window(const std::string& label) override;
  Status reload_window(const std::string& label, const WindowSpec& settings) override;
  Status close_window(const std::string& label) override;
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  void spawn(std::function<void()> task) override;
  const Context& context() const override { return context_; }
  void exit_cleanup() override;
  const ManagedState& managed() const override { return shell_.state; }

  // Application
  int run(ExitHandler on_event) override;

  // The one listener of the run's window events (the development test channel), and
  // what it may ask of the run.
  void listen(WindowEventListener listener) { window_listener_ = std::move(listener); }
  WindowControl control();

 private:
  // Sessions (chromium_sessions.cpp).
  void on_event(const std::string& method, const Json& params, const std::string& session);
  void on_attached(const Json& params);
  void on_detached(const std::string& session_id);
  void on_target_destroyed(const std::string& target_id);
  void on_context_event(const std::string& method, const Json& params, Session& session);
  void send_setup(const std::string& session, const std::string& method, Json params,
                  std::function<void(Result<Json>)> then);

  // Windows (chromium_windows.cpp).
  Result<std::string> open_target();
  Result<Json> call(const std::string& method, Json params, const std::string& session,
                    std::chrono::milliseconds limit = chromium_timing::answer_limit);
  void send_outer_size(const Window& window, DevtoolsChannel::Reply done);
  void check_size(const std::string& target, long long context_id);
  void on_size_read(const std::string& target, long long context_id, Result<Json> answer);
  void watch_size(const std::string& label);
  void window_gone(const std::string& target_id);
  void close_window(Window& window);
  Window* open_window(const std::string& label);
  void add_init_scripts(const std::string& target, const std::vector<std::string>& scripts,
                        std::shared_ptr<std::optional<std::string>> error, bool hold_requests);

  // Host calls (chromium_host_calls.cpp).
  void on_binding_called(const Json& params, const std::string& session);

  void notify(WindowEvent event) {
    if (window_listener_) window_listener_(event);
  }
  std::optional<WindowHandle> find_window(const std::string& label) const;
  void end_loop();
  void browser_gone();
  void shut_down_browser();

  ShellSpec shell_;
  Context context_;
  Profile profile_;
  EventLoop loop_;
  WorkerPool workers_{protocol_workers};
  std::shared_ptr<BrowserProcess> browser_;
  std::shared_ptr<DevtoolsChannel> connection_;
  std::unique_ptr<AppRequests> requests_;  // made with the connection
  std::unique_ptr<TestChannel> test_channel_;
  std::unique_ptr<NativeWindows> native_;              // null when headless
  std::unordered_map<std::string, Session> sessions_;  // by session id
  std::map<std::string, Window> windows_;              // by target id
  std::optional<std::string> spare_target_;            // the browser's first, unused page
  std::optional<WindowFrame> known_frame_;             // the frame last measured around a page
  std::string display_mode_;                           // "headless" or "windowed"
  bool developer_tools_ = false;                       // their shortcuts open them (development builds)
  bool had_window_ = false;
  bool opening_target_ = false;  // a window of ours is being opened: its page is expected
  bool ending_ = false;
  ExitHandler on_event_;
  WindowEventListener window_listener_;
};

}  // namespace studora::shell
