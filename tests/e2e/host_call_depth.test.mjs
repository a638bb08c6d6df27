// A page writes what its host calls carry: one nested a million levels deep is
// dropped by the launcher, which goes on answering the page's calls and ends with
// status 0 when the window closes.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { haveLauncher, hexToken, startLauncher, within } from './shell_harness.mjs';

const skip = haveLauncher() ? false : 'the fixture launcher is not built';

describe('host calls from a page', { skip, timeout: 120000 }, () => {
  it('a call nested a million levels deep is dropped and the launcher goes on', async () => {
    const launcher = await startLauncher({ args: [`plinthwave://play/brick-park?token=${hexToken}`] });
    try {
      await launcher.waitEvent('load');
      // The bridge writes each call with the page's own JSON.stringify.
      await launcher.eval(`(() => {
        const deep = '['.repeat(1000000) + ']'.repeat(1000000);
        const original = JSON.stringify;
        JSON.stringify = (value) => original(value).replace('"args":[]', '"args":' + deep);
        window.__deepCall = __HOST__.window.getCurrentWindow().isFullscreen().then(() => 'answered', () => 'refused');
        JSON.stringify = original;
        return true;
      })()`);
      assert.equal(await launcher.eval('__HOST__.window.getCurrentWindow().isFullscreen()'), false);
      assert.equal(await launcher.eval("Promise.race([window.__deepCall, new Promise((r) => setTimeout(() => r('no answer'), 1000))])"),
        'no answer');
      launcher.eval('__HOST__.window.getCurrentWindow().close()').catch(() => {});
      assert.deepEqual(await within(30000, launcher.exited, 'the launcher ending after close()'), { code: 0, signal: null });
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });
});
