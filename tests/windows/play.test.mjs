// The cross-built Windows launcher under Wine, driving Debian's Chromium through the
// Edge relay: the game window and its globals, every asset answered by the Windows
// build's own application protocol, the host bridge allowed and refused, the home
// window, and how a run ends (close(), the window closed, the browser or the launcher
// killed, a window that cannot be made; a second launcher is one_launcher.test.mjs's).
// Pages are read by the test's own DevTools client.
//
// With STUDORA_WIN_UNICODE=1 the same tests run as a user whose name holds letters of
// several scripts and a blank: the profile, the temporary folder and the installed
// launchers lie in folders of that name.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startRelayHelper, within } from './relay.mjs';
import {
  fixtureLauncher, hexToken, installRelay, leftovers, realLauncher, removeRelay, skipReason, startWine, tests,
  unicodeName, unicodeUser, winPath,
} from './wine.mjs';
import { bundleAssets as assets } from '../support/bundle_assets.mjs';

const skip = skipReason();
const unicode = process.env.STUDORA_WIN_UNICODE === '1';
// The prefix's user folder, as the browser's profile path shows it.
const userFolder = unicode ? unicodeName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') : '[^/]+';
const link = `plinthwave://play/brick-park?token=${hexToken}`;
const bridge = '__HOST__.window.getCurrentWindow()';
const outcome = (call) => `${call}.then((v) => 'resolved ' + JSON.stringify(v), (e) => 'rejected ' + e.message)`;

