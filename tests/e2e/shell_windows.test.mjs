// The launcher's one window, end to end: the real launcher binary over the fixture
// pages, headless Chromium, looked into through the development test channel.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { describe, it } from 'node:test';
import { startLauncher, haveLauncher, hexToken, within } from './shell_harness.mjs';

const skip = haveLauncher() ? false : 'the fixture launcher is not built';
const bridge = '__HOST__.window.getCurrentWindow()';
// The outcome of a bridge call as a string, so that a rejection can be compared too.
const outcome = (call) => `${call}.then((v) => 'resolved ' + JSON.stringify(v), (e) => 'rejected ' + e.message)`;

describe('home window', { skip, timeout: 180000 }, () => {
  for (const [name, args] of [
    ['no argument', []],
    ['a play link without a token', ['plinthwave://play/demo']],
  ]) {
    it(`${name}: index.html, the bridge but no launch globals, every host call refused`, async () => {
      const launcher = await startLauncher({ args });
      try {
        const opened = await launcher.waitEvent('window');
        assert.equal(opened.label, 'home');
        assert.equal(opened.url, 'http://studora.localhost/index.html');
        await launcher.waitEvent('load');
        assert.deepEqual(await launcher.eval('__seen'), { game: 'undefined', token: 'undefined', host: 'object' });
        assert.deepEqual(await launcher.eval('[__size, [innerWidth, innerHeight]]'), [[460, 200], [460, 200]]);
        assert.equal(await launcher.eval('document.title'), 'Studora');
        for (const call of ['isFullscreen()', 'setFullscreen(true)', 'close()', 'label()', 'innerSize()']) {
          assert.match(await launcher.eval(outcome(`${bridge}.${call}`)), /^rejected not allowed/, call);
        }
        // Refused calls change nothing: the window is still there and not full screen.
        assert.equal((await launcher.request('bounds')).bounds.windowState, 'normal');
      } finally {
        const end = await launcher.stop();
        assert.deepEqual(end.left, [], 'browser processes left behind');
      }
    });
  }

  it('is put back to its size when resized', async () => {
    const launcher = await startLauncher();
    try {
      await launcher.waitEvent('load');
      // Every size the page goes through, since the window may be back before a
      // reading of the changed size gets through on a loaded machine.
      await launcher.eval("window.__widths = []; addEventListener('resize', () => __widths.push(innerWidth)); true");
      // Resized through the browser itself, as a user dragging the border would.
      await launcher.request('resize', { width: 900, height: 700 });
      await launcher.until('__widths.includes(900)', 10000);
      await launcher.until('innerWidth === 460 && innerHeight === 200', 10000);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });
});

describe('game window', { skip, timeout: 240000 }, () => {
  const link = `plinthwave://play/brick-park?token=${hexToken}`;

  it('sets __GAME and __LAUNCH_TOKEN before the first script, on every load of the main frame only', async () => {
    const launcher = await startLauncher({ args: ['--flag', link] });
    try {
      const opened = await launcher.waitEvent('window');
      assert.equal(opened.label, 'game');
      assert.equal(opened.url, 'http://studora.localhost/games/play/index.html');
      await launcher.waitEvent('load');
      const expected = { game: 'brick-park', token: hexToken, host: 'object' };
      assert.deepEqual(await launcher.eval('__seen'), expected);
      assert.deepEqual(await launcher.eval('[__size, [innerWidth, innerHeight]]'), [[1280, 720], [1280, 720]]);
      assert.equal(await launcher.eval('document.title'), 'Studora');

      // A frame of the same origin gets the bridge but not the globals, and may not
      // speak for the window.
      await launcher.until("frames[0] && frames[0].__call !== undefined && frames[0].__call !== 'pending'");
      assert.deepEqual(await launcher.eval('frames[0].__seen'), { game: 'undefined', token: 'undefined', host: 'object' });
      assert.match(await launcher.eval('frames[0].__call'), /^rejected not allowed/);

      // A reload and a navigation within the bundle set them again.
      const loads = launcher.events.filter((e) => e.event === 'load').length;
      await launcher.request('reload');
      await launcher.waitEvent(() => launcher.events.filter((e) => e.event === 'load').length > loads);
      assert.deepEqual(await launcher.eval('__seen'), expected);
      await launcher.request('navigate', { url: 'http://studora.localhost/games/play/other.html' });
      await launcher.until("location.pathname === '/games/play/other.html' && window.__seen");
      assert.deepEqual(await launcher.eval('__seen'), expected);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('keeps a slug of only - and _ as it is', async () => {
    const launcher = await startLauncher({ args: [`plinthwave://play/-_-?token=ab`] });
    try {
      await launcher.waitEvent('load');
      assert.deepEqual(await launcher.eval('[__GAME, __LAUNCH_TOKEN]'), ['-_-', 'ab']);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('answers the bridge: full screen on and off, read-only queries, then close() ends the launcher with 0', async () => {
    const launcher = await startLauncher({ args: [link] });
    try {
      await launcher.waitEvent('load');
      assert.equal(await launcher.eval(`${bridge}.isFullscreen()`), false);
      assert.equal(await launcher.eval(`${bridge}.setFullscreen(true)`), null);
      assert.equal(await launcher.eval(`${bridge}.isFullscreen()`), true);
      assert.equal(await launcher.eval(`${bridge}.setFullscreen(false)`), null);
      assert.equal(await launcher.eval(`${bridge}.isFullscreen()`), false);
      assert.match(await launcher.eval(outcome(`${bridge}.setFullscreen('yes')`)), /^rejected setFullscreen takes/);
      assert.deepEqual(
        await launcher.eval(`Promise.all([${bridge}.label(), ${bridge}.title(), ${bridge}.innerSize(), ${bridge}.isResizable()])`),
        ['game', 'Studora', { width: 1280, height: 720 }, true]);
      // The other read-only queries: what the browser can tell, and a clear refusal for what it cannot.
      const [position, scale, focused, visible, theme] = await launcher.eval(
        `Promise.all([${bridge}.outerPosition(), ${bridge}.scaleFactor(), ${bridge}.isFocused(), ${bridge}.isVisible(), ${bridge}.theme()])`);
      assert.deepEqual(Object.keys(position), ['x', 'y']);
      assert.ok(Number.isInteger(position.x) && Number.isInteger(position.y), JSON.stringify(position));
      assert.ok(scale > 0, String(scale));
      assert.equal(typeof focused, 'boolean');
      assert.equal(visible, true);
      assert.ok(['light', 'dark'].includes(theme), theme);
      for (const [call, op] of [['innerPosition()', 'window.inner_position'], ['currentMonitor()', 'window.current_monitor']]) {
        assert.equal(await launcher.eval(outcome(`${bridge}.${call}`)), `rejected not supported: ${op}`);
      }
      // The page cannot reach the binding behind the bridge, nor replace the bridge.
      assert.equal(await launcher.eval("typeof __studoraHostCall + ' ' + (delete window.__HOST__)"), 'undefined false');

      launcher.eval(`${bridge}.close()`).catch(() => {});
      await within(30000, launcher.exited, 'the launcher ending after close()');
      const end = await launcher.stop();
      assert.equal(end.code, 0);
      assert.deepEqual(end.left, []);
      assert.ok(launcher.events.some((e) => e.event === 'exit'), 'the exit event ran');
    } finally {
      await launcher.stop();
    }
  });
});

describe('the frame around the page, remembered between starts', { skip, timeout: 240000 }, () => {
  const link = `plinthwave://play/brick-park?token=${hexToken}`;
  const frameFile = (data) => path.join(data, 'studora', 'profile.window.json');
  const stored = (data) => JSON.parse(readFileSync(frameFile(data), 'utf8'));
  // Starts the game window (or the window of `args`, whose page is to be `size`) on a
  // data folder and returns the size its first script saw, once the page has reached
  // the asked size and, when `want` is given, the stored frames have become `want` (a
  // correction is stored a moment after the page has its size).
  async function start(data, want, { args = [link], size = [1280, 720] } = {}) {
    const launcher = await startLauncher({ dataHome: data, args });
    try {
      await launcher.waitEvent('load');
      await launcher.until(`innerWidth === ${size[0]} && innerHeight === ${size[1]}`, 10000);
      if (want) {
        const deadline = Date.now() + 10000;
        while (!isDeepStrictEqual(stored(data), want) && Date.now() < deadline) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
      return await launcher.eval('__size');
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  }

  it('is measured on the first start and used by the next, which starts at the asked size', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-frame-'));
    const data = path.join(dir, 'data');
    try {
      assert.deepEqual(await start(data), [1280, 720]);
      const measured = stored(data);
      assert.ok(Number.isInteger(measured.headless?.width) && Number.isInteger(measured.headless?.height), JSON.stringify(measured));
      assert.deepEqual(await start(data), [1280, 720]);
      assert.deepEqual(stored(data), measured);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // The browser opens its first window at the remembered size, but a window with tabs
  // (the one it opens when headless) is never narrower than 500 pixels: the home
  // window's page must still start at 460.
  it('a home window on a remembered frame starts at its size, after a game window too', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-frame-'));
    const data = path.join(dir, 'data');
    const home = { args: [], size: [460, 200] };
    try {
      assert.deepEqual(await start(data, undefined, home), [460, 200]);
      assert.deepEqual(await start(data, undefined, home), [460, 200]);
      assert.deepEqual(await start(data), [1280, 720]);
      assert.deepEqual(await start(data, undefined, home), [460, 200]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // A stored frame that is wrong (another theme, a changed browser) is corrected on
  // the page and stored anew; one that is not a frame at all is ignored. Either way
  // the page ends at the asked size and the frame of the other mode is kept.
  for (const [name, headless] of [
    ['wrong', { width: 37, height: 0 }],
    ['not a frame', { width: -5, height: 'x' }],
  ]) {
    it(`a ${name} stored frame is corrected and stored anew`, async () => {
      const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-frame-'));
      const data = path.join(dir, 'data');
      try {
        assert.deepEqual(await start(data), [1280, 720]);
        const measured = stored(data).headless;
        mkdirSync(path.dirname(frameFile(data)), { recursive: true });
        writeFileSync(frameFile(data), JSON.stringify({ headless, windowed: { width: 2, height: 30 } }));
        const want = { headless: measured, windowed: { width: 2, height: 30 } };
        await start(data, want);
        assert.deepEqual(stored(data), want);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
