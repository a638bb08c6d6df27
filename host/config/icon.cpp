// The windows' default icon, kept from start-up; how the picture is loaded is the
// platform's (icon_posix.cpp, icon_win32.cpp).
#include "config/icon.h"

#include <optional>
#include <utility>

#include "log.h"

namespace studora::config {
namespace {

std::optional<RgbaImage> g_default_icon;

}  // namespace

void load_default_window_icon() {
  const auto [width, height] = system_icon_size();
  auto icon = load_resource_icon(nullptr, width, height);
  if (!icon) {
    log::warning("failed to load the default window icon from the application icon resource: " +
                 icon.error().message);
    g_default_icon.reset();
    return;
  }
  g_default_icon = std::move(*icon);
}

const RgbaImage* default_window_icon() { return g_default_icon ? &*g_default_icon : nullptr; }

}  // namespace studora::config
