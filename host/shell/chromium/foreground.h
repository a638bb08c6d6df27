// Handing on the right to bring a window to the front, where the system rations it
// (foreground_win32.cpp: Windows lets only the process the user works with take the
// foreground, and that one may let another; foreground_posix.cpp: nothing to do).
#pragma once

namespace studora::shell {

// Lets the process `pid` bring its window to the front. Failures are ignored: the
// window then only flashes where the system says so.
void let_take_foreground(long pid);

}  // namespace studora::shell
