// Where the browser and the launcher's own folder are found. Implemented per platform
// (host_env_posix.cpp, host_env_win32.cpp).
#pragma once

#include <filesystem>
#include <vector>

#include "error.h"

namespace studora::shell {

// The usual install locations of a Chromium-family browser, most preferred first.
std::vector<std::filesystem::path> browser_candidates();

// The launcher's per-user data folder: "studora" in the user's data folder
// (platform::user_data_home) on Linux, "Studora" on Windows. Not created.
Result<std::filesystem::path> user_data_root();

}  // namespace studora::shell
