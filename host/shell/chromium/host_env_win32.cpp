// Where the browser and the launcher's data folder are found on Windows: the shell's
// known folders and the registry's App Paths, never the narrow environment.
#include <windows.h>
#include <knownfolders.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/win32.h"
#include "shell/chromium/host_env.h"

namespace studora::shell {

namespace {

using platform::win32::known_folder;

// The program an App Paths entry names (its default value, an absolute path that
// may be quoted); empty when there is none. `view` picks the 32-bit view of the
// machine's registry where a 32-bit installer wrote its entry.
std::filesystem::path app_path(HKEY root, const wchar_t* exe, DWORD view = 0) {
  const std::wstring key = std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  DWORD size = 0;
  const DWORD types = RRF_RT_REG_SZ | view;  // REG_EXPAND_SZ values come expanded
  if (::RegGetValueW(root, key.c_str(), nullptr, types, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) {
    return {};
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, key.c_str(), nullptr, types, nullptr, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
  const std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path();
}

}  // namespace

std::vector<std::filesystem::path> browser_candidates() {
  std::vector<std::filesystem::path> found;
  const auto add = [&](const std::filesystem::path& path) {
    if (!path.empty() && std::ranges::find(found, path) == found.end()) found.push_back(path);
  };
  const auto x86 = known_folder(FOLDERID_ProgramFilesX86);
  const auto programs = known_folder(FOLDERID_ProgramFiles);
  const auto local = known_folder(FOLDERID_LocalAppData);
  // Edge: the stable channel, where the system registered it, then the others.
  for (const wchar_t* channel : {L"Edge", L"Edge Beta", L"Edge Dev", L"Edge SxS"}) {
    for (const auto& root : {x86, programs, local}) {
      if (!root.empty()) add(root / L"Microsoft" / channel / L"Application" / L"msedge.exe");
    }
    if (std::wstring_view(channel) == L"Edge") {
      add(app_path(HKEY_CURRENT_USER, L"msedge.exe"));
      add(app_path(HKEY_LOCAL_MACHINE, L"msedge.exe"));
      add(app_path(HKEY_LOCAL_MACHINE, L"msedge.exe", RRF_SUBKEY_WOW6432KEY));
    }
  }
  for (const auto& root : {programs, x86, local}) {
    if (!root.empty()) add(root / L"Google" / L"Chrome" / L"Application" / L"chrome.exe");
  }
  add(app_path(HKEY_CURRENT_USER, L"chrome.exe"));
  add(app_path(HKEY_LOCAL_MACHINE, L"chrome.exe"));
  add(app_path(HKEY_LOCAL_MACHINE, L"chrome.exe", RRF_SUBKEY_WOW6432KEY));
  return found;
}

Result<std::filesystem::path> user_data_root() {
  auto home = platform::user_data_home();
  if (!home) return home;
  return *home / L"Studora";
}

}  // namespace studora::shell
