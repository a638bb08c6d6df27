// The launcher's windows as a user sees them on a desktop: a private X display with a
// window manager, the launcher windowed on it, the windows' properties read back with
// the X tools and screenshots of the desktop compared with what the page drew.
// STUDORA_SCREENSHOTS=<folder> keeps the desktop screenshots for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { decodePng } from '../../tools/icons/png.mjs';
import { readFileSync } from 'node:fs';
import { startServer } from '../support/server.mjs';
import { crop, eventually, missingDesktopTools, sameShare, startDesktop } from './desktop.mjs';
import { fixtureLauncher, haveLauncher, hexToken, realLauncher, startLauncher } from './shell_harness.mjs';

const missing = await missingDesktopTools();
const skip = !haveLauncher() ? 'the fixture launcher is not built'
  : missing.length ? `not installed: ${missing.join(', ')} (bash scripts/setup.sh installs them)` : false;
const keep = process.env.STUDORA_SCREENSHOTS;
if (keep) mkdirSync(keep, { recursive: true });
const bridge = '__HOST__.window.getCurrentWindow()';

describe('launcher windows on a desktop', { skip, timeout: 600000 }, () => {
  let desktop;
  before(async () => { desktop = await startDesktop(); });
  after(async () => { await desktop?.stop(); });

  async function launch(binary, args, env = {}) {
    return startLauncher({ binary, args, env: { DISPLAY: desktop.display, ...env } });
  }

  // The launcher's one visible window, once it has its look: the class and title that
  // the launcher puts on it.
  async function launcherWindow() {
    const [id] = await eventually(() => desktop.windowsOfClass('Studora'), (ids) => ids.length === 1, 30000,
      'one visible window of class Studora');
    await eventually(() => desktop.texts(id, '_NET_WM_NAME'), (t) => t?.[0] === 'Studora', 15000, 'the title Studora');
    return id;
  }

  // The window's client area on the desktop against the page's own capture: only the
  // page is inside the frame (no tab strip, address bar or infobar).
  async function onlyThePage(launcher, id, name) {
    const shot = await desktop.screenshot(keep ? path.join(keep, `${name}.png`) : undefined);
    const area = crop(shot, await desktop.geometry(id));
    const file = path.join(launcher.data, `${name}-page.png`);
    await launcher.request('screenshot', { path: file });
    const page = decodePng(readFileSync(file));
    assert.deepEqual([area.width, area.height], [page.width, page.height], 'the client area is the page');
    const share = sameShare(area, page);
    assert.ok(share > 0.97, `only ${(share * 100).toFixed(1)} % of the client area is the page`);
    return area;
  }

  it('home window: an app window titled Studora with the launcher class and icon, 460 x 200 and held at that size', async () => {
    const launcher = await launch(fixtureLauncher, []);
    try {
      await launcher.waitEvent('load');
      await launcher.until('innerWidth === 460 && innerHeight === 200', 20000);
      const id = await launcherWindow();
      assert.deepEqual(await desktop.texts(id, 'WM_CLASS'), ['studora', 'Studora']);
      assert.deepEqual(await desktop.texts(id, 'WM_NAME'), ['Studora']);

      // The application icon at every size up to 128 px: a red brick on a clear ground.
      const icons = await desktop.icons(id);
      assert.deepEqual(icons.map((p) => p.width), [16, 24, 32, 48, 64, 128]);
      const icon = icons.find((p) => p.width === 32);
      const argb = (x, y) => icon.pixels[y * 32 + x];
      assert.equal(argb(0, 0) >>> 24, 0, 'the corner is clear');
      const middle = argb(16, 16);
      assert.equal(middle >>> 24, 255);
      assert.ok(((middle >> 16) & 255) > 150 && ((middle >> 8) & 255) < 90 && (middle & 255) < 90, middle.toString(16));

      // Held at its size: the window manager offers no resizing and refuses a resize.
      const hints = await eventually(() => desktop.sizeHints(id), (h) => h.max !== null, 15000, 'size hints');
      assert.deepEqual(hints, { min: [460, 200], max: [460, 200] });
      const actions = await desktop.property(id, '_NET_WM_ALLOWED_ACTIONS');
      assert.doesNotMatch(actions, /_NET_WM_ACTION_RESIZE/);
      await desktop.x('xdotool', ['windowsize', String(id), '900', '700']);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const { width, height } = await desktop.geometry(id);
      assert.deepEqual([width, height], [460, 200]);
      assert.deepEqual(await launcher.eval('[innerWidth, innerHeight]'), [460, 200]);

      // Framed by the window manager, and only the page inside.
      const extents = (await desktop.property(id, '_NET_FRAME_EXTENTS')).split(',').map(Number);
      assert.ok(extents[2] > 0, `a title bar above the page: ${extents}`);
      await onlyThePage(launcher, id, 'home');
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('game window: resizable, titled Studora whatever the page calls itself, and no other window can be opened', async () => {
    const launcher = await launch(fixtureLauncher, [`plinthwave://play/brick-park?token=${hexToken}`]);
    try {
      await launcher.waitEvent('load');
      await launcher.until('innerWidth === 1280 && innerHeight === 720', 20000);
      const id = await launcherWindow();
      assert.deepEqual(await desktop.sizeHints(id).then((h) => h.max), null);
      assert.match(await desktop.property(id, '_NET_WM_ALLOWED_ACTIONS'), /_NET_WM_ACTION_RESIZE/);

      // The page names itself; the window keeps its own title, and the page reads back
      // what it set.
      assert.equal(await launcher.eval("document.title = 'Brick Park'; document.title"), 'Brick Park');
      await new Promise((resolve) => setTimeout(resolve, 1500));
      for (const name of ['_NET_WM_NAME', 'WM_NAME']) {
        await eventually(() => desktop.texts(id, name), (t) => t?.[0] === 'Studora', 10000, `${name} Studora`);
      }
      assert.equal(await launcher.eval('document.title'), 'Brick Park');
      assert.equal(await launcher.eval(`${bridge}.title()`), 'Studora');

      // A new window or tab asked for from the keyboard is closed before it shows.
      await desktop.x('xdotool', ['windowactivate', '--sync', String(id)]);
      for (const keys of ['ctrl+n', 'ctrl+t', 'ctrl+shift+n']) await desktop.x('xdotool', ['key', '--window', String(id), keys]);
      await new Promise((resolve) => setTimeout(resolve, 3000));
      const clients = await desktop.clientWindows();
      assert.deepEqual(clients.map((w) => w.title), ['Studora'], JSON.stringify(clients));
      assert.equal(launcher.child.exitCode, null, 'the launcher runs on');

      await onlyThePage(launcher, id, 'game');
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('the real game page plays in software where there is no GPU', async () => {
    if (!haveLauncher(realLauncher)) return;
    const server = await startServer();
    const start = () => launch(realLauncher, [`plinthwave://play/brick-park?token=${'0'.repeat(32)}`], {
      STUDORA_DEV_HOST_RULES: `MAP studora.example:443 127.0.0.1:${server.httpsPort}, MAP cdn.jsdelivr.net:443 127.0.0.1:${server.httpsPort}`,
      STUDORA_DEV_SPKI: server.spkiList,
    });
    // The page's status, or why there is none.
    const read = "document.getElementById('netInfo')?.textContent ?? `no status on ${location.href}`";
    // Software drawing is slow on a loaded machine: the page joins the game when its
    // frames let it. A page that stops answering altogether (its renderer hung while the
    // browser settles on software drawing: about one windowed start in eight here, with
    // this launcher and with earlier ones) is said, and the launcher started once more.
    async function online(launcher, hungAfter) {
      const loaded = await launcher.waitEvent('load', Math.min(hungAfter, 120000)).then(() => true, (e) => e);
      if (loaded !== true) {
        if (hungAfter !== Infinity) return null;
        throw loaded;
      }
      const deadline = Date.now() + 240000;
      let last = '';
      let silentSince = null;
      for (;;) {
        last = await launcher.eval(read, 10000).catch((e) => `no answer: ${e.message}`);
        if (last.startsWith('Online as')) return last;
        silentSince = last.startsWith('no answer') ? silentSince ?? Date.now() : null;
        if (silentSince !== null && Date.now() - silentSince > hungAfter) return null;
        if (Date.now() > deadline) throw new Error(`never held: the page online; last ${JSON.stringify(last)}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    // Online, then drawing with WebGL in software: the renderer is SwiftShader's, and
    // frames go on. The context may be lost once while the browser gives up on the GPU;
    // the page gets it back. Null when the page stopped answering (see above).
    async function plays(launcher, hungAfter) {
      const net = await online(launcher, hungAfter);
      if (net === null) return null;
      assert.match(net, /^Online as Builder/);
      const drawing = `(() => {
        const gl = R.renderer.getContext();
        const info = gl.getExtension('WEBGL_debug_renderer_info');
        return { lost: gl.isContextLost(), frame: R.renderer.info.render.frame,
          renderer: info && !gl.isContextLost() ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : '' };
      })()`;
      try {
        const first = await eventually(() => launcher.eval(drawing), (d) => !d.lost, 60000, 'a WebGL context');
        assert.match(first.renderer, /SwiftShader|llvmpipe|softpipe/i);
        await eventually(() => launcher.eval(drawing), (d) => !d.lost && d.frame > first.frame + 2, 60000, 'frames drawn');
      } catch (e) {
        if (hungAfter !== Infinity && /^timed out after/.test(e.message)) return null;
        throw e;
      }
      return true;
    }
    let launcher = await start();
    try {
      if ((await plays(launcher, 60000)) === null) {
        console.log('# the game page stopped answering on the first start; starting the launcher once more, on a new display');
        assert.deepEqual((await launcher.stop()).left, []);
        await desktop.stop();
        desktop = await startDesktop();
        launcher = await start();
        await plays(launcher, Infinity);
      }
      const id = await launcherWindow();
      assert.equal(await launcher.eval('document.title'), 'Brick Park');
      assert.deepEqual(await desktop.texts(id, '_NET_WM_NAME'), ['Studora']);

      // The desktop shows a drawn world, not a blank page.
      const shot = await desktop.screenshot(keep ? path.join(keep, 'real-game.png') : undefined);
      const area = crop(shot, await desktop.geometry(id));
      const colours = new Set();
      for (let i = 0; i < area.width * area.height; i += 7) colours.add(area.data.readUInt32BE(i * 4) >>> 8);
      assert.ok(colours.size > 200, `only ${colours.size} colours in the window`);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
      await server.stop();
    }
  });
});
