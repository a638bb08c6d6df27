// Browser windows on X11: a connection of our own to the display, on a thread of its
// own. The browser's top-level window is found by the process id the browser writes on
// it (_NET_WM_PID); its title, class, icon and size hints are then set, and set again
// whenever the browser changes them (PropertyNotify).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "config/icon_pictures.h"
#include "log.h"
#include "shell/chromium/native_window.h"

namespace studora::shell {

namespace {

// Xlib's default handlers end the process. A window of another process can vanish
// between two requests, and a lost display only ends this helper: neither is a reason
// to end the launcher.
int ignore_error(Display*, XErrorEvent*) { return 0; }
int ignore_io_error(Display*) { return 0; }
void connection_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// How long a window is waited for before its look is given up.
constexpr auto find_limit = std::chrono::seconds(60);
// While a window is awaited, the tree is looked through this often as well as on every
// change the root window reports.
constexpr int scan_interval_ms = 100;
// The largest picture put on a window: desktops scale down from 128 px, and the
// 256 px one alone would need a request larger than the core protocol allows.
constexpr int largest_icon = 128;

struct Atoms {
  Atom pid, utf8, net_name, net_icon_name, net_icon;
};

struct Tracked {
  long long key = 0;
  WindowLook look;
  std::chrono::steady_clock::time_point since;
  Window window = 0;  // 0 until found
  bool hold = false;
  int held_width = 0;
  int held_height = 0;
};

// One property as it stands: its type, format and items (format-32 items are longs).
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> longs;
};

Property read_property(Display* display, Window window, Atom name) {
  Property property;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, LONG_MAX / 4, False, AnyPropertyType, &property.type,
                         &property.format, &count, &after, &data) != Success) {
    return {};
  }
  if (data != nullptr) {
    if (property.format == 32) {
      // Xlib hands 32-bit items over as longs, sign-extended: only the low 32 bits count.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) property.longs.push_back(items[i] & 0xffffffffUL);
    } else if (property.format == 8) {
      property.bytes.assign(data, data + count);
    }
    XFree(data);
  }
  return property;
}

class X11Windows final : public NativeWindows {
 public:
  // Takes the display and both ends of the wake pipe.
  X11Windows(Display* display, long pid, const int wake[2])
      : display_(display), pid_(pid), wake_{wake[0], wake[1]} {
    XSetIOErrorExitHandler(display_, connection_lost, &lost_);
    atoms_.pid = XInternAtom(display_, "_NET_WM_PID", False);
    atoms_.utf8 = XInternAtom(display_, "UTF8_STRING", False);
    atoms_.net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    atoms_.net_icon_name = XInternAtom(display_, "_NET_WM_ICON_NAME", False);
    atoms_.net_icon = XInternAtom(display_, "_NET_WM_ICON", False);
    // _NET_WM_ICON: for each picture its width, its height, then its pixels as ARGB.
    for (std::size_t i = 0; i < config::icon_picture_count; ++i) {
      const config::IconPicture& picture = config::icon_pictures[i];
      if (picture.size > largest_icon) continue;
      icon_.push_back(static_cast<unsigned long>(picture.size));
      icon_.push_back(static_cast<unsigned long>(picture.size));
      for (int p = 0; p < picture.size * picture.size; ++p) {
        const std::uint8_t* rgba = picture.pixels + p * 4;
        icon_.push_back(static_cast<unsigned long>(rgba[3]) << 24 | static_cast<unsigned long>(rgba[0]) << 16 |
                        static_cast<unsigned long>(rgba[1]) << 8 | rgba[2]);
      }
    }
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Windows() override {
    post({});
    thread_.join();
    if (!lost_) XCloseDisplay(display_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void adopt(long long key, WindowLook look) override {
    post([this, key, look = std::move(look)] {
      Tracked tracked;
      tracked.key = key;
      tracked.look = look;
      tracked.since = std::chrono::steady_clock::now();
      windows_.push_back(std::move(tracked));
      scan();
    });
  }

  void expect(WindowLook look) override {
    post([this, look = std::move(look)] { expected_ = look; });
  }

  void hold_size(long long key) override {
    post([this, key] {
      for (Tracked& tracked : windows_) {
        if (tracked.key != key) continue;
        tracked.hold = true;
        if (tracked.window != 0) take_size(tracked);
      }
    });
  }

 private:
  // An empty task asks the thread to end.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) {
        if (!task) return;
        if (!lost_) task();
      }
      while (!lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        on_event(event);
      }
      if (lost_) windows_.clear();
      const bool awaiting = std::ranges::any_of(windows_, [](const Tracked& t) { return t.window == 0; });
      if (awaiting && !lost_) scan();
      if (!lost_) XFlush(display_);

      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {lost_ ? -1 : ConnectionNumber(display_), POLLIN, 0}};
      ::poll(fds, 2, awaiting ? scan_interval_ms : -1);
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
  }

