#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shell/chromium/host_env.h"

namespace studora::shell {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::vector<std::filesystem::path> browser_candidates() {
  return {
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
      "/snap/bin/chromium",
      "/usr/bin/google-chrome-stable",
      "/usr/bin/google-chrome",
      "/opt/google/chrome/chrome",
      "/usr/bin/microsoft-edge-stable",
      "/usr/bin/microsoft-edge",
      "/opt/microsoft/msedge/msedge",
  };
}

bool has_display() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

bool running_as_root() { return ::geteuid() == 0; }

Result<std::filesystem::path> user_data_root() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::filesystem::path(data) / "studora";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail("neither XDG_DATA_HOME nor HOME names a folder");
  return std::filesystem::path(home) / ".local" / "share" / "studora";
}

Result<std::unique_ptr<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err == EWOULDBLOCK ? file.string() + " is held by another launcher"
                                   : "cannot lock " + file.string() + ": " + std::strerror(err));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

}  // namespace studora::shell
