#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "update/launch.h"

namespace studora::update {

Target host_target(std::string_view kind) { return {"linux", "x86_64", std::string(kind)}; }

Status start_installer(const InstallerCommand& command) {
  // Everything the child needs is made before fork: after it only async-signal-safe
  // calls are allowed in a threaded process.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec) without a word.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return fail(std::string("failed to start the installer: ") + std::strerror(errno));

  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return fail(std::string("failed to start the installer: ") + std::strerror(err));
  }
  if (child == 0) {
    // Intermediate child: a new session, then the installer in a grandchild so
    // that it is not the launcher's child and outlives it unattached.
    setsid();
    const pid_t installer = fork();
    if (installer == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      // The launcher's own descriptors (browser pipes, sockets) stay with it.
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      const int null_in = open("/dev/null", O_RDONLY);
      if (null_in >= 0) dup2(null_in, STDIN_FILENO);
      execvp(argv[0], argv.data());
      const int err = errno;
      [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
      _exit(127);
    }
    if (installer < 0) {
      const int err = errno;
      [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
    }
    _exit(0);
  }

  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    return fail("failed to start the installer " + command.program + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace studora::update