  void on_event(const XEvent& event) {
    if (event.type == CreateNotify) {
      // A new top-level window: watched from its first moment, so that the browser's
      // own windows get their look before they are mapped (expect).
      const XCreateWindowEvent& created = event.xcreatewindow;
      if (expected_ && created.parent == DefaultRootWindow(display_) && !created.override_redirect) {
        XSelectInput(display_, created.window, PropertyChangeMask | StructureNotifyMask);
        early_look(created.window);
      }
    } else if (event.type == PropertyNotify) {
      bool tracked_window = false;
      for (Tracked& tracked : windows_) {
        if (tracked.window == event.xproperty.window) {
          tracked_window = true;
          keep(tracked);
        }
      }
      if (!tracked_window) early_look(event.xproperty.window);
    } else if (event.type == DestroyNotify) {
      std::erase_if(windows_, [&](const Tracked& t) { return t.window == event.xdestroywindow.window; });
      if (early_ && early_->window == event.xdestroywindow.window) early_.reset();
    }
    // Windows appearing, mapping or being framed are seen by the scan that follows.
  }

  // The expected look on the browser's first top-level window, kept until the window is
  // adopted: the browser sets its own properties one after another before it maps the
  // window, and each change is answered here. Later windows (the launcher's own, made
  // through DevTools, and the browser's, such as its developer tools) are left to adopt().
  void early_look(Window window) {
    if (std::ranges::any_of(windows_, [&](const Tracked& t) { return t.window == window; })) return;
    if (!early_ || early_->window != window) {
      if (!expected_) return;
      const Property pid = read_property(display_, window, atoms_.pid);
      if (pid.longs.size() != 1 || static_cast<long>(pid.longs[0]) != pid_) return;
      Window owner = 0;
      if (XGetTransientForHint(display_, window, &owner)) return;  // a dialog or bubble
      // The browser's hidden helper windows have no class; its own windows have one
      // before they are mapped.
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, window, &attributes) || attributes.c_class != InputOutput) return;
      XClassHint hint{};
      if (!XGetClassHint(display_, window, &hint)) return;
      XFree(hint.res_name);
      XFree(hint.res_class);
      early_ = Tracked{};
      early_->window = window;
      early_->look = *expected_;
      const WindowLook look = *std::exchange(expected_, std::nullopt);
      if (look.background) {
        // Until the browser has drawn, the X server fills the window with this.
        XColor colour{};
        colour.red = static_cast<unsigned short>(((*look.background >> 16) & 255) * 257);
        colour.green = static_cast<unsigned short>(((*look.background >> 8) & 255) * 257);
        colour.blue = static_cast<unsigned short>((*look.background & 255) * 257);
        if (XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &colour)) {
          XSetWindowBackground(display_, window, colour.pixel);
        }
      }
    }
    keep(*early_);
    XFlush(display_);
  }

  // Whether `window` is a top-level window of the browser that no look holds yet.
  bool is_candidate(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    if (attributes.c_class != InputOutput || attributes.override_redirect) return false;
    const Property pid = read_property(display_, window, atoms_.pid);
    if (pid.longs.size() != 1 || static_cast<long>(pid.longs[0]) != pid_) return false;
    Window owner = 0;
    if (XGetTransientForHint(display_, window, &owner)) return false;  // a dialog or bubble
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return false;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return std::ranges::none_of(windows_, [&](const Tracked& t) { return t.window == window; });
  }

  // Top-level windows are children of the root, or of the frame a window manager
  // put around them.
  void collect(Window parent, int depth, std::vector<Window>& found) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return;
    std::vector<Window> list(children, children + count);
    if (children != nullptr) XFree(children);
    for (Window child : list) {
      if (is_candidate(child)) found.push_back(child);
      else if (depth < 2) collect(child, depth + 1, found);
    }
  }

  void scan() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(windows_, [&](const Tracked& t) {
      if (t.window != 0 || now - t.since < find_limit) return false;
      log::warning("the browser's window did not appear; its title and icon are the browser's");
      return true;
    });
    if (std::ranges::none_of(windows_, [](const Tracked& t) { return t.window == 0; })) return;
    std::vector<Window> found;
    collect(DefaultRootWindow(display_), 0, found);
    std::ranges::sort(found);  // the browser's windows are numbered in the order it made them
    for (Tracked& tracked : windows_) {
      if (tracked.window != 0 || found.empty()) continue;
      tracked.window = found.front();
      found.erase(found.begin());
      XSelectInput(display_, tracked.window, PropertyChangeMask | StructureNotifyMask);
      keep(tracked);
      if (tracked.hold) take_size(tracked);
    }
  }

  void set_text(Window window, Atom name, Atom net_name, const std::string& text) {
    const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const Atom type = ascii ? XA_STRING : atoms_.utf8;
    const Property legacy = read_property(display_, window, name);
    if (legacy.type != type || legacy.format != 8 || !std::ranges::equal(legacy.bytes, text)) {
      XChangeProperty(display_, window, name, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }
    const Property modern = read_property(display_, window, net_name);
    if (modern.type != atoms_.utf8 || modern.format != 8 || !std::ranges::equal(modern.bytes, text)) {
      XChangeProperty(display_, window, net_name, atoms_.utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }
  }

  // Puts whatever the browser changed back to the window's look. Each property is
  // compared first, so that our own changes, which are reported too, end here.
  void keep(Tracked& tracked) {
    const Window window = tracked.window;
    set_text(window, XA_WM_NAME, atoms_.net_name, tracked.look.title);
    set_text(window, XA_WM_ICON_NAME, atoms_.net_icon_name, tracked.look.title);

    std::string instance = tracked.look.class_name;
    std::ranges::transform(instance, instance.begin(), [](unsigned char c) { return std::tolower(c); });
    XClassHint current{};
    bool same_class = false;
    if (XGetClassHint(display_, window, &current)) {
      same_class = instance == current.res_name && tracked.look.class_name == current.res_class;
      XFree(current.res_name);
      XFree(current.res_class);
    }
    if (!same_class) {
      XClassHint hint{instance.data(), tracked.look.class_name.data()};
      XSetClassHint(display_, window, &hint);
    }

    const Property icon = read_property(display_, window, atoms_.net_icon);
    if (icon.type != XA_CARDINAL || icon.longs != icon_) {
      XChangeProperty(display_, window, atoms_.net_icon, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(icon_.data()), static_cast<int>(icon_.size()));
    }
    if (tracked.hold && tracked.held_width > 0) hold(tracked);
  }

  void take_size(Tracked& tracked) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, tracked.window, &root, &x, &y, &width, &height, &border, &depth)) return;
    tracked.held_width = static_cast<int>(width);
    tracked.held_height = static_cast<int>(height);
    hold(tracked);
  }

  // The same minimum and maximum size: window managers then offer no resizing. The
  // browser's own hints (position, gravity) are kept.
  void hold(const Tracked& tracked) {
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) return;
    long supplied = 0;
    if (!XGetWMNormalHints(display_, tracked.window, hints, &supplied)) hints->flags = 0;
    const bool held = (hints->flags & PMinSize) && (hints->flags & PMaxSize) &&
                      hints->min_width == tracked.held_width && hints->max_width == tracked.held_width &&
                      hints->min_height == tracked.held_height && hints->max_height == tracked.held_height;
    if (!held) {
      hints->flags |= PMinSize | PMaxSize;
      hints->min_width = hints->max_width = tracked.held_width;
      hints->min_height = hints->max_height = tracked.held_height;
      XSetWMNormalHints(display_, tracked.window, hints);
    }
    XFree(hints);
  }

  Display* display_;
  long pid_;
  Atoms atoms_{};
  std::vector<unsigned long> icon_;
  int wake_[2];
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  std::vector<Tracked> windows_;             // the thread's own
  std::optional<WindowLook> expected_;       // put on new windows of the browser
  std::optional<Tracked> early_;             // the first window, given it before adopt()
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NativeWindows> NativeWindows::connect(long pid) {
  XSetErrorHandler(ignore_error);
  XSetIOErrorHandler(ignore_io_error);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11Windows>(display, pid, wake);
}

}  // namespace studora::shell
