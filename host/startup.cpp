#include "startup.h"

#include <iostream>
#include <memory>
#include <utility>

#include "log.h"
#include "setup.h"
#include "update/pending_update.h"

namespace studora {

namespace {

void report_start_failure(const LauncherParts& parts, const Error& error) {
  const std::string line = "the launcher could not start: " + error.message;
  std::ostream& errors = parts.errors ? *parts.errors : std::cerr;
  errors << line << std::endl;
  if (parts.show_start_failure) parts.show_start_failure(line);
}

// Takes each start handed on: scanned like this process's own arguments and taken on
// the main thread; the start is told "done" only when its window is in front.
void serve_handovers(instance::Listener& listener, shell::App& app,
                     std::shared_ptr<std::optional<LaunchRequest>> shown,
                     decltype(LauncherParts::find_launch_request) scan) {
  listener.serve([&app, shown, scan](std::optional<std::vector<std::string>> handed, std::function<void()> done) {
    app.post([&app, shown, scan, handed = std::move(handed), done = std::move(done)]() mutable {
      std::optional<LaunchRequest> incoming = handed && scan ? scan(*handed) : std::nullopt;
      if (auto taken = take_handover(app, *shown, std::move(incoming)); !taken) {
        log::warning("a start handed on could not be shown: " + taken.error().message);
        return;
      }
      done();
    });
  });
}

// One launcher per user: a start while one runs is that one's. Nothing when this
// start has been handed on to the running one; else the listener for the starts
// handed on later, none when there is no channel.
std::optional<std::unique_ptr<instance::Listener>> claim_or_hand_on(const LauncherParts& parts,
                                                                    const std::vector<std::string>& args) {
  if (!parts.claim_instance) return std::unique_ptr<instance::Listener>();
  instance::Claim claim = parts.claim_instance(args);
  if (claim.kind == instance::Claim::Kind::handed_on) return std::nullopt;
  if (claim.kind == instance::Claim::Kind::alone) {
    log::warning("this start runs as a launcher of its own, on a profile folder of its own: " + claim.why);
  }
  return std::move(claim.listener);
}

// The shell's settings: the update state and plugin, the first window's size, and the
// setup step, which opens the first window and then takes the starts handed on.
// `shown` is the request the game window shows, to tell a start of the same game and
// token. A setup step that fails (no window) is kept in `setup_error`, to be reported
// after the run has ended, once the browser is gone, so that nothing of it stays
// behind the message.
shell::ShellSpec make_shell_spec(const LauncherParts& parts, std::optional<LaunchRequest> request,
                                 instance::Listener* listener, std::shared_ptr<std::optional<LaunchRequest>> shown,
                                 std::shared_ptr<std::optional<Error>> setup_error) {
  shell::ShellSpec shell;
  shell.sole_launcher = listener != nullptr;
  shell.state.manage(std::make_shared<update::PendingUpdate>());
  if (parts.init_updater) shell.plugins.push_back(parts.init_updater);
  // Only the first window's size is kept here; its init script, which holds the login
  // token, is made again by the setup step and nowhere kept longer than there.
  {
    const shell::WindowSpec first = choose_window(request);
    shell.first_window_size = std::pair{first.width, first.height};
    shell.first_window_background = first.background;
  }
  shell.setup = [request = std::move(request), self_update = parts.self_update, spawn = parts.spawn_update_check,
                 setup_error = std::move(setup_error), listener, shown = std::move(shown),
                 scan = parts.find_launch_request](shell::App& app) mutable {
    Status status = run_setup(app, std::exchange(request, std::nullopt), self_update, spawn);
    if (!status) {
      *setup_error = status.error();
      return status;
    }
    if (listener != nullptr) serve_handovers(*listener, app, shown, scan);
    return status;
  };
  return shell;
}

// Runs the event loop until the last window is closed, then closes the channel and
// installs a waiting update.
int run_until_exit(shell::Application& application, std::unique_ptr<instance::Listener>& listener,
                   LauncherParts& parts) {
  return application.run([&listener, self_update = parts.self_update,
                          install = std::move(parts.install_pending_update)](shell::App& app, shell::Event event) {
    if (event != shell::Event::exit) return;
    // Closed first: the installer starts the launcher again, and that start must
    // open a window of its own rather than hand its link to this ending run.
    listener.reset();
    if (self_update && install) install(app);
  });
}

}  // namespace

int run_launcher(const std::vector<std::string>& args, LauncherParts parts) {
  if (parts.register_link_scheme) parts.register_link_scheme();

  std::optional<LaunchRequest> request = parts.find_launch_request ? parts.find_launch_request(args) : std::nullopt;

  auto claimed = claim_or_hand_on(parts, args);
  if (!claimed) return 0;
  std::unique_ptr<instance::Listener> listener = std::move(*claimed);
  auto shown = std::make_shared<std::optional<LaunchRequest>>();
  if (request && !request->token.empty()) *shown = request;

  auto setup_error = std::make_shared<std::optional<Error>>();
  shell::ShellSpec shell = make_shell_spec(parts, std::move(request), listener.get(), shown, setup_error);
  shell::Context context{parts.config, std::move(parts.protocol)};

  auto application = shell::build(parts.backend, std::move(shell), std::move(context));
  if (!application) {
    report_start_failure(parts, application.error());
    return 1;
  }

  const int status = run_until_exit(**application, listener, parts);
  listener.reset();
  if (*setup_error) {
    application->reset();
    report_start_failure(parts, **setup_error);
  }
  return status;
}

}  // namespace studora