const title = `the Windows launcher on a real browser engine${unicode ? ` (user ${unicodeName})` : ''}`;
describe(title, { skip, timeout: 900000 }, () => {
  let helper;
  let user;
  let game = realLauncher;
  let pages = fixtureLauncher;
  before(async () => {
    if (unicode) {
      user = unicodeUser([realLauncher, fixtureLauncher]);
      [game, pages] = user.installed;
    }
    helper = await startRelayHelper();
    installRelay(helper.port);
  });
  after(async () => {
    await helper?.close();
    if (!skip) removeRelay();
    user?.restore();
  });

  // Starts a launcher and waits for its browser; returns both and the page.
  async function play(exe, args) {
    const launcher = startWine(exe, args);
    const session = await helper.waitSession(helper.sessions.length + 1).catch((error) => {
      throw new Error(`${error.message}; launcher output: ${launcher.output}`);
    });
    const client = await session.client();
    const page = await client.page();
    return { launcher, session, client, page };
  }

  // The run has ended: status 0, the relay and the browser gone with it.
  async function expectCleanEnd({ launcher, session }) {
    const end = await within(60000, launcher.exited, 'the launcher ending');
    assert.equal(end.code, 0, launcher.output);
    await within(30000, session.relayGone, 'the relay ending');
    await within(30000, session.browserExited, 'the browser ending');
    assert.deepEqual(await leftovers(session.profile), [], 'browser processes left behind');
  }

  it('game window: the Windows serve answers every asset; the page has its globals, its size and the bridge; close() ends the run', async () => {
    const run = await play(game, [link]);
    try {
      const { page, session } = run;
      assert.match(session.profile, new RegExp(`/users/${userFolder}/AppData/Local/Studora/profile$`),
        'the profile mapped into the prefix');
      await page.until("document.readyState === 'complete'");
      assert.deepEqual(await page.eval('[__GAME, __LAUNCH_TOKEN, typeof __HOST__]'), ['brick-park', hexToken, 'object']);
      assert.deepEqual(await page.eval('[innerWidth, innerHeight]'), [1280, 720]);
      // The window's frame is remembered beside the profile, whatever the folder's name.
      await within(10000, (async () => {
        while (!existsSync(`${session.profile}.window.json`)) await new Promise((resolve) => setTimeout(resolve, 100));
      })(), 'the window size saved');
      const answers = await page.eval(`Promise.all(${JSON.stringify(assets.map(([key]) => key))}.map(async (key) => {
        const r = await fetch(key);
        const body = new Uint8Array(await r.arrayBuffer());
        return [r.status, r.headers.get('content-type'), body.length, Array.from(body.slice(0, 4))];
      }))`);
      answers.forEach(([status, type, length, head], i) => {
        const [key, expected] = assets[i];
        assert.equal(status, 200, key);
        assert.equal(type, expected, key);
        assert.ok(length > 0, `${key} is empty`);
        if (key.endsWith('.png')) assert.deepEqual(head, [0x89, 0x50, 0x4e, 0x47], 'PNG bytes intact');
      });
      assert.deepEqual(await page.eval("fetch('/engine/missing.js').then((r) => [r.status, r.headers.get('content-type')])"),
        [200, 'text/javascript']);
      assert.equal(await page.eval(`${bridge}.isFullscreen()`), false);
      page.eval(`${bridge}.close()`).catch(() => {});
      await expectCleanEnd(run);
    } finally {
      await run.launcher.stop();
    }
  });

  describe('with the test pages', () => {
    let server;
    let origin;
    before(async () => {
      // A page of another origin: it calls the host at once and reports what it got.
      const report = `
        window.__call = 'pending';
        const tell = (text) => { window.__call = text; if (parent !== window) parent.postMessage(text, '*'); };
        if (typeof __HOST__ !== 'object') tell('no bridge');
        else __HOST__.window.getCurrentWindow().setFullscreen(true).then(() => tell('resolved'), (e) => tell('rejected ' + e.message));`;
      server = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(`<!doctype html><script>window.__seen = typeof __GAME; ${report}</script>`);
      });
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      origin = `http://127.0.0.1:${server.address().port}`;
    });
    after(() => server?.close());

    it('the first script sees the globals and the exact inner size; a frame and another origin are refused', async () => {
      const run = await play(pages, [link]);
      try {
        const { page } = run;
        await page.until("document.readyState === 'complete'");
        assert.deepEqual(await page.eval('__seen'), { game: 'brick-park', token: hexToken, host: 'object' });
        assert.deepEqual(await page.eval('__size'), [1280, 720]);
        // A frame of the application origin: no globals, and the host refuses it.
        const frame = await page.until("frame.contentWindow.__call !== 'pending' && frame.contentWindow.__call");
        assert.match(frame, /^rejected not allowed/);
        assert.deepEqual(await page.eval('frame.contentWindow.__seen'), { game: 'undefined', token: 'undefined', host: 'object' });
        // A frame of another origin inside the game page.
        await page.navigate(`http://studora.localhost/games/play/index.html?frame=${encodeURIComponent(`${origin}/frame`)}`);
        const messages = await page.until('window.__messages && window.__messages.length > 0 && window.__messages');
        assert.equal(messages[0].origin, origin);
        assert.match(messages[0].data, /^rejected not allowed/);
        // The game window navigated to another origin.
        await page.navigate(`${origin}/page`);
        await page.until(`location.origin === '${origin}' && window.__call !== 'pending' && window.__call`);
        assert.equal(await page.eval('__seen'), 'undefined');
        assert.match(await page.eval('__call'), /^rejected not allowed/);
        assert.equal(await page.eval('document.fullscreenElement'), null, 'nothing happened');
      } finally {
        await run.launcher.stop();
      }
    });
  });

  it('a link without a token opens the home window; closing the window ends the run', async () => {
    const run = await play(pages, ['plinthwave://play/demo']);
    try {
      const { page, client } = run;
      await page.until("document.readyState === 'complete'");
      assert.equal(await page.eval('location.href'), 'http://studora.localhost/index.html');
      assert.deepEqual(await page.eval('__seen'), { game: 'undefined', token: 'undefined', host: 'object' });
      assert.deepEqual(await page.eval('[__size, [innerWidth, innerHeight]]'), [[460, 200], [460, 200]]);
      for (const call of ['isFullscreen()', 'close()']) {
        assert.match(await page.eval(outcome(`${bridge}.${call}`)), /^rejected not allowed/, call);
      }
      // The user closes the window.
      await client.send('Target.closeTarget', { targetId: page.targetId });
      await expectCleanEnd(run);
    } finally {
      await run.launcher.stop();
    }
  });

  it('the browser killed: the launcher ends with status 0', async () => {
    const run = await play(pages, [link]);
    try {
      await run.page.until("document.readyState === 'complete'");
      run.session.kill();
      await expectCleanEnd(run);
    } finally {
      await run.launcher.stop();
    }
  });

  it('the launcher killed: the relay and the browser end with it', async () => {
    const run = await play(pages, [link]);
    try {
      await run.page.until("document.readyState === 'complete'");
      run.launcher.child.kill('SIGKILL');
      await within(30000, run.session.relayGone, 'the relay ending with the launcher');
      await within(30000, run.session.browserExited, 'the browser ending');
      assert.deepEqual(await leftovers(run.session.profile), [], 'browser processes left behind');
    } finally {
      await run.launcher.stop();
    }
  });

  it('a window that cannot be made: the line on the error stream and in a message box, status 1, no browser left', async () => {
    const record = path.join(mkdtempSync(path.join(os.tmpdir(), 'studora-win-box-')), 'box.txt');
    helper.refuse = 'Browser.getWindowForTarget';
    let launcher;
    let user;
    try {
      launcher = startWine(pages, [link]);
      const session = await helper.waitSession(helper.sessions.length + 1);
      helper.refuse = undefined;
      user = startWine(path.join(tests, 'studora_fake.exe'), [], { STUDORA_FAKE_MODE: 'close-box', STUDORA_RECORD: winPath(record) });
      const end = await within(120000, launcher.exited, 'the launcher ending');
      assert.equal(end.code, 1);
      const line = 'the launcher could not start: cannot create the window: Browser.getWindowForTarget refused by the test';
      assert.ok(launcher.output.split(/\r?\n/).includes(line), launcher.output);
      assert.equal((await within(30000, user.exited, 'the box closed')).code, 0);
      assert.equal(readFileSync(record, 'utf8').replace(/\r/g, ''), `box:${line}\n`);
      await within(30000, session.browserExited, 'the browser ending');
      assert.deepEqual(await leftovers(session.profile), [], 'browser processes left behind');
    } finally {
      helper.refuse = undefined;
      await user?.stop();
      await launcher?.stop();
      rmSync(path.dirname(record), { recursive: true, force: true });
    }
  });
});
