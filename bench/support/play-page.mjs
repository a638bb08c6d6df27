// The play page in headless Chromium with this script as the game server: the content tree is
// served under the application origin, the server lookup answers with a local address, and that
// address is answered by `playServer` (game lookup, login, a players list every 50 ms).
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { ROOT, newContext } from '../../tests/support/browser.mjs';

export const ORIGIN = 'http://studora.localhost';
const CONTENT = path.join(ROOT, 'content');
const TYPES = { '.html': 'text/html', '.js': 'application/javascript', '.json': 'application/json', '.gltf': 'model/gltf+json', '.png': 'image/png' };

/** A built-in map of content/maps by key, as a plain record. */
export function builtInMap(key) {
  const sandbox = {};
  sandbox.window = sandbox;
  vm.runInNewContext(fs.readFileSync(path.join(CONTENT, 'maps', key + '.js'), 'utf8'), sandbox);
  return JSON.parse(JSON.stringify(sandbox.MAPS[key]));
}

/** The map of a game of the development server (server/games/<slug>.json). */
export function serverGameMap(slug) {
  return JSON.parse(fs.readFileSync(path.join(ROOT, 'server/games', slug + '.json'), 'utf8')).map;
}

/**
 * Puts the page's camera (with the frame loop stopped) at `view`, [[x, y, z] of the eye,
 * [x, y, z] looked at], and the sun's shadow around the point looked at; null leaves the
 * follow camera where it is.
 */
export function lookFrom(page, view) {
  return page.evaluate((v) => {
    if (!v) return;
    R.camera.position.set(v[0][0], v[0][1], v[0][2]);
    R.camera.lookAt(v[1][0], v[1][1], v[1][2]);
    R.followSun({ x: v[1][0], y: v[1][1], z: v[1][2] });
  }, view);
}

// The content tree under the application origin, as the launcher serves it.
async function serveContent(context) {
  await context.route(ORIGIN + '/**', async (route) => {
    let rel = decodeURIComponent(new URL(route.request().url()).pathname);
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.resolve(CONTENT, '.' + rel);
    if (!file.startsWith(CONTENT + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    await route.fulfill({ status: 200, headers: { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' }, body: fs.readFileSync(file) });
  });
  await context.route('https://studora.example/server.json*', (route) =>
    route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' }, body: '{"server":"ws://bench.invalid/"}' }),
  );
}

// Plays the game server: lookup, login, and players lists of `others` walking in circles.
function playServer(page, others, map) {
  const timers = [];
  return page
    .routeWebSocket(/bench\.invalid/, (ws) => {
      ws.onMessage((text) => {
        const msg = JSON.parse(String(text));
        if (msg.type === 'game') {
          ws.send(JSON.stringify({ ok: true, game: { title: map.name || 'Bench', map } }));
          ws.close();
        } else if (msg.type === 'token') {
          ws.send(JSON.stringify({ type: 'auth', ok: true, id: 0, name: 'Bench' }));
          const started = Date.now();
          timers.push(
            setInterval(() => {
              const t = (Date.now() - started) / 1000;
              const list = [];
              for (let i = 1; i <= others; i++) {
                const a = t * 0.8 + (i * 2 * Math.PI) / others;
                const r = 10 + (i % 5) * 4;
                list.push([i, +(r * Math.sin(a)).toFixed(2), 0, +(8 + r * Math.cos(a)).toFixed(2), +(a + Math.PI / 2).toFixed(2), 1, 0, 'Player ' + i]);
              }
              ws.send(JSON.stringify({ type: 'players', list }));
            }, 50),
          );
        }
      });
    })
    .then(() => () => timers.forEach(clearInterval));
}

/**
 * Opens the play page on `map` with `others` other players and waits until the map is loaded
 * and every other player shows. Returns {context, page, stopServer}; the caller closes the context.
 */
export async function openPlayPage(browser, map, others, viewport = { width: 1280, height: 720 }) {
  const context = await newContext(browser, { viewport });
  try {
    await serveContent(context);
    await context.addInitScript(() => localStorage.setItem('studora-token', 'bench'));
    const page = await context.newPage();
    const stopServer = await playServer(page, others, map);
    await page.goto(ORIGIN + '/games/play/?game=bench');
    await page.waitForFunction(
      (n) => typeof net !== 'undefined' && net && net.others.size === n && [...net.others.values()].every((o) => o.fig),
      others,
      { timeout: 120000, polling: 200 },
    ).catch(async (e) => {
      console.log(await page.evaluate(() => JSON.stringify({ t: document.title, net: !!net, st: net && net.status, n: net && net.others.size, info: document.getElementById('netInfo').textContent })));
      throw e;
    });
    return { context, page, stopServer };
  } catch (e) {
    await context.close();
    throw e;
  }
}
