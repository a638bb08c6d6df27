// Time from start (the moment the process is spawned) to a page's first rendered frame:
// the launcher against the bare browser opening the same page, both headless with the
// same browser switches. Two pages, each printed with its medians, their ratio and the
// launcher process's own peak memory:
//   fixture pages   the launcher built over the fixture bundle; the page reports the
//                   moment of its first animation frame itself
//   game page       the real launcher on games/play/index.html, the bare browser on the
//                   same page served by the development server, three.js from the
//                   development server's stand-in for the CDN on both; the moment is
//                   the first animation frame after the game has drawn its first frame
// On the fixture pages a third side shows the least that any launcher driving the browser
// over DevTools can take (see devtoolsFloorRound), so that the launcher's own share of
// the gap to the bare browser is printed apart from the share no such launcher avoids.
// Rounds: STUDORA_BENCH_ROUNDS (default 9). STUDORA_BENCH_PAGES=fixture or game runs one.
// STUDORA_BENCH_BASELINE=<another build folder> measures that build's launcher too, in
// the same rounds, so that a change is compared under the same load.
//
// Each side keeps one profile over all its rounds, as a user's starts do, and has one
// unmeasured start first; the launcher's first start on a new profile, which measures
// the window frame before loading the page, is printed apart.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fixtureLauncher, leftovers, realLauncher, startLauncher } from '../../tests/e2e/shell_harness.mjs';
import { startServer } from '../../tests/support/server.mjs';

const rounds = Number(process.env.STUDORA_BENCH_ROUNDS ?? 9);
const baselineBuild = process.env.STUDORA_BENCH_BASELINE;
const only = process.env.STUDORA_BENCH_PAGES;
const root = process.env.STUDORA_ROOT ?? process.cwd();
const fixturePages = path.join(root, 'tests/fixtures/shell-pages');
const browser = process.env.STUDORA_BROWSER ?? '/usr/bin/chromium';
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const isRoot = process.getuid?.() === 0;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The launcher's own switches for a headless start, less the ones that only concern
// its pipe and its window.
const browserSwitches = (profile, extra) => [`--user-data-dir=${profile}`, '--no-first-run', '--no-default-browser-check',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
  '--password-store=basic', '--hide-crash-restore-bubble', '--headless=new', '--use-angle=swiftshader',
  '--enable-unsafe-swiftshader', '--disable-gpu-compositing', '--test-type', ...(isRoot ? ['--no-sandbox'] : []),
  '--disable-features=LocalNetworkAccessChecks', ...extra, '--window-size=1280,720'];

// Resolves, in the game page, to the wall-clock moment of the first animation frame
// after the game drew its first frame; to null while the game has not started yet.
const gameFrame = `(() => {
  if (typeof R !== 'object' || !R || !R.renderer) return null;
  return new Promise((resolve) => {
    const check = () => R.renderer.info.render.frame > 0
      ? resolve(performance.timeOrigin + performance.now()) : requestAnimationFrame(check);
    check();
  });
})()`;

// A browser on the DevTools pipe. `until` reads a moment back from a page once the page
// has it, sending nothing before; `onEvent(message, send)` is given every message that
// is not an answer.
function pipeBrowser(args, onEvent = () => {}) {
  const child = spawn(browser, [...args, '--remote-debugging-pipe'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true });
  const replies = new Map();
  let next = 1;
  let buffer = '';
  child.stdio[4].setEncoding('utf8').on('data', (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf('\0'); end >= 0; end = buffer.indexOf('\0')) {
      const message = JSON.parse(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
      if (message.id && replies.has(message.id)) {
        replies.get(message.id)(message);
        replies.delete(message.id);
      } else if (!message.id) {
        onEvent(message, send);
      }
    }
  });
  child.stdio[3].on('error', () => {});
  const send = (method, params = {}, sessionId) => new Promise((resolve) => {
    const id = next++;
    replies.set(id, resolve);
    child.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });
  return {
    child,
    send,
    // Polls `expression` in the page whose address starts with `url` until it gives a
    // value.
    async until(url, expression, ms = 60000) {
      const deadline = Date.now() + ms;
      let session = null;
      for (;;) {
        if (Date.now() > deadline) throw new Error(`no value from ${url}`);
        if (!session) {
          const { result } = await send('Target.getTargets');
          const page = result?.targetInfos.find((t) => t.type === 'page' && t.url.startsWith(url));
          if (page) session = (await send('Target.attachToTarget', { targetId: page.targetId, flatten: true })).result?.sessionId;
        }
        if (session) {
          const { result } = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, session);
          if (result?.result?.value) return result.result.value;
        }
        await sleep(20);
      }
    },
  };
}

async function stopBrowser(child, profile) {
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  await leftovers(profile);
}

