// The running application of the Chromium backend: the browser process, its pipe and
// the parts that speak over it: the targets and their set-up (Targets), the windows
// (BrowserWindows), the application origin's requests (AppRequests) and the pages'
// host calls (handle_host_call). It hands each DevTools event to the part it is for.
// Owns them all; destroying it ends the browser. Everything runs on the main thread,
// except the application protocol's requests, which run on the worker pool and write
// their answers to the pipe themselves.
//
// start, connect and create_window wait for the browser by pumping the event loop
// re-entrantly (devtools_call.h); every other method returns without running other
// tasks.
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
#include "shell/chromium/browser_launch.h"
#include "shell/chromium/browser_process.h"
#include "shell/chromium/browser_windows.h"
#include "shell/chromium/dev_settings.h"
#include "shell/chromium/devtools_channel.h"
#include "shell/chromium/event_loop.h"
#include "shell/chromium/native_window.h"
#include "shell/chromium/profile.h"
#include "shell/chromium/targets.h"
#include "shell/chromium/window_events.h"
#include "shell/shell.h"
#include "shell/worker_pool.h"

namespace studora::shell {

class TestChannel;

// Requests for the application origin served at the same time.
inline constexpr std::size_t protocol_workers = 4;

class ChromiumApp final : public App, public Application {
 public:
  ChromiumApp(ShellSpec shell, Context context, Profile profile);
  ~ChromiumApp() override;

  // Starts the browser with the development settings `dev` and waits for it to answer.
  // Fails with a text.
  Status start(const DevSettings& dev, const std::filesystem::path& browser, bool headless, bool no_sandbox);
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
  LaunchOptions launch_options(const DevSettings& dev, bool headless, bool no_sandbox) const;
  Status open_test_channel(const std::string& address);
  void make_parts();
  void on_event(const std::string& method, const Json& params, const std::string& session);
  void on_binding_called(const Json& params, const std::string& session);
  void notify(const WindowEvent& event) {
    if (window_listener_) window_listener_(event);
  }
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
  std::unique_ptr<NativeWindows> native_;    // null when headless
  std::unique_ptr<Targets> targets_;         // made with the connection
  std::unique_ptr<BrowserWindows> windows_;  // made with the connection
  std::optional<WindowFrame> known_frame_;   // the frame a start found remembered
  std::string display_mode_;                 // "headless" or "windowed"
  bool developer_tools_ = false;             // their shortcuts open them (development builds)
  bool ending_ = false;
  ExitHandler on_event_;
  WindowEventListener window_listener_;
};

}  // namespace studora::shell
