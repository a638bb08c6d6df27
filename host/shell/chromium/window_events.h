// What the Chromium backend tells a listener about its run, and the few things a
// listener may ask of the run. The development test channel is the one listener.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/chromium/devtools_channel.h"

namespace studora::shell {

struct WindowEvent {
  enum class Kind { ready, window, load, closed, exit };
  Kind kind;
  std::string label;  // window, load, closed: the window's label
  std::string url;    // window: the page it was opened on
};

using WindowEventListener = std::function<void(const WindowEvent&)>;

// One open window as the browser knows it.
struct WindowHandle {
  std::string session;
  long long window_id = 0;
};

// The running application as a listener drives it. post() is safe from any thread;
// the others are for the main thread, from inside a posted task.
struct WindowControl {
  std::function<void(std::function<void()>)> post;
  // The open window labelled `label`, or the first open window for "".
  std::function<std::optional<WindowHandle>(const std::string& label)> find_window;
  // A DevTools command to the window's session ("" for the browser).
  std::function<void(std::string_view method, Json params, const std::string& session,
                     DevtoolsChannel::Reply reply)>
      send;
  // Ends the run as if the last window had closed.
  std::function<void()> end_run;
};

}  // namespace studora::shell
