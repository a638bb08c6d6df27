// The windows' default icon: the executable's application icon (resource 32512),
// loaded once at start-up at the system's icon size and kept as 32-bit RGBA. Where
// executables carry no resources, the icon's pictures are compiled into the program
// (icon_pictures.h) and stand for the resource.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"

namespace studora::config {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows top down, R G B A
};

// Loads icon 32512 of `module` (this executable when null) at width x height as RGBA.
// Fails with the system's error text. On systems without executable resources only
// this executable's compiled-in pictures exist, at the icon group's own sizes.
Result<RgbaImage> load_resource_icon(void* module, int width, int height);

// The system's standard icon size (SM_CXICON, SM_CYICON), each 32 when the system
// reports zero or less; 32 x 32 on systems without such metrics.
std::pair<int, int> system_icon_size();

// Loads this executable's icon at the system's icon size and keeps it for
// default_window_icon(). A failure is reported as the warning "failed to load the
// default window icon from the application icon resource: " + the system's error,
// and windows get no default icon.
void load_default_window_icon();

// The icon loaded by load_default_window_icon(), or null.
const RgbaImage* default_window_icon();

}  // namespace studora::config
