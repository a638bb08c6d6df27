#include "shell/chromium/chromium_backend.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include "log.h"
#include "platform/platform.h"
#include "shell/chromium/browser_launch.h"
#include "shell/chromium/chromium_app.h"
#include "shell/chromium/dev_settings.h"
#include "shell/chromium/host_env.h"
#include "shell/chromium/test_channel.h"

namespace studora::shell {

namespace {

// Set by SIGINT/SIGTERM; the loop polls it and ends the run as if the window closed.
std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) { stop_requested = true; }

}  // namespace

Backend chromium_backend() {
  return [](ShellSpec shell, Context context) -> Result<std::unique_ptr<Application>> {
    const DevSettings dev = dev_settings();
    auto browser = find_browser(browser_candidates(), dev);
    if (!browser) return std::unexpected(browser.error());
    auto root = user_data_root();
    if (!root) return std::unexpected(root.error());
    auto profile = claim_profile(*root);
    if (!profile) return std::unexpected(profile.error());

    auto app = std::make_unique<ChromiumApp>(std::move(shell), std::move(context), std::move(*profile));
    const bool no_sandbox = dev.development && platform::running_as_root();
    if (auto started = app->start(*browser, !platform::has_display(), no_sandbox); !started) {
      return std::unexpected(started.error());
    }
    return std::unique_ptr<Application>(std::move(app));
  };
}

ChromiumApp::ChromiumApp(ShellSpec shell, Context context, Profile profile)
    : shell_(std::move(shell)), context_(std::move(context)), profile_(std::move(profile)) {}

ChromiumApp::~ChromiumApp() {
  window_listener_ = nullptr;
  test_channel_.reset();
  native_.reset();
  if (connection_) connection_->stop();
  if (browser_) browser_->terminate();
  // A protocol request still on a worker keeps its own reference to the connection;
  // the reader must end here, while the loop it posts to still exists.
  if (connection_) connection_->close();
}

