// Helpers of the Windows tests: the fixture programs beside the test executable, the
// record a fake program leaves, and commands whose output is read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace studora::wintest {

namespace fs = std::filesystem;

std::wstring wide(const std::string& text);
std::string narrow(const std::wstring& text);

// The folder of the running test executable, where the fixture programs lie.
fs::path fixture_dir();
// studora_fake.exe beside the test executable.
fs::path fake_program();

// A fresh folder under the user's temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "studora test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable of this process (inherited by its children) for the
// object's life.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool had_ = false;
};

// Points one of the user's shell folders (a value name of the registry's "User Shell
// Folders": "Local AppData", "AppData") at `folder` for the object's life, as a user
// who moved it would; SHGetKnownFolderPath then answers it.
class ScopedShellFolder {
 public:
  ScopedShellFolder(const std::wstring& name, const fs::path& folder);
  ~ScopedShellFolder();
  ScopedShellFolder(const ScopedShellFolder&) = delete;
  ScopedShellFolder& operator=(const ScopedShellFolder&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A text value under HKEY_CURRENT_USER, read in UTF-16 (`reg query` prints it in the
// console's code page); nothing when missing.
std::optional<std::wstring> registry_value(const std::wstring& subkey, const wchar_t* name);

// A user name with letters of three scripts and a blank, for folders of users whose
// names lie outside any one code page.
inline const std::string unicode_name = "\xC5\x81ukasz \xC3\x9Cnal \xE6\xB5\x8B\xE8\xAF\x95";  // Łukasz Ünal 测试

// What a fake program recorded: its raw command line, its module path and its
// arguments as the system split them.
struct Record {
  std::string line;
  std::string module;
  std::vector<std::string> args;
  std::vector<unsigned long> pids;
};

// Waits up to `limit` for `file` to appear and reads it; empty when it never came.
std::optional<Record> wait_for_record(const fs::path& file,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// The arguments that CommandLineToArgvW makes of `line`, as UTF-8.
std::vector<std::string> split_command_line(const std::string& line);

// Runs `line` (a whole command line), waits at most 60 s, and returns its exit code
// and standard output.
struct Output {
  int code = -1;
  std::string text;
};
Output run_capture(const std::string& line);

}  // namespace studora::wintest