function peakKiB(pid) {
  return Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// Runs the rounds of one page: `launcherRound(binary, data)`, `browserRound()` and each
// of `references` (name: round) give {ms, peakKiB?}. `binary` is this build's launcher,
// or the baseline build's.
async function measure(name, launcherRound, browserRound, binary, baselineBinary, references = {}) {
  const sides = { launcher: { binary, times: [] }, 'bare browser': { round: browserRound, times: [] } };
  if (baselineBinary) sides.baseline = { binary: baselineBinary, times: [] };
  for (const [reference, round] of Object.entries(references)) sides[reference] = { round, times: [] };
  for (const side of Object.values(sides)) {
    if (side.binary) side.data = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-launcher-'));
  }
  const run = (side) => (side.binary ? launcherRound(side.binary, side.data) : side.round());
  const first = await run(sides.launcher);
  for (const side of Object.values(sides).slice(1)) await run(side);
  console.log(`${name}: first start on a new profile: launcher ${first.ms.toFixed(0)} ms`);
  let peak = first.peakKiB;
  const names = Object.keys(sides);
  for (let round = 0; round < rounds; round++) {
    // Rotate the order so that no side always runs on a warmer machine.
    for (let k = 0; k < names.length; k++) {
      const side = sides[names[(round + k) % names.length]];
      const r = await run(side);
      side.times.push(r.ms);
      if (side === sides.launcher) peak = Math.max(peak, r.peakKiB);
    }
    console.log(`${name}: round ${round + 1}: ${names.map((n) => `${n} ${sides[n].times.at(-1).toFixed(0)} ms`).join(', ')}`);
  }
  for (const side of Object.values(sides)) if (side.data) rmSync(side.data, { recursive: true, force: true });
  const medians = Object.fromEntries(names.map((n) => [n, median(sides[n].times)]));
  console.log(`${name}: start to first frame, median of ${rounds}: ${names.map((n) => `${n} ${medians[n].toFixed(0)} ms`).join(', ')}`);
  console.log(`${name}: ratio launcher / bare browser: ${(medians.launcher / medians['bare browser']).toFixed(3)} (aim: at most 1.05)`);
  for (const other of names.filter((n) => n !== 'launcher' && n !== 'bare browser')) {
    console.log(`${name}: ratio ${other} / bare browser: ${(medians[other] / medians['bare browser']).toFixed(3)}`);
  }
  for (const reference of Object.keys(references)) {
    console.log(`${name}: ratio launcher / ${reference}: ${(medians.launcher / medians[reference]).toFixed(3)}`);
  }
  console.log(`${name}: launcher process peak memory (VmHWM): ${(peak / 1024).toFixed(1)} MiB`);
}

// A fixture page by its path, or null.
function fixtureFile(pathname) {
  try {
    const file = path.join(fixturePages, path.normalize(pathname).replace(/^(\.\.[/\\])+/, ''));
    return { body: readFileSync(file), type: file.endsWith('.html') ? 'text/html' : 'application/octet-stream' };
  } catch {
    return null;
  }
}

// The least that any launcher over DevTools can take to the fixture page's first frame.
// DevTools answers only once the browser has made its first window, and the window must
// have the page's globals and the binding before the page's first script runs; so the
// page is loaded after the browser's start, never from its command line. This client
// does only that much, at the earliest moments it can: the browser opens on a blank
// page; once attached to it, it sends the set-up, the interception and the navigation
// together, and answers the page's requests from the fixture files once the window has
// taken the set-up. The launcher does the same, and looks up and sizes its window too.
async function devtoolsFloorRound(profile) {
  const started = Date.now();
  const filter = [{ type: 'browser', exclude: true }, { type: 'tab', exclude: true }, { type: 'browser_ui', exclude: true }, {}];
  let session = null;
  let ready = false;
  let committed = false;  // the page's own document, not the blank one
  const held = [];
  let loaded;
  const load = new Promise((resolve) => { loaded = resolve; });
  const answer = (send, paused) => {
    const file = fixtureFile(new URL(paused.params.request.url).pathname);
    send('Fetch.fulfillRequest', {
      requestId: paused.params.requestId, responseCode: file ? 200 : 404,
      responseHeaders: [{ name: 'Content-Type', value: file?.type ?? 'text/plain' }],
      body: (file?.body ?? Buffer.alloc(0)).toString('base64'),
    }, paused.sessionId);
  };
  const bare = pipeBrowser(browserSwitches(profile, ['about:blank']), (message, send) => {
    const { method, params, sessionId } = message;
    if (method === 'Target.attachedToTarget' && params.targetInfo.type === 'page' && !session) {
      session = params.sessionId;
      const setup = [
        ['Runtime.enable', {}], ['Page.enable', {}], ['Runtime.addBinding', { name: '__studoraHostCall' }],
        ['Page.addScriptToEvaluateOnNewDocument', { source: 'window.__GAME = "bench"; window.__LAUNCH_TOKEN = "ab"; window.__HOST__ = {};' }],
        ['Fetch.enable', { patterns: [{ urlPattern: 'http://studora.localhost/*', requestStage: 'Request' }] }],
      ];
      let left = setup.length;
      for (const [name, args] of setup) {
        send(name, args, session).then(() => {
          if (--left > 0) return;
          ready = true;
          for (const paused of held.splice(0)) answer(send, paused);
        });
      }
      send('Page.navigate', { url: 'http://studora.localhost/games/play/index.html' }, session);
    } else if (method === 'Target.attachedToTarget') {
      send('Runtime.runIfWaitingForDebugger', {}, params.sessionId);
    } else if (method === 'Fetch.requestPaused') {
      if (ready) answer(send, message); else held.push(message);
    } else if (method === 'Page.frameNavigated' && sessionId === session && !params.frame.parentId) {
      committed = params.frame.url.startsWith('http://studora.localhost/');
    } else if (method === 'Page.loadEventFired' && sessionId === session && committed) {
      loaded();
    }
  });
  bare.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true, filter });
  try {
    await Promise.race([load, sleep(60000).then(() => { throw new Error('the page did not load'); })]);
    const { result } = await bare.send('Runtime.evaluate', {
      expression: `location.host === "studora.localhost" && window.__seen.game === "bench"
        && (window.__firstFrame || new Promise((resolve) => requestAnimationFrame(() => resolve(window.__firstFrame))))`,
      awaitPromise: true, returnByValue: true,
    }, session);
    // Only a start in which the page's first script saw its globals counts.
    if (!result?.result?.value) throw new Error('the page ran before its set-up, or has no first frame');
    return { ms: result.result.value - started };
  } finally {
    await stopBrowser(bare.child, profile);
  }
}

