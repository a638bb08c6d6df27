// A second start while the launcher runs, against a fresh start, in the same run: the
// time from spawning the start to the new page's first rendered frame in the running
// launcher's window (the fixture page reports the moment of its first animation frame
// itself), and to the start's own end. On an X desktop (Xvfb with a window manager,
// when its tools are installed) the window is minimised before each second start, and
// the time until the desktop shows it again as the active window is printed too.
// Rounds: STUDORA_BENCH_ROUNDS (default 7). Prints figures; never fails on time.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { missingDesktopTools, startDesktop } from '../../tests/e2e/desktop.mjs';
import { startLauncher, within } from '../../tests/e2e/shell_harness.mjs';

const rounds = Number(process.env.STUDORA_BENCH_ROUNDS ?? 7);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const link = (game) => `plinthwave://play/${game}?token=0a1b2c`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function measure(mode, env, desktop) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-handover-'));
  const fresh = [];
  const handed = [];
  const ended = [];
  const active = [];
  try {
    // Fresh starts: one unmeasured first, on the profile the later ones reuse.
    for (let round = 0; round <= rounds; round++) {
      const launcher = await startLauncher({ dataHome: path.join(dir, 'fresh'), args: [link(`f${round}`)], env });
      await launcher.waitEvent('load');
      const frame = await launcher.until('window.__firstFrame');
      if (round > 0) fresh.push(frame - launcher.spawnedAt);
      await launcher.stop();
    }
    const running = await startLauncher({ dataHome: path.join(dir, 'user'), args: [link('first')], env });
    try {
      await running.waitEvent('load');
      await running.until('window.__firstFrame');
      const id = desktop ? Number((await desktop.windowsOfClass('Studora'))[0]) : 0;
      for (let round = 0; round <= rounds; round++) {
        if (desktop) {
          await desktop.x('xdotool', ['windowminimize', '--sync', String(id)]);
          await sleep(200);
        }
        const game = `s${round}`;
        const start = await startLauncher({ dataHome: path.join(dir, 'user'), args: [link(game)], env, channel: false });
        let shownAt = null;
        const watch = desktop ? (async () => {
          for (;;) {
            const value = await desktop.property('root', '_NET_ACTIVE_WINDOW').catch(() => '');
            if (Number(/0x[0-9a-f]+/.exec(value ?? '')?.[0] ?? 0) === id) return (shownAt = Date.now());
            if (Date.now() - start.spawnedAt > 30000) return null;
          }
        })() : Promise.resolve(null);
        const end = await within(30000, start.exited, 'the second start ending');
        const endedAt = Date.now();
        await start.stop({ sweep: false });
        if (end.code !== 0) throw new Error(`the second start ended with ${end.code}: ${start.stderr}`);
        const frame = await running.until(`window.__seen?.game === '${game}' && window.__firstFrame`);
        await watch;
        if (round === 0) continue;
        handed.push(frame - start.spawnedAt);
        ended.push(endedAt - start.spawnedAt);
        if (shownAt !== null) active.push(Math.max(frame, shownAt) - start.spawnedAt);
      }
    } finally {
      await running.stop();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  const ms = (v) => `${v.toFixed(0)} ms`;
  console.log(`${mode}: fresh start to the page's first frame, median of ${rounds}: ${ms(median(fresh))}`);
  console.log(`${mode}: second start to the new page's first frame in the running window, median of ${rounds}: ${ms(median(handed))}`);
  console.log(`${mode}: second start to its own end (status 0), median of ${rounds}: ${ms(median(ended))}`);
  if (active.length) {
    console.log(`${mode}: second start to the window active again with the new page's first frame, median of ${active.length}: ${ms(median(active))}`);
  }
  console.log(`${mode}: ratio second start / fresh start: ${(median(handed) / median(fresh)).toFixed(3)}`);
}

console.log(`load average at start: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`);
await measure('headless', {});
if ((await missingDesktopTools()).length === 0) {
  const desktop = await startDesktop();
  try {
    await measure('windowed', { DISPLAY: desktop.display }, desktop);
  } finally {
    await desktop.stop();
  }
} else {
  console.log('windowed: skipped, the desktop tools are not installed');
}
console.log(`load average at end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
