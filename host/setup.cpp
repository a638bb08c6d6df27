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

Handover choose_handover(const std::optional<LaunchRequest>& shown, const std::optional<LaunchRequest>& incoming) {
  // A request without a token would open the home window: it is a start without a link.
  if (!incoming || incoming->token.empty()) return Handover::raise;
  if (!shown) return Handover::open_game;
  return *shown == *incoming ? Handover::raise : Handover::reload_game;
}

Status take_handover(shell::App& app, std::optional<LaunchRequest>& shown, std::optional<LaunchRequest> incoming) {
  switch (choose_handover(shown, incoming)) {
    case Handover::raise: break;
    case Handover::reload_game:
      if (auto reloaded = app.reload_window("game", game_window(*incoming)); !reloaded) return reloaded;
      shown = std::move(incoming);
      break;
    case Handover::open_game:
      // The home window's own desktop window becomes the game window (its page, size
      // and init script), so one window remains all the while; a window the browser
      // opens beside it would be an ordinary one with tabs and an address bar.
      if (auto opened = app.reload_window("home", game_window(*incoming)); !opened) return opened;
      shown = std::move(incoming);
      break;
  }
  return app.raise_window(shown ? "game" : "home");
}

Status run_setup(shell::App& app, std::optional<LaunchRequest> request, bool self_update,
                 const std::function<void(shell::App&)>& spawn_update_check) {
  if (self_update && spawn_update_check) spawn_update_check(app);
  const shell::WindowSpec window = choose_window(request);
  request.reset();
  return app.create_window(window);
}

}  // namespace studora
