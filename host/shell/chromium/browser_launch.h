// How the browser is found and started: pure choices, kept apart from the process and
// the protocol so that they can be tested without a browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "shell/chromium/dev_settings.h"

namespace studora::shell {

// The browser to run: the development override when set (which must exist), else the
// first of `candidates` that is a file. The error names what is missing.
Result<std::filesystem::path> find_browser(const std::vector<std::filesystem::path>& candidates,
                                           const DevSettings& dev);

struct LaunchOptions {
  std::filesystem::path profile;
  bool headless = false;
  // The application's name: the window class its windows are grouped by, and the
  // title of the window's first document.
  std::string app_name;
  bool development = false;  // a development build: its switches are no user's concern
  bool no_sandbox = false;   // development builds run as root in CI
  // Development builds: pages served from the bundle may reach servers on this machine
  // (the development server stands in for the website and the game server there).
  bool allow_local_network = false;
  std::string host_rules;
  std::string spki;
  // The outer size (width, height) of the browser's first window, when known.
  std::optional<std::pair<int, int>> window_size;
  // The background colour (0xRRGGBB) of its first document, when known.
  std::optional<std::uint32_t> background;
};

// The browser's command-line switches (without the program and the pipe switch).
std::vector<std::string> browser_arguments(const LaunchOptions& options);

// The document a window shows before its page is loaded: an empty page titled `title`
// in the colour `background` (the browser's white when none), as a data: address.
// Opened by the browser itself, it makes its one window an app window: a browser
// started on about:blank opens an ordinary window with tabs and an address bar instead.
std::string start_document(std::string_view title, std::optional<std::uint32_t> background = std::nullopt);

// "#rrggbb".
std::string css_colour(std::uint32_t colour);

}  // namespace studora::shell
