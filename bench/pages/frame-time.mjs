// Frame time of the play page in headless Chromium on the "brick-park" map, with 1 and with 30
// other players walking in circles. The game server is played by this script through the
// browser's WebSocket routing, so the figures are the page's alone: the lookup answers with
// brick-park, the login is accepted, and a players list arrives every 50 ms.
//
// Prints, per scene: median and 99th percentile of the requestAnimationFrame intervals and of
// the CPU time of the page's own frame function (loop), split into the client's part
// (send + update of the other players) and the render call, plus draw calls and triangles.
//
// Usage: node bench/pages/frame-time.mjs [seconds per scene]   (STUDORA_ROOT = source folder)
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { ROOT, launch, newContext } from '../../tests/support/browser.mjs';

const SECONDS = Number(process.argv[2] || 10);
const WARM_UP_MS = 1500;
const MIN_FRAMES = 10;
const ORIGIN = 'http://studora.localhost';
const CONTENT = path.join(ROOT, 'content');
const TYPES = { '.html': 'text/html', '.js': 'application/javascript', '.json': 'application/json', '.gltf': 'model/gltf+json', '.png': 'image/png' };

function brickPark() {
  const sandbox = {};
  sandbox.window = sandbox;
  vm.runInNewContext(fs.readFileSync(path.join(CONTENT, 'maps/brick-park.js'), 'utf8'), sandbox);
  return JSON.parse(JSON.stringify(sandbox.MAPS['brick-park']));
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
          ws.send(JSON.stringify({ ok: true, game: { title: 'Brick Park', map } }));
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

// Installed in the page: wraps the frame function and the client's and renderer's per-frame calls.
function instrument() {
  const rec = { raf: [], loop: [], client: [], render: [], lastStamp: 0, on: false };
  window.__bench = rec;
  const frame = window.loop;
  window.loop = function (now) {
    if (rec.on && rec.lastStamp) rec.raf.push(now - rec.lastStamp);
    rec.lastStamp = now;
    const t0 = performance.now();
    frame(now);
    if (rec.on) rec.loop.push(performance.now() - t0);
  };
  const render = R.renderer.render.bind(R.renderer);
  R.renderer.render = function (scene, camera) {
    const t0 = performance.now();
    render(scene, camera);
    if (rec.on) rec.render.push(performance.now() - t0);
  };
  const wrapClient = () => {
    if (!net || net.__wrapped) return;
    net.__wrapped = true;
    const update = net.update.bind(net);
    const send = net.send.bind(net);
    let t0 = 0;
    net.send = (p) => ((t0 = performance.now()), send(p));
    net.update = (dt) => {
      update(dt);
      if (rec.on) rec.client.push(performance.now() - t0);
    };
  };
  setInterval(wrapClient, 100);
}

function stats(values) {
  const v = values.slice().sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { n: v.length, median: at(0.5), p99: at(0.99) };
}

const fmt = (s) => !s.n ? 'no frames' : `median ${s.median.toFixed(2)} ms  p99 ${s.p99.toFixed(2)} ms  (${s.n} frames)`;

async function scene(browser, others, map) {
  const context = await newContext(browser, { viewport: { width: 1280, height: 720 } });
  try {
    await serveContent(context);
    await context.addInitScript(() => localStorage.setItem('studora-token', 'bench'));
    const page = await context.newPage();
    const stopServer = await playServer(page, others, map);
    await page.goto(ORIGIN + '/games/play/?game=brick-park');
    await page.waitForFunction((n) => typeof net !== 'undefined' && net && net.others.size === n && [...net.others.values()].every((o) => o.fig), others, { timeout: 30000 }).catch(async (e) => { console.log(await page.evaluate(() => JSON.stringify({ t: document.title, net: !!net, st: net && net.status, n: net && net.others.size, info: document.getElementById("netInfo").textContent }))); throw e; });
    await page.evaluate(instrument);
    await page.waitForTimeout(WARM_UP_MS);
    await page.evaluate(() => (window.__bench.on = true));
    await page.waitForTimeout(SECONDS * 1000);
    // A loaded machine draws a few frames a second: measure at least MIN_FRAMES frames.
    await page.waitForFunction((n) => window.__bench.raf.length >= n, MIN_FRAMES, { timeout: 180000, polling: 200 });
    const rec = await page.evaluate(() => {
      window.__bench.on = false;
      const info = R.renderer.info;
      return { ...window.__bench, calls: info.render.calls, triangles: info.render.triangles, programs: info.programs.length, geometries: info.memory.geometries, textures: info.memory.textures };
    });
    // Where the frame goes: a render waited for to the last pixel (gl.finish), with and without
    // the shadow pass, and the shadow pass's share.
    const raster = await page.evaluate(() => {
      const gl = R.renderer.getContext();
      const time = (frames) => {
        const t = [];
        for (let i = 0; i < frames; i++) {
          const t0 = performance.now();
          R.renderer.render(R.scene, R.camera);
          gl.finish();
          t.push(performance.now() - t0);
        }
        t.sort((a, b) => a - b);
        return t[t.length >> 1];
      };
      const withShadows = time(8);
      R.scene.traverse((o) => { if (o.isLight && o.castShadow) o.castShadow = false, o.__off = true; });
      const without = time(8);
      R.scene.traverse((o) => { if (o.__off) o.castShadow = true, delete o.__off; });
      return { withShadows, without };
    });
    stopServer();
    console.log(`\nbrick-park, ${others} other player${others === 1 ? '' : 's'} moving, 1280 x 720, SwiftShader`);
    console.log(`  requestAnimationFrame interval  ${fmt(stats(rec.raf))}`);
    console.log(`  loop CPU time                   ${fmt(stats(rec.loop))}`);
    console.log(`    of which render call          ${fmt(stats(rec.render))}`);
    console.log(`    of which client send+update   ${fmt(stats(rec.client))}`);
    console.log(`  render + gl.finish, median     with shadows ${raster.withShadows.toFixed(1)} ms, without ${raster.without.toFixed(1)} ms`);
    console.log(`  draw calls ${rec.calls}, triangles ${rec.triangles}, programs ${rec.programs}, geometries ${rec.geometries}, textures ${rec.textures}`);
  } finally {
    await context.close();
  }
}

const map = brickPark();
const browser = await launch();
try {
  for (const others of [1, 30]) await scene(browser, others, map);
} finally {
  await browser.close();
}
