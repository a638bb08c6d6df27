// A stand-in for the programs the launcher starts on Windows, built as one executable.
// STUDORA_FAKE_MODE, or a first argument "--mode=<mode>", picks what it does:
//   record (default)  writes what it received to the file named by STUDORA_RECORD:
//                     "line:" the raw command line, "module:" its own path, then one
//                     "arg:" line per argument as the system splits them. Written to
//                     a side file first and renamed, so a reader never sees half.
//   hang              writes "pid:" lines for itself and a child copy it starts
//                     (mode hang-child) to STUDORA_RECORD, then sleeps for good.
//   browser           a browser on the DevTools pipe: reads NUL-ended messages from
//                     the read handle of --remote-debugging-io-pipes=<read>,<write>
//                     and answers each with "echo:" + the message; "exit" ends it.
//   close-box         a user: waits up to 120 s for a message box titled "Studora"
//                     (or STUDORA_BOX_TITLE), writes "box:" and its text to
//                     STUDORA_RECORD and presses its button (or the one whose number
//                     is STUDORA_BOX_BUTTON), once the file STUDORA_BOX_GO exists when
//                     that is set; exits 1 when none came.
//   click-through     a user clicking through a wizard: waits up to 120 s for a
//                     dialog titled STUDORA_BOX_TITLE, then, until it is gone, writes
//                     "button:" and the text of every button it shows (once each) to
//                     STUDORA_RECORD and presses its default button (Next, Install,
//                     Finish) every half second; exits 1 when none came.
//   lock              holds the file STUDORA_LOCK open, shared for reading only (so
//                     that it can be neither written, renamed nor deleted), writes
//                     "pid:" and its process id to STUDORA_RECORD, then sleeps for good.
//   run               starts the command line STUDORA_RUN as it is (as the shell
//                     starts a registered command), waits for it and ends with its
//                     exit status.
//   map               holds the program named by STUDORA_MAP mapped as an image, as a
//                     running copy of it does, writes "pid:" to STUDORA_RECORD, then
//                     sleeps for good.
//   window            a browser's top-level window: a real window of the class the
//                     Chromium family uses, resizable, titled "Brick Park" after its
//                     page and with the system's own icon, kept until it is ended. It
//                     keeps the last icon handles it was given (WM_SETICON) as window
//                     properties "StudoraIconBig" and "StudoraIconSmall", for the test
//                     that gave them to draw them back.
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using studora::platform::command_line_arguments;

std::wstring wide(const std::string& text) {
  const std::u16string u16 = studora::platform::utf16_from_utf8(text);
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const wchar_t* text) {
  return studora::platform::utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// As UTF-8, read in UTF-16: the record's folder may hold any character.
std::string env(const char* name) {
  wchar_t value[32768];
  const DWORD size = GetEnvironmentVariableW(wide(name).c_str(), value, 32768);
  return size > 0 && size < 32768 ? narrow(value) : "";
}

void write_record(const std::string& text) {
  const std::string path = env("STUDORA_RECORD");
  if (path.empty()) return;
  const std::wstring target = wide(path);
  const std::wstring side = target + L".part";
  {
    std::ofstream out(side.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  MoveFileExW(side.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int record() {
  std::string text = "line:" + narrow(GetCommandLineW()) + "\n";
  auto module = studora::platform::module_path();
  text += "module:" + (module ? *module : std::string("?")) + "\n";
  for (const std::string& arg : command_line_arguments(0, nullptr)) text += "arg:" + arg + "\n";
  write_record(text);
  return 0;
}

int hang(bool child) {
  std::string text = "pid:" + std::to_string(GetCurrentProcessId()) + "\n";
  if (!child) {
    SetEnvironmentVariableW(L"STUDORA_FAKE_MODE", L"hang-child");
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
      text += "pid:" + std::to_string(info.dwProcessId) + "\n";
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
    write_record(text);
  }
  for (;;) Sleep(1000);
}

int browser() {
  HANDLE in = nullptr, out = nullptr;
  for (const std::string& arg : command_line_arguments(0, nullptr)) {
    const std::string flag = "--remote-debugging-io-pipes=";
    if (arg.rfind(flag, 0) != 0) continue;
    const std::string rest = arg.substr(flag.size());
    const auto comma = rest.find(',');
    if (comma == std::string::npos) return 3;
    in = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(rest.substr(0, comma))));
    out = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(rest.substr(comma + 1))));
  }
  if (in == nullptr || out == nullptr) return 2;
  record();
  std::string pending;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) return 0;
    pending.append(buffer, got);
    for (std::size_t end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
      const std::string message = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (message == "exit") return 0;
      const std::string answer = "echo:" + message + std::string(1, '\0');
      DWORD put = 0;
      if (!WriteFile(out, answer.data(), static_cast<DWORD>(answer.size()), &put, nullptr)) {
        return 4;
      }
    }
  }
}

