#include "support.h"

#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"

namespace studora::wintest {

// wchar_t has 16 bits on Windows, so the units are copied one to one and surrogate pairs stay
// intact.
std::wstring wide(const std::string& text) {
  const std::u16string u16 = platform::utf16_from_utf8(text);
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const std::wstring& text) {
  return platform::utf8_from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

fs::path fixture_dir() {
  std::wstring buffer(32768, L'\0');
  const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(size);
  return fs::path(buffer).parent_path();
}

fs::path fake_program() { return fixture_dir() / L"studora_fake.exe"; }

TempDir::TempDir(const std::string& name) {
  std::random_device random;
  // The blank before the random number means paths below this folder need quotes on a command
  // line.
  path_ = platform::temp_dir() / fs::path(wide(name + " " + std::to_string(random() % 1000000)));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal, such as of a file still in use, from throwing
  // out of the destructor.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(wide(name)) {
  wchar_t buffer[32768];
  const DWORD size = GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
  // An unset and an empty variable both report 0, and the destructor then removes the variable by
  // passing null.
  had_ = size > 0 && size < 32768;
  if (had_) old_.assign(buffer, size);
  SetEnvironmentVariableW(name_.c_str(), wide(value).c_str());
}

ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }

namespace {
constexpr const wchar_t* shell_folders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
}  // namespace

ScopedShellFolder::ScopedShellFolder(const std::wstring& name, const fs::path& folder) : name_(name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, shell_folders, name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, nullptr, nullptr,
                   &size) == ERROR_SUCCESS) {
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, shell_folders, name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                     value.data(), &size) == ERROR_SUCCESS) {
      value.resize(size / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      old_ = value;
    }
  }
  const std::wstring text = folder.wstring();
  RegSetKeyValueW(HKEY_CURRENT_USER, shell_folders, name_.c_str(), REG_EXPAND_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

ScopedShellFolder::~ScopedShellFolder() {
  if (old_) {
    RegSetKeyValueW(HKEY_CURRENT_USER, shell_folders, name_.c_str(), REG_EXPAND_SZ, old_->c_str(),
                    static_cast<DWORD>((old_->size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, shell_folders, name_.c_str());
  }
}

std::optional<std::wstring> registry_value(const std::wstring& subkey, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

std::optional<Record> wait_for_record(const fs::path& file, std::chrono::milliseconds limit) {
  // The writer renames a finished side file into place, so a record that can be
  // opened is whole. Opening can still fail for a moment after it appears: the
  // writer's rename handle may not be closed yet, and it shares no access.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (fs::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      // An empty file counts as not ready and is tried again after the pause.
      if (in && (text << in.rdbuf()) && !text.str().empty()) {
        Record record;
        std::string line;
        while (std::getline(text, line)) {
          if (line.rfind("line:", 0) == 0) record.line = line.substr(5);
          if (line.rfind("module:", 0) == 0) record.module = line.substr(7);
          if (line.rfind("arg:", 0) == 0) record.args.push_back(line.substr(4));
          if (line.rfind("pid:", 0) == 0) record.pids.push_back(std::stoul(line.substr(4)));
        }
        return record;
      }
    }
    // Checked after the attempt, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(wide(line).c_str(), &count);
  if (list == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(list[i]));
  // The list and its strings are one allocation, released by a single call after the copies are
  // made.
  LocalFree(list);
  return args;
}

Output run_capture(const std::string& line) {
  Output output;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return output;
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write;
  startup.hStdError = write;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it needs a buffer of its own.
  std::wstring command = wide(line);
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &info);
  // While this process holds a write end, the reader would never see the end of the pipe.
  CloseHandle(write);
  if (!started) {
    CloseHandle(read);
    return output;
  }
  // Draining during the wait matters: a child that fills the pipe would otherwise block in its
  // write until the 60 s run out.
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) output.text.append(buffer, got);
  });
  if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 1);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  output.code = static_cast<int>(code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // The text is complete only after the join, which also has to precede closing the handle the
  // thread reads from.
  reader.join();
  CloseHandle(read);
  return output;
}

}  // namespace studora::wintest
