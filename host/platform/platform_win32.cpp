// The OS layer on Windows, and the Win32 helpers of platform/win32.h.
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/win32.h"

namespace studora::platform {

namespace win32 {

std::wstring wide(std::string_view utf8_text) {
  const std::u16string text = utf16_from_utf8(utf8_text);
  return std::wstring(text.begin(), text.end());
}

std::string utf8(std::wstring_view text) {
  return utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string error_text(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // WinHTTP's own numbers have their texts in winhttp.dll (loaded when they occur).
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = ::GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  wchar_t* buffer = nullptr;
  const DWORD size = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = size != 0 && buffer != nullptr ? utf8(std::wstring_view(buffer, size)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "system error " + std::to_string(code) : text;
}

std::string last_error_text() { return error_text(::GetLastError()); }

std::optional<std::wstring> environment(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    value.resize(size);  // the size needed, the terminator included
  }
}

std::filesystem::path known_folder(const KNOWNFOLDERID& id) {
  wchar_t* folder = nullptr;
  std::filesystem::path path;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &folder)) && folder != nullptr) {
    path = std::filesystem::path(folder);
  }
  ::CoTaskMemFree(folder);
  return path;
}

Result<Pipe> make_pipe() {
  HANDLE read = nullptr, write = nullptr;
  // No security attributes: neither end is inheritable, not even for a moment.
  if (!::CreatePipe(&read, &write, nullptr, 0)) return fail("cannot make a pipe: " + last_error_text());
  return Pipe{Handle(read), Handle(write)};
}

namespace {

// An inheritable copy of `handle`, made for one start; empty for a null handle.
Result<Handle> inheritable_copy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return fail("cannot hand a handle to the child: " + last_error_text());
  }
  return Handle(copy);
}

}  // namespace

namespace {

// What a child inherits: inheritable copies of its standard streams (the same handle
// copied once) and its own ends of pipes, all listed for PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
struct Inherited {
  std::vector<std::pair<HANDLE, Handle>> copies;  // original, copy
  HANDLE input = nullptr, output = nullptr, error = nullptr;
  std::vector<HANDLE> listed;
};

Result<Inherited> inherited_handles(const ChildOptions& options) {
  Inherited inherited;
  const auto copy_of = [&](HANDLE handle) -> Result<HANDLE> {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    for (const auto& [original, copy] : inherited.copies) {
      if (original == handle) return copy.get();
    }
    auto copy = inheritable_copy(handle);
    if (!copy) return std::unexpected(copy.error());
    inherited.copies.emplace_back(handle, std::move(*copy));
    return inherited.copies.back().second.get();
  };
  for (auto [from, to] : {std::pair{options.input, &inherited.input}, std::pair{options.output, &inherited.output},
                          std::pair{options.error, &inherited.error}}) {
    auto copy = copy_of(from);
    if (!copy) return std::unexpected(copy.error());
    *to = *copy;
  }
  for (const auto& [original, copy] : inherited.copies) inherited.listed.push_back(copy.get());
  // The extra handles are the child's own ends, named by their numbers in its command
  // line: they are marked inheritable themselves (the caller closes them after the start).
  for (HANDLE handle : options.extra) {
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return fail(last_error_text());
    }
    if (std::ranges::find(inherited.listed, handle) == inherited.listed.end()) inherited.listed.push_back(handle);
  }
  return inherited;
}

// A process-and-thread attribute list holding exactly `handles` as the handles to
// inherit; with none, an empty list (and the child inherits nothing at all).
class HandleList {
 public:
  HandleList() = default;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  Status init(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return fail(last_error_text());
    ready_ = true;
    if (!handles.empty() &&
        !::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail("cannot limit what it inherits: " + last_error_text());
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data()); }

 private:
  std::vector<char> memory_;
  bool ready_ = false;
};

// A job object that ends everything in it when its last handle closes.
Result<Handle> kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(last_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail(last_error_text());
  }
  return job;
}

}  // namespace

