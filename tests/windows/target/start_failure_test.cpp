// The launcher that cannot start, as a Windows user meets it: the line on its error
// stream, the same line in a message box that stays until it is closed, a failure
// status, and the link-scheme registration done before all that, for the copy that
// ran (started from a folder with blanks).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <thread>

#include "platform/platform.h"
#include "shell/chromium/host_env.h"
#include "support.h"

namespace studora::wintest {
namespace {

// The cross-built launcher as the installer packs it.
fs::path launcher() { return fixture_dir().parent_path() / L"packaging" / L"launcher" / L"studora-launcher.exe"; }

struct Outcome {
  int code = -1;
  std::string errors;  // what it wrote to its error stream
  std::string box;     // the text of its message box; empty when none came
};

// The launcher's message box: a dialog titled "Studora" of process `pid`.
HWND find_box(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t kind[16] = {}, title[32] = {};
        GetClassNameW(window, kind, 16);
        GetWindowTextW(window, title, 32);
        if (owner == s->pid && std::wstring(kind) == L"#32770" && std::wstring(title) == L"Studora") {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Runs `exe` with `args`; reads the text of the message box it shows and presses
// its button, as a user would; returns once the launcher has ended (60 s at most).
Outcome run_launcher(const fs::path& exe, const std::vector<std::string>& args) {
  Outcome outcome;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return outcome;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  for (const std::string& arg : args) line += L" \"" + wide(arg) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // Its standard output carries what the registry tool says; only the errors count.
  HANDLE discard =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  startup.hStdOutput = discard;
  startup.hStdError = write_end;
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  CloseHandle(write_end);
  CloseHandle(discard);
  if (!started) {
    CloseHandle(read_end);
    ADD_FAILURE() << "cannot start " << narrow(exe.wstring());
    return outcome;
  }
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) outcome.errors.append(buffer, got);
  });
  for (int i = 0; i < 600 && WaitForSingleObject(info.hProcess, 100) == WAIT_TIMEOUT; ++i) {
    const HWND box = find_box(info.dwProcessId);
    if (box == nullptr) continue;
    wchar_t text[2048] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the static text of a message box
    outcome.box = narrow(text);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) {
    ADD_FAILURE() << "the launcher did not end; box: " << outcome.box;
    TerminateProcess(info.hProcess, 99);
    WaitForSingleObject(info.hProcess, 10000);
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  outcome.code = static_cast<int>(code);
  reader.join();
  CloseHandle(read_end);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // The C runtime writes "\n" as "\r\n" on Windows.
  for (auto at = outcome.errors.find("\r\n"); at != std::string::npos; at = outcome.errors.find("\r\n")) {
    outcome.errors.erase(at, 1);
  }
  return outcome;
}

TEST(WindowsStartFailure, NoBrowserIsSaidInTheBoxAndOnTheErrorStream) {
  ASSERT_TRUE(fs::exists(launcher())) << narrow(launcher().wstring());
  TempDir dir("studora start");
  const fs::path copy = dir.path() / L"Studora Games" / L"studora-launcher.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(launcher(), copy);
  run_capture("reg delete HKCU\\Software\\Classes\\plinthwave /f");

  const Outcome outcome = run_launcher(copy, {"plinthwave://play/demo?token=ab"});
  EXPECT_EQ(outcome.code, 1);
  const std::string want = "the launcher could not start: no Chromium, Chrome or Edge browser is installed";
  EXPECT_EQ(outcome.errors.rfind(want, 0), 0u) << outcome.errors;
  EXPECT_EQ(outcome.box + "\n", outcome.errors) << "the box says what the error stream says";

  // The registration ran first, for this copy.
  EXPECT_EQ(registry_value(L"Software\\Classes\\plinthwave\\shell\\open\\command", nullptr),
            L"\"" + copy.wstring() + L"\" \"%1\"");
  const Output name = run_capture("reg query HKCU\\Software\\Classes\\plinthwave /ve");
  EXPECT_NE(name.text.find("URL:Studora game link"), std::string::npos) << name.text;
  run_capture("reg delete HKCU\\Software\\Classes\\plinthwave /f");
}

TEST(WindowsStartFailure, EveryProfileInUseIsSaidInTheBox) {
  TempDir data("studora data " + unicode_name);
  ScopedShellFolder local(L"Local AppData", data.path());
  // A browser that exists (never started: the profiles are claimed first).
  ScopedEnv browser("STUDORA_BROWSER", narrow(fake_program().wstring()));
  const fs::path root = data.path() / L"Studora";
  fs::create_directories(root);
  std::vector<std::unique_ptr<platform::FileLock>> held;
  for (const char* name :
       {"profile", "profile-2", "profile-3", "profile-4", "profile-5", "profile-6", "profile-7", "profile-8"}) {
    auto lock = platform::FileLock::try_lock(root / (std::string(name) + ".lock"));
    ASSERT_TRUE(lock) << lock.error().message;
    held.push_back(std::move(*lock));
  }

  const Outcome outcome = run_launcher(launcher(), {});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.errors.rfind("the launcher could not start: every profile folder under ", 0), 0u)
      << outcome.errors;
  EXPECT_EQ(outcome.box + "\n", outcome.errors);
  run_capture("reg delete HKCU\\Software\\Classes\\plinthwave /f");
}

}  // namespace
}  // namespace studora::wintest
