#include "shell/chromium/foreground.h"

namespace studora::shell {

// X11 desktops take the window manager's word (_NET_ACTIVE_WINDOW), not a process's.
void let_take_foreground(long) {}

}  // namespace studora::shell
