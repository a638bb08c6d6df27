#include "setup.h"

#include "launch_script.h"

namespace studora {

shell::WindowSpec game_window(const LaunchRequest& request) {
  shell::WindowSpec spec;
  spec.label = "game";
  spec.page = "games/play/index.html";
  spec.init_scripts = {launch_script(request)};
  spec.title = "Studora";
  spec.width = 1280;
  spec.height = 720;
  spec.resizable = true;
  return spec;
}

shell::WindowSpec home_window() {
  shell::WindowSpec spec;
  spec.label = "home";
  spec.page = "index.html";
  spec.title = "Studora";
  spec.width = 460;
  spec.height = 200;
  spec.resizable = false;
  return spec;
}

shell::WindowSpec choose_window(const std::optional<LaunchRequest>& request) {
  if (request && !request->token.empty()) return game_window(*request);
  return home_window();
}

Status run_setup(shell::App& app, std::optional<LaunchRequest> request, bool self_update,
                 const std::function<void(shell::App&)>& spawn_update_check) {
  if (self_update && spawn_update_check) spawn_update_check(app);
  const shell::WindowSpec spec = choose_window(request);
  request.reset();
  return app.create_window(spec);
}

}  // namespace studora
