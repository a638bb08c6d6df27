#include "update/flow.h"

#include <algorithm>

#include "config/config.h"
#include "update/moved_aside.h"
#include "update/pending_update.h"

namespace studora::update {
namespace {

Result<UpdaterSettings> obtain_updater(const config::Config* config, const UpdateEnvironment& env) {
  if (config == nullptr) return fail("the application has no configuration");
  auto updater = make_updater(*config, env.launcher_args, env.transport);
  if (updater && env.pubkey) updater->pubkey = *env.pubkey;
  if (updater && env.max_package_bytes) {
    updater->max_package_bytes = std::min(updater->max_package_bytes, *env.max_package_bytes);
  }
  return updater;
}

}  // namespace

shell::Plugin updater_plugin() {
  return [](const shell::Context& context) -> Status {
    if (context.config == nullptr) return {};
    return config::validate_update_settings(context.config->updates);
  };
}

void spawn_update_check(shell::App& app, std::shared_ptr<const UpdateEnvironment> env) {
  if (!env) env = std::make_shared<const UpdateEnvironment>();
  // The task may outlive the application (a download still running when the window
  // closes): it takes the configuration, which lives for the process, and shares of
  // the slot and the environment, never the App.
  app.spawn([config = app.context().config, slot = app.managed().share<PendingUpdate>(), env = std::move(env)] {
    // What an earlier update moved aside, off the window's way.
    remove_moved_aside_copies_of_self();
    run_update_task(config, slot.get(), *env);
  });
}

void run_update_task(const config::Config* config, PendingUpdate* slot, const UpdateEnvironment& env) {
  if (slot == nullptr) return;
  auto updater = obtain_updater(config, env);
  if (!updater) return;
  auto release = check(*updater);
  if (!release || !*release) return;
  auto package = download(*updater, **release, nullptr, nullptr);
  if (!package) return;
  slot->store(Download{std::move(**release), std::move(*package)});
}

void install_pending_update(shell::App& app, const UpdateEnvironment& env) {
  PendingUpdate* slot = app.managed().find<PendingUpdate>();
  if (slot == nullptr) return;
  std::optional<Download> pending = slot->take();  // the lock is released here, before the install
  if (!pending) return;
  auto updater = obtain_updater(app.context().config, env);
  if (!updater) return;
  InstallHooks hooks = env.hooks;
  if (!hooks.exit_cleanup) hooks.exit_cleanup = [&app] { app.exit_cleanup(); };
  (void)install(*updater, pending->release, pending->package, hooks);
}

}  // namespace studora::update
