// The operating-system layer: one portable interface, implemented per platform in
// platform_posix.cpp and platform_win32.cpp. Text is UTF-8 throughout.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/text.h"

namespace studora::platform {

// Full path of the running executable. On Windows the module file name; a sequence
// that is not valid UTF-16 becomes U+FFFD.
Result<std::string> module_path();

// The process's arguments, program path first, as UTF-8. On Windows the command
// line is split by the system (CommandLineToArgvW) and argc/argv are ignored.
// Bytes that are not valid text become U+FFFD; no argument is ever dropped.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// How a finished child ended.
struct ExitStatus {
  int code = 0;  // the exit code, or 128 + signal number when ended by a signal
};

// Starts `argv[0]` (looked up on PATH when it holds no path separator) with the
// arguments that follow, no console window on Windows, and waits for it. The child's
// standard streams are the launcher's. A child still running after `limit` is
// ended (with everything it started, where the system allows) and the result is the error "timed out". Fails with a
// text when the program cannot be started.
Result<ExitStatus> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Joins arguments into one Windows command line so that the standard splitting
// rules (CommandLineToArgvW, the C runtime) give back exactly the same arguments:
// blanks, tabs, empty arguments, double quotes and backslash runs are handled.
// Pure and portable; every process the launcher starts on Windows goes through it.
std::string quote_windows_command_line(const std::vector<std::string>& args);
std::string quote_windows_argument(std::string_view arg);

// Encloses one argument in double quotes by the same rules, whatever it holds: each
// run of backslashes before a quote (the closing one included) is doubled and an
// embedded quote gets a backslash of its own. For callers whose own rule decides
// when quoting is needed (the NSIS installer's argument escaping).
std::string enclose_windows_argument(std::string_view arg);

// An environment variable as UTF-8; nothing when unset. On Windows read in UTF-16
// from the process's own environment, never from the C runtime's narrow copy.
std::optional<std::string> environment_variable(std::string_view name);

// The user's temporary folder (GetTempPathW on Windows, so that its name keeps every
// letter); a system default when none is set. The one way the launcher finds it.
std::filesystem::path temp_dir();

// The user's folder for programs' data: $XDG_DATA_HOME when set and absolute, else
// ~/.local/share, on Linux; the shell's known folder of local application data on
// Windows (%LOCALAPPDATA%). Not created. Fails when none
// can be found.
Result<std::filesystem::path> user_data_home();

// The user's folder for programs' settings: $XDG_CONFIG_HOME when set and absolute,
// else ~/.config, on Linux; the shell's known folder of roaming application data on
// Windows (%APPDATA%). Not created. Fails when none can
// be found.
Result<std::filesystem::path> user_config_home();

// Writes `bytes` to a new file beside `path` and moves it over `path`, so that a
// reader sees the old file or the new one, never half of one. Fails with
// "cannot write <path>" and leaves nothing behind.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole of a plain file. Fails with "cannot read <path>" when `path` is not a
// plain file (or a link to one) or cannot be read.
Result<std::string> read_file(const std::filesystem::path& path);

// True when windows can be shown (on Linux: DISPLAY or WAYLAND_DISPLAY is set).
bool has_display();

// True when the program runs as root on Linux; never on Windows, where the browser's
// sandbox runs with any rights.
bool running_as_root();

// An exclusive lock on `file` (created when missing), held until the object is
// destroyed or the process ends. Fails when another process holds it.
class FileLock {
 public:
  static Result<std::unique_ptr<FileLock>> try_lock(const std::filesystem::path& file);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(long long handle) : handle_(handle) {}
  long long handle_;
};

// Tells the user about an error that stops the program, where a windowed program's
// error stream goes nowhere: on Windows a message box with `title` and `text`,
// returning once the user has closed it; elsewhere nothing (the error stream is read
// there).
void show_error_message(std::string_view title, std::string_view text);

}  // namespace studora::platform
