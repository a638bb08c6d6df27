/*
 * Gives the launcher callable updater, protocol and backend parts that do no real work, though the
 * update settings are still validated.
 */
#include "stand_in/stand_in.h"

#include "update/pending_update.h"

namespace studora::stand_in {

Status init_updater(const shell::Context& context) {
  if (context.config == nullptr) return fail("no configuration");
  return config::validate_update_settings(context.config->updates);
}

void spawn_update_check(shell::App& app) {
  app.spawn([] {});  // finds no release: PendingUpdate stays empty
}

void install_pending_update(shell::App& app) {
  (void)app.state<update::PendingUpdate>().take();
}

Response serve(std::string_view url) {
  std::string_view path = url;
  if (path.starts_with(config::app_origin)) path.remove_prefix(config::app_origin.size());
  // Without "?" or "#", find_first_of gives npos and substr keeps the whole path; "a.html?x=1"
  // becomes "a.html".
  path = path.substr(0, path.find_first_of("?#"));
  Response response;
  response.status = 500;
  response.headers = {{"Content-Type", "text/plain"}};
  response.body = "asset not found: " + std::string(path);
  return response;
}

shell::Backend no_browser_backend() {
  // The returned function is not empty, so build() passes its own check and the failure comes from
  // this call.
  return [](shell::ShellSpec, shell::Context) -> Result<std::unique_ptr<shell::Application>> {
    return fail("no browser backend in this build");
  };
}

}  // namespace studora::stand_in
