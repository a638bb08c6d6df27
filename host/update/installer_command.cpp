#include "update/installer_command.h"

#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace studora::update {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// A path among the msiexec parameters: quoted when it holds a blank or a tab
// (Windows paths cannot hold double quotes).
std::string quote_path(const std::string& path) {
  if (!path.empty() && path.find_first_of(" \t") == std::string::npos) return path;
  return "\"" + path + "\"";
}

std::size_t utf16_length(std::string_view text) { return platform::utf16_from_utf8(text).size(); }

}  // namespace

std::string escape_nsis_argument(std::string_view arg) {
  // A slash also forces quoting, since NSIS switches such as /R begin with one; an empty argument
  // is quoted so that it does not vanish from the joined string.
  if (!arg.empty() && arg.find_first_of(" \t/") == std::string_view::npos) return std::string(arg);
  return platform::enclose_windows_argument(arg);
}

// The result is placed inside the quoted LAUNCHAPPARGS value, where Windows Installer reads two
// double quotes as one literal quote. Each enclosing quote is therefore written twice.
std::string escape_msi_argument(std::string_view arg) {
  // Four quotes inside the property value read as two, which is an empty quoted argument.
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  const auto quote = [](std::string_view text) {
    std::string out = "\"\"";
    for (char c : text) {
      if (c == '"') {
        out += "\"\"\"\"";
      } else {
        out += c;
      }
    }
    return out + "\"\"";
  };
  const std::size_t eq = arg.find('=');
  // Only the value of an option is quoted: --name=a b becomes --name=""a b"".
  if (arg.front() == '-' && eq != std::string_view::npos) {
    return std::string(arg.substr(0, eq + 1)) + quote(arg.substr(eq + 1));
  }
  return quote(arg);
}

InstallerCommand nsis_command(const std::string& installer, const InstallSettings& s) {
  InstallerCommand cmd;
  cmd.program = installer;
  std::vector<std::string> params;
  if (s.install_mode == "basicUi") {
    cmd.argv = {"/UPDATE"};
  } else if (s.install_mode == "quiet") {
    cmd.argv = {"/S", "/UPDATE"};
  } else {
    cmd.argv = {"/P", "/UPDATE"};
  }
  params = cmd.argv;
  if (s.restart) {
    // In basicUi mode /R is left out, but /ARGS and the launcher arguments are still passed.
    if (s.install_mode != "basicUi") {
      cmd.argv.emplace_back("/R");
      params.emplace_back("/R");
    }
    cmd.argv.emplace_back("/ARGS");
    params.emplace_back("/ARGS");
    for (const std::string& arg : s.launcher_args) {
      cmd.argv.push_back(arg);
      params.push_back(escape_nsis_argument(arg));
    }
  }
  for (const std::string& arg : s.installer_args) {
    cmd.argv.push_back(arg);
    params.push_back(arg);
  }
  cmd.parameters = join(params);
  return cmd;
}

Status check_nsis_line_length(const InstallerCommand& command, std::string_view launcher) {
  const auto quoted_line = [](std::string_view program, std::string_view parameters) {
    return utf16_length(program) + 3 + utf16_length(parameters);
  };
  bool fits = quoted_line(command.program, command.parameters) <= nsis_longest_line;
  // The mode flags come first, so the first "/ARGS" is the one the installer splits at.
  constexpr std::string_view args_flag = "/ARGS";
  const std::size_t at = command.parameters.find(args_flag);
  if (fits && at != std::string::npos && !launcher.empty()) {
    const std::string_view rest = std::string_view(command.parameters).substr(at + args_flag.size());
    fits = quoted_line(launcher, rest.starts_with(' ') ? rest.substr(1) : rest) <= nsis_longest_line;
  }
  if (fits) return {};
  return fail("the installer's command line would be longer than the " + std::to_string(nsis_longest_line) +
              " characters it can read");
}

InstallerCommand msi_command(const std::string& package, const InstallSettings& s,
                             const std::optional<std::string>& system_root) {
  InstallerCommand cmd;
  cmd.program = system_root ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe";
  const std::string mode = s.install_mode == "basicUi" ? "/qb+" : s.install_mode == "quiet" ? "/quiet" : "/passive";
  cmd.argv = {"/i", package, mode, "/promptrestart"};
  std::vector<std::string> params = {"/i", quote_path(package), mode, "/promptrestart"};
  for (const std::string& arg : s.installer_args) {
    cmd.argv.push_back(arg);
    params.push_back(arg);
  }
  if (s.restart) {
    std::vector<std::string> escaped;
    std::ranges::transform(s.launcher_args, std::back_inserter(escaped), escape_msi_argument);
    // Arguments a and b c give LAUNCHAPPARGS="a ""b c""". The outer quotes are single because they
    // delimit the property value itself.
    const std::string launch_args = "LAUNCHAPPARGS=\"" + join(escaped) + "\"";
    for (const std::string& p : {std::string("AUTOLAUNCHAPP=True"), launch_args}) {
      cmd.argv.push_back(p);
      params.push_back(p);
    }
  }
  cmd.parameters = join(params);
  return cmd;
}

std::string mask_tokens(std::string_view text) {
  constexpr std::string_view key = "token=";
  // Matched without regard to case, as a link's query may be written.
  std::string lower(text);
  // Lowering byte by byte keeps the length, so positions found in the lowered copy also fit the
  // original text.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = lower.find(key, pos);
    if (at == std::string_view::npos) break;
    const std::size_t value = at + key.size();
    std::size_t end = value;
    while (end < text.size() && std::string_view("&#\"' \t\\").find(text[end]) == std::string_view::npos) ++end;
    // Copies from the original up to and including "token=", so its letter case is kept:
    // "?Token=abc&x=1" becomes "?Token=***&x=1". An empty value gets no asterisks.
    out.append(text.substr(pos, value - pos));
    if (end > value) out += "***";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace studora::update
