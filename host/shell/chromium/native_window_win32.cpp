// Browser windows on Windows: the browser's top-level window is found among the windows
// of its process; its title, icons and style are set through the system, and set again
// when the browser changes them. A name change raises a WinEvent, which brings the
// title back at once; the icons and the style raise none and are checked a few times a
// second. Everything runs on a thread of its own with its own message queue. The
// icons are drawn at the sizes of the DPI of the window's monitor. The taskbar groups
// the window by the application ID, relaunch command, name and icon set in its
// property store, not with the browser's other windows.
#include <windows.h>
#include <initguid.h>
#include <objbase.h>
#include <propkey.h>
#include <propsys.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "platform/platform.h"
#include "platform/win32.h"
#include "shell/chromium/native_window.h"

namespace studora::shell {

namespace {

constexpr UINT wake_message = WM_APP + 1;
constexpr UINT check_interval_ms = 250;
constexpr DWORD find_limit_ms = 60000;
constexpr UINT send_limit_ms = 1000;  // a browser that does not answer is left alone
constexpr int application_icon = 32512;

using platform::win32::wide;

struct Tracked {
  long long key = 0;
  std::wstring title;
  std::wstring app_id;
  std::wstring app_name;
  DWORD since = 0;
  HWND window = nullptr;  // null until found
  bool hold = false;
};

// The icons of one DPI.
struct Icons {
  HICON big = nullptr;
  HICON small = nullptr;
};

// The DPI functions of Windows 10 1607 and later, looked up so that older systems
// still start (with the system's one DPI).
using DpiForWindow = UINT(WINAPI*)(HWND);
using MetricsForDpi = int(WINAPI*)(int, UINT);

template <typename Function>
Function user32_function(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), name)));
}

// A string property of a window's property store; false when the system refused it.
bool set_text_property(IPropertyStore* store, const PROPERTYKEY& key, const std::wstring& text) {
  PROPVARIANT value;
  PropVariantInit(&value);
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  value.vt = VT_LPWSTR;
  value.pwszVal = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
  if (value.pwszVal == nullptr) return false;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, value.pwszVal);
  const bool ok = SUCCEEDED(store->SetValue(key, value));
  PropVariantClear(&value);
  return ok;
}

class Win32Windows;
// The helper whose thread this is: a WinEvent callback carries no context of its own.
thread_local Win32Windows* current_helper = nullptr;

class Win32Windows final : public NativeWindows {
 public:
  explicit Win32Windows(DWORD pid) : pid_(pid) {
    if (auto exe = platform::module_path()) exe_ = wide(*exe);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return thread_id_ != 0; });
  }

  ~Win32Windows() override {
    post({});
    thread_.join();
    for (auto& [dpi, icons] : icons_) {
      if (icons.big != nullptr) ::DestroyIcon(icons.big);
      if (icons.small != nullptr) ::DestroyIcon(icons.small);
    }
  }

  void adopt(long long key, WindowLook look) override {
    post([this, key, look = std::move(look)] {
      Tracked tracked;
      tracked.key = key;
      tracked.title = wide(look.title);
      tracked.app_id = wide(look.app_id);
      tracked.app_name = wide(look.class_name);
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
    // The windows' property stores are COM objects.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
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
    if (SUCCEEDED(com)) ::CoUninitialize();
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
        label(tracked);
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

  // The icons for the DPI of the window's monitor, drawn once per DPI.
  const Icons& icons_for(HWND window) {
    static const auto dpi_for_window = user32_function<DpiForWindow>("GetDpiForWindow");
    static const auto metrics_for_dpi = user32_function<MetricsForDpi>("GetSystemMetricsForDpi");
    const UINT dpi = dpi_for_window != nullptr ? dpi_for_window(window) : 0;
    auto [at, added] = icons_.try_emplace(dpi);
    if (!added) return at->second;
    const auto metric = [&](int which) {
      const int size = dpi != 0 && metrics_for_dpi != nullptr ? metrics_for_dpi(which, dpi) : 0;
      return size > 0 ? size : ::GetSystemMetrics(which);
    };
    HMODULE self = ::GetModuleHandleW(nullptr);
    at->second.big = static_cast<HICON>(::LoadImageW(self, MAKEINTRESOURCEW(application_icon), IMAGE_ICON,
                                                     metric(SM_CXICON), metric(SM_CYICON), 0));
    at->second.small = static_cast<HICON>(::LoadImageW(self, MAKEINTRESOURCEW(application_icon), IMAGE_ICON,
                                                       metric(SM_CXSMICON), metric(SM_CYSMICON), 0));
    return at->second;
  }

  // Gives a newly found window the launcher's application ID, relaunch command, name
  // and icon, so that the taskbar shows it as the launcher's and not the browser's.
  void label(const Tracked& tracked) {
    if (tracked.app_id.empty() || exe_.empty()) return;
    IPropertyStore* store = nullptr;
    if (FAILED(::SHGetPropertyStoreForWindow(tracked.window, IID_PPV_ARGS(&store))) || store == nullptr) {
      log::debug("the window's property store cannot be reached; the taskbar groups it with the browser");
      return;
    }
    const std::wstring name = tracked.app_name.empty() ? tracked.title : tracked.app_name;
    const bool ok = set_text_property(store, PKEY_AppUserModel_RelaunchCommand, L"\"" + exe_ + L"\"") &&
                    set_text_property(store, PKEY_AppUserModel_RelaunchDisplayNameResource, name) &&
                    set_text_property(store, PKEY_AppUserModel_RelaunchIconResource,
                                      exe_ + L",-" + std::to_wstring(application_icon)) &&
                    set_text_property(store, PKEY_AppUserModel_ID, tracked.app_id) && SUCCEEDED(store->Commit());
    if (!ok) log::debug("the window's application ID was refused; the taskbar groups it with the browser");
    store->Release();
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
    const Icons& icons = icons_for(window);
    set_icon(window, ICON_BIG, icons.big);
    set_icon(window, ICON_SMALL, icons.small);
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
  std::wstring exe_;             // the launcher, for the taskbar's relaunch command
  std::map<UINT, Icons> icons_;  // by DPI (0: the system's), the thread's own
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
