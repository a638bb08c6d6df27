// The portable part of the link-scheme registration: the commands and texts,
// built by pure functions so that they are tested on every platform.
#include "registration.h"

#include <algorithm>
#include <optional>

#include "platform/platform.h"

namespace studora {

namespace {

// The current user's hive, which can be written without administrator rights.
constexpr std::string_view scheme_key = "HKCU\\Software\\Classes\\plinthwave";

// Escapes a desktop-entry string value: backslash and control characters.
std::string escape_desktop_value(std::string_view value) {
  // A single pass over the input, so a backslash added here is not escaped a second time.
  std::string out;
  for (const char ch : value) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

void register_link_scheme() {
  auto exe = platform::module_path();
  if (!exe) return;
  register_link_scheme(*exe, registration_time_limit);
}

// The quotes keep a path with spaces in one piece: C:\My Games\s.exe becomes "C:\My Games\s.exe"
// "%1", and Windows puts the link in place of %1. The path is not escaped, which works because a
// Windows file name cannot hold a double quote.
std::string launch_command(std::string_view exe_path) {
  std::string command = "\"";
  command += exe_path;
  command += "\" \"%1\"";
  return command;
}

std::vector<std::vector<std::string>> reg_argument_lists(std::string_view exe_path) {
  const std::string key(scheme_key);
  const std::string command_key = key + "\\shell\\open\\command";
  // /f overwrites an existing value without asking; a prompt would leave the run waiting for an
  // answer.
  return {
      {"reg", "add", key, "/ve", "/d", "URL:Studora game link", "/f"},
      {"reg", "add", key, "/v", "URL Protocol", "/d", "", "/f"},
      {"reg", "add", command_key, "/ve", "/d", launch_command(exe_path), "/f"},
  };
}

std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted;
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, since without quotes it would vanish from the command line.
  if (arg.empty() || arg.find_first_of(reserved) != std::string_view::npos) {
    quoted = "\"";
    for (const char ch : arg) {
      if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  // '%' starts a field code; a literal one is written twice.
  std::string out;
  for (const char ch : quoted) {
    out += ch;
    if (ch == '%') out += '%';
  }
  return out;
}

std::string desktop_entry(std::string_view exe_path) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Studora\n"
      "Comment=Opens Studora play links\n"
      "Exec=";
  // Quoting comes first and escaping last: /a $b turns into "/a \$b" and then into "/a \\$b" in
  // the file. The field code %u is joined on after desktop_exec_argument, which would have doubled
  // its percent sign.
  text += escape_desktop_value(desktop_exec_argument(exe_path) + " %u");
  text +=
      "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "Categories=Game;\n"
      "MimeType=x-scheme-handler/plinthwave;\n";
  return text;
}

std::string with_default_link_handler(std::string_view mimeapps, std::string_view desktop_file) {
  constexpr std::string_view group = "[Default Applications]";
  constexpr std::string_view key = "x-scheme-handler/plinthwave=";
  const std::string handler = std::string(key) + std::string(desktop_file);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < mimeapps.size();) {
    // Without a final newline find returns npos, and the minimum ends the last line at the end of
    // the text.
    const size_t end = std::min(mimeapps.find('\n', start), mimeapps.size());
    lines.push_back(mimeapps.substr(start, end - start));
    start = end + 1;
  }
  // Where the handler goes: its old line, else after the group's last line that is
  // not blank, else (no such group) a new group at the end.
  std::optional<size_t> replace, insert_after;
  bool in_group = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with('[')) {
      in_group = line.starts_with(group);
      // The header is the first candidate, so a group without entries gets the handler right below
      // it.
      if (in_group && !insert_after) insert_after = i;
    } else if (in_group && line.starts_with(key) && !replace) {
      replace = i;
    } else if (in_group && !line.empty() && !replace) {
      insert_after = i;
    }
  }
  std::string out;
  const auto add = [&out](std::string_view line) {
    out += line;
    out += '\n';
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    // An optional without a value equals no index, so at most one of the two branches ever places
    // the handler.
    add(replace == i ? std::string_view(handler) : lines[i]);
    if (!replace && insert_after == i) add(handler);
  }
  if (!replace && !insert_after) {
    // Sets the new group off with a blank line, unless the text is empty or already ends in one.
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
    add(group);
    add(handler);
  }
  return out;
}

}  // namespace studora
