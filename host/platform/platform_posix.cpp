// The OS layer on Linux and other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace studora::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> module_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot determine the executable's path: " + ec.message());
  return valid_utf8(path.string());
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(valid_utf8(argv[i]));
  return args;
}

Result<ExitStatus> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("no program to run");
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);

  // The child leads a process group of its own, so that a child that hangs can be
  // ended together with whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, raw[0], nullptr, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(err));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFSIGNALED(status)) return ExitStatus{128 + WTERMSIG(status)};
      return ExitStatus{WEXITSTATUS(status)};
    }
    if (done < 0 && errno != EINTR) return fail(std::string("cannot wait: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail("timed out");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

void show_error_message(std::string_view, std::string_view) {}

Result<std::filesystem::path> user_data_home() {
  // A relative value is ignored as if the variable were unset, and HOME is tried next.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::filesystem::path(data);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail("neither XDG_DATA_HOME nor HOME names a folder");
  return std::filesystem::path(home) / ".local" / "share";
}

Result<std::filesystem::path> user_config_home() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail("neither XDG_CONFIG_HOME nor HOME names a folder");
  return std::filesystem::path(home) / ".config";
}

namespace {

// A variable set to the empty string counts as unset.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool has_display() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

bool running_as_root() { return ::geteuid() == 0; }

Result<std::unique_ptr<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
  // O_CLOEXEC matters because an flock lock lasts as long as any copy of the descriptor is open: a
  // program started by the launcher would otherwise inherit one and keep the lock held.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(err == EWOULDBLOCK ? file.string() + " is held by another launcher"
                                   : "cannot lock " + file.string() + ": " + std::strerror(err));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

// Closing the descriptor releases the lock; the file itself stays on disk.
FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

}  // namespace studora::platform
