// The launcher's process entry. Everything it does lives in run_launcher; here the
// parts of this build are chosen.
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "content/serve.h"
#include "launch_request.h"
#include "platform/platform.h"
#include "registration.h"
#include "setup.h"
#include "stand_in/stand_in.h"
#include "startup.h"

int main(int argc, char** argv) {
  using namespace studora;
  LauncherParts parts;
  parts.register_link_scheme = [] { register_link_scheme(); };
  parts.find_launch_request = find_launch_request;
  parts.init_updater = stand_in::init_updater;
  parts.spawn_update_check = stand_in::spawn_update_check;
  parts.install_pending_update = stand_in::install_pending_update;
  parts.config = &config::launcher_config();
  parts.protocol = [](std::string_view url) { return content::serve(url); };
  parts.backend = stand_in::no_browser_backend();
  parts.self_update = self_update_enabled;

  const int status = run_launcher(platform::command_line_arguments(argc, argv), std::move(parts));
  // An update task still running is abandoned here: the process ends without
  // waiting for it and without running static destructors under its feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
