// Self-update end to end: a development build of the launcher, headless, finds a
// signed release on a local HTTPS website while its window is open, downloads it,
// and starts the installer (a script that records its arguments) once the window
// closes. The release is signed at test time with a throwaway key that the
// development build is told to trust; the website's name and port are mapped to the
// local server.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { haveLauncher, hexToken, within } from './shell_harness.mjs';
import { fakeInstaller, sleep, startUpdateSite, until } from './update_site.mjs';

const skip = haveLauncher() ? false : 'the fixture launcher is not built';
const link = `plinthwave://play/brick-park?token=${hexToken}`;
const close = '__HOST__.window.getCurrentWindow().close()';

describe('self-update', { skip, timeout: 300000 }, () => {
  let site;

  before(async () => { site = await startUpdateSite(); });
  after(() => site?.stop());

  it('installs a release downloaded while the window was open when the window closes', async () => {
    const record = path.join(site.dir, 'installed-1');
    site.publish(fakeInstaller(record));
    const launcher = await site.launch(link, path.join(site.dir, 'tmp-1'));
    try {
      await launcher.waitEvent('load');
      await until(() => site.finished().includes('/releases/setup.exe'), 60000, 'the package download');
      await sleep(3000);  // the last bytes in flight, verification and the hand-over
      launcher.eval(close).catch(() => {});
      const end = await within(30000, launcher.exited, 'the launcher ending after close()');
      assert.equal(end.code, 0);
      await until(() => existsSync(record), 10000, 'the installer starting');
      assert.deepEqual(readFileSync(record, 'utf8').split('\n').slice(0, -1), ['/P', '/UPDATE', '/R', '/ARGS', link]);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('installs nothing when the window closes before the download has finished', async () => {
    const record = path.join(site.dir, 'installed-2');
    // About ten seconds for the package: the window closes long before the end.
    site.publish(fakeInstaller(record), { '/releases/setup.exe': { file: 'setup.exe', chunkBytes: 1, chunkDelayMs: 150 } });
    const launcher = await site.launch(link, path.join(site.dir, 'tmp-2'));
    try {
      await launcher.waitEvent('load');
      await until(() => site.requested().includes('/releases/setup.exe'), 60000, 'the package request');
      launcher.eval(close).catch(() => {});
      const end = await within(30000, launcher.exited, 'the launcher ending after close()');
      assert.equal(end.code, 0);
      await sleep(1000);
      assert.equal(existsSync(record), false);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });
});
