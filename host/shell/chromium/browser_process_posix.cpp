// The browser process on POSIX: fork/exec with the pipe on fds 3 and 4, a process group
// of its own so that its helpers end with it, and a death signal so that it does not
// outlive a launcher that is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/chromium/browser_process.h"

namespace studora::shell {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  return {};
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(int command_read, int answer_write, int error_write, pid_t parent, const char* exe,
                             char* const* argv) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the launcher died before the prctl
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Move the pipe ends out of the way before placing them on 3 and 4.
  int in = ::fcntl(command_read, F_DUPFD, 10);
  int out = ::fcntl(answer_write, F_DUPFD, 10);
  int null = ::open("/dev/null", O_RDWR);
  if (in < 0 || out < 0 || null < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0 || ::dup2(null, 0) < 0 ||
      ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
    int err = errno;
    (void)!::write(error_write, &err, sizeof err);
    ::_exit(127);
  }
  ::execv(exe, argv);
  int err = errno;
  (void)!::write(error_write, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

struct BrowserProcess::Native {
  pid_t pid = -1;
  bool reaped = false;
  int commands = -1;  // our write end, the browser's fd 3
  int answers = -1;   // our read end, the browser's fd 4
  int wake[2] = {-1, -1};
  std::mutex reap_mutex;
};

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::filesystem::path& exe,
                                                              const std::vector<std::string>& args) {
  // A browser that goes away mid-write must give an error, not end the launcher.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> all;
  all.push_back(exe.string());
  all.insert(all.end(), args.begin(), args.end());
  all.emplace_back("--remote-debugging-pipe");
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int commands[2] = {-1, -1}, answers[2] = {-1, -1}, errors[2] = {-1, -1};
  auto native = std::make_unique<Native>();
  auto cleanup = [&] {
    for (int* fd : {&commands[0], &commands[1], &answers[0], &answers[1], &errors[0], &errors[1]}) close_fd(*fd);
  };
  for (int* pair : {commands, answers, errors, native->wake}) {
    if (auto made = make_pipe(pair); !made) {
      cleanup();
      close_fd(native->wake[0]);
      close_fd(native->wake[1]);
      return std::unexpected(made.error());
    }
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    cleanup();
    close_fd(native->wake[0]);
    close_fd(native->wake[1]);
    return fail(std::string("cannot start the browser: ") + std::strerror(errno));
  }
  if (pid == 0) exec_child(commands[0], answers[1], errors[1], parent, argv[0], argv.data());

  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  native->pid = pid;
  close_fd(commands[0]);
  close_fd(answers[1]);
  close_fd(errors[1]);
  native->commands = commands[1];
  native->answers = answers[0];
  commands[1] = answers[0] = -1;

  // The error pipe closes on a successful exec; otherwise it carries errno.
  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(errors[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close_fd(errors[0]);
  std::unique_ptr<BrowserProcess> process(new BrowserProcess(std::move(native)));
  if (got == static_cast<ssize_t>(sizeof err)) {
    process->terminate();
    return fail("cannot start the browser " + exe.string() + ": " + std::strerror(err));
  }
  return process;
}

BrowserProcess::BrowserProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}

BrowserProcess::~BrowserProcess() {
  terminate();
  close_fd(native_->answers);
  close_fd(native_->wake[0]);
  close_fd(native_->wake[1]);
}

std::size_t BrowserProcess::read_some(char* buffer, std::size_t size) {
  for (;;) {
    pollfd fds[2] = {{native_->answers, POLLIN, 0}, {native_->wake[0], POLLIN, 0}};
    if (native_->answers < 0) return 0;
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents != 0) return 0;
    ssize_t got = ::read(native_->answers, buffer, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

void BrowserProcess::stop_reading() {
  const char byte = 1;
  if (native_->wake[1] >= 0) (void)!::write(native_->wake[1], &byte, 1);
}

bool BrowserProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (native_->commands < 0) return false;
    ssize_t put = ::write(native_->commands, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool BrowserProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(native_->reap_mutex);
      if (native_->reaped) return true;
      int status = 0;
      pid_t done = ::waitpid(native_->pid, &status, WNOHANG);
      if (done == native_->pid || (done < 0 && errno == ECHILD)) {
        native_->reaped = true;
        // The helpers of a browser that ended by itself follow it; sweep any that linger.
        ::kill(-native_->pid, SIGKILL);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BrowserProcess::terminate() {
  {
    std::lock_guard lock(native_->reap_mutex);
    if (native_->pid > 0 && !native_->reaped) {
      // The whole group at once: renderers, the GPU process and the zygote go too.
      ::kill(-native_->pid, SIGKILL);
      ::kill(native_->pid, SIGKILL);
      int status = 0;
      while (::waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
      }
      native_->reaped = true;
    } else if (native_->pid > 0) {
      ::kill(-native_->pid, SIGKILL);
    }
  }
  close_fd(native_->commands);
  stop_reading();
}

long BrowserProcess::pid() const { return native_->pid; }

}  // namespace studora::shell
