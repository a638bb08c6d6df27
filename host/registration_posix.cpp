// Link-scheme registration on a Linux desktop: a per-user desktop entry that
// starts this executable with the link, made the scheme's default handler.

#include <cstdlib>
#include <system_error>

#include "platform/platform.h"
#include "registration.h"

namespace studora {

void register_link_scheme(std::string_view exe_path, std::chrono::milliseconds limit) {
  const auto home = platform::user_data_home();
  if (!home) return;
  const std::filesystem::path dir = *home / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  if (!platform::write_file_atomically(dir / desktop_entry_file, desktop_entry(exe_path))) return;
  for (const auto& argv : xdg_mime_argument_lists()) (void)platform::run_process(argv, limit, platform::Streams::discard);
}

}  // namespace studora
