#include "startup.h"

#include <iostream>
#include <memory>
#include <utility>

#include "setup.h"
#include "update/pending_update.h"

namespace studora {

int run_launcher(const std::vector<std::string>& args, LauncherParts parts) {
  if (parts.register_link_scheme) parts.register_link_scheme();

  std::optional<LaunchRequest> request =
      parts.find_launch_request ? parts.find_launch_request(args) : std::nullopt;

  shell::ShellSpec shell;
  shell.state.manage(std::make_shared<update::PendingUpdate>());
  if (parts.init_updater) shell.plugins.push_back(parts.init_updater);
  shell.setup = [request = std::move(request), self_update = parts.self_update,
                 spawn = parts.spawn_update_check](shell::App& app) mutable {
    return run_setup(app, std::exchange(request, std::nullopt), self_update, spawn);
  };

  shell::Context context{parts.config, std::move(parts.protocol)};

  auto application = shell::build(parts.backend, std::move(shell), std::move(context));
  if (!application) {
    std::ostream& errors = parts.errors ? *parts.errors : std::cerr;
    errors << "the launcher could not start: " << application.error().message << std::endl;
    return 1;
  }

  return (*application)->run([self_update = parts.self_update,
                              install = std::move(parts.install_pending_update)](
                                 shell::App& app, shell::Event event) {
    if (event == shell::Event::exit && self_update && install) install(app);
  });
}

}  // namespace studora
