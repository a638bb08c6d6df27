// The launcher's look on the browser's top-level window: the fake browser makes a real
// Win32 window, titled after its page and with the system's icon, as a browser would,
// and the launcher's side of it is read back through the system.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/chromium/browser_process.h"
#include "shell/chromium/native_window.h"
#include "support.h"

namespace studora::wintest {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The visible top-level window of process `pid`, or null.
HWND window_of(DWORD pid) {
  std::pair<DWORD, HWND> found{pid, nullptr};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* wanted = reinterpret_cast<std::pair<DWORD, HWND>*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != wanted->first || !IsWindowVisible(window)) return TRUE;
        wanted->second = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.second;
}

std::wstring title_of(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

// The icon last given to the window (WM_SETICON), as the fake browser recorded it: the
// handle is this process's own, so it can be drawn here. (Wine answers WM_GETICON with
// no icon that another process set; Windows answers with the same handle.)
HICON icon_given(HWND window, WPARAM which) {
  return static_cast<HICON>(GetPropW(window, which == ICON_BIG ? L"StudoraIconBig" : L"StudoraIconSmall"));
}

LONG_PTR style_of(HWND window) { return GetWindowLongPtrW(window, GWL_STYLE); }

// The icon drawn at `size` onto a clear 32-bit picture: B G R A per pixel, top down.
std::vector<std::uint8_t> pixels_of(HICON icon, int size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ previous = SelectObject(dc, bitmap);
  DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
  GdiFlush();
  const auto* first = static_cast<const std::uint8_t*>(bits);
  std::vector<std::uint8_t> pixels(first, first + static_cast<std::size_t>(size) * size * 4);
  SelectObject(dc, previous);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return pixels;
}

// The launcher's icon is a red brick on a clear ground; the system's are not. (Colours
// only: where the system draws an icon without its alpha, the ground stays as it was.)
bool is_brick(HICON icon, int size) {
  if (icon == nullptr) return false;
  const auto pixels = pixels_of(icon, size);
  const auto red = [&](int x, int y) {
    const std::uint8_t* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
    return p[2] > 150 && p[1] < 90 && p[0] < 90;
  };
  return red(size / 2, size / 2) && !red(0, 0);
}

class FakeBrowserWindow {
 public:
  FakeBrowserWindow() {
    ScopedEnv mode("STUDORA_FAKE_MODE", "window");
    auto started = shell::BrowserProcess::start(fake_program(), {});
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return;
    }
    process = std::move(*started);
    const auto pid = static_cast<DWORD>(process->pid());
    eventually([&] { return (window = window_of(pid)) != nullptr; }, 30s);
  }
  std::unique_ptr<shell::BrowserProcess> process;
  HWND window = nullptr;
};

TEST(WindowsWindowLook, TitleAndFixedSizeAreKeptOnTheBrowsersWindow) {
  FakeBrowserWindow browser;
  FakeBrowserWindow other;
  ASSERT_NE(browser.window, nullptr) << "the fake browser made no window";
  ASSERT_NE(other.window, nullptr);
  ASSERT_EQ(title_of(browser.window), L"Brick Park");

  auto native = shell::NativeWindows::connect(browser.process->pid());
  ASSERT_NE(native, nullptr);
  native->adopt(7, {"Studora", "Studora", "com.studora.launcher"});
  ASSERT_TRUE(eventually([&] { return title_of(browser.window) == L"Studora"; }))
      << narrow(title_of(browser.window));
  // Resizable until it is held at its size; then no sizing border, but minimising,
  // maximising and closing stay.
  EXPECT_NE(style_of(browser.window) & WS_THICKFRAME, 0);
  native->hold_size(7);
  ASSERT_TRUE(eventually([&] { return (style_of(browser.window) & WS_THICKFRAME) == 0; }));
  const LONG_PTR kept = WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU | WS_CAPTION;
  EXPECT_EQ(style_of(browser.window) & kept, kept);

  // The browser names the window after its page again and makes it resizable again:
  // the look comes back each time.
  SetWindowTextW(browser.window, L"Brick Park");
  EXPECT_TRUE(eventually([&] { return title_of(browser.window) == L"Studora"; }));
  SetWindowLongPtrW(browser.window, GWL_STYLE, style_of(browser.window) | WS_THICKFRAME);
  EXPECT_TRUE(eventually([&] { return (style_of(browser.window) & WS_THICKFRAME) == 0; }));

  // Another process's window is not the browser's: it keeps its own.
  EXPECT_EQ(title_of(other.window), L"Brick Park");
  EXPECT_NE(style_of(other.window) & WS_THICKFRAME, 0);

  native.reset();
  browser.process->terminate();
  other.process->terminate();
}

TEST(WindowsWindowLook, TheApplicationIconIsKeptOnTheBrowsersWindow) {
  FakeBrowserWindow browser;
  ASSERT_NE(browser.window, nullptr) << "the fake browser made no window";
  // An icon handle sent to another process's window: Windows delivers it, Wine (8)
  // drops the message before the window sees it, so there the icon cannot be shown.
  const HICON warning = LoadIconW(nullptr, MAKEINTRESOURCEW(32515));  // the system's IDI_WARNING
  SendMessageW(browser.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(warning));
  if (icon_given(browser.window, ICON_BIG) != warning) {
    browser.process->terminate();
    GTEST_SKIP() << "this system does not deliver WM_SETICON to another process's window";
  }

  auto native = shell::NativeWindows::connect(browser.process->pid());
  native->adopt(7, {"Studora", "Studora", "com.studora.launcher"});
  // Icon 32512 at the system's sizes, on the window and so in the taskbar.
  const int big = GetSystemMetrics(SM_CXICON), small = GetSystemMetrics(SM_CXSMICON);
  ASSERT_TRUE(eventually([&] { return is_brick(icon_given(browser.window, ICON_SMALL), small); }));
  ASSERT_TRUE(eventually([&] { return is_brick(icon_given(browser.window, ICON_BIG), big); }));
  const HICON ours = icon_given(browser.window, ICON_BIG);
  // The browser puts its own icon back (its page's favicon): ours comes back.
  SendMessageW(browser.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(warning));
  EXPECT_TRUE(eventually([&] { return icon_given(browser.window, ICON_BIG) == ours; }));

  native.reset();
  browser.process->terminate();
}

}  // namespace
}  // namespace studora::wintest