Result<Child> start_child(const ChildOptions& options) {
  if (options.argv.empty()) return fail("no program to run");
  const std::string name = (options.what.empty() ? "" : options.what + " ") +
                           (options.program.empty() ? options.argv[0] : utf8_path(options.program));
  const auto failed = [&name](const Error& error) { return fail("cannot start " + name + ": " + error.message); };

  auto inherited = inherited_handles(options);
  if (!inherited) return failed(inherited.error());
  // Nothing to hand down: no inheritance at all. Otherwise exactly the list, or no start.
  HandleList list;
  if (auto ready = list.init(inherited->listed); !ready) return failed(ready.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list.list();
  // Handed over explicitly: with no console of its own the child would otherwise
  // get a console of its own instead of these streams.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited->input;
  startup.StartupInfo.hStdOutput = inherited->output;
  startup.StartupInfo.hStdError = inherited->error;

  Child child;
  if (options.own_job) {
    auto job = kill_on_close_job();
    if (!job) return failed(job.error());
    child.job = std::move(*job);
  }

  std::wstring line = wide(quote_windows_command_line(options.argv));
  if (!options.parameters.empty()) line += L" " + wide(options.parameters);
  const std::wstring program = options.program.native();
  PROCESS_INFORMATION info{};
  // Without a program path the system looks argv[0] up on the search path, as the
  // shell would.
  if (!::CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                        inherited->listed.empty() ? FALSE : TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | (options.breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0),
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    return fail("cannot start " + name + ": " + last_error_text());
  }
  Handle thread(info.hThread);
  child.process.reset(info.hProcess);
  child.pid = info.dwProcessId;
  // In the job before its first instruction, so everything it starts is in it too.
  if (child.job && !::AssignProcessToJobObject(child.job.get(), child.process.get())) {
    const std::string why = last_error_text();
    ::TerminateProcess(child.process.get(), 1);
    return fail("cannot start " + name + ": " + why);
  }
  // Fails harmlessly when the launcher has no such right itself.
  if (options.foreground) ::AllowSetForegroundWindow(child.pid);
  ::ResumeThread(thread.get());
  return child;
}

}  // namespace win32

using win32::Handle;
using win32::wide;

Result<std::string> module_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return fail("cannot determine the executable's path: " + win32::last_error_text());
    if (size < buffer.size()) return win32::utf8(std::wstring_view(buffer.data(), size));
    if (buffer.size() >= 32768) return fail("cannot determine the executable's path: too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::utf8(list[i]));
  LocalFree(list);
  return args;
}

Result<ExitStatus> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("no program to run");
  win32::ChildOptions options;
  options.argv = argv;
  options.input = GetStdHandle(STD_INPUT_HANDLE);
  options.output = GetStdHandle(STD_OUTPUT_HANDLE);
  options.error = GetStdHandle(STD_ERROR_HANDLE);
  // The job ends the child together with whatever it started when it hangs.
  auto child = win32::start_child(options);
  if (!child) return std::unexpected(child.error());

  const auto ms = limit.count() < 0 ? 0 : limit.count();
  const DWORD wait = WaitForSingleObject(
      child->process.get(), ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms));
  if (wait != WAIT_OBJECT_0) {
    TerminateJobObject(child->job.get(), 1);
    WaitForSingleObject(child->process.get(), 5000);
    return fail("timed out");
  }
  DWORD code = 0;
  GetExitCodeProcess(child->process.get(), &code);
  return ExitStatus{static_cast<int>(code)};
}

std::filesystem::path temp_dir() {
  std::wstring buffer(MAX_PATH + 2, L'\0');
  for (;;) {
    const DWORD size = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (size == 0) return std::filesystem::path(L"C:\\Windows\\Temp");
    if (size < buffer.size()) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    buffer.resize(size + 1);
  }
}

void show_error_message(std::string_view title, std::string_view text) {
  const std::wstring wide_title = wide(title);
  const std::wstring wide_text = wide(text);
  MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::optional<std::string> environment_variable(std::string_view name) {
  auto value = win32::environment(wide(name).c_str());
  if (!value) return std::nullopt;
  return win32::utf8(*value);
}

Result<std::filesystem::path> user_data_home() {
  // From the shell, never from the environment: the C runtime's copy of it went
  // through the ANSI code page and has lost every letter outside it.
  auto folder = win32::known_folder(FOLDERID_LocalAppData);
  if (folder.empty()) return fail("the user's local application data folder is unknown");
  return folder;
}

Result<std::filesystem::path> user_config_home() {
  auto folder = win32::known_folder(FOLDERID_RoamingAppData);
  if (folder.empty()) return fail("the user's roaming application data folder is unknown");
  return folder;
}

bool has_display() { return true; }

bool running_as_root() { return false; }

Result<std::unique_ptr<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
  // No sharing: a second open fails while this handle lives.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    return fail(err == ERROR_SHARING_VIOLATION ? utf8_path(file) + " is held by another launcher"
                                               : "cannot lock " + utf8_path(file) + ": " + win32::error_text(err));
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<long long>(handle)));
}

// Closing the handle ends the exclusive access, so another launcher can then open the file.
FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace studora::platform
