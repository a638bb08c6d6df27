// The process entry, from the first step to the end of the event loop, with every
// part it uses passed in, so that tests run it in-process with a fake shell.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "instance.h"
#include "launch_request.h"
#include "shell/shell.h"

namespace studora {

struct LauncherParts {
  std::function<void()> register_link_scheme;
  std::function<std::optional<LaunchRequest>(const std::vector<std::string>&)> find_launch_request;
  // Hands the arguments to a running launcher of this user, or claims the channel for
  // this run (instance::claim_for_user). Unset: the run has no channel.
  std::function<instance::Claim(const std::vector<std::string>&)> claim_instance;
  // The updater: initialised when the application is built (a failure fails the
  // build), started by the setup step, asked to install by the exit handler.
  shell::Plugin init_updater;
  std::function<void(shell::App&)> spawn_update_check;
  std::function<void(shell::App&)> install_pending_update;
  const config::Config* config = nullptr;
  shell::ProtocolHandler protocol;
  shell::Backend backend;
  bool self_update = true;
  std::ostream* errors = nullptr;  // where the start-up failure goes; std::cerr when null
  // Shows the start-up failure's line to the user as well (a message box on Windows,
  // where a windowed program's error stream goes nowhere). Returns once it is seen.
  std::function<void(const std::string&)> show_start_failure;
};

// Registers the link scheme, finds the launch request in `args` (program path
// first), hands `args` to a running launcher of the user and returns 0 when that one
// took them (no browser, no update, no installer), else builds the shell (PendingUpdate, updater, setup step) and
// the application, and runs the event loop with the exit handler. Returns the process's exit status: 0 at an
// ordinary end, 1 when the application cannot be built or the setup step fails (its window cannot be made); both
// print "the launcher could not start: <error>" and show it through show_start_failure, the setup step's once the
// browser has been shut down. Once the window is open, starts handed on by others are
// taken (take_handover) until the last window closes; the channel is closed before a
// waiting update is installed.
int run_launcher(const std::vector<std::string>& args, LauncherParts parts);

}  // namespace studora
