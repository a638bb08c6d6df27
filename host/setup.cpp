#include "setup.h"

#include "launch_script.h"

namespace studora {

shell::WindowSpec game_window(const LaunchRequest& request) {
  shell::WindowSpec window;
  window.label = "game";
  window.page = "games/play/index.html";
  window.init_scripts = {launch_script(request)};
  window.title = "Studora";
  window.width = 1280;
  window.height = 720;
  window.resizable = true;
  // The sky the game page draws, shown until its first frame.
  window.background = 0x8fd3ff;
  return window;
}

shell::WindowSpec home_window() {
  shell::WindowSpec window;
  window.label = "home";
  window.page = "index.html";
  window.title = "Studora";
  window.width = 460;
  window.height = 200;
  window.resizable = false;
  // The home page's own background.
  window.background = 0xe9f6ff;
  return window;
}

shell::WindowSpec choose_window(const std::optional<LaunchRequest>& request) {
  if (request && !request->token.empty()) return game_window(*request);
  return home_window();
}

Status run_setup(shell::App& app, std::optional<LaunchRequest> request, bool self_update,
                 const std::function<void(shell::App&)>& spawn_update_check) {
  // Calling an empty std::function would throw, hence the second test.
  if (self_update && spawn_update_check) spawn_update_check(app);
  const shell::WindowSpec window = choose_window(request);
  // Only after the choice, which still reads the token.
  request.reset();
  return app.create_window(window);
}

}  // namespace studora
