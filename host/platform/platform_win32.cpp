// The OS layer on Windows.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace studora::platform {

namespace {

// wchar_t is 16 bits wide on Windows, so the code units can be reread as char16_t without
// conversion.
std::u16string from_wide(const wchar_t* text, std::size_t size) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), size);
}

std::wstring to_wide(std::string_view text) {
  std::u16string wide = utf16_from_utf8(text);
  return std::wstring(wide.begin(), wide.end());
}

// Gives the system's text for an error code without its final line break, or "error 5" for code 5
// when the system has no text.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast of a pointer to a pointer. Inserts are ignored because no arguments are passed for them.
  const DWORD size =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = size ? utf8_from_utf16(from_wide(buffer, size)) : "error " + std::to_string(code);
  // The text was copied into a string above, so the system's buffer can go.
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Owns a kernel handle.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // Windows calls report failure with either value, depending on the function, so both count as
    // holding nothing.
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle) {
    if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::string> module_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return fail("cannot determine the executable's path: " + system_message(GetLastError()));
    // A result equal to the buffer size means the path was cut off, so only a smaller one is
    // accepted. The buffer otherwise doubles from 260 through 520 and 1040 up to 33280, where the
    // next check gives up.
    if (size < buffer.size()) return utf8_from_utf16(from_wide(buffer.data(), size));
    if (buffer.size() >= 32768) return fail("cannot determine the executable's path: too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // When splitting fails the list is empty, without even a program path, so callers must check
  // before taking the first element.
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(utf8_from_utf16(from_wide(wide[i], wcslen(wide[i]))));
  // The array and its strings are one allocation, released by one call.
  LocalFree(wide);
  return args;
}

Result<ExitStatus> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               Streams streams) {
  if (argv.empty()) return fail("no program to run");
  // Kept in a named, writable string because CreateProcessW may modify the command line it is
  // given.
  std::wstring line = to_wide(quote_windows_command_line(argv));

  // A job object ends the child together with whatever it started when it hangs.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  // Without a job the child still runs, but a timeout can then end only the child itself.
  if (job.get()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // Closing the last handle of the job ends whatever is still in it. This also applies on a
    // normal return, when the local handle closes: processes the child left running in the job do
    // not outlive this call.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Declared out here so that the NUL handles stay open until the child has been created with
  // them.
  Handle null_in, null_out;
  if (streams == Streams::inherit) {
    // Handed over explicitly: with no window of its own the child would otherwise
    // get a console of its own instead of the launcher's streams.
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  } else {
    // The TRUE makes the handles inheritable; without it the child could not use them as its
    // streams.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    null_in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                              0, nullptr));
    null_out.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr));
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = null_in.get();
    startup.hStdOutput = null_out.get();
    startup.hStdError = null_out.get();
  }
  PROCESS_INFORMATION process{};
  // No application name: the system looks the program up on the search path, as
  // the shell would. The standard streams are inherited.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                      &process)) {
    return fail("cannot start " + argv[0] + ": " + system_message(GetLastError()));
  }
  // Both handles belong to the caller once the process exists, and these owners close them on each
  // return path below.
  Handle thread(process.hThread);
  Handle child(process.hProcess);
  // The child is still suspended, so it cannot start anything before it is in the job. Resuming
  // first would let early descendants escape the kill.
  if (job.get()) AssignProcessToJobObject(job.get(), child.get());
  ResumeThread(thread.get());

  // A negative limit becomes zero. A limit of INFINITE or more is cut to one less, since that
  // value itself would mean waiting forever.
  const auto ms = limit.count() < 0 ? 0 : limit.count();
  const DWORD wait = WaitForSingleObject(
      child.get(), ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms));
  // Anything but a finished child, a failed wait included, is handled as a timeout.
  if (wait != WAIT_OBJECT_0) {
    if (job.get()) TerminateJobObject(job.get(), 1);
    TerminateProcess(child.get(), 1);
    // Termination is only requested by the calls above, so this gives the child up to five seconds
    // to be really gone.
    WaitForSingleObject(child.get(), 5000);
    return fail("timed out");
  }
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  return ExitStatus{static_cast<int>(code)};
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD size = GetTempPathW(MAX_PATH + 2, buffer);
  // On success the size leaves out the terminating null; a size beyond the buffer is the room that
  // would have been needed, and the buffer then holds no usable path.
  if (size == 0 || size > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, size));
}

void show_error_message(std::string_view title, std::string_view text) {
  const std::wstring wide_title = to_wide(title);
  const std::wstring wide_text = to_wide(text);
  // There is no owner window, so the box is asked to come to the foreground rather than open
  // behind other windows.
  MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Result<std::filesystem::path> user_data_home() {
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  // An empty value is refused too, as it would give an empty path.
  if (local == nullptr || *local == L'\0') return fail("LOCALAPPDATA is not set");
  return std::filesystem::path(local);
}

Result<std::filesystem::path> user_config_home() {
  const wchar_t* roaming = ::_wgetenv(L"APPDATA");
  if (roaming == nullptr || *roaming == L'\0') return fail("APPDATA is not set");
  return std::filesystem::path(roaming);
}

bool has_display() { return true; }

bool running_as_root() { return false; }

Result<std::unique_ptr<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
  // No sharing: a second open fails while this handle lives.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with this value, not with null.
  if (handle == INVALID_HANDLE_VALUE) {
    // Read at once, before another system call can replace it.
    const DWORD err = ::GetLastError();
    return fail(err == ERROR_SHARING_VIOLATION
                    ? file.string() + " is held by another launcher"
                    : "cannot lock " + file.string() + ": system error " + std::to_string(err));
  }
  // The handle travels as an integer because the portable class has one field for both systems;
  // the destructor casts it back.
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<long long>(handle)));
}

// Closing the handle ends the exclusive access, so another launcher can then open the file.
FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace studora::platform
