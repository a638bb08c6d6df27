// The launcher's windows are the game's, not a browser's: on a private X desktop with a
// window manager, the browser's own shortcuts are sent to the window with xdotool as a
// user would type them, and the desktop is read back (the window list, screenshots of
// the window against the page's own picture, the page's zoom). Also the window's look
// from the moment it is mapped: its class, title and colour.
// STUDORA_SCREENSHOTS=<folder> keeps the screenshots for a person to look at.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chownSync, chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { crop, eventually, missingDesktopTools, sameShare, startDesktop } from './desktop.mjs';
import { fixtureLauncher, haveLauncher, hexToken, realLauncher, startLauncher } from './shell_harness.mjs';

const build = process.env.STUDORA_BUILD ?? path.resolve('build/ci');
const releaseLauncher = path.join(build, 'tests/e2e/studora-launcher-release');
const missing = await missingDesktopTools();
const skip = !haveLauncher() ? 'the fixture launcher is not built'
  : missing.length ? `not installed: ${missing.join(', ')} (bash scripts/setup.sh installs them)` : false;
const keep = process.env.STUDORA_SCREENSHOTS;
if (keep) mkdirSync(keep, { recursive: true });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The browser's shortcuts that no build obeys, as xdotool names them. "wheel" is the
// wheel turned up and down with Ctrl held.
const alwaysOff = [
  ['find', ['ctrl+f', 'ctrl+g', 'ctrl+shift+g', 'F3']],
  ['print', ['ctrl+p', 'ctrl+shift+p']],
  ['save', ['ctrl+s']],
  ['view source', ['ctrl+u']],
  ['zoom', ['ctrl+plus', 'ctrl+equal', 'ctrl+minus', 'ctrl+0', 'ctrl+KP_Add', 'ctrl+KP_Subtract', 'wheel']],
];
// And those of the developer tools, which a release build does not obey either.
const developerTools = ['F12', 'ctrl+shift+i', 'ctrl+shift+j', 'ctrl+shift+c'];

