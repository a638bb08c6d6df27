// Browser windows on Windows: the browser's top-level window is found among the windows
// of its process; its title, icons and style are set through the system, and set again
// when the browser changes them. A name change raises a WinEvent, which brings the
// title back at once; the icons and the style raise none and are checked a few times a
// second. Everything runs on a thread of its own with its own message queue.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "platform/platform.h"
#include "shell/chromium/native_window.h"

namespace studora::shell {

namespace {

constexpr UINT wake_message = WM_APP + 1;
constexpr UINT check_interval_ms = 250;
constexpr DWORD find_limit_ms = 60000;
constexpr UINT send_limit_ms = 1000;  // a browser that does not answer is left alone
constexpr int application_icon = 32512;

struct Tracked {
  long long key = 0;
  std::wstring title;
  DWORD since = 0;
  HWND window = nullptr;  // null until found
  bool hold = false;
};

std::wstring wide(const std::string& text) {
  const std::u16string u16 = platform::utf16_from_utf8(text);
  return std::wstring(u16.begin(), u16.end());
}

class Win32Windows;
// The helper whose thread this is: a WinEvent callback carries no context of its own.
thread_local Win32Windows* current_helper = nullptr;

class Win32Windows final : public NativeWindows {
 public:
  explicit Win32Windows(DWORD pid) : pid_(pid) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    big_icon_ = static_cast<HICON>(::LoadImageW(self, MAKEINTRESOURCEW(application_icon), IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    small_icon_ =
        static_cast<HICON>(::LoadImageW(self, MAKEINTRESOURCEW(application_icon), IMAGE_ICON,
                                        ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return thread_id_ != 0; });
  }

  ~Win32Windows() override {
    post({});
    thread_.join();
    if (big_icon_ != nullptr) ::DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) ::DestroyIcon(small_icon_);
  }

  void adopt(long long key, WindowLook look) override {
    post([this, key, title = wide(look.title)] {
      Tracked tracked;
      tracked.key = key;
      tracked.title = title;
      tracked.since = ::GetTickCount();
      windows_.push_back(std::move(tracked));
      check();
    });
  }

  void hold_size(long long key) override {
    post([this, key] {
      for (Tracked& tracked : windows_) {
        if (tracked.key != key) continue;
        tracked.hold = true;
        if (tracked.window != nullptr) keep(tracked);
      }
    });
  }

  void release_size(long long key) override {
    post([this, key] {
      for (Tracked& tracked : windows_) {
        if (tracked.key != key || !tracked.hold) continue;
        tracked.hold = false;
        if (tracked.window == nullptr) continue;
        const LONG_PTR style = ::GetWindowLongPtrW(tracked.window, GWL_STYLE);
        ::SetWindowLongPtrW(tracked.window, GWL_STYLE, style | static_cast<LONG_PTR>(WS_THICKFRAME));
        ::SetWindowPos(tracked.window, nullptr, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED |
                           SWP_ASYNCWINDOWPOS);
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
    ::PostThreadMessageW(thread_id_, wake_message, 0, 0);
  }

  static void CALLBACK on_event(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG, DWORD, DWORD) {
    if (object != OBJID_WINDOW || current_helper == nullptr) return;
    current_helper->changed(window);
  }

  void run() {
    current_helper = this;
    MSG message;
    ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the queue
    const HWINEVENTHOOK named = ::SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr,
                                                  on_event, pid_, 0, WINEVENT_OUTOFCONTEXT);
    const HWINEVENTHOOK shown =
        ::SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, on_event, pid_, 0, WINEVENT_OUTOFCONTEXT);
    const UINT_PTR timer = ::SetTimer(nullptr, 0, check_interval_ms, nullptr);
    {
      std::lock_guard lock(mutex_);
      thread_id_ = ::GetCurrentThreadId();
    }
    started_.notify_all();

    bool ending = false;
    while (!ending && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == wake_message) {
        std::deque<std::function<void()>> tasks;
        {
          std::lock_guard lock(mutex_);
          tasks.swap(tasks_);
        }
        for (auto& task : tasks) {
          if (!task) {
            ending = true;
            break;
          }
          task();
        }
      } else if (message.message == WM_TIMER && message.hwnd == nullptr) {
        check();
      } else {
        ::DispatchMessageW(&message);
      }
    }
    if (timer != 0) ::KillTimer(nullptr, timer);
    if (named != nullptr) ::UnhookWinEvent(named);
    if (shown != nullptr) ::UnhookWinEvent(shown);
    current_helper = nullptr;
  }

