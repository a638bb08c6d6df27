// Stand-ins for the launcher's parts in start-up tests, each with the shape of the
// real part: the updater's start, the application protocol and a browser backend.
#pragma once

#include <string_view>

#include "content/response.h"
#include "error.h"
#include "shell/shell.h"

namespace studora::stand_in {

// Updater: checks the update settings as the real one does when the application is
// built (an insecure endpoint fails the build).
Status init_updater(const shell::Context& context);

// Application protocol without a bundle: 500 "asset not found: <path>".
Response serve(std::string_view url);

// A backend that cannot open windows: building fails with
// "no browser backend in this build".
shell::Backend no_browser_backend();

}  // namespace studora::stand_in
