// The real launcher with the game's own bundle: every asset answered through the
// browser's interception with its media type, and the real pages given what the
// launcher promises them.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { startLauncher, haveLauncher, realLauncher, hexToken } from './shell_harness.mjs';
import { bundleAssets as assets } from '../support/bundle_assets.mjs';

const skip = haveLauncher(realLauncher) ? false : 'the launcher is not built';

describe('the real launcher', { skip, timeout: 240000 }, () => {
  it('home window: the eleven assets through the interception, and no host call allowed', async () => {
    const launcher = await startLauncher({ binary: realLauncher });
    try {
      assert.equal((await launcher.waitEvent('window')).label, 'home');
      await launcher.waitEvent('load');
      const answers = await launcher.eval(`Promise.all(${JSON.stringify(assets.map(([key]) => key))}.map(async (key) => {
        const r = await fetch(key);
        const body = new Uint8Array(await r.arrayBuffer());
        return [key, r.status, r.headers.get('content-type'), body.length, Array.from(body.slice(0, 4))];
      }))`);
      for (const [[key, status, type, length, head], [, expected]] of answers.map((a, i) => [a, assets[i]])) {
        assert.equal(status, 200, key);
        assert.equal(type, expected, key);
        assert.ok(length > 0, `${key} is empty`);
        if (key.endsWith('.png')) assert.deepEqual(head, [0x89, 0x50, 0x4e, 0x47], 'PNG bytes intact');
      }
      // An unknown path falls back to the home page, labelled by the asked extension.
      assert.deepEqual(await launcher.eval("fetch('/engine/missing.js').then(async (r) => [r.status, r.headers.get('content-type'), (await r.text()) === (await (await fetch('/index.html')).text())])"),
        [200, 'text/javascript', true]);
      assert.deepEqual(await launcher.eval('[typeof __HOST__, typeof __GAME, typeof __LAUNCH_TOKEN]'), ['object', 'undefined', 'undefined']);
      assert.match(await launcher.eval("__HOST__.window.getCurrentWindow().isFullscreen().then(() => 'resolved', (e) => 'rejected ' + e.message)"), /^rejected not allowed/);
      assert.deepEqual(await launcher.eval('[innerWidth, innerHeight]'), [460, 200]);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('game window: the game page gets __GAME and __LAUNCH_TOKEN and may use the bridge', async () => {
    const launcher = await startLauncher({ binary: realLauncher, args: [`plinthwave://play/brick-park?token=${hexToken}`] });
    try {
      assert.equal((await launcher.waitEvent('window')).label, 'game');
      await launcher.until("document.readyState === 'complete'");
      assert.deepEqual(await launcher.eval('[__GAME, __LAUNCH_TOKEN, typeof __HOST__]'), ['brick-park', hexToken, 'object']);
      assert.deepEqual(await launcher.eval('[innerWidth, innerHeight]'), [1280, 720]);
      assert.equal(await launcher.eval('__HOST__.window.getCurrentWindow().isFullscreen()'), false);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });
});
