// Shared set-up of the page suites: the development server on free ports, the pages served
// under the host name studora.localhost (so that they take the website's configuration path),
// the configuration answered with the development server's address, and logins in storage.
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, launch, newContext, watchErrors } from '../support/browser.mjs';
import { startServer } from '../support/server.mjs';

export const CONFIG_URL = 'https://studora.example/server.json';

/** Page size of the suites: small, since SwiftShader's frame time grows with the pixel count. */
export const VIEWPORT = { width: 400, height: 300 };

/** Deadline of every wait on page state: generous, for a loaded machine, but bounded. */
export const WAIT_MS = 90000;

/** The development logins, as [token, name] pairs in file order. */
export function devLogins() {
  const file = path.join(ROOT, 'server/dev-logins.json');
  return Object.entries(JSON.parse(fs.readFileSync(file, 'utf8')));
}

/** Starts the development server and a browser; `stop` ends both. */
export async function setUp() {
  // A loaded machine may need far longer than usual to start the server binary.
  const server = await startServer({ httpsPort: false, timeoutMs: WAIT_MS });
  const browser = await launch();
  let stopped = false;
  const stopServer = server.stop.bind(server);
  server.stop = async () => {
    if (stopped) return;
    stopped = true;
    await stopServer();
  };
  const env = {
    server,
    browser,
    origin: `http://studora.localhost:${server.httpPort}`,
    gameServer: server.wsUrl,
    async stop() {
      await browser.close().catch(() => {});
      await server.stop();
    },
  };
  return env;
}

/**
 * Opens a game page in a context of its own.
 * options: path ('/games/play/'), query, token (stored as the browser login), storage (more
 * local-storage entries), host (a fake launcher bridge, see fakeHost), globals (page globals
 * such as __GAME), config (a function route => handled, replacing the configuration answer),
 * beforeGoto (async (page, context) => {} for routes and clocks), errors (false to allow them).
 */
export async function openPage(env, options = {}) {
  const context = await newContext(env.browser, { viewport: options.viewport || VIEWPORT });
  // Generous: a loaded machine renders with SwiftShader at a few frames a second.
  context.setDefaultTimeout(WAIT_MS);
  const storage = { ...(options.storage || {}) };
  if (options.token) storage['studora-token'] = options.token;
  await context.addInitScript(
    ({ storage, globals, host }) => {
      if (location.protocol === 'http:' && !sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
      Object.assign(window, globals);
      if (host) {
        // A stand-in for the launcher's bridge that records every call.
        window.__hostCalls = [];
        let full = false;
        const win = {
          close: () => (window.__hostCalls.push('close'), Promise.resolve()),
          isFullscreen: () => (window.__hostCalls.push('isFullscreen'), Promise.resolve(full)),
          setFullscreen: (v) => ((full = v), window.__hostCalls.push('setFullscreen ' + v), Promise.resolve()),
        };
        window.__HOST__ = { window: { getCurrentWindow: () => win } };
      }
    },
    { storage, globals: options.globals || {}, host: !!options.host },
  );
  await context.route(CONFIG_URL + '*', async (route) => {
    if (options.config) return options.config(route);
    await route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' },
      body: JSON.stringify({ server: env.gameServer }),
    });
  });
  const page = await context.newPage();
  const errors = watchErrors(page);
  if (options.beforeGoto) await options.beforeGoto(page, context);
  const url = (options.origin || env.origin) + (options.path || '/games/play/') + (options.query || '');
  await page.goto(url);
  await until(page, () => typeof player !== 'undefined' && typeof R !== 'undefined');
  return { page, context, errors };
}

/**
 * Polls `fn` in the page every 50 ms of real time until it returns something true-like.
 * Unlike page.waitForFunction it needs no animation frames or page timers, so it works
 * while the page's clock is paused.
 */
export async function until(page, fn, arg, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Polls `fn()` in Node every 50 ms until it returns something true-like, within WAIT_MS. */
export async function untilHere(fn, what = String(fn)) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Installs the page's fake clock, paused: page time moves only by runFor and fastForward. */
export async function pausedClock(page) {
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
}

/** Waits until the page has drawn `n` more animation frames. */
export function frames(page, n) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        let k = 0;
        const step = () => (++k >= n ? resolve() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
    n,
  );
}

export const netInfo = (page) => page.locator('#netInfo').textContent();

/** Waits until the page's client reports online. */
export async function waitOnline(page) {
  await page.waitForFunction(() => document.getElementById('netInfo').textContent.startsWith('Online as '));
}