// The fixture pages: the page reports its first frame to the bench's own server when a
// bare browser loads it from there.
async function fixtureBench() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-browser-'));
  const floorProfile = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-browser-'));
  const hooks = { onFrame: () => {} };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/first-frame') {
      hooks.onFrame(Number(url.searchParams.get('t')));
      res.end();
      return;
    }
    const file = fixtureFile(url.pathname);
    if (file) {
      res.writeHead(200, { 'Content-Type': file.type });
      res.end(file.body);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;

  const launcherRound = async (binary, dataHome) => {
    const launcher = await startLauncher({ binary, args: ['plinthwave://play/bench?token=ab'], dataHome });
    try {
      const frame = await launcher.until('window.__firstFrame', 60000);
      return { ms: frame - launcher.spawnedAt, peakKiB: peakKiB(launcher.child.pid) };
    } finally {
      await launcher.stop();
    }
  };
  const browserRound = async () => {
    const frame = new Promise((resolve) => { hooks.onFrame = resolve; });
    const started = Date.now();
    const child = spawn(browser, browserSwitches(profile, [`http://127.0.0.1:${port}/games/play/index.html`]), { stdio: 'ignore', detached: true });
    try {
      const t = await Promise.race([frame, sleep(60000).then(() => { throw new Error('no frame'); })]);
      return { ms: t - started };
    } finally {
      await stopBrowser(child, profile);
    }
  };
  try {
    await measure('fixture pages', launcherRound, browserRound, fixtureLauncher,
      baselineBuild && path.join(baselineBuild, 'tests/e2e/studora-launcher-fixture'),
      { 'least over DevTools': () => devtoolsFloorRound(floorProfile) });
  } finally {
    server.close();
    rmSync(profile, { recursive: true, force: true });
    rmSync(floorProfile, { recursive: true, force: true });
  }
}

// The real game page with the real bundle; the development server answers for the
// website and the CDN, and serves the same content tree to the bare browser.
async function gameBench() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-browser-'));
  const server = await startServer();
  const rules = `MAP studora.example:443 127.0.0.1:${server.httpsPort}, MAP cdn.jsdelivr.net:443 127.0.0.1:${server.httpsPort}`;
  const launcherRound = async (binary, dataHome) => {
    const launcher = await startLauncher({
      binary, args: [`plinthwave://play/brick-park?token=${'0'.repeat(32)}`], dataHome,
      env: { STUDORA_DEV_HOST_RULES: rules, STUDORA_DEV_SPKI: server.spkiList },
    });
    try {
      const frame = await launcher.until(gameFrame, 60000);
      return { ms: frame - launcher.spawnedAt, peakKiB: peakKiB(launcher.child.pid) };
    } finally {
      await launcher.stop();
    }
  };
  const page = `${server.url}/games/play/index.html`;
  const browserRound = async () => {
    const started = Date.now();
    const bare = pipeBrowser(browserSwitches(profile, [`--host-resolver-rules=${rules}`,
      `--ignore-certificate-errors-spki-list=${server.spkiList}`, page]));
    try {
      return { ms: (await bare.until(page, gameFrame)) - started };
    } finally {
      await stopBrowser(bare.child, profile);
    }
  };
  try {
    await measure('game page', launcherRound, browserRound, realLauncher,
      baselineBuild && path.join(baselineBuild, 'host/studora-launcher'));
  } finally {
    await server.stop();
    rmSync(profile, { recursive: true, force: true });
  }
}

console.log(`load average at start: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
if (!only || only === 'fixture') await fixtureBench();
if (!only || only === 'game') await gameBench();
console.log(`load average at end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
