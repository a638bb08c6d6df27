/*
 * Joins the two request fields into one line of script that assigns page globals.
 */
#include "launch_script.h"

namespace studora {

std::string launch_script(const LaunchRequest& request) {
  std::string script = "window.__LAUNCH_TOKEN = '";
  script += request.token;
  script += "'; window.__GAME = '";
  script += request.game;
  script += "';";
  return script;
}

}  // namespace studora