describe('the browser stays out of the launcher windows', { skip, timeout: 600000 }, () => {
  let desktop;
  before(async () => { desktop = await startDesktop(); });
  after(async () => { await desktop?.stop(); });

  async function launcherWindow() {
    const [id] = await eventually(() => desktop.windowsOfClass('Studora'), (ids) => ids.length === 1, 30000,
      'one visible window of class Studora');
    await eventually(() => desktop.texts(id, '_NET_WM_NAME'), (t) => t?.[0] === 'Studora', 15000, 'the title Studora');
    return id;
  }

  async function windowArea(id, name) {
    const shot = await desktop.screenshot(keep ? path.join(keep, `${name}.png`) : undefined);
    return crop(shot, await desktop.geometry(id));
  }

  async function press(id, keys) {
    if (keys === 'wheel') {
      const { width, height } = await desktop.geometry(id);
      await desktop.x('xdotool', ['mousemove', '--window', String(id), String(width >> 1), String(height >> 1)]);
      await desktop.x('xdotool', ['keydown', 'ctrl', 'click', '4', 'click', '4', 'click', '5', 'keyup', 'ctrl']);
    } else {
      await desktop.x('xdotool', ['key', '--window', String(id), keys]);
    }
  }

  // Sends each shortcut and reads back that nothing of the browser came up: no other
  // window (the developer tools, a print or save dialog), and the window's client area
  // as it was (no find bar, no print preview, no zoom). `check` reads more after each.
  async function nothingHappens(id, shortcuts, name, check = async () => {}) {
    const start = await windowArea(id, `${name}-before`);
    for (const keys of shortcuts) {
      await press(id, keys);
      await sleep(800);
      const clients = await desktop.clientWindows();
      assert.deepEqual(clients.map((w) => [w.title, w.klass]), [['Studora', 'Studora']], `${keys}: ${JSON.stringify(clients)}`);
      const area = await windowArea(id, `${name}-${keys}`);
      const share = sameShare(start, area);
      assert.ok(share > 0.995, `${keys}: ${(share * 100).toFixed(1)} % of the window as before`);
      await check(keys);
    }
  }

  it('development build: find, print, save, source and zoom do nothing, every key reaches the page, F12 opens the tools', async () => {
    const launcher = await startLauncher({ binary: fixtureLauncher, args: [`plinthwave://play/brick-park?token=${hexToken}`],
      env: { DISPLAY: desktop.display } });
    try {
      await launcher.waitEvent('load');
      await launcher.until('innerWidth === 1280 && innerHeight === 720', 20000);
      const id = await launcherWindow();
      await desktop.x('xdotool', ['windowactivate', '--sync', String(id)]);
      await launcher.eval(`window.__keys = [];
        addEventListener('keydown', (e) => {
          if (!['Control', 'Alt', 'Shift', 'Meta'].includes(e.key)) __keys.push({ key: e.key, prevented: e.defaultPrevented });
        });
        true`);

      const shortcuts = alwaysOff.flatMap(([, keys]) => keys);
      await nothingHappens(id, shortcuts, 'dev', async (keys) => {
        assert.deepEqual(await launcher.eval('[innerWidth, innerHeight, devicePixelRatio]'), [1280, 720, 1], `${keys}: zoomed`);
      });
      // The page saw those keys too, each with its default prevented.
      const seen = await launcher.eval('__keys.filter((k) => k.key.length === 1 || k.key === "F3")');
      assert.ok(seen.length >= 10 && seen.every((k) => k.prevented), JSON.stringify(seen));

      // The keys the pages use arrive, and nothing keeps them from their default.
      await launcher.eval('__keys.length = 0');
      const pageKeys = [['w', 'w'], ['a', 'a'], ['s', 's'], ['d', 'd'], ['Up', 'ArrowUp'], ['Left', 'ArrowLeft'],
        ['space', ' '], ['minus', '-'], ['Escape', 'Escape'], ['Return', 'Enter'],
        // Ctrl with Alt is AltGr, which types characters on Windows: no shortcut.
        ['ctrl+alt+0', '0'], ['ctrl+alt+minus', '-'], ['F11', 'F11']];
      for (const [keys] of pageKeys) await press(id, keys);
      const got = await eventually(() => launcher.eval('__keys'), (k) => k.length >= pageKeys.length, 10000, 'the page keys');
      assert.deepEqual(got, pageKeys.map(([, key]) => ({ key, prevented: false })));
      // F11 is the browser's full screen here (the game page takes it over itself): back.
      await eventually(() => launcher.eval('!!document.fullscreenElement || innerHeight > 720'), Boolean, 10000, 'full screen');
      await press(id, 'F11');
      await launcher.until('innerWidth === 1280 && innerHeight === 720', 20000);

      // Going back finds nothing before the page: the documents the window was set up on
      // are not in its history (else Alt+Left or the mouse's back button left it blank).
      const page = await launcher.eval('location.href');
      await press(id, 'alt+Left');
      await desktop.x('xdotool', ['mousemove', '--window', String(id), '640', '360', 'click', '8']);
      await sleep(1500);
      assert.deepEqual(await launcher.eval('[location.href, history.length]'), [page, 1]);

      // The development build keeps the developer tools on their keys.
      await press(id, 'F12');
      await eventually(() => desktop.clientWindows(), (c) => c.some((w) => w.title.startsWith('DevTools')), 20000,
        'the developer tools open');
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('release build: neither those shortcuts nor the developer tools', async (t) => {
    if (!existsSync(releaseLauncher)) return t.skip('the release-configured launcher is not built');
    // A release build keeps the browser's sandbox, which the browser refuses to run as
    // root: run as an unprivileged user then, as players do.
    const root = process.getuid() === 0;
    // The sandbox needs user namespaces that an unprivileged user may make.
    const sandbox = spawnSync(root ? 'setpriv' : 'unshare',
      root ? ['--reuid=65534', '--regid=65534', '--clear-groups', '--', 'unshare', '-U', 'true'] : ['-U', 'true']);
    if (sandbox.status !== 0) return t.skip('this machine lets no unprivileged user make a user namespace, which the browser sandbox needs');
    const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-release-'));
    chmodSync(dir, 0o755);
    if (root) chownSync(dir, 65534, 65534);
    const command = root ? ['setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '--', releaseLauncher]]
      : [releaseLauncher, []];
    const launcher = await startLauncher({ binary: command[0], args: command[1], channel: false, dataHome: path.join(dir, 'data'),
      env: { DISPLAY: desktop.display, HOME: dir } });
    try {
      const id = await launcherWindow();
      // The home page, drawn.
      await eventually(() => windowArea(id, 'release-home'), (a) => new Set(colours(a)).size > 2, 20000, 'the home page drawn');
      await sleep(1000);
      await desktop.x('xdotool', ['windowactivate', '--sync', String(id)]);
      await nothingHappens(id, [...developerTools, ...alwaysOff.flatMap(([, keys]) => keys)], 'release');
      assert.equal(launcher.child.exitCode, null, 'the launcher runs on');
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // From its first moment the window has its class and title, and the page's own colour
  // until its page draws: never the browser's white or light grey.
  const starts = [
    // The real home page, in its own background.
    ['home window', realLauncher, [], 'e9f6ff'],
    // The game window's sky, on a page that paints no background of its own.
    ['game window', fixtureLauncher, [`plinthwave://play/brick-park?token=${hexToken}`], '8fd3ff'],
  ];
  for (const [name, binary, args, colour] of starts) {
    it(`${name}: its class, title and colour from the moment it is mapped`, async () => {
      if (!haveLauncher(binary)) return;
      const launcher = await startLauncher({ binary, args, env: { DISPLAY: desktop.display } });
      const looks = [];
      try {
        const started = Date.now();
        while (Date.now() - started < 8000) {
          const [w] = await desktop.clientWindows().catch(() => []);
          if (!w) continue;
          const area = await windowArea(w.id, `start-${name}-${looks.length}`).catch(() => null);
          if (!area) continue;
          looks.push({ title: w.title, instance: w.instance, klass: w.klass, colour: mostCommon(colours(area)) });
          if (looks.length >= 6 && Date.now() - started > 4000) break;
        }
        assert.ok(looks.length > 0, 'the window never showed');
        for (const look of looks) {
          assert.deepEqual(look, { title: 'Studora', instance: 'studora', klass: 'Studora', colour }, JSON.stringify(looks));
        }
      } finally {
        assert.deepEqual((await launcher.stop()).left, []);
      }
    });
  }
});

// Every pixel's colour as "rrggbb".
function colours(area) {
  const out = [];
  for (let i = 0; i < area.width * area.height; i += 13) out.push((area.data.readUInt32BE(i * 4) >>> 8).toString(16).padStart(6, '0'));
  return out;
}

function mostCommon(list) {
  const counts = new Map();
  for (const c of list) counts.set(c, (counts.get(c) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1])[0][0];
}
