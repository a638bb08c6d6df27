#include <windows.h>

#include "shell/chromium/foreground.h"

namespace studora::shell {

void let_take_foreground(long pid) { (void)AllowSetForegroundWindow(static_cast<DWORD>(pid)); }

}  // namespace studora::shell
