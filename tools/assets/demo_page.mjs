// The demo page, made from the play page: the older variant for the fixed game "demo",
// defined by its differences from the play page and nothing else. It stays one
// self-contained file, as the play page is.
//
// Each difference names the exact text of the play page it replaces; when the play page no
// longer holds that text exactly once, the generator fails rather than write a demo page
// that differs in some other way.

/** The differences, in the order they appear on the play page: [what it says, what the demo page says]. */
export const DEMO_DIFFERENCES = [
  // The document title.
  ['<title>Studora</title>\n', '<title>Demo</title>\n'],
  // No full-screen button in the menu: only "Resume" and "Leave game".
  ['  #fullBtn { background: #e6e6e6; color: #222; }\n', ''],
  ['    <button id="fullBtn">Fullscreen (F11)</button>\n', ''],
  // No textures registry: every part and the baseplate in their plain colours.
  ['<script src="../../textures/textures.js"></script>\n', ''],
  [
    `// The game page: the built-in map at once, then the game's own map and the other players
// once the game server has been found. The page's state lives in these top-level variables.
`,
    `// The demo page: the fixed game "demo" on its built-in map, without textures and without a
// game lookup; the other players join once the game server has been found.
// The page's state lives in these top-level variables.
`,
  ],
  // Always the game "demo", and no game lookup: the map stays the built-in one and the title "Demo".
  ['var LOOKUP_TIMEOUT = 6000;   // ms\n', ''],
  ["var TITLE_MAX = 100;         // the game's title, which is also the window's\n", ''],
  [
    "var GAME = nonEmpty(window.__GAME) || nonEmpty(new URLSearchParams(location.search).get('game')) || 'demo';\n",
    "var GAME = 'demo';\n",
  ],
  [
    {
      from: '  loadGame(server).then(function () { startNet(server); });\n}\n\n// One-shot lookup',
      through: '    ws.onerror = finish;\n  });\n',
    },
    '  startNet(server);\n',
  ],
  // Full screen inside the launcher only; in a browser F11 is the browser engine's own.
  [
    `function toggleFullscreen() {
  if (window.__HOST__) {
    try {
      var w = hostWindow();
      Promise.resolve(w.isFullscreen())
        .then(function (on) { return w.setFullscreen(!on); })
        .catch(function () {});
    } catch (e) { /* nothing to report */ }
    return;
  }
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(function () {});
  } else {
    var req = document.documentElement.requestFullscreen();
    if (req) req.catch(function () {});
  }
}
`,
    `// Inside the launcher only; in a browser F11 stays the browser's own.
function toggleFullscreen() {
  try {
    var w = hostWindow();
    Promise.resolve(w.isFullscreen())
      .then(function (on) { return w.setFullscreen(!on); })
      .catch(function () {});
  } catch (e) { /* nothing to report */ }
}
`,
  ],
  [
    `    if (e.code === 'F11') {
      e.preventDefault();
      toggleFullscreen();
    }`,
    `    if (e.code === 'F11') {
      if (window.__HOST__) {
        e.preventDefault();
        toggleFullscreen();
      }
    }`,
  ],
  ["  $('fullBtn').addEventListener('click', toggleFullscreen);\n", ''],
];

/** Where `text` occurs in `page`; fails unless exactly once. */
function onlyPlace(page, text) {
  const at = page.indexOf(text);
  if (at < 0 || page.indexOf(text, at + 1) >= 0) {
    throw new Error(`demo page: the play page must hold exactly once: ${JSON.stringify(text.slice(0, 80))}`);
  }
  return at;
}

/** The demo page's text for the play page's text `play`. */
export function demoPage(play) {
  let page = play;
  for (const [from, to] of DEMO_DIFFERENCES) {
    if (typeof from === 'string') {
      const at = onlyPlace(page, from);
      page = page.slice(0, at) + to + page.slice(at + from.length);
    } else {
      // A span: from the start text through the end text after it.
      const at = onlyPlace(page, from.from);
      const end = page.indexOf(from.through, at);
      if (end < 0) throw new Error(`demo page: no end of the span ${JSON.stringify(from.from.slice(0, 80))}`);
      page = page.slice(0, at) + to + page.slice(end + from.through.length);
    }
  }
  return page;
}
