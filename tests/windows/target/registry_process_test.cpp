// Link-scheme registration through the system's `reg` tool, read back with `reg query`
// and the registry API, and the process runner's limits.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "registration.h"
#include "support.h"

namespace studora::wintest {
namespace {

// These spellings carry the HKCU prefix that reg expects. The API calls get HKEY_CURRENT_USER as a
// separate argument, so they repeat the path without it, and a change of scheme has to be made in
// both forms.
const std::string key = "HKCU\\Software\\Classes\\plinthwave";
const std::string command_key = key + "\\shell\\open\\command";

// The data column of `reg query`'s line for one value: "    <name>    REG_SZ    <data>".
std::optional<std::string> reg_query(const std::string& subkey, const std::string& value_switch) {
  const Output out = run_capture("reg query \"" + subkey + "\" " + value_switch);
  if (out.code != 0) return std::nullopt;
  // The search goes by the type column, so it works the same whatever label the tool prints for a
  // default value.
  const std::string type = "    REG_SZ";
  const auto at = out.text.find(type);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + type.size();
  while (start < out.text.size() && out.text[start] == ' ') ++start;
  // Only the line end stops the data, so blanks inside it survive: "    REG_SZ    URL:Studora game
  // link" followed by "\r\n" yields "URL:Studora game link".
  std::size_t end = out.text.find_first_of("\r\n", start);
  if (end == std::string::npos) end = out.text.size();
  return out.text.substr(start, end - start);
}

// The result is ignored because an absent key is fine here. Tests call this first, to drop what an
// aborted run left, and again once they have registered something.
void delete_registration() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\plinthwave"); }

TEST(WindowsRegistration, WritesTheThreeValuesThatRegQueryReadsBack) {
  delete_registration();
  const std::string exe = "C:\\Program Files\\Studora Games\\studora-launcher.exe";
  register_link_scheme(exe, registration_time_limit);

  // Both parts are quoted: the path contains blanks, and %1 is where the shell puts the clicked
  // link.
  const std::string command = "\"" + exe + "\" \"%1\"";
  EXPECT_EQ(registry_value(L"Software\\Classes\\plinthwave", nullptr), L"URL:Studora game link");
  EXPECT_EQ(registry_value(L"Software\\Classes\\plinthwave", L"URL Protocol"), L"");
  EXPECT_EQ(registry_value(L"Software\\Classes\\plinthwave\\shell\\open\\command", nullptr), wide(command));

  EXPECT_EQ(reg_query(key, "/ve"), "URL:Studora game link");
  EXPECT_EQ(reg_query(command_key, "/ve"), command);
  // This value has no data to compare, so the exit code and the printed name show that it exists.
  const Output protocol = run_capture("reg query \"" + key + "\" /v \"URL Protocol\"");
  EXPECT_EQ(protocol.code, 0);
  EXPECT_NE(protocol.text.find("URL Protocol"), std::string::npos) << protocol.text;
  delete_registration();
}

TEST(WindowsRegistration, ALaterCopyTakesTheLinksOver) {
  delete_registration();
  register_link_scheme("C:\\old place\\studora-launcher.exe", registration_time_limit);
  register_link_scheme("D:\\new place\\studora-launcher.exe", registration_time_limit);
  EXPECT_EQ(registry_value(L"Software\\Classes\\plinthwave\\shell\\open\\command", nullptr),
            L"\"D:\\new place\\studora-launcher.exe\" \"%1\"");
  delete_registration();
}

// Moves the prefix's reg.exe away for the test's life.
class HiddenReg {
 public:
  // Renaming inside the system folder needs write rights there; ok() reports whether it worked,
  // and the test has to check it before relying on the tool's absence.
  HiddenReg() {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    path_ = fs::path(system) / L"reg.exe";
    moved_ = path_;
    moved_ += L".hidden";
    // A run that ended inside this test left the tool aside: put it back first.
    if (!fs::exists(path_) && fs::exists(moved_)) MoveFileExW(moved_.c_str(), path_.c_str(), 0);
    // Replacing is allowed because a stale .hidden copy may lie beside a present reg.exe, and a
    // plain move would then fail.
    ok_ = MoveFileExW(path_.c_str(), moved_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  }
  ~HiddenReg() {
    // Moves back only what the constructor moved, so a failed rename leaves both paths alone.
    if (ok_) MoveFileExW(moved_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_, moved_;
  bool ok_ = false;
};

TEST(WindowsRegistration, AMissingRegToolIsIgnored) {
  delete_registration();
  {
    // The inner scope puts the tool back before the later checks, and also when an ASSERT returns
    // early.
    HiddenReg hidden;
    ASSERT_TRUE(hidden.ok()) << "cannot move reg.exe aside";
    // Proves that the tool really cannot be started; otherwise the silent return below would show
    // nothing.
    ASSERT_FALSE(platform::run_process({"reg", "/?"}, std::chrono::seconds(10)));
    register_link_scheme("C:\\Studora\\studora-launcher.exe", registration_time_limit);  // returns, silently
  }
  EXPECT_FALSE(registry_value(L"Software\\Classes\\plinthwave", nullptr));
  const auto missing = platform::run_process({"studora-no-such-program"}, std::chrono::seconds(10));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("cannot start studora-no-such-program"), std::string::npos);
}

TEST(WindowsProcess, ExitCodesComeBack) {
  // A nonzero exit code is still a successful run: the result holds a status, and an error is left
  // for a program that could not start or ran out of time.
  auto status = platform::run_process({"cmd", "/c", "exit 7"}, std::chrono::seconds(30));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->code, 7);
}

TEST(WindowsProcess, AHangingChildAndWhatItStartedAreEndedAtTheLimit) {
  TempDir dir;
  const fs::path record_file = dir.path() / L"pids.txt";
  ScopedEnv mode("STUDORA_FAKE_MODE", "hang");
  ScopedEnv record_env("STUDORA_RECORD", narrow(record_file.wstring()));

  // Long enough for the child to have started its own under a loaded machine: a limit
  // reached while it is still starting it ends the pair with only one recorded.
  const auto status = platform::run_process({narrow(fake_program().wstring())}, std::chrono::seconds(10));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "timed out");

