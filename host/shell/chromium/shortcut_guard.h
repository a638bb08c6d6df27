// The browser's own keyboard and wheel shortcuts, switched off in the launcher's
// windows: a page of ours is an application, not a document the user finds in,
// prints, saves, zooms or reads the source of.
#pragma once

#include <string>

namespace studora::shell {

// A script for every document of every window (frames included), run before the
// document's own scripts. It cancels the browser's default action of these keys before
// the browser acts on them, and nothing else: the page still receives every key event
// (only marked as default-prevented), so keys the pages use keep working.
//   find:         Ctrl+F, Ctrl+G, Ctrl+Shift+G, F3
//   print:        Ctrl+P, Ctrl+Shift+P
//   save:         Ctrl+S
//   view source:  Ctrl+U
//   zoom:         Ctrl with +, =, -, _, 0 (main keys and keypad), Ctrl with the wheel
//                 (and the touchpad's pinch, which the browser sends as such)
//   developer tools, unless `developer_tools`: F12, Ctrl+Shift+I, J, C
// Ctrl with Alt (AltGr, which types characters) is left alone.
std::string shortcut_guard_script(bool developer_tools);

}  // namespace studora::shell
