// The host bridge as the pages see it: the script that defines `__HOST__`, the names
// it shares with the host, and the main-frame guard for window init scripts.
#pragma once

#include <string>
#include <string_view>

namespace studora::shell {

// The binding through which the bridge sends calls to the host.
inline constexpr std::string_view bridge_binding = "__studoraHostCall";

// Defines `__HOST__` in the document it runs in (once, read-only). Calls go out as
// JSON {seq, op, args} through the binding; each returns a promise that the host
// settles with settle_function. What pages see, one method per operation of
// config::host_operations:
//   __HOST__.window.getCurrentWindow() -> close(), isFullscreen(), setFullscreen(bool),
//     label(), title(), innerSize() {width, height}, outerSize(), outerPosition() {x, y},
//     scaleFactor(), isMaximized(), isMinimized(), isFocused(), isVisible(),
//     isResizable(), theme() "light" | "dark"; innerPosition() and currentMonitor()
//     reject: the browser does not tell them
//   __HOST__.app.getName(), getVersion(), getIdentifier()
// Every call is checked by the host against the permission rule; a refused call's
// promise rejects with an Error whose message starts with "not allowed".
std::string bridge_script();

// The function the host calls in the calling context, with the arguments (seq, ok,
// value), to settle a call's promise.
std::string settle_function();

// Wraps a window's init script so that it runs only in a top-level document of the
// application origin: never in a frame, never in a page of another origin that the
// window was navigated to.
std::string main_frame_script(std::string_view script, std::string_view app_origin);

}  // namespace studora::shell
