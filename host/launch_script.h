// The game window's init script: sets the page globals __LAUNCH_TOKEN and __GAME.
#pragma once

#include <string>

#include "launch_request.h"

namespace studora {

// "window.__LAUNCH_TOKEN = '<token>'; window.__GAME = '<game>';". The values are
// inserted without escaping: a LaunchRequest cannot hold a character that would
// end the quotes (see launch_request.h). Anything that widens what those fields
// may hold must add escaping here.
std::string launch_script(const LaunchRequest& request);

}  // namespace studora