Status ChromiumApp::start(const std::filesystem::path& browser, bool headless, bool no_sandbox) {
  const DevSettings dev = dev_settings();
  LaunchOptions options;
  options.profile = profile_.folder;
  options.headless = headless;
  options.app_name = context_.config ? context_.config->identity.product_name : std::string();
  options.development = dev.development;
  options.no_sandbox = no_sandbox;
  options.allow_local_network = dev.development;
  options.host_rules = dev.host_rules;
  options.spki = dev.spki;
  display_mode_ = headless ? "headless" : "windowed";
  known_frame_ = load_window_frame(profile_.folder, display_mode_);
  // With the frame known, the first window opens at the size its page is to have
  // rather than at another that it is then changed from. It is still given its size
  // before its page loads: the browser may not have kept to it (its windows with tabs
  // are at least 500 pixels wide).
  if (known_frame_ && shell_.first_window_size) {
    const WindowSizer sizer(shell_.first_window_size->first, shell_.first_window_size->second, *known_frame_);
    options.window_size = sizer.outer_size();
  }
  auto process = BrowserProcess::start(browser, browser_arguments(options));
  if (!process) return std::unexpected(process.error());
  browser_ = std::shared_ptr<BrowserProcess>(std::move(*process));
  // The desktop's side of the browser's windows: what DevTools cannot set on them.
  if (!headless) native_ = NativeWindows::connect(browser_->pid());
  connection_ = std::make_shared<DevtoolsConnection>(
      browser_, [this](std::function<void()> task) { loop_.post(std::move(task)); },
      [this](const std::string& method, const Json& params, const std::string& session) {
        on_event(method, params, session);
      },
      [this] { browser_gone(); });

  // Every new target waits for us before it runs anything, so that the bridge, the
  // protocol and the init scripts are in place before its first script.
  // The browser's own pages (its tab strip and other parts of its interface) are left
  // alone: they are no window of ours, and the browser is busiest while it starts.
  const Json targets = Json::array({{{"type", "browser"}, {"exclude", true}},
                                    {{"type", "tab"}, {"exclude", true}},
                                    {{"type", "browser_ui"}, {"exclude", true}},
                                    Json::object()});
  // Both are sent at once: the browser reads them as soon as it has started, and
  // answers them in order.
  auto discover = std::make_shared<std::optional<Result<Json>>>();
  connection_->send("Target.setDiscoverTargets", {{"discover", true}, {"filter", targets}}, "",
                    [discover](Result<Json> answer) { *discover = std::move(answer); });
  auto attach =
      call("Target.setAutoAttach",
           {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", targets}}, "");
  if (!discover->has_value() || !**discover) {
    const std::string why = discover->has_value() ? (*discover)->error().message : attach.error().message;
    return fail("the browser " + platform::utf8_path(browser) + " did not answer: " + why);
  }
  if (!attach) return fail("the browser did not accept the launcher: " + attach.error().message);
  // The browser opens one blank page at start; it becomes the first window.
  loop_.run_until([this] { return spare_target_.has_value(); },
                  EventLoop::Clock::now() + chromium_timing::answer_limit);

  if (!dev.test_channel.empty()) {
    auto channel = TestChannel::open(dev.test_channel, control());
    if (!channel) return fail("cannot open the test channel: " + channel.error().message);
    test_channel_ = std::move(*channel);
    listen([channel = test_channel_.get()](const WindowEvent& event) { channel->on_window_event(event); });
  }
  return {};
}

WindowControl ChromiumApp::control() {
  WindowControl control;
  control.post = [this](std::function<void()> task) { loop_.post(std::move(task)); };
  control.find_window = [this](const std::string& label) { return find_window(label); };
  control.send = [this](std::string_view method, Json params, const std::string& session,
                        DevtoolsConnection::Reply reply) {
    connection_->send(method, std::move(params), session, std::move(reply));
  };
  control.end_run = [this] { end_loop(); };
  return control;
}

std::optional<WindowHandle> ChromiumApp::find_window(const std::string& label) const {
  for (const auto& [target, window] : windows_) {
    if (window.open && (label.empty() || window.settings.label == label)) {
      return WindowHandle{window.session, window.window_id};
    }
  }
  return std::nullopt;
}

void ChromiumApp::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

void ChromiumApp::exit_cleanup() {
  // The process ends right after (an update's installer starts): the browser is asked
  // to close first, as at an ordinary end, so that what the pages stored last (the
  // origin's local storage) is written to the profile rather than lost with it.
  shut_down_browser();
}

int ChromiumApp::run(ExitHandler on_event) {
  on_event_ = std::move(on_event);
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);

  if (shell_.setup) {
    if (auto status = shell_.setup(*this); !status) {
      log::error("setup failed: " + status.error().message);
      shut_down_browser();
      return 1;
    }
  }
  if (on_event_) on_event_(*this, Event::ready);
  notify({WindowEvent::Kind::ready, {}, {}});

  std::function<void()> watch_signals = [this, &watch_signals] {
    if (stop_requested.exchange(false)) {
      for (auto& [target, window] : windows_) window.open = false;
      end_loop();
      return;
    }
    loop_.post_after(chromium_timing::signal_interval, watch_signals);
  };
  loop_.post_after(chromium_timing::signal_interval, watch_signals);
  if (!ending_) loop_.run();

  if (on_event_) on_event_(*this, Event::exit);
  notify({WindowEvent::Kind::exit, {}, {}});
  shut_down_browser();
  return 0;
}

void ChromiumApp::end_loop() {
  if (ending_) return;
  ending_ = true;
  loop_.quit();
}

void ChromiumApp::browser_gone() {
  log::warning("the browser has gone");
  std::vector<std::string> targets;
  for (auto& [target, window] : windows_) {
    if (window.open) targets.push_back(target);
  }
  for (const std::string& target : targets) window_gone(target);
  end_loop();
}

void ChromiumApp::shut_down_browser() {
  if (!browser_) return;
  // Ask politely, so that the profile is written out; then end whatever is left.
  if (connection_) connection_->send("Browser.close");
  browser_->wait_for_exit(chromium_timing::browser_exit_limit);
  if (connection_) connection_->stop();
  browser_->terminate();
}

}  // namespace studora::shell
