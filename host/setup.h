// The setup step: run once by the shell when its event loop is ready. It starts the
// update task and opens the run's one window.
#pragma once

#include <functional>
#include <optional>

#include "error.h"
#include "launch_request.h"
#include "shell/shell.h"

namespace studora {

// The self-update switch: when off, no update request is made and nothing is
// installed.
inline constexpr bool self_update_enabled = true;

// "game": games/play/index.html, 1280 x 720, resizable, the launch script.
shell::WindowSpec game_window(const LaunchRequest& request);
// "home": index.html, 460 x 200, not resizable, no script.
shell::WindowSpec home_window();
// The game window for a request with a non-empty token, else the home window.
shell::WindowSpec choose_window(const std::optional<LaunchRequest>& request);

// What a start that another process handed on does to this run's one window, given
// the request the game window shows (nothing while the home window is the one):
enum class Handover {
  raise,        // no link, or the same game and token: the window comes to the front
  reload_game,  // another game or token: the game window loads its page afresh with it
  open_game,    // a link while only the home window is open: it becomes the game window
};
Handover choose_handover(const std::optional<LaunchRequest>& shown, const std::optional<LaunchRequest>& incoming);

// Does it: `shown` is the game window's request (nothing for the home window) and is
// kept up to date. Every path ends with the run's window in front. Fails with the
// shell's error.
Status take_handover(shell::App& app, std::optional<LaunchRequest>& shown, std::optional<LaunchRequest> incoming);

// Starts the update task through `spawn_update_check` when `self_update` is on
// (before any window exists), then creates the chosen window. Consumes `request`.
// Returns the shell's error when the window cannot be created.
Status run_setup(shell::App& app, std::optional<LaunchRequest> request, bool self_update,
                 const std::function<void(shell::App&)>& spawn_update_check);

}  // namespace studora
