// Frame time of the play page in headless Chromium. The game server is played by this script
// through the browser's WebSocket routing, so the figures are the page's alone: the lookup
// answers with the scene's map, the login is accepted, and a players list arrives every 50 ms.
//
// Scenes: "brick-park" with 1 and with 30 other players walking in circles; the baseplate alone;
// and generated maps of 1,000, 5,000 and 50,000 parts (bench/support/generated-map.mjs), each
// measured with the sun's shadows and without them.
//
// Prints, per scene: median and 99th percentile of the requestAnimationFrame intervals and of
// the CPU time of the page's own frame function (loop), split into the client's part
// (send + update of the other players) and the render call, plus draw calls, triangles and
// textures (draw calls and triangles of the camera's and the shadow's pass), and how the 30
// players' draw calls and textures compare with the one player's; for the maps also the
// render call's CPU time on an idle GPU, and for the generated maps both over the baseplate alone's.
//
// Usage: node bench/pages/frame-time.mjs [seconds per scene] [--maps 1000,5000,50000]
//        (STUDORA_ROOT = source folder; --maps '' measures brick-park only)
import { launch } from '../../tests/support/browser.mjs';
import { openPlayPage, builtInMap } from '../support/play-page.mjs';
import { generatedMap } from '../support/generated-map.mjs';

const SECONDS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10;
const mapsAt = process.argv.indexOf('--maps');
const SIZES = (mapsAt >= 0 ? process.argv[mapsAt + 1] || '' : '1000,5000,50000').split(',').filter(Boolean).map(Number);
const WARM_UP_MS = 1500;
const MIN_FRAMES = SECONDS < 5 ? 3 : 10; // a short run (CI) proves the benchmark works

