#include "update/flow.h"

#include <algorithm>

#include "config/config.h"
#include "update/pending_update.h"

namespace studora::update {
namespace {

Result<UpdaterSettings> obtain_updater(shell::App& app, const UpdateEnvironment& env) {
  const config::Config* config = app.context().config;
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
  app.spawn([&app, env = std::move(env)] { run_update_task(app, *env); });
}

void run_update_task(shell::App& app, const UpdateEnvironment& env) {
  auto updater = obtain_updater(app, env);
  if (!updater) return;
  auto release = check(*updater);
  if (!release || !*release) return;
  auto package = download(*updater, **release, nullptr, nullptr);
  if (!package) return;
  PendingUpdate* slot = app.managed().find<PendingUpdate>();
  if (slot == nullptr) return;
  slot->store(Download{std::move(**release), std::move(*package)});
}

void install_pending_update(shell::App& app, const UpdateEnvironment& env) {
  PendingUpdate* slot = app.managed().find<PendingUpdate>();
  if (slot == nullptr) return;
  std::optional<Download> pending = slot->take();  // the lock is released here, before the install
  if (!pending) return;
  auto updater = obtain_updater(app, env);
  if (!updater) return;
  InstallHooks hooks = env.hooks;
  if (!hooks.exit_cleanup) hooks.exit_cleanup = [&app] { app.exit_cleanup(); };
  (void)install(*updater, pending->release, pending->package, hooks);
}

}  // namespace studora::update
