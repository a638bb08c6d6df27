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
#include "shell/chromium/chromium_host_calls.h"
#include "shell/chromium/dev_settings.h"
#include "shell/chromium/devtools_call.h"
#include "shell/chromium/devtools_connection.h"
#include "shell/chromium/foreground.h"
#include "shell/chromium/host_env.h"
#include "shell/chromium/test_channel.h"
#include "shell/chromium/timing.h"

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
    // The user's only launcher waits for the profile of one that is ending (its browser
    // closing), rather than taking another and splitting the user's local storage.
    auto profile =
        claim_profile(*root, shell.sole_launcher ? chromium_timing::browser_exit_limit + std::chrono::seconds(3)
                                                 : std::chrono::milliseconds(0));
    if (!profile) return std::unexpected(profile.error());

    auto app = std::make_unique<ChromiumApp>(std::move(shell), std::move(context), std::move(*profile));
    const bool no_sandbox = dev.development && platform::running_as_root();
    if (auto started = app->start(dev, *browser, !platform::has_display(), no_sandbox); !started) {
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

LaunchOptions ChromiumApp::launch_options(const DevSettings& dev, bool headless, bool no_sandbox) const {
  LaunchOptions options;
  options.profile = profile_.folder;
  options.headless = headless;
  options.app_name = context_.config ? context_.config->identity.product_name : std::string();
  options.development = dev.development;
  options.no_sandbox = no_sandbox;
  options.allow_local_network = dev.development;
  options.host_rules = dev.host_rules;
  options.spki = dev.spki;
  options.background = shell_.first_window_background;
  // With the frame known, the first window opens at the size its page is to have
  // rather than at another that it is then changed from. It is still given its size
  // before its page loads: the browser may not have kept to it (its windows with tabs
  // are at least 500 pixels wide).
  if (known_frame_ && shell_.first_window_size) {
    const WindowSizer sizer(shell_.first_window_size->first, shell_.first_window_size->second, *known_frame_);
    options.window_size = sizer.outer_size();
  }
  return options;
}

Status ChromiumApp::start(const DevSettings& dev, const std::filesystem::path& browser, bool headless,
                          bool no_sandbox) {
  display_mode_ = headless ? "headless" : "windowed";
  developer_tools_ = dev.development;
  known_frame_ = load_window_frame(profile_.folder, display_mode_);
  const LaunchOptions options = launch_options(dev, headless, no_sandbox);
  auto process = BrowserProcess::start(browser, browser_arguments(options));
  if (!process) return std::unexpected(process.error());
  browser_ = std::shared_ptr<BrowserProcess>(std::move(*process));
  // The desktop's side of the browser's windows: what DevTools cannot set on them.
  if (!headless) native_ = NativeWindows::connect(browser_->pid());
  // The browser's first window is made while it starts: its look is put on it before
  // the desktop shows it.
  if (native_)
    native_->expect({.title = options.app_name,
                     .class_name = options.app_name,
                     .app_id = {},
                     .background = options.background});
  const auto open = [this](DevtoolsChannel::Poster post, DevtoolsChannel::EventHandler on_event,
                           std::function<void()> on_closed) {
    return std::make_shared<DevtoolsConnection>(browser_, std::move(post), std::move(on_event),
                                                std::move(on_closed));
  };
  if (auto connected = connect(open, platform::utf8_path(browser)); !connected) return connected;
  return open_test_channel(dev.test_channel);
}

// The development test channel, when one is asked for: it hears the run's window
// events and may drive the run.
Status ChromiumApp::open_test_channel(const std::string& address) {
  if (address.empty()) return {};
  auto channel = TestChannel::open(address, control());
  if (!channel) return fail("cannot open the test channel: " + channel.error().message);
  test_channel_ = std::move(*channel);
  listen([channel = test_channel_.get()](const WindowEvent& event) { channel->on_window_event(event); });
  return {};
}

// The parts that speak over the channel, each told what the others need to hear.
void ChromiumApp::make_parts() {
  requests_ = std::make_unique<AppRequests>(connection_, context_.protocol, workers_);
  targets_ = std::make_unique<Targets>(
      connection_, *requests_, developer_tools_,
      TargetHooks{.page_gone = [this](const std::string& target) { windows_->gone(target); },
                  .page_document = [this](const std::string& target,
                                          long long id) { windows_->page_document(target, id); }});
  windows_ =
      std::make_unique<BrowserWindows>(loop_, connection_, *targets_, native_.get(), context_.config,
                                       FrameMemory{profile_.folder, display_mode_, known_frame_},
                                       WindowHooks{.notify = [this](const WindowEvent& event) { notify(event); },
                                                   .closed =
                                                       [this] {
                                                         if (on_event_) on_event_(*this, Event::window_closed);
                                                       },
                                                   .last_closed = [this] { end_loop(); },
                                                   .before_raise =
                                                       [this] {
                                                         // The start that handed its link on let this process take
                                                         // the foreground; the browser's windows are the browser's,
                                                         // so it is let to as well.
                                                         if (browser_) let_take_foreground(browser_->pid());
                                                       }});
}

Status ChromiumApp::connect(const ChannelOpener& open, const std::string& browser) {
  connection_ = open([this](std::function<void()> task) { loop_.post(std::move(task)); },
                     [this](const std::string& method, const Json& params, const std::string& session) {
                       on_event(method, params, session);
                     },
                     [this] { browser_gone(); });
  make_parts();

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
      call(loop_, *connection_, "Target.setAutoAttach",
           {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", targets}}, "",
           chromium_timing::answer_limit);
  if (!discover->has_value() || !**discover) {
    const std::string why = discover->has_value() ? (*discover)->error().message : attach.error().message;
    return fail("the browser " + browser + " did not answer: " + why);
  }
  if (!attach) return fail("the browser did not accept the launcher: " + attach.error().message);
  // The browser opens one blank page at start; it becomes the first window.
  loop_.run_until([this] { return targets_->has_spare(); },
                  EventLoop::Clock::now() + chromium_timing::answer_limit);
  return {};
}

// Each event goes to the part it is for.
void ChromiumApp::on_event(const std::string& method, const Json& params, const std::string& session) {
  if (method == "Target.attachedToTarget") return targets_->attached(params);
  if (method == "Target.detachedFromTarget") return targets_->detached(params.value("sessionId", std::string()));
  if (method == "Target.targetDestroyed" || method == "Target.targetCrashed")
    return windows_->gone(params.value("targetId", std::string()));
  if (method == "Fetch.requestPaused") return requests_->paused(params, session);
  if (method == "Runtime.bindingCalled") return on_binding_called(params, session);
  if (method.starts_with("Runtime.executionContext")) return targets_->context_event(method, params, session);
  if (method == "Page.loadEventFired") return windows_->page_loaded(session);
}

void ChromiumApp::on_binding_called(const Json& params, const std::string& session) {
  const Session* caller = targets_->find(session);
  const Window* window = caller != nullptr ? windows_->find_target(caller->target_id) : nullptr;
  handle_host_call(connection_, context_.config, params, session, caller, window);
}

Status ChromiumApp::create_window(const WindowSpec& settings) { return windows_->create(settings); }
Status ChromiumApp::raise_window(const std::string& label) { return windows_->raise(label); }
Status ChromiumApp::reload_window(const std::string& label, const WindowSpec& settings) {
  return windows_->reload(label, settings);
}
Status ChromiumApp::close_window(const std::string& label) { return windows_->close(label); }

WindowControl ChromiumApp::control() {
  WindowControl control;
  control.post = [this](std::function<void()> task) { loop_.post(std::move(task)); };
  control.find_window = [this](const std::string& label) { return windows_->find(label); };
  control.send = [this](std::string_view method, Json params, const std::string& session,
                        DevtoolsChannel::Reply reply) {
    connection_->send(method, std::move(params), session, std::move(reply));
  };
  control.end_run = [this] { end_loop(); };
  return control;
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
      windows_->forget_all();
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
  if (windows_) windows_->stop();
  loop_.quit();
}

void ChromiumApp::browser_gone() {
  log::warning("the browser has gone");
  windows_->all_gone();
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
