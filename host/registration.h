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

// Registers `exe_path`: the per-user registry on Windows, each `reg` run waited for
// at most `limit`; a desktop entry and the user's default handler on Linux.
void register_link_scheme(std::string_view exe_path, std::chrono::milliseconds limit);

// Windows: the three `reg` runs, each a full argument list starting with "reg".
std::vector<std::vector<std::string>> reg_argument_lists(std::string_view exe_path);

// Windows: the registered launch command, "\"<exe>\" \"%1\"".
std::string launch_command(std::string_view exe_path);

// Linux desktop: the entry's file name and its full text.
inline constexpr std::string_view desktop_entry_file = "com.studora.launcher.desktop";
std::string desktop_entry(std::string_view exe_path);

// Linux desktop: the text of a mimeapps.list (the user's default applications) with
// `desktop_file` as the default handler of play links, in the "[Default Applications]"
// group, which is added at the end when missing. An earlier handler line of the
// scheme is replaced in place; every other line, group and comment is kept as it is.
std::string with_default_link_handler(std::string_view mimeapps, std::string_view desktop_file);

// One argument of a desktop entry's Exec key, quoted by the Desktop Entry rules
// (reserved characters put the argument in double quotes, with '"', '`', '$' and
// '\' escaped inside; '%' doubled), before the key's value is itself escaped.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace studora
