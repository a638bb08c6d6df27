// Facts about the machine the launcher runs on that decide how the browser is started.
// Implemented per platform (host_env_posix.cpp, host_env_win32.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "error.h"

namespace studora::shell {

// The usual install locations of a Chromium-family browser, most preferred first.
std::vector<std::filesystem::path> browser_candidates();

// True when windows can be shown (on Linux: DISPLAY or WAYLAND_DISPLAY is set).
bool has_display();

// True when the launcher runs with administrator rights (root), under which the
// browser refuses to start its sandbox.
bool running_as_root();

// The launcher's per-user data folder: $XDG_DATA_HOME/studora (default
// ~/.local/share/studora) on Linux, %LOCALAPPDATA%\Studora on Windows. Not created.
Result<std::filesystem::path> user_data_root();

// An exclusive lock on `file` (created when missing), held until the object is
// destroyed or the process ends. Fails when another process holds it.
class FileLock {
 public:
  static Result<std::unique_ptr<FileLock>> try_lock(const std::filesystem::path& file);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(long long handle) : handle_(handle) {}
  long long handle_;
};

}  // namespace studora::shell
