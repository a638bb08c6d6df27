// Executables carry no icon resource here: windows keep the desktop's own icon.
#include "config/icon.h"

namespace studora::config {

Result<RgbaImage> load_resource_icon(void*, int, int) { return fail("no icon resources on this system"); }

std::pair<int, int> system_icon_size() { return {32, 32}; }

void load_default_window_icon() {}

const RgbaImage* default_window_icon() { return nullptr; }

}  // namespace studora::config
