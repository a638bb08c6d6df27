// What the DevTools protocol cannot do to a browser window, done through the desktop's
// own window system on the browser's top-level window: the system title, the window
// class, the icon and a fixed size. Implemented per platform (native_window_x11.cpp,
// native_window_win32.cpp).
//
// The browser keeps setting some of these itself (in an app window the title follows
// the page's document title, the icon its favicon), so a window's look is kept, not set
// once: whenever the browser changes one of them, it is put back. All the work runs on
// the object's own thread; the calls return at once.
#pragma once

#include <memory>
#include <string>

namespace studora::shell {

struct WindowLook {
  std::string title;       // the system title, for the window's whole life
  std::string class_name;  // the window class the desktop groups the window by
  // The application ID the taskbar groups the window by on Windows (with the
  // launcher's relaunch command, name (class_name) and icon), the Start-menu
  // shortcut's too; unused elsewhere.
  std::string app_id;
};

class NativeWindows {
 public:
  // Reaches the desktop's windows of the browser process `pid`. Null when there is no
  // window system to reach (no display).
  static std::unique_ptr<NativeWindows> connect(long pid);

  virtual ~NativeWindows() = default;

  // Takes the browser's next top-level window that has no look yet, waiting for it to
  // appear when needed, and keeps `look` and the application icon on it until it is
  // gone. `key` names the window in later calls.
  virtual void adopt(long long key, WindowLook look) = 0;

  // Holds the window at its present size, so that the user cannot resize it (size
  // hints on X11, no sizing border on Windows). Minimising and maximising stay.
  virtual void hold_size(long long key) = 0;
};

}  // namespace studora::shell
