// How a launcher run ends, and what happens around it: a missing browser, a second
// launcher while one runs (it hands its link on), the browser dying, a stop signal. No
// path leaves a browser process behind.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, it } from 'node:test';
import { startLauncher, haveLauncher, hexToken, leftovers, processesMentioning, within } from './shell_harness.mjs';

const skip = haveLauncher() ? false : 'the fixture launcher is not built';

describe('launcher run', { skip, timeout: 300000 }, () => {
  it('without a browser: the exact message and a failure status', async () => {
    const missing = '/nonexistent/studora-test/chromium';
    const launcher = await startLauncher({ env: { STUDORA_BROWSER: missing }, channel: false });
    const end = await within(30000, launcher.exited, 'the launcher failing');
    assert.notEqual(end.code, 0);
    assert.equal(launcher.stderr, `the launcher could not start: the browser named by STUDORA_BROWSER is missing: ${missing}\n`);
    await launcher.stop();
  });

  it('a second launcher while one runs hands its link to the first and ends; the first shows it', async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-shared-'));
    const data = path.join(dir, 'data');
    const first = await startLauncher({ dataHome: data });
    let second;
    try {
      await first.waitEvent('load');
      second = await startLauncher({ dataHome: data, args: [`plinthwave://play/brick-park?token=${hexToken}`], channel: false });
      assert.equal((await within(30000, second.exited, 'the second launcher ending')).code, 0);
      // The home window became the game window.
      await first.until("window.__seen?.game === 'brick-park'");
      assert.equal(first.events.filter((e) => e.event === 'window').length, 1);
      assert.equal(processesMentioning(path.join(data, 'studora', 'profile-2')).length, 0, 'no second browser');
    } finally {
      if (second) await second.stop({ sweep: false });
      const end = await first.stop();
      assert.deepEqual(end.left, []);
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('the browser dying ends the run with status 0 and the exit event', async () => {
    const launcher = await startLauncher();
    try {
      await launcher.waitEvent('load');
      const browser = processesMentioning(launcher.data).find((line) => !line.includes('--type='));
      assert.ok(browser, 'the browser process is found');
      process.kill(Number(browser.split(' ')[0]), 'SIGKILL');
      const end = await within(30000, launcher.exited, 'the launcher ending after the browser died');
      assert.equal(end.code, 0);
      assert.ok(launcher.events.some((e) => e.event === 'closed'));
      assert.ok(launcher.events.some((e) => e.event === 'exit'));
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('a stop signal closes the window, ends the browser and exits with 0', async () => {
    const launcher = await startLauncher();
    await launcher.waitEvent('load');
    launcher.child.kill('SIGTERM');
    const end = await within(30000, launcher.exited, 'the launcher ending on SIGTERM');
    assert.equal(end.code, 0);
    assert.deepEqual(await leftovers(launcher.data), []);
    await launcher.stop();
  });
});
