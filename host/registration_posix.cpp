// Link-scheme registration on a Linux desktop: a per-user desktop entry that
// starts this executable with the link, made the scheme's default handler.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/platform.h"
#include "registration.h"

namespace studora {

namespace {

// The whole file; nothing when it is not a plain file or cannot be read. (A stream
// copy, which reports a failed read in the stream's state instead of throwing.)
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  if (in.peek() != std::ifstream::traits_type::eof() && !(text << in.rdbuf())) return std::nullopt;
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

// The desktop entry, then the default handler in the user's mimeapps.list, written
// here rather than by running `xdg-mime default`: that script probes the desktop with
// several programs of its own and held up every start by tens of milliseconds for
// an edit of one line. Nothing is run, so there is nothing to wait for: `limit` is
// for the platforms whose registration runs a tool.
void register_link_scheme(std::string_view exe_path, std::chrono::milliseconds /*limit*/) {
  const auto data = platform::user_data_home();
  if (!data) return;
  const std::filesystem::path dir = *data / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  if (!platform::write_file_atomically(dir / desktop_entry_file, desktop_entry(exe_path))) return;

  const auto config = platform::user_config_home();
  if (!config) return;
  std::filesystem::create_directories(*config, ec);
  if (ec) return;
  const std::filesystem::path list = *config / "mimeapps.list";
  // A list that exists but cannot be read is left alone rather than replaced.
  std::optional<std::string> text = std::filesystem::exists(list, ec) ? read_file(list) : std::string();
  if (!text || ec) return;
  const std::string updated = with_default_link_handler(*text, desktop_entry_file);
  if (updated != *text) (void)platform::write_file_atomically(list, updated);
}

}  // namespace studora
