// Link-scheme registration on a Linux desktop: a per-user desktop entry that
// starts this executable with the link, made the scheme's default handler.

#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "registration.h"

namespace studora {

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
  Result<std::string> text = std::filesystem::exists(list, ec) ? platform::read_file(list) : std::string();
  if (!text || ec) return;
  const std::string updated = with_default_link_handler(*text, desktop_entry_file);
  if (updated != *text) (void)platform::write_file_atomically(list, updated);
}

}  // namespace studora
