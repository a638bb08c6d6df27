#include "shell/chromium/bridge_script.h"

#include <nlohmann/json.hpp>

namespace studora::shell {

std::string bridge_script() {
  // The binding is taken into the closure and removed from the global object, so a
  // page script sees only `__HOST__`. Every check is the host's: the script holds no
  // rules and nothing it reports about itself is believed.
  return std::string(R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(globalThis, '__HOST__')) return;
  const send = globalThis[')JS") +
         std::string(bridge_binding) + R"JS('];
  if (typeof send !== 'function') return;
  try { delete globalThis[')JS" + std::string(bridge_binding) + R"JS(']; } catch (e) { /* kept */ }
  const pending = new Map();
  let next = 0;
  const call = (op, args) => new Promise((resolve, reject) => {
    const seq = ++next;
    pending.set(seq, { resolve, reject });
    try {
      send(JSON.stringify({ seq, op, args: args || [] }));
    } catch (e) {
      pending.delete(seq);
      reject(e);
    }
  });
  Object.defineProperty(globalThis, '__studoraHostSettle', {
    value: (seq, ok, value) => {
      const entry = pending.get(seq);
      if (!entry) return;
      pending.delete(seq);
      if (ok) entry.resolve(value);
      else entry.reject(new Error(String(value)));
    },
  });
  const current = Object.freeze({
    close: () => call('window.close'),
    isFullscreen: () => call('window.is_fullscreen'),
    setFullscreen: (on) => call('window.set_fullscreen', [on]),
    label: () => call('window.label'),
    title: () => call('window.title'),
    innerSize: () => call('window.inner_size'),
    outerSize: () => call('window.outer_size'),
    isMaximized: () => call('window.is_maximized'),
    isMinimized: () => call('window.is_minimized'),
    isResizable: () => call('window.is_resizable'),
  });
  const app = Object.freeze({
    getName: () => call('app.name'),
    getVersion: () => call('app.version'),
    getIdentifier: () => call('app.identifier'),
  });
  Object.defineProperty(globalThis, '__HOST__', {
    value: Object.freeze({ window: Object.freeze({ getCurrentWindow: () => current }), app }),
    enumerable: true,
  });
})();
)JS";
}

std::string settle_function() {
  return "function (seq, ok, value) { const settle = globalThis.__studoraHostSettle; "
         "if (typeof settle === 'function') settle(seq, ok, value); }";
}

std::string main_frame_script(std::string_view script, std::string_view app_origin) {
  // The origin is passed as a JSON string literal; the script text itself is the
  // caller's and is placed as it stands.
  return "if (window === window.top && location.origin === " + nlohmann::json(std::string(app_origin)).dump() +
         ") {\n" + std::string(script) + "\n}\n";
}

}  // namespace studora::shell