  const auto record = wait_for_record(record_file, std::chrono::seconds(5));
  ASSERT_TRUE(record) << "the child never started";
  ASSERT_EQ(record->pids.size(), 2u) << "the child did not start its own child";
  for (const unsigned long pid : record->pids) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) continue;  // already gone and reaped
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0) << "process " << pid << " still runs";
    CloseHandle(process);
  }
}

// Ends the processes a hanging fake recorded.
void end_recorded(const Record& record) {
  for (const unsigned long pid : record.pids) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) continue;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
}

// The launcher's standard streams (GetStdHandle) on the NUL device for one scope, as a
// launcher started with its output sent nowhere has them; then restored.
class NulStreams {
 public:
  NulStreams()
      : input_(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr)),
        output_(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr)) {
    SetStdHandle(STD_INPUT_HANDLE, input_);
    SetStdHandle(STD_OUTPUT_HANDLE, output_);
    SetStdHandle(STD_ERROR_HANDLE, output_);
  }
  NulStreams(const NulStreams&) = delete;
  NulStreams& operator=(const NulStreams&) = delete;
  ~NulStreams() {
    for (const auto& [which, handle] : saved_) SetStdHandle(which, handle);
    for (HANDLE handle : {input_, output_}) {
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
  }
  bool ok() const { return input_ != INVALID_HANDLE_VALUE && output_ != INVALID_HANDLE_VALUE; }

 private:
  const std::pair<DWORD, HANDLE> saved_[3] = {{STD_INPUT_HANDLE, GetStdHandle(STD_INPUT_HANDLE)},
                                              {STD_OUTPUT_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE)},
                                              {STD_ERROR_HANDLE, GetStdHandle(STD_ERROR_HANDLE)}};
  HANDLE input_, output_;
};

TEST(WindowsProcess, AChildGetsNoHandleOfTheLauncherButItsStreams) {
  TempDir dir;
  const fs::path record_file = dir.path() / L"pids.txt";
  ScopedEnv mode("STUDORA_FAKE_MODE", "hang");
  ScopedEnv record_env("STUDORA_RECORD", narrow(record_file.wstring()));
  for (const bool to_nul : {false, true}) {
    SCOPED_TRACE(to_nul ? "the launcher's streams on NUL" : "the launcher's own streams");
    std::optional<NulStreams> nul;
    if (to_nul) {
      ASSERT_TRUE(nul.emplace().ok());
    }
    fs::remove(record_file);
    // An inheritable pipe that some other part of the launcher holds.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
    std::thread child(
        [&] { (void)platform::run_process({narrow(fake_program().wstring())}, std::chrono::seconds(60)); });
    const auto record = wait_for_record(record_file);
    // Our write end closed: with no copy in the child, the pipe has no writer left.
    CloseHandle(write);
    DWORD available = 0;
    const BOOL open = PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr);
    const DWORD why = GetLastError();
    if (record) end_recorded(*record);
    child.join();
    CloseHandle(read);
    ASSERT_TRUE(record) << "the child never started";
    EXPECT_FALSE(open) << "the child holds the launcher's pipe";
    EXPECT_EQ(why, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
}

}  // namespace
}  // namespace studora::wintest
