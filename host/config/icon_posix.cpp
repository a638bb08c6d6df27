// Executables here carry no icon resource: the application icon's pictures are compiled
// into the program (icon_pictures.cpp, drawn at build time from the same source as the
// Windows icon group), and the windows' default icon comes from there.
#include <string>

#include "config/icon.h"
#include "config/icon_pictures.h"

namespace studora::config {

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

}  // namespace studora::config
