// One launcher per user on Windows: the cross-built launcher under Wine, Debian's
// Chromium behind the Edge relay. A second launcher hands its link to the first over
// the user's named pipe and ends with status 0 without starting a browser; the first
// loads the new game in its one window. Pages are read by the test's own DevTools client.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startRelayHelper, within } from './relay.mjs';
import { fixtureLauncher, hexToken, installRelay, leftovers, processesMentioning, removeRelay, skipReason, startWine } from './wine.mjs';

const skip = skipReason();
const link = (game, token = hexToken) => `plinthwave://play/${game}?token=${token}`;

describe('one Windows launcher per user', { skip, timeout: 900000 }, () => {
  let helper;
  before(async () => {
    helper = await startRelayHelper();
    installRelay(helper.port);
  });
  after(async () => {
    await helper?.close();
    if (!skip) removeRelay();
  });

  it('a second launcher hands its link to the first: the game window shows the new game; one browser', async () => {
    const first = startWine(fixtureLauncher, [link('brick-park')]);
    const starts = [];
    try {
      const session = await helper.waitSession(helper.sessions.length + 1).catch((error) => {
        throw new Error(`${error.message}; launcher output: ${first.output}`);
      });
      const sessionsBefore = helper.sessions.length;
      const client = await session.client();
      const page = await client.page();
      await page.until("document.readyState === 'complete' && typeof __seen === 'object'");
      assert.deepEqual(await page.eval('[__seen.game, __seen.token]'), ['brick-park', hexToken]);
      await page.eval("window.__mark = 'kept'");

      // Another game: the first loads it afresh, its first script seeing the new globals.
      const cases = [
        ['another game', [link('demo', '0dd0')], 'demo', '0dd0', false],
        ['the same link', [link('demo', '0dd0')], 'demo', '0dd0', true],
        ['no link', [], 'demo', '0dd0', true],
      ];
      for (const [what, args, game, token, kept] of cases) {
        const second = startWine(fixtureLauncher, args);
        starts.push(second);
        const end = await within(60000, second.exited, `${what}: the second launcher ending`);
        assert.equal(end.code, 0, `${what}: ${second.output}`);
        await page.until(`window.__seen?.game === '${game}' && document.readyState === 'complete'`);
        assert.deepEqual(await page.eval('[__seen.game, __seen.token, __GAME, __LAUNCH_TOKEN, window.__mark ?? null]'),
          [game, token, game, token, kept ? 'kept' : null], what);
        await page.eval("window.__mark = 'kept'");
      }
      // No second browser was started: no relay connected, one browser on one profile.
      assert.equal(helper.sessions.length, sessionsBefore);
      assert.match(session.profile, /\/Studora\/profile$/);
      const browsers = processesMentioning(session.profile).filter((l) => l.includes('--user-data-dir=') && !l.includes('--type='));
      assert.equal(browsers.length, 1, browsers.join('\n'));

      await client.send('Target.closeTarget', { targetId: page.targetId });
      assert.equal((await within(60000, first.exited, 'the first launcher ending')).code, 0, first.output);
      await within(30000, session.browserExited, 'the browser ending');
      assert.deepEqual(await leftovers(session.profile), []);
    } finally {
      for (const start of starts) await start.stop();
      await first.stop();
    }
  });

  it('a link handed to a launcher that shows the home window: it becomes the game window', async () => {
    const first = startWine(fixtureLauncher, []);
    let second;
    try {
      const session = await helper.waitSession(helper.sessions.length + 1);
      const sessionsBefore = helper.sessions.length;
      const client = await session.client();
      const home = await client.page((url) => url.endsWith('/index.html') && !url.includes('/games/'));
      await home.until("document.readyState === 'complete'");
      second = startWine(fixtureLauncher, [link('brick-park')]);
      assert.equal((await within(60000, second.exited, 'the second launcher ending')).code, 0, second.output);
      const game = await client.page((url) => url.includes('/games/play/'));
      await game.until("document.readyState === 'complete' && typeof __seen === 'object'");
      assert.deepEqual(await game.eval('[__seen.game, __seen.token]'), ['brick-park', hexToken]);
      const pages = async () => (await client.send('Target.getTargets')).targetInfos.filter((t) => t.type === 'page').map((t) => t.url);
      const deadline = Date.now() + 20000;
      while ((await pages()).length !== 1 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
      assert.deepEqual(await pages(), ['http://studora.localhost/games/play/index.html']);
      assert.equal(helper.sessions.length, sessionsBefore);
      await client.send('Target.closeTarget', { targetId: game.targetId });
      assert.equal((await within(60000, first.exited, 'the first launcher ending')).code, 0, first.output);
      await within(30000, session.browserExited, 'the browser ending');
    } finally {
      await second?.stop();
      await first.stop();
    }
  });
});
