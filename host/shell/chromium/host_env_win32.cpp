/*
 * Builds browser paths from the Windows folder variables, Edge before Chrome, without checking
 * that the files exist, and places the data folder under the user's data home.
 */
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
  // Unset and empty both give an empty path, which the loops below skip, so no relative path is
  // listed.
  if (value == nullptr || *value == L'\0') return {};
  return std::filesystem::path(value);
}

}  // namespace

std::vector<std::filesystem::path> browser_candidates() {
  std::vector<std::filesystem::path> found;
  const auto x86 = env_path(L"ProgramFiles(x86)");
  const auto programs = env_path(L"ProgramFiles");
  const auto local = env_path(L"LOCALAPPDATA");
  // With only LOCALAPPDATA unset, the two loops give four paths instead of six.
  for (const auto& root : {x86, programs, local}) {
    if (!root.empty()) found.push_back(root / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  }
  for (const auto& root : {programs, x86, local}) {
    if (!root.empty()) found.push_back(root / "Google" / "Chrome" / "Application" / "chrome.exe");
  }
  return found;
}

Result<std::filesystem::path> user_data_root() {
  auto home = platform::user_data_home();
  if (!home) return home;
  return *home / "Studora";
}

}  // namespace studora::shell
