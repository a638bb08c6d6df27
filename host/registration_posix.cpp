// Link-scheme registration on a Linux desktop: a per-user desktop entry that
// starts this executable with the link, made the scheme's default handler.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/platform.h"
#include "registration.h"

namespace studora {

namespace {

// $XDG_DATA_HOME when set and absolute, else ~/.local/share; empty when neither
// can be found.
std::filesystem::path data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
  return {};
}

// Writes beside the target and renames, so that a reader never sees half an entry.
bool write_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temp = path.string() + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

}  // namespace

void register_link_scheme(std::string_view exe_path, std::chrono::milliseconds limit) {
  const std::filesystem::path home = data_home();
  if (home.empty()) return;
  const std::filesystem::path dir = home / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  if (!write_file(dir / desktop_entry_file, desktop_entry(exe_path))) return;
  for (const auto& argv : xdg_mime_argument_lists()) (void)platform::run_process(argv, limit, platform::Streams::discard);
}

}  // namespace studora
