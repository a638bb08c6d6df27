#include "startup.h"

#include <iostream>
#include <memory>
#include <utility>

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

}  // namespace

int run_launcher(const std::vector<std::string>& args, LauncherParts parts) {
  if (parts.register_link_scheme) parts.register_link_scheme();

  std::optional<LaunchRequest> request = parts.find_launch_request ? parts.find_launch_request(args) : std::nullopt;

  shell::ShellSpec shell;
  shell.state.manage(std::make_shared<update::PendingUpdate>());
  if (parts.init_updater) shell.plugins.push_back(parts.init_updater);
  // A setup step that fails (no window) is reported after the run has ended, once
  // the browser is gone, so that nothing of it stays behind the message.
  auto setup_error = std::make_shared<std::optional<Error>>();
  // Only the first window's size is kept here; its init script, which holds the login
  // token, is made again by the setup step and nowhere kept longer than there.
  {
    const shell::WindowSpec first = choose_window(request);
    shell.first_window_size = std::pair{first.width, first.height};
    shell.first_window_background = first.background;
  }
  shell.setup = [request = std::move(request), self_update = parts.self_update, spawn = parts.spawn_update_check,
                 setup_error](shell::App& app) mutable {
    Status status = run_setup(app, std::exchange(request, std::nullopt), self_update, spawn);
    if (!status) *setup_error = status.error();
    return status;
  };

  shell::Context context{parts.config, std::move(parts.protocol)};

  auto application = shell::build(parts.backend, std::move(shell), std::move(context));
  if (!application) {
    report_start_failure(parts, application.error());
    return 1;
  }

  const int status = (*application)
                         ->run([self_update = parts.self_update, install = std::move(parts.install_pending_update)](
                                   shell::App& app, shell::Event event) {
                           if (event == shell::Event::exit && self_update && install) install(app);
                         });
  if (*setup_error) {
    application->reset();
    report_start_failure(parts, **setup_error);
  }
  return status;
}

}  // namespace studora
