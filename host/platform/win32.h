// The Win32 helpers of the launcher's Windows files (only *_win32.cpp and the Windows
// tests include this): wide text, the system's error texts, an owning handle, the
// environment and known folders read in UTF-16, and the one way to start a child
// process. Implemented in platform_win32.cpp.
#pragma once

#include <windows.h>
#include <shtypes.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace studora::platform::win32 {

// UTF-8 to the system's UTF-16 and back; invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);

// The system's text for an error number (WinHTTP's own numbers included), without
// the line end it comes with; "system error <n>" when the system has none.
std::string error_text(DWORD code);
// error_text(GetLastError()).
std::string last_error_text();

// Owns a kernel handle (a null or invalid one is empty); closed when destroyed.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// An environment variable read in UTF-16 (never through the C runtime's narrow
// copy); empty when unset.
std::optional<std::wstring> environment(const wchar_t* name);

// A folder of the shell's known folders (FOLDERID_LocalAppData, …); empty when the
// system has none.
std::filesystem::path known_folder(const KNOWNFOLDERID& id);

// One pipe whose both ends are not inheritable.
struct Pipe {
  Handle read;
  Handle write;
};
Result<Pipe> make_pipe();

// A started child: its process and, when it was asked for, the job object that ends
// it with everything it starts once the job handle is closed or terminated.
struct Child {
  Handle process;
  Handle job;
  DWORD pid = 0;
};

// How a child is started.
struct ChildOptions {
  // The program to run; empty: argv[0] is looked up on the search path.
  std::filesystem::path program;
  // The arguments, program name first, joined by the standard quoting rules.
  std::vector<std::string> argv;
  // Put after them as it is: parameters the caller has quoted already.
  std::string parameters;
  // Standard streams; null ones are left to the system (none without a console).
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // The child's own ends of pipes, named to it by their numbers (the DevTools pipe):
  // marked inheritable themselves; the caller closes them once the child runs.
  std::vector<HANDLE> extra;
  // In a job object of its own that ends it and what it starts when closed.
  bool own_job = true;
  // Passes the launcher's right to bring a window to the front on to the child before
  // it runs (AllowSetForegroundWindow), so that its window is not opened behind others.
  bool foreground = false;
  // Out of the job object the launcher runs in (CREATE_BREAKAWAY_FROM_JOB); fails
  // where that job does not allow it.
  bool breakaway = false;
  // What the program is to the user, in a failure's text: "cannot start <what> <program>: …".
  std::string what;
};

// Starts a child without a console window. Exactly the streams (inheritable copies
// made for the start only) and the extra handles are inherited: they are listed in
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so that nothing else the launcher holds (nor a
// handle another thread makes meanwhile) reaches the child. The child is put in its
// job before its first instruction. Fails with the system's text; a handle list that
// cannot be built fails the start rather than handing down everything.
Result<Child> start_child(const ChildOptions& options);

}  // namespace studora::platform::win32
