// Stand-ins for the parts of the launcher that this build does not carry yet: the
// updater, the content bundle and a browser backend. Each has the shape of the real
// part, so that main.cpp swaps one for the other in one line.
#pragma once

#include <string_view>

#include "content/response.h"
#include "error.h"
#include "shell/shell.h"

namespace studora::stand_in {

// Updater: checks the update settings when the application is built (an insecure
// endpoint fails the build), looks for no release and installs nothing.
Status init_updater(const shell::Context& context);
void spawn_update_check(shell::App& app);
void install_pending_update(shell::App& app);

// Application protocol without a bundle: 500 "asset not found: <path>".
Response serve(std::string_view url);

// A backend that cannot open windows: building fails with
// "no browser backend in this build".
shell::Backend no_browser_backend();

}  // namespace studora::stand_in
