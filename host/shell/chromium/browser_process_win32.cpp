// The browser process on Windows: two inherited anonymous pipes named to the browser by
// --remote-debugging-io-pipes, and a job object that ends every process of the browser
// when it is closed, so that nothing outlives the launcher.
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/platform.h"
#include "shell/chromium/browser_process.h"

namespace studora::shell {

namespace {

// How long an ended browser is given to be gone before its handles are closed.
constexpr DWORD terminate_limit_ms = 5000;

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = nullptr;
}

std::string last_error_text() { return "system error " + std::to_string(::GetLastError()); }

}  // namespace

struct BrowserProcess::Native {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE commands = nullptr;  // our write end
  HANDLE answers = nullptr;   // our read end
  DWORD pid = 0;
  bool stopped = false;
  std::mutex mutex;
};

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::filesystem::path& exe,
                                                              const std::vector<std::string>& args) {
  auto native = std::make_unique<Native>();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE command_read = nullptr, answer_write = nullptr;
  if (!::CreatePipe(&command_read, &native->commands, &inherit, 0) ||
      !::CreatePipe(&native->answers, &answer_write, &inherit, 0)) {
    close_handle(command_read);
    close_handle(native->commands);
    return fail("cannot make a pipe: " + last_error_text());
  }
  // Only the browser's ends are inherited.
  ::SetHandleInformation(native->commands, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(native->answers, HANDLE_FLAG_INHERIT, 0);

  native->job = ::CreateJobObjectW(nullptr, nullptr);
  if (native->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(native->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  std::vector<std::string> all;
  all.push_back(exe.string());
  all.insert(all.end(), args.begin(), args.end());
  all.emplace_back("--remote-debugging-pipe");
  all.push_back("--remote-debugging-io-pipes=" + std::to_string(reinterpret_cast<std::uintptr_t>(command_read)) +
                "," + std::to_string(reinterpret_cast<std::uintptr_t>(answer_write)));
  std::u16string line = platform::utf16_from_utf8(platform::quote_windows_command_line(all));
  std::u16string app = platform::utf16_from_utf8(exe.string());

  // Hand down exactly the two pipe ends, nothing else the launcher holds.
  HANDLE inherited[2] = {command_read, answer_write};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  bool listed = ::InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                            nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = listed ? list : nullptr;
  PROCESS_INFORMATION info{};
  BOOL started =
      ::CreateProcessW(reinterpret_cast<LPCWSTR>(app.c_str()), reinterpret_cast<LPWSTR>(line.data()), nullptr,
                       nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &startup.StartupInfo, &info);
  const std::string start_error = started ? "" : last_error_text();
  if (listed) ::DeleteProcThreadAttributeList(list);
  close_handle(command_read);
  close_handle(answer_write);
  if (!started) {
    close_handle(native->commands);
    close_handle(native->answers);
    close_handle(native->job);
    return fail("cannot start the browser " + exe.string() + ": " + start_error);
  }
  // In the job before its first instruction, so every helper it starts is in it too.
  if (native->job != nullptr) ::AssignProcessToJobObject(native->job, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  native->process = info.hProcess;
  native->pid = info.dwProcessId;
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(std::move(native)));
}

BrowserProcess::BrowserProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}

BrowserProcess::~BrowserProcess() {
  terminate();
  close_handle(native_->answers);
  close_handle(native_->process);
  close_handle(native_->job);
}

std::size_t BrowserProcess::read_some(char* buffer, std::size_t size) {
  DWORD got = 0;
  if (native_->answers == nullptr) return 0;
  if (!::ReadFile(native_->answers, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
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
  if (native_->answers != nullptr) ::CancelIoEx(native_->answers, nullptr);
}

bool BrowserProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    if (native_->commands == nullptr ||
        !::WriteFile(native_->commands, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

bool BrowserProcess::wait_for_exit(std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(native_->process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

void BrowserProcess::terminate() {
  if (native_->job != nullptr) ::TerminateJobObject(native_->job, 1);
  if (native_->process != nullptr && ::WaitForSingleObject(native_->process, 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(native_->process, 1);
    ::WaitForSingleObject(native_->process, terminate_limit_ms);
  }
  close_handle(native_->commands);
  stop_reading();
}

long BrowserProcess::pid() const { return static_cast<long>(native_->pid); }

}  // namespace studora::shell
