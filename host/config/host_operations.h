// The host-bridge operations, in one table: the name a page's call carries and a
// permission rule grants, where the bridge script offers it, whether it only reads
// (the default read-only set), and the backend's handler. The permission rule
// (config.cpp), the bridge script and the backend's dispatcher all read this table.
#pragma once

#include <string_view>

namespace studora::config {

// Host-bridge operation names that the configuration grants beyond the read-only set.
namespace op {
inline constexpr std::string_view window_close = "window.close";
inline constexpr std::string_view window_is_fullscreen = "window.is_fullscreen";
inline constexpr std::string_view window_set_fullscreen = "window.set_fullscreen";
}  // namespace op

// What a backend does for each operation. One object answers one call; a handler
// answers it exactly once, now or later.
class HostCallHandler {
 public:
  virtual void window_close() = 0;
  virtual void window_is_fullscreen() = 0;
  virtual void window_set_fullscreen() = 0;
  virtual void window_label() = 0;
  virtual void window_title() = 0;
  virtual void window_inner_size() = 0;
  virtual void window_outer_size() = 0;
  virtual void window_inner_position() = 0;
  virtual void window_outer_position() = 0;
  virtual void window_scale_factor() = 0;
  virtual void window_is_maximized() = 0;
  virtual void window_is_minimized() = 0;
  virtual void window_is_focused() = 0;
  virtual void window_is_visible() = 0;
  virtual void window_is_resizable() = 0;
  virtual void window_theme() = 0;
  virtual void window_current_monitor() = 0;
  virtual void app_name() = 0;
  virtual void app_version() = 0;
  virtual void app_identifier() = 0;

 protected:
  ~HostCallHandler() = default;
};

// Where a page finds an operation: on __HOST__.window.getCurrentWindow() or on __HOST__.app.
enum class BridgeObject { window, app };

struct HostOperation {
  std::string_view name;  // "window.close"
  BridgeObject object;
  std::string_view method;  // "close": the bridge's method, which passes its arguments on
  bool read_only;
  void (HostCallHandler::*handle)();
};

inline constexpr HostOperation host_operations[] = {
    {op::window_close, BridgeObject::window, "close", false, &HostCallHandler::window_close},
    {op::window_is_fullscreen, BridgeObject::window, "isFullscreen", true, &HostCallHandler::window_is_fullscreen},
    {op::window_set_fullscreen, BridgeObject::window, "setFullscreen", false,
     &HostCallHandler::window_set_fullscreen},
    {"window.label", BridgeObject::window, "label", true, &HostCallHandler::window_label},
    {"window.title", BridgeObject::window, "title", true, &HostCallHandler::window_title},
    {"window.inner_size", BridgeObject::window, "innerSize", true, &HostCallHandler::window_inner_size},
    {"window.outer_size", BridgeObject::window, "outerSize", true, &HostCallHandler::window_outer_size},
    {"window.inner_position", BridgeObject::window, "innerPosition", true, &HostCallHandler::window_inner_position},
    {"window.outer_position", BridgeObject::window, "outerPosition", true, &HostCallHandler::window_outer_position},
    {"window.scale_factor", BridgeObject::window, "scaleFactor", true, &HostCallHandler::window_scale_factor},
    {"window.is_maximized", BridgeObject::window, "isMaximized", true, &HostCallHandler::window_is_maximized},
    {"window.is_minimized", BridgeObject::window, "isMinimized", true, &HostCallHandler::window_is_minimized},
    {"window.is_focused", BridgeObject::window, "isFocused", true, &HostCallHandler::window_is_focused},
    {"window.is_visible", BridgeObject::window, "isVisible", true, &HostCallHandler::window_is_visible},
    {"window.is_resizable", BridgeObject::window, "isResizable", true, &HostCallHandler::window_is_resizable},
    {"window.theme", BridgeObject::window, "theme", true, &HostCallHandler::window_theme},
    {"window.current_monitor", BridgeObject::window, "currentMonitor", true,
     &HostCallHandler::window_current_monitor},
    {"app.name", BridgeObject::app, "getName", true, &HostCallHandler::app_name},
    {"app.version", BridgeObject::app, "getVersion", true, &HostCallHandler::app_version},
    {"app.identifier", BridgeObject::app, "getIdentifier", true, &HostCallHandler::app_identifier},
};

// The operation called `name`, or null.
constexpr const HostOperation* find_host_operation(std::string_view name) {
  for (const HostOperation& operation : host_operations) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

}  // namespace studora::config
