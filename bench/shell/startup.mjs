// Time from start to the game page's first rendered frame: the launcher (the real
// binary over the fixture pages, headless) against the bare browser opening the same
// page from a local static server. Prints the medians, their ratio and the launcher
// process's own peak memory. Rounds: STUDORA_BENCH_ROUNDS (default 7).
//
// Each side keeps one profile over all its rounds, as a user's starts do, and has
// one unmeasured start first; the launcher's first start on a new profile, which
// measures the window frame before loading the page, is printed apart.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startLauncher, fixtureLauncher, leftovers } from '../../tests/e2e/shell_harness.mjs';

const rounds = Number(process.env.STUDORA_BENCH_ROUNDS ?? 7);
const root = process.env.STUDORA_ROOT ?? process.cwd();
const pages = path.join(root, 'tests/fixtures/shell-pages');
const browser = process.env.STUDORA_BROWSER ?? '/usr/bin/chromium';
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const isRoot = process.getuid?.() === 0;

const launcherData = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-launcher-'));
const browserProfile = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-browser-'));

async function launcherRound() {
  const started = Date.now();
  const launcher = await startLauncher({
    binary: fixtureLauncher, args: ['plinthwave://play/bench?token=ab'], dataHome: launcherData,
  });
  try {
    const frame = await launcher.until('window.__firstFrame', 60000);
    const status = readFileSync(`/proc/${launcher.child.pid}/status`, 'utf8');
    const peakKiB = Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
    return { ms: frame - started, peakKiB };
  } finally {
    await launcher.stop();
  }
}

async function browserRound(port) {
  const dir = browserProfile;
  let reported;
  const frame = new Promise((resolve) => { reported = resolve; });
  serverHooks.onFrame = (t) => reported(t);
  const started = Date.now();
  const args = [`--user-data-dir=${dir}`, '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic', '--password-store=basic', '--headless=new',
    '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-gpu-compositing', ...(isRoot ? ['--no-sandbox'] : []),
    '--window-size=1280,720', `http://127.0.0.1:${port}/games/play/index.html`];
  const child = spawn(browser, args, { stdio: 'ignore', detached: true });
  try {
    const t = await Promise.race([frame, new Promise((_, reject) => setTimeout(() => reject(new Error('no frame')), 60000))]);
    return { ms: t - started };
  } finally {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    await leftovers(dir);
  }
}

const serverHooks = { onFrame: () => {} };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/first-frame') {
    serverHooks.onFrame(Number(url.searchParams.get('t')));
    res.end();
    return;
  }
  try {
    const file = path.join(pages, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
    const body = readFileSync(file);
    res.writeHead(200, { 'Content-Type': file.endsWith('.html') ? 'text/html' : 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;

const firstStart = await launcherRound();
await browserRound(port);
console.log(`first start on a new profile: launcher ${firstStart.ms.toFixed(0)} ms`);

const launcherTimes = [];
const browserTimes = [];
let peakKiB = firstStart.peakKiB;
for (let round = 0; round < rounds; round++) {
  // Alternate the order so that neither side always runs on a warmer machine.
  const pair = round % 2 === 0 ? ['launcher', 'browser'] : ['browser', 'launcher'];
  for (const side of pair) {
    if (side === 'launcher') {
      const r = await launcherRound();
      launcherTimes.push(r.ms);
      peakKiB = Math.max(peakKiB, r.peakKiB);
    } else {
      browserTimes.push((await browserRound(port)).ms);
    }
  }
  console.log(`round ${round + 1}: launcher ${launcherTimes.at(-1).toFixed(0)} ms, bare browser ${browserTimes.at(-1).toFixed(0)} ms`);
}
server.close();
rmSync(launcherData, { recursive: true, force: true });
rmSync(browserProfile, { recursive: true, force: true });

const launcherMedian = median(launcherTimes);
const browserMedian = median(browserTimes);
console.log(`start to first frame, median of ${rounds}: launcher ${launcherMedian.toFixed(0)} ms, bare browser ${browserMedian.toFixed(0)} ms`);
console.log(`ratio launcher / bare browser: ${(launcherMedian / browserMedian).toFixed(3)} (aim: at most 1.15)`);
console.log(`launcher process peak memory (VmHWM): ${(peakKiB / 1024).toFixed(1)} MiB`);
