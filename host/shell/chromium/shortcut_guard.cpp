#include "shell/chromium/shortcut_guard.h"

namespace studora::shell {

std::string shortcut_guard_script(bool developer_tools) {
  // Listeners on the window in the capture phase, added before any script of the page:
  // they run first and the page cannot take them away. Keys are matched by their
  // place on the keyboard (`code`) as the browser's accelerators are, and by the
  // character as well for layouts that put + or - elsewhere.
  std::string script = R"JS((() => {
  const ctrl = new Set(['KeyF', 'KeyG', 'KeyP', 'KeyS', 'KeyU',
    'Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract', 'Numpad0']);
  const zoomKeys = new Set(['+', '=', '-', '_', '0']);
  const plain = new Set(['F3']);
  const ctrlShift = new Set();
)JS";
  if (!developer_tools)
    script += "  plain.add('F12');\n  for (const code of ['KeyI', 'KeyJ', 'KeyC']) ctrlShift.add(code);\n";
  script += R"JS(  addEventListener('keydown', (event) => {
    // Ctrl with Alt is AltGr on Windows, which types characters ("}" on Ctrl+Alt+0 in
    // some layouts): those are the page's, as they are no shortcut of the browser's.
    const control = (event.ctrlKey || event.metaKey) && !event.altKey;
    if ((!control && plain.has(event.code)) ||
        (control && (ctrl.has(event.code) || zoomKeys.has(event.key))) ||
        (control && event.shiftKey && ctrlShift.has(event.code))) {
      event.preventDefault();
    }
  }, true);
  addEventListener('wheel', (event) => {
    if (event.ctrlKey || event.metaKey) event.preventDefault();
  }, { capture: true, passive: false });
})();
)JS";
  return script;
}

}  // namespace studora::shell
