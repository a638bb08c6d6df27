#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "shell/chromium/host_env.h"

namespace studora::shell {

namespace {

std::filesystem::path env_path(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  if (value == nullptr || *value == L'\0') return {};
  return std::filesystem::path(value);
}

}  // namespace

std::vector<std::filesystem::path> browser_candidates() {
  std::vector<std::filesystem::path> found;
  const auto x86 = env_path(L"ProgramFiles(x86)");
  const auto programs = env_path(L"ProgramFiles");
  const auto local = env_path(L"LOCALAPPDATA");
  for (const auto& root : {x86, programs, local}) {
    if (!root.empty()) found.push_back(root / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  }
  for (const auto& root : {programs, x86, local}) {
    if (!root.empty()) found.push_back(root / "Google" / "Chrome" / "Application" / "chrome.exe");
  }
  return found;
}

bool has_display() { return true; }

bool running_as_root() { return false; }

Result<std::filesystem::path> user_data_root() {
  const auto local = env_path(L"LOCALAPPDATA");
  if (local.empty()) return fail("LOCALAPPDATA is not set");
  return local / "Studora";
}

Result<std::unique_ptr<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
  // No sharing: a second open fails while this handle lives.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    return fail(err == ERROR_SHARING_VIOLATION ? file.string() + " is held by another launcher"
                                               : "cannot lock " + file.string() + ": system error " +
                                                     std::to_string(err));
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<long long>(handle)));
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace studora::shell
