// The demo page: the fixed game "demo" without textures, lookup or full-screen button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setUp, openPage, devLogins, waitOnline, until, netInfo } from './fixture.mjs';

let env;
before(async () => {
  env = await setUp();
});
after(async () => {
  await env?.stop();
});

test('plain colours, title Demo, game demo whatever is asked, two menu buttons, online without a lookup', async () => {
  const [token] = devLogins()[0];
  const sent = [];
  const { page, context, errors } = await openPage(env, {
    path: '/games/demo/',
    query: '?game=brick-park',
    globals: { __GAME: 'castle' },
    token,
    beforeGoto: (p) => p.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload)))),
  });
  try {
    await waitOnline(page);
    const got = await page.evaluate(() => {
      let textured = 0;
      let meshes = 0;
      world.group.traverse((o) => {
        if (!o.isMesh || o.isInstancedMesh) return; // the batches drawing the parts are no parts
        meshes++;
        for (const m of [].concat(o.material)) if (m.map) textured++;
      });
      return {
        textures: typeof TEXTURES,
        meshes,
        textured,
        title: document.title,
        game: GAME,
        buttons: [...document.querySelectorAll('#menu button')].map((b) => b.textContent),
      };
    });
    assert.deepEqual(got, {
      textures: 'undefined',
      meshes: 40,
      textured: 0,
      title: 'Demo',
      game: 'demo',
      buttons: ['Resume', 'Leave game'],
    });
    assert.ok(sent.some((f) => f === '{"type":"join","game":"demo"}'), sent.join('\n'));
    assert.ok(!sent.some((f) => f.includes('"type":"game"')), 'no lookup');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('two demo pages play together in the server\'s game "demo"', async () => {
  const logins = devLogins().slice(1, 3);
  const pages = [];
  try {
    for (const [token] of logins) {
      const opened = await openPage(env, { path: '/games/demo/', token });
      await waitOnline(opened.page);
      pages.push(opened);
    }
    for (const [i, { page }] of pages.entries()) {
      const other = logins[1 - i][1];
      await page.waitForFunction(() => net.others.size === 1 && document.getElementById('rosterList').children.length === 2);
      assert.match(await netInfo(page), / · 1 other player here$/);
      const roster = await page.$$eval('#rosterList div', (ds) => ds.map((d) => d.textContent));
      assert.ok(roster.includes(other), roster.join());
      const chat = await page.$$eval('#chatLog div', (ds) => ds.map((d) => d.textContent));
      assert.ok(!chat.some((line) => line.includes('no such game')), chat.join('\n'));
    }
    assert.deepEqual(pages.map((p) => p.errors), [[], []]);
  } finally {
    for (const { context } of pages) await context.close();
  }
});

test('F11 is left to the browser, and switches the launcher window through the bridge', async () => {
  // A listener added after the page's own sees whether the page suppressed the default action.
  const watchF11 = (page) =>
    page.evaluate(() => window.addEventListener('keydown', (e) => e.code === 'F11' && (window.f11Prevented = e.defaultPrevented)));
  {
    const { page, context } = await openPage(env, { path: '/games/demo/', config: () => {} });
    try {
      await watchF11(page);
      await page.keyboard.press('F11');
      await until(page, () => window.f11Prevented !== undefined);
      assert.deepEqual(await page.evaluate(() => [window.f11Prevented, document.fullscreenElement]), [false, null]);
    } finally {
      await context.close();
    }
  }
  {
    const { page, context } = await openPage(env, { path: '/games/demo/', config: () => {}, host: true });
    try {
      await watchF11(page);
      await page.keyboard.press('F11');
      await until(page, () => window.__hostCalls.length === 2);
      assert.deepEqual(await page.evaluate(() => [window.f11Prevented, window.__hostCalls]), [true, ['isFullscreen', 'setFullscreen true']]);
    } finally {
      await context.close();
    }
  }
});