  // A window of the browser changed its name or was shown.
  void changed(HWND window) {
    for (Tracked& tracked : windows_) {
      if (tracked.window == window) return keep(tracked);
    }
    if (std::ranges::any_of(windows_, [](const Tracked& t) { return t.window == nullptr; })) check();
  }

  // Whether `window` is a top-level window of the browser that no look holds yet: shown,
  // with a title bar, owned by no other window and not a tool window.
  bool is_candidate(HWND window) const {
    DWORD owner_pid = 0;
    ::GetWindowThreadProcessId(window, &owner_pid);
    if (owner_pid != pid_ || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER) != nullptr) return false;
    const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
    const LONG_PTR extended = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
    if ((style & WS_CAPTION) != WS_CAPTION || (extended & WS_EX_TOOLWINDOW) != 0) return false;
    return std::ranges::none_of(windows_, [&](const Tracked& t) { return t.window == window; });
  }

  static BOOL CALLBACK collect(HWND window, LPARAM context) {
    auto* found = reinterpret_cast<std::pair<const Win32Windows*, std::vector<HWND>>*>(context);
    if (found->first->is_candidate(window)) found->second.push_back(window);
    return TRUE;
  }

  // Finds windows for the looks still waiting and keeps every look in place.
  void check() {
    const DWORD now = ::GetTickCount();
    std::erase_if(windows_, [&](const Tracked& t) {
      if (t.window != nullptr) return !::IsWindow(t.window);
      if (now - t.since < find_limit_ms) return false;
      log::warning("the browser's window did not appear; its title and icon are the browser's");
      return true;
    });
    if (std::ranges::any_of(windows_, [](const Tracked& t) { return t.window == nullptr; })) {
      std::pair<const Win32Windows*, std::vector<HWND>> found{this, {}};
      ::EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
      for (Tracked& tracked : windows_) {
        if (tracked.window != nullptr || found.second.empty()) continue;
        tracked.window = found.second.front();
        found.second.erase(found.second.begin());
      }
    }
    for (Tracked& tracked : windows_) {
      if (tracked.window != nullptr) keep(tracked);
    }
  }

  void set_icon(HWND window, WPARAM which, HICON icon) {
    if (icon == nullptr) return;
    DWORD_PTR now = 0;
    if (::SendMessageTimeoutW(window, WM_GETICON, which, 0, SMTO_ABORTIFHUNG, send_limit_ms, &now) &&
        reinterpret_cast<HICON>(now) == icon) {
      return;
    }
    ::SendMessageTimeoutW(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon), SMTO_ABORTIFHUNG,
                          send_limit_ms, nullptr);
  }

  // Puts whatever the browser changed back to the window's look; each part is compared
  // first, so an unchanged window costs only the readings.
  void keep(Tracked& tracked) {
    const HWND window = tracked.window;
    wchar_t text[512] = {};
    ::GetWindowTextW(window, text, 512);  // the stored text: no message to the browser
    if (tracked.title != text) {
      ::SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(tracked.title.c_str()),
                            SMTO_ABORTIFHUNG, send_limit_ms, nullptr);
    }
    set_icon(window, ICON_BIG, big_icon_);
    set_icon(window, ICON_SMALL, small_icon_);
    if (tracked.hold) {
      const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
      if ((style & WS_THICKFRAME) != 0) {
        ::SetWindowLongPtrW(window, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_THICKFRAME));
        ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED |
                           SWP_ASYNCWINDOWPOS);
      }
    }
  }

  DWORD pid_;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  std::mutex mutex_;
  std::condition_variable started_;
  DWORD thread_id_ = 0;                      // guarded by mutex_ until started_
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  std::vector<Tracked> windows_;             // the thread's own
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NativeWindows> NativeWindows::connect(long pid) {
  return std::make_unique<Win32Windows>(static_cast<DWORD>(pid));
}

}  // namespace studora::shell
