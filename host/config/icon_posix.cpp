// Executables here carry no icon resource: the application icon's pictures are compiled
// into the program (icon_pictures.cpp, drawn at build time from the same source as the
// Windows icon group), and the windows' default icon comes from there.
#include <optional>
#include <string>

#include "config/icon.h"
#include "config/icon_pictures.h"
#include "log.h"

namespace studora::config {
namespace {

std::optional<RgbaImage> g_default_icon;

}  // namespace

Result<RgbaImage> load_resource_icon(void* module, int width, int height) {
  if (module != nullptr) return fail("no icon resources in other modules on this system");
  for (std::size_t i = 0; i < icon_picture_count; ++i) {
    const IconPicture& picture = icon_pictures[i];
    if (picture.size != width || picture.size != height) continue;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    return RgbaImage{width, height, std::vector<std::uint8_t>(picture.pixels, picture.pixels + bytes)};
  }
  return fail("the application icon has no " + std::to_string(width) + "x" + std::to_string(height) + " picture");
}

std::pair<int, int> system_icon_size() { return {32, 32}; }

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
