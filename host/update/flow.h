// The launcher's self-update flow around the updater: a background task that checks
// and downloads while the user plays, and the install when the launcher exits.
// Every failure is silent; the next start tries again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "shell/shell.h"
#include "update/pending_update.h"
#include "update/updater.h"

namespace studora::update {

// What the launcher's start-up tells the flow about this run. Shared by the update
// task and the exit handler; read-only once the run has started.
struct UpdateEnvironment {
  std::vector<std::string> launcher_args;  // the process's arguments, program path excluded
  TransportOptions transport = transport_options_from_environment();
  std::optional<std::string> pubkey = update_pubkey_from_environment();  // replaces the configured key
  // Lowers the configured package limit (development builds only).
  std::optional<std::uint64_t> max_package_bytes = update_package_limit_from_environment();
  InstallHooks hooks;  // an empty exit_cleanup means the shell's App::exit_cleanup
};

// A shell plugin that checks the update settings when the application is built;
// a non-HTTPS endpoint fails the build with its text.
shell::Plugin updater_plugin();

// Starts the update task on the shell's worker pool and returns at once: delete
// the launcher copies an earlier update moved aside (moved_aside.h), obtain the
// updater, check, download the package whole into memory, and store the
// verified release and package in the app's PendingUpdate. Nobody waits for the
// task. Without an environment: no launcher arguments, the transport options of
// the process environment.
void spawn_update_check(shell::App& app, std::shared_ptr<const UpdateEnvironment> env = nullptr);

// The update task's body, on the calling thread: obtains the updater from `config`
// and the environment, and stores what it downloads in `slot` (nothing without one).
void run_update_task(const config::Config* config, PendingUpdate* slot, const UpdateEnvironment& env);

// On the main thread at the exit event: takes the pending pair, if any, and
// installs it, which ends the process once the installer has started. Errors are
// ignored and the process goes on to end normally.
void install_pending_update(shell::App& app, const UpdateEnvironment& env = UpdateEnvironment{});

}  // namespace studora::update
