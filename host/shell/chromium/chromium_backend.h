// The shell backend that drives a Chromium-family browser (Chromium, Chrome, Edge)
// over the DevTools pipe.
#pragma once

#include "shell/shell.h"

namespace studora::shell {

// Building finds the browser, claims a profile folder, starts the browser and waits
// for its first answer; each failure is an error that names what went wrong.
Backend chromium_backend();

}  // namespace studora::shell
