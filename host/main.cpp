// The launcher's process entry. Everything it does lives in run_launcher; here the
// parts of this build are chosen.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/icon.h"
#include "content/serve.h"
#include "instance.h"
#include "launch_request.h"
#include "platform/platform.h"
#include "registration.h"
#include "setup.h"
#include "shell/chromium/chromium_backend.h"
#include "startup.h"
#include "update/flow.h"

int main(int argc, char** argv) {
  using namespace studora;
  LauncherParts parts;
  parts.register_link_scheme = [] { register_link_scheme(); };
  parts.find_launch_request = find_launch_request;
  parts.claim_instance = [](const std::vector<std::string>& args) { return instance::claim_for_user(args); };
  const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
  // The updater restarts the launcher after an install with the arguments it had.
  auto update_env = std::make_shared<update::UpdateEnvironment>();
  if (!args.empty()) update_env->launcher_args.assign(args.begin() + 1, args.end());
  parts.init_updater = update::updater_plugin();
  parts.spawn_update_check = [update_env](shell::App& app) { update::spawn_update_check(app, update_env); };
  parts.install_pending_update = [update_env](shell::App& app) {
    update::install_pending_update(app, *update_env);
  };
  parts.config = &config::launcher_config();
  parts.protocol = [](std::string_view url) { return content::serve(url); };
  parts.backend = shell::chromium_backend();
  parts.self_update = self_update_enabled;
  // A windowed program's error stream goes nowhere on Windows: a player who clicked
  // Play is shown the same line in a message box.
  parts.show_start_failure = [](const std::string& line) { platform::show_error_message("Studora", line); };
  // The windows' default icon, from the executable's own icon resource where the
  // system has one; a failure is only a warning.
  config::load_default_window_icon();

  const int status = run_launcher(args, std::move(parts));
  // An update task still running is abandoned here: the process ends without
  // waiting for it and without running static destructors under its feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
