#include "shell/chromium/bridge_script.h"

#include <nlohmann/json.hpp>

#include "config/host_operations.h"

namespace studora::shell {

namespace {

// {method: operation name} of the operations that `object` offers, as a JSON text.
std::string bridge_methods(config::BridgeObject object) {
  nlohmann::json methods = nlohmann::json::object();
  for (const config::HostOperation& operation : config::host_operations) {
    if (operation.object == object) methods[std::string(operation.method)] = std::string(operation.name);
  }
  return methods.dump();
}

}  // namespace

std::string bridge_script() {
  // The binding is taken into the closure and removed from the global object, so a
  // page script sees only `__HOST__`. Every check is the host's: the script holds no
  // rules and nothing it reports about itself is believed.
  return std::string(R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(globalThis, '__HOST__')) return;
  const send = globalThis[')JS") +
         std::string(bridge_binding) + R"JS('];
  if (typeof send !== 'function') return;
  try { delete globalThis[')JS" +
         std::string(bridge_binding) + R"JS(']; } catch (e) { /* kept */ }
  const pending = new Map();
  let next = 0;
  const call = (op, args) => new Promise((resolve, reject) => {
    const seq = ++next;
    pending.set(seq, { resolve, reject });
    try {
      send(JSON.stringify({ seq, op, args }));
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
  const methods = (operations) => Object.freeze(Object.fromEntries(
    Object.entries(operations).map(([method, op]) => [method, (...args) => call(op, args)])));
  const current = methods()JS" +
         bridge_methods(config::BridgeObject::window) + R"JS();
  const app = methods()JS" +
         bridge_methods(config::BridgeObject::app) + R"JS();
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
