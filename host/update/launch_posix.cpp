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

namespace {

// The installer's own process, after the second fork: the signal state of a fresh
// program, none of the launcher's descriptors but the standard streams (stdin from
// /dev/null), then the installer. A failed exec is written to `report`. Only
// async-signal-safe calls: the launcher is threaded.
[[noreturn]] void exec_installer(char* const* argv, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // The launcher's own descriptors (browser pipes, sockets) stay with it.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, STDIN_FILENO);
  execvp(argv[0], argv);
  const int err = errno;
  [[maybe_unused]] ssize_t n = write(report, &err, sizeof err);
  _exit(127);
}

// The intermediate child: a new session, then the installer in a grandchild so that
// it is not the launcher's child and outlives it unattached. A failed fork is written
// to `report`.
[[noreturn]] void start_detached(char* const* argv, int report) {
  setsid();
  const pid_t installer = fork();
  if (installer == 0) exec_installer(argv, report);
  if (installer < 0) {
    const int err = errno;
    [[maybe_unused]] ssize_t n = write(report, &err, sizeof err);
  }
  _exit(0);
}

// Reaps the intermediate child, then reads what the grandchild reported: nothing once
// the installer runs, or the error number of its failed start.
Status wait_for_start(pid_t child, int report, const std::string& program) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got = 0;
  do {
    got = read(report, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close(report);
  if (got == static_cast<ssize_t>(sizeof err)) {
    return fail("failed to start the installer " + program + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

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
  if (child == 0) start_detached(argv.data(), report[1]);

  close(report[1]);
  return wait_for_start(child, report[0], command.program);
}

}  // namespace studora::update
