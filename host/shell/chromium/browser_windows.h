// The launcher's windows, each a page target of the browser: opening one on its page,
// fitting the page to the asked size, keeping a fixed-size window at its size, what a
// start handed on asks of them (raise, load afresh, close), and noticing that one has
// gone. Main thread only.
//
// create() and reload() wait for the browser by pumping the event loop re-entrantly
// (see devtools_call.h): the tasks they run may change the records, so look a window
// up again after them rather than hold a reference from before.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "shell/chromium/devtools_channel.h"
#include "shell/chromium/event_loop.h"
#include "shell/chromium/native_window.h"
#include "shell/chromium/profile.h"
#include "shell/chromium/targets.h"
#include "shell/chromium/window_events.h"
#include "shell/chromium/window_sizer.h"
#include "shell/shell.h"

namespace studora::shell {

struct Window {
  WindowSpec settings;
  std::string target_id;
  std::string session;
  long long window_id = 0;
  bool open = true;
  bool page_requested = false;   // its page asked for (loads before are the set-up's own)
  bool history_cleared = false;  // the set-up's documents taken out of its history
  // Fitting the page to the asked size (check_size): the sizer holds the frame as last
  // measured; `fitting` while a check is under way.
  WindowSizer sizer;
  bool fitting = false;
  bool size_held = false;  // a fixed-size window held at its size by the desktop
  // The identifiers of the window's own init scripts, as the browser gave them, so
  // that a reload with others can take them away.
  std::vector<std::string> script_ids;
};

// Asks the browser to close the window's target; its going is noticed as the target's
// end.
void close_target(DevtoolsChannel& channel, const Window& window);

// What the windows tell the run.
struct WindowHooks {
  std::function<void(const WindowEvent&)> notify;
  // A window has closed; and then, when no other is open, the last has.
  std::function<void()> closed;
  std::function<void()> last_closed;
  // Before a window is brought to the front: the browser may take the foreground.
  std::function<void()> before_raise;
};

// Where the frame around a window's page is remembered (profile.h), and the frame as a
// start found it there.
struct FrameMemory {
  std::filesystem::path profile;
  std::string display_mode;
  std::optional<WindowFrame> known;
};

class BrowserWindows {
 public:
  // `native` (null when headless) and `config` (may be null) outlive the windows.
  BrowserWindows(EventLoop& loop, std::shared_ptr<DevtoolsChannel> channel, Targets& targets, NativeWindows* native,
                 const config::Config* config, FrameMemory frames, WindowHooks hooks);

  Status create(const WindowSpec& settings);
  Status raise(const std::string& label);
  Status reload(const std::string& label, const WindowSpec& settings);
  Status close(const std::string& label);

  // A page's main frame has a document of ours (context `id`): its size is checked.
  void page_document(const std::string& target, long long id);
  // Page.loadEventFired on `session`.
  void page_loaded(const std::string& session);
  // The window's target has gone; reported once.
  void gone(const std::string& target);
  // Every open window has gone with the browser.
  void all_gone();
  // The run is ending: windows are no longer sized or watched.
  void stop() { stopped_ = true; }
  // The run is stopped from outside (a signal): every window counts as closed, without
  // being reported.
  void forget_all();

  // The window of `target`, open or closed, or null.
  const Window* find_target(const std::string& target) const;
  // The open window labelled `label`, or the first open window for "".
  std::optional<WindowHandle> find(const std::string& label) const;

 private:
  Result<std::string> open_target();
  Result<Window> new_window(const WindowSpec& settings, const std::string& target);
  Status size_answered(const std::shared_ptr<std::optional<Result<Json>>>& sized);
  Status measure_frame(const std::string& target);
  Status load_page(const std::string& target, bool hold_requests);
  void send_background(const Window& window);
  void send_outer_size(const Window& window, DevtoolsChannel::Reply done);
  void check_size(const std::string& target, long long context_id);
  void on_size_read(const std::string& target, long long context_id, Result<Json> answer);
  void size_fitted(Window& window);
  void watch_size(const std::string& target);
  void add_init_scripts(const std::string& target, std::shared_ptr<std::optional<std::string>> error,
                        bool hold_requests);
  Window* open_window(const std::string& label);
  Result<Json> call(const std::string& method, Json params, const std::string& session);

  EventLoop& loop_;
  std::shared_ptr<DevtoolsChannel> channel_;
  Targets& targets_;
  NativeWindows* native_;
  const config::Config* config_;
  FrameMemory frames_;
  WindowHooks hooks_;
  std::map<std::string, Window> windows_;  // by target id
  bool stopped_ = false;
};

}  // namespace studora::shell
