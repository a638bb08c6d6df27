// The command line an installer is started with, built as pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/release.h"

namespace studora::update {

struct InstallerCommand {
  std::string program;
  // What the installer should receive as its arguments, one entry each; a POSIX
  // start passes these as they are.
  std::vector<std::string> argv;
  // The same as one Windows parameter text (escaped and joined with single spaces),
  // handed to the shell's "open".
  std::string parameters;
};

// NSIS: an empty argument or one with a space, a tab or "/" is put in double
// quotes; inside, backslashes before a quote or the closing quote are doubled and
// each quote gets one more. Other arguments stay as they are.
std::string escape_nsis_argument(std::string_view arg);

// MSI properties: "" -> four quotes; without blanks and quotes unchanged; else each
// quote becomes four and the whole is put between two quotes on each side, except
// that a "-name=value" argument keeps "-name=" outside and quotes only the value.
std::string escape_msi_argument(std::string_view arg);

// The installer executable itself, with the mode flags, "/UPDATE", and when
// restarting "/R" (not in "basicUi") and "/ARGS" with the launcher's arguments,
// then the configured installer arguments.
InstallerCommand nsis_command(const std::string& installer, const InstallSettings& settings);

// The longest command line, in UTF-16 units, that an NSIS installer reads whole: NSIS
// keeps 1,024 with the terminating zero, and the installer refuses a line of the
// full 1,023 since it cannot tell whether it was cut.
inline constexpr std::size_t nsis_longest_line = 1022;

// Whether an NSIS installer gets `command` whole: the line the shell makes of it (the
// program in quotes, a blank, the parameters) and, with "/ARGS", the line the
// installer then starts `launcher` with (its path in quotes, a blank, everything after
// "/ARGS ") must each fit in nsis_longest_line. Otherwise an error saying so: the
// installer would start the launcher with its arguments cut short.
Status check_nsis_line_length(const InstallerCommand& command, std::string_view launcher);

// msiexec with "/i", the package path, the mode flags and "/promptrestart", the
// configured installer arguments, and when restarting AUTOLAUNCHAPP and
// LAUNCHAPPARGS. `system_root` is the value of SYSTEMROOT, when set.
InstallerCommand msi_command(const std::string& package, const InstallSettings& settings,
                             const std::optional<std::string>& system_root);

// `text` with the login token of every play link in it replaced by "***", so a
// command line can go to a log without the secret.
std::string mask_tokens(std::string_view text);

}  // namespace studora::update
