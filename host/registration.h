// Registers this executable, for the current user, as the handler of play links
// ("plinthwave:"). Runs on every start, before the arguments are looked at; every
// failure is ignored and nothing is printed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace studora {

// How long one registration command may run before it is ended; a hung command
// must not keep the window from opening.
inline constexpr std::chrono::milliseconds registration_time_limit{5000};

// Looks up the running executable and registers it; does nothing when its path
// cannot be determined.
void register_link_scheme();

// Registers `exe_path`: the per-user registry on Windows, a desktop entry and the
// desktop's default handler on Linux. Each command is waited for, at most `limit`.
void register_link_scheme(std::string_view exe_path, std::chrono::milliseconds limit);

// Windows: the three `reg` runs, each a full argument list starting with "reg".
std::vector<std::vector<std::string>> reg_argument_lists(std::string_view exe_path);

// Windows: the registered launch command, "\"<exe>\" \"%1\"".
std::string launch_command(std::string_view exe_path);

// Linux desktop: the entry's file name, its full text, and the commands that make
// it the scheme's default handler.
inline constexpr std::string_view desktop_entry_file = "com.studora.launcher.desktop";
std::string desktop_entry(std::string_view exe_path);
std::vector<std::vector<std::string>> xdg_mime_argument_lists();

// One argument of a desktop entry's Exec key, quoted by the Desktop Entry rules
// (reserved characters put the argument in double quotes, with '"', '`', '$' and
// '\' escaped inside; '%' doubled), before the key's value is itself escaped.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace studora
