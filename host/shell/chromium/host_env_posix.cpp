/*
 * Lists fixed paths, Chromium before Chrome and Edge, without checking that they exist, and
 * derives the data folder from the user's data home.
 */
#include "platform/platform.h"
#include "shell/chromium/host_env.h"

namespace studora::shell {

std::vector<std::filesystem::path> browser_candidates() {
  return {
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
      "/snap/bin/chromium",
      "/usr/bin/google-chrome-stable",
      "/usr/bin/google-chrome",
      "/opt/google/chrome/chrome",
      "/usr/bin/microsoft-edge-stable",
      "/usr/bin/microsoft-edge",
      "/opt/microsoft/msedge/msedge",
  };
}

Result<std::filesystem::path> user_data_root() {
  auto home = platform::user_data_home();
  // A failed lookup passes its error on.
  if (!home) return home;
  return *home / "studora";
}

}  // namespace studora::shell
