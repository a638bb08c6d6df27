/*
 * Supplies plain substitutes for a build without a browser: update settings are still validated,
 * but each asset request gets a 500 and creating an application fails.
 */
#include "stand_in.h"

#include "config/config.h"

namespace studora::stand_in {

Status init_updater(const shell::Context& context) {
  if (context.config == nullptr) return fail("no configuration");
  return config::validate_update_settings(context.config->updates);
}

Response serve(std::string_view url) {
  std::string_view path = url;
  if (path.starts_with(config::app_origin)) path.remove_prefix(config::app_origin.size());
  // Query and fragment are dropped, so /a.js?v=1#x is reported as /a.js; without either, the path
  // stays whole.
  path = path.substr(0, path.find_first_of("?#"));
  Response response;
  response.status = 500;
  response.headers = {{"Content-Type", "text/plain"}};
  response.body = "asset not found: " + std::string(path);
  return response;
}

shell::Backend no_browser_backend() {
  return [](shell::ShellSpec, shell::Context) -> Result<std::unique_ptr<shell::Application>> {
    return fail("no browser backend in this build");
  };
}

}  // namespace studora::stand_in
