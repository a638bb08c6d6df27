// The browser process on Windows: two anonymous pipes whose browser ends are handed
// down, and only they, and named to the browser by --remote-debugging-io-pipes, and a
// job object that ends every process of the browser when it is closed, so that
// nothing outlives the launcher.
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win32.h"
#include "shell/chromium/browser_process.h"

namespace studora::shell {

namespace {

using platform::win32::Handle;

// How long an ended browser is given to be gone before its handles are closed.
constexpr DWORD terminate_limit_ms = 5000;

}  // namespace

struct BrowserProcess::Native {
  Handle process;
  Handle job;
  Handle commands;  // our write end
  Handle answers;   // our read end
  DWORD pid = 0;
  bool stopped = false;
  std::mutex mutex;
};

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::filesystem::path& exe,
                                                              const std::vector<std::string>& args) {
  const std::string name = platform::utf8_path(exe);
  // Neither pipe is ever inheritable as a whole: the browser's two ends are marked
  // for its start alone, and listed as the only handles it gets.
  auto commands = platform::win32::make_pipe();
  if (!commands) return std::unexpected(commands.error());
  auto answers = platform::win32::make_pipe();
  if (!answers) return std::unexpected(answers.error());

  platform::win32::ChildOptions options;
  options.program = exe;
  options.argv.push_back(name);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.argv.emplace_back("--remote-debugging-pipe");
  options.argv.push_back(
      "--remote-debugging-io-pipes=" + std::to_string(reinterpret_cast<std::uintptr_t>(commands->read.get())) +
      "," + std::to_string(reinterpret_cast<std::uintptr_t>(answers->write.get())));
  options.extra = {commands->read.get(), answers->write.get()};
  // The browser's window is the launcher's: it may come to the front.
  options.foreground = true;
  options.what = "the browser";
  auto child = platform::win32::start_child(options);
  if (!child) return std::unexpected(child.error());

  auto native = std::make_unique<Native>();
  native->process = std::move(child->process);
  native->job = std::move(child->job);
  native->pid = child->pid;
  native->commands = std::move(commands->write);
  native->answers = std::move(answers->read);
  // The browser's ends close here with the pipes' remains: once the browser is gone,
  // reads see the end of the pipe.
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(std::move(native)));
}

BrowserProcess::BrowserProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}

BrowserProcess::~BrowserProcess() { terminate(); }

std::size_t BrowserProcess::read_some(char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!native_->answers) return 0;
  if (!::ReadFile(native_->answers.get(), buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  {
    std::lock_guard lock(native_->mutex);
    if (native_->stopped) return 0;
  }
  return got;
}

void BrowserProcess::stop_reading() {
  std::lock_guard lock(native_->mutex);
  native_->stopped = true;
  // A blocked ReadFile on an anonymous pipe returns once the writer is gone (after
  // terminate) or when the call is cancelled.
  if (native_->answers) ::CancelIoEx(native_->answers.get(), nullptr);
}

bool BrowserProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!native_->commands ||
        !::WriteFile(native_->commands.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

bool BrowserProcess::wait_for_exit(std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(native_->process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

void BrowserProcess::terminate() {
  if (native_->job) ::TerminateJobObject(native_->job.get(), 1);
  if (native_->process && ::WaitForSingleObject(native_->process.get(), 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(native_->process.get(), 1);
    ::WaitForSingleObject(native_->process.get(), terminate_limit_ms);
  }
  native_->commands.reset();
  stop_reading();
}

long BrowserProcess::pid() const { return static_cast<long>(native_->pid); }

}  // namespace studora::shell