// Installed in the page: wraps the frame function and the client's and renderer's per-frame calls.
function instrument() {
  const rec = { raf: [], loop: [], client: [], render: [], lastStamp: 0, on: false, frames: 0 };
  window.__bench = rec;
  const frame = window.loop;
  window.loop = function (now) {
    if (rec.on && rec.lastStamp) rec.raf.push(now - rec.lastStamp);
    rec.lastStamp = now;
    rec.frames++;
    const t0 = performance.now();
    frame(now);
    if (rec.on) rec.loop.push(performance.now() - t0);
  };
  // The renderer's own counters start after the shadow pass: counted here, they hold both passes.
  const info = R.renderer.info;
  info.autoReset = false;
  const render = R.renderer.render.bind(R.renderer);
  R.renderer.render = function (scene, camera) {
    info.reset();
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

const fmt = (s) => (!s.n ? 'no frames' : `median ${s.median.toFixed(2)} ms  p99 ${s.p99.toFixed(2)} ms  (${s.n} frames)`);

// One measuring period of the running page; the renderer's counters are those of the last frame.
async function measure(page) {
  await page.evaluate(() => {
    const b = window.__bench;
    b.raf = [];
    b.loop = [];
    b.client = [];
    b.render = [];
    b.lastStamp = 0;
    b.on = true;
  });
  await page.waitForTimeout(SECONDS * 1000);
  // A loaded machine draws a few frames a second: measure at least MIN_FRAMES frames.
  await page.waitForFunction((n) => window.__bench.raf.length >= n, MIN_FRAMES, { timeout: 600000, polling: 200 });
  return page.evaluate(() => {
    window.__bench.on = false;
    const info = R.renderer.info;
    return { ...window.__bench, calls: info.render.calls, triangles: info.render.triangles, programs: info.programs.length, geometries: info.memory.geometries, textures: info.memory.textures };
  });
}

function print(rec) {
  console.log(`  requestAnimationFrame interval  ${fmt(stats(rec.raf))}`);
  console.log(`  loop CPU time                   ${fmt(stats(rec.loop))}`);
  console.log(`    of which render call          ${fmt(stats(rec.render))}`);
  if (rec.client.length) console.log(`    of which client send+update   ${fmt(stats(rec.client))}`);
  console.log(`  draw calls ${rec.calls}, triangles ${rec.triangles}, programs ${rec.programs}, geometries ${rec.geometries}, textures ${rec.textures}`);
}

// The render call's CPU time with the GPU idle at its start (gl.finish before, not timed): what
// issuing the frame costs, without the waits for a software rasterizer that is still busy with
// the previous frame on the same cores. The page's clock ticks in 0.1 ms with jitter, so this is
// the mean of IDLE_RENDERS calls; their median and least are printed too, as other programs
// on a shared machine make the mean swing.
const IDLE_RENDERS = SECONDS < 5 ? 5 : 40;
const idleRender = (page) =>
  page.evaluate((n) => {
    const gl = R.renderer.getContext();
    const t = [];
    for (let i = 0; i < n; i++) {
      gl.finish();
      const t0 = performance.now();
      R.renderer.render(R.scene, R.camera);
      t.push(performance.now() - t0);
    }
    gl.finish();
    t.sort((a, b) => a - b);
    return { mean: t.reduce((a, b) => a + b, 0) / n, median: t[n >> 1], least: t[0] };
  }, IDLE_RENDERS);
const fmtIdle = (r) => `mean ${r.mean.toFixed(2)} ms, median ${r.median.toFixed(2)} ms, least ${r.least.toFixed(2)} ms`;

const setShadows = (page, on) =>
  page.evaluate((v) => R.scene.traverse((o) => { if (o.isDirectionalLight) o.castShadow = v; }), on);

// brick-park with other players: the live loop, then where the frame goes (render + gl.finish).
async function playersScene(browser, others, map) {
  const { context, page, stopServer } = await openPlayPage(browser, map, others);
  try {
    await page.evaluate(instrument);
    await page.waitForTimeout(WARM_UP_MS);
    const rec = await measure(page);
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
    print(rec);
    console.log(`  render + gl.finish, median     with shadows ${raster.withShadows.toFixed(1)} ms, without ${raster.without.toFixed(1)} ms`);
    return rec;
  } finally {
    await context.close();
  }
}

// A map without other players, with and without shadows; returns the render call's median CPU.
async function mapScene(browser, title, map) {
  const t0 = Date.now();
  const { context, page, stopServer } = await openPlayPage(browser, map, 0);
  const loadedIn = Date.now() - t0;
  try {
    await page.evaluate(instrument);
    await page.waitForTimeout(WARM_UP_MS);
    const lit = await measure(page);
    const litIdle = await idleRender(page);
    await setShadows(page, false);
    // Every material is made anew without the shadow: wait until that is done and drawn.
    const frames = await page.evaluate(() => window.__bench.frames);
    await page.waitForFunction((n) => window.__bench.frames >= n, frames + 3, { timeout: 600000, polling: 100 });
    await page.waitForTimeout(WARM_UP_MS / 2);
    const flat = await measure(page);
    const flatIdle = await idleRender(page);
    stopServer();
    console.log(`\n${title}, no other players, 1280 x 720, SwiftShader (page open and map loaded in ${loadedIn} ms)`);
    console.log(' with shadows');
    print(lit);
    console.log(`  render call on an idle GPU, ${fmtIdle(litIdle)}`);
    console.log(' without shadows');
    print(flat);
    console.log(`  render call on an idle GPU, ${fmtIdle(flatIdle)}`);
    return { lit: stats(lit.render).median, flat: stats(flat.render).median, litIdle: litIdle.mean, flatIdle: flatIdle.mean };
  } finally {
    await context.close();
  }
}

const browser = await launch();
try {
  const park = builtInMap('brick-park');
  const one = await playersScene(browser, 1, park);
  const crowd = await playersScene(browser, 30, park);
  // Name tags and figures must not cost a draw call or a texture per player.
  console.log(`\nbrick-park, 30 other players against 1: draw calls ${crowd.calls} against ${one.calls} (${(crowd.calls / one.calls).toFixed(2)}x, at most 2x), textures ${crowd.textures} against ${one.textures} (${crowd.textures - one.textures} more, at most 10)`);
  if (SIZES.length) {
    const base = await mapScene(browser, 'baseplate alone', { v: 2, name: 'Baseplate', spawn: [0, 0, 0], parts: [], folders: [] });
    for (const n of SIZES) {
      const got = await mapScene(browser, `generated map of ${n.toLocaleString('en')} parts`, generatedMap(n));
      const x = (a, b) => (a / b).toFixed(2) + 'x';
      console.log(`  render call CPU over the baseplate alone's: in the loop ${x(got.lit, base.lit)} with shadows, ${x(got.flat, base.flat)} without; on an idle GPU ${x(got.litIdle, base.litIdle)} with shadows, ${x(got.flatIdle, base.flatIdle)} without`);
    }
  }
} finally {
  await browser.close();
}