struct BoxSearch {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK find_box(HWND window, LPARAM search) {
  auto& wanted = *reinterpret_cast<BoxSearch*>(search);
  wchar_t kind[16] = {}, title[64] = {};
  GetClassNameW(window, kind, 16);
  GetWindowTextW(window, title, 64);
  if (std::wstring(kind) != L"#32770" || title != wanted.title) return TRUE;
  wanted.found = window;
  return FALSE;
}

int close_box() {
  const std::string title = env("STUDORA_BOX_TITLE");
  const std::string button = env("STUDORA_BOX_BUTTON");
  const std::wstring go = wide(env("STUDORA_BOX_GO"));
  for (int i = 0; i < 1200; ++i) {
    BoxSearch search{title.empty() ? L"Studora" : wide(title)};
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) {
      wchar_t text[2048] = {};
      GetDlgItemTextW(search.found, 0xFFFF, text, 2048);  // the static text of a message box
      write_record("box:" + narrow(text) + "\n");
      for (int wait = 0; !go.empty() && GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++wait) {
        if (wait == 1200) return 1;
        Sleep(100);
      }
      PostMessageW(search.found, WM_COMMAND, button.empty() ? IDOK : std::stoi(button), 0);
      return 0;
    }
    Sleep(100);
  }
  return 1;
}

BOOL CALLBACK note_button(HWND control, LPARAM texts) {
  wchar_t kind[16] = {}, text[256] = {};
  GetClassNameW(control, kind, 16);
  GetWindowTextW(control, text, 256);
  if (std::wstring(kind) == L"Button" && IsWindowVisible(control) && text[0] != 0) {
    auto& seen = *reinterpret_cast<std::vector<std::string>*>(texts);
    const std::string line = "button:" + narrow(text);
    if (std::find(seen.begin(), seen.end(), line) == seen.end()) seen.push_back(line);
  }
  return TRUE;
}

int click_through() {
  BoxSearch search{wide(env("STUDORA_BOX_TITLE"))};
  for (int i = 0; i < 1200 && search.found == nullptr; ++i) {
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) Sleep(100);
  }
  if (search.found == nullptr) return 1;
  std::vector<std::string> seen;
  while (IsWindow(search.found)) {
    EnumChildWindows(search.found, note_button, reinterpret_cast<LPARAM>(&seen));
    std::string text;
    for (const std::string& line : seen) text += line + "\n";
    write_record(text);
    PostMessageW(search.found, WM_COMMAND, IDOK, 0);
    Sleep(500);
  }
  return 0;
}

int lock() {
  const HANDLE file = CreateFileW(wide(env("STUDORA_LOCK")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  write_record("pid:" + std::to_string(GetCurrentProcessId()) + "\n");
  for (;;) Sleep(1000);
}

// Holds the program STUDORA_MAP as a running copy of it does: mapped as an image, which
// lets it be renamed but neither deleted nor written.
int map_image() {
  const HMODULE image = LoadLibraryExW(wide(env("STUDORA_MAP")).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (image == nullptr) return 1;
  write_record("pid:" + std::to_string(GetCurrentProcessId()) + "\n");
  for (;;) Sleep(1000);
}

int run() {
  std::wstring line = wide(env("STUDORA_RUN"));
  // The program started is often this one again: it must not run the line once more.
  SetEnvironmentVariableW(L"STUDORA_FAKE_MODE", nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return 127;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hProcess);
  return static_cast<int>(status);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM which, LPARAM icon) {
  if (message == WM_SETICON) {
    SetPropW(window, which == ICON_BIG ? L"StudoraIconBig" : L"StudoraIconSmall", reinterpret_cast<HANDLE>(icon));
  }
  return DefWindowProcW(window, message, which, icon);
}

int window() {
  const HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = window_procedure;
  type.hInstance = self;
  type.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));      // the system's IDI_APPLICATION
  type.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  type.lpszClassName = L"Chrome_WidgetWin_1";
  if (RegisterClassExW(&type) == 0) return 5;
  HWND window = CreateWindowExW(0, type.lpszClassName, L"Brick Park", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 800, 600, nullptr, nullptr, self, nullptr);
  if (window == nullptr) return 6;
  ShowWindow(window, SW_SHOWNORMAL);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int main() {
  std::string mode = env("STUDORA_FAKE_MODE");
  const auto args = command_line_arguments(0, nullptr);
  if (args.size() > 1 && args[1].rfind("--mode=", 0) == 0) mode = args[1].substr(7);
  if (mode == "hang") return hang(false);
  if (mode == "hang-child") return hang(true);
  if (mode == "browser") return browser();
  if (mode == "close-box") return close_box();
  if (mode == "window") return window();
  if (mode == "lock") return lock();
  if (mode == "map") return map_image();
  if (mode == "click-through") return click_through();
  if (mode == "run") return run();
  return record();
}
