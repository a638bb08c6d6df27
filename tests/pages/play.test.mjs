// The play page on its own: start-up on the built-in map, keyboard, pause, the frame step,
// camera settings, full screen, leaving, and the launcher's bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { newContext } from '../support/browser.mjs';
import { setUp, openPage, netInfo, devLogins, waitOnline, frames, pausedClock, untilHere, VIEWPORT } from './fixture.mjs';

let env;
before(async () => {
  env = await setUp();
});
after(async () => {
  await env?.stop();
});

const pos = (page) => page.evaluate(() => ({ x: player.pos.x, y: player.pos.y, z: player.pos.z }));

// The configuration request is held unanswered, so the page runs before any server answer.
const hold = () => {};

test('before any answer the built-in map runs: walk with W, jump with Space, no errors', async () => {
  const { page, context, errors } = await openPage(env, { config: hold });
  try {
    const start = await page.evaluate(() => ({
      parts: world.map.parts.length,
      spawn: world.map.spawn,
      net,
      loggedIn,
      title: document.title,
      canvas: document.querySelector('#game canvas') === R.canvas,
      playing: document.body.classList.contains('playing'),
    }));
    assert.deepEqual(start, { parts: 39, spawn: [0, 0.4, 8], net: null, loggedIn: false, title: 'Studora', canvas: true, playing: true });
    assert.deepEqual(await page.evaluate(() => [GAME, TOKEN]), ['demo', null]);
    await page.keyboard.press('-');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('chatInput').style.display, document.activeElement.id]), ['', ''], 'no chat before a login');
    assert.equal(await page.locator('#chatHint').textContent(), 'Press - to chat');
    assert.equal(await netInfo(page), 'Connecting to server…');
    await page.waitForFunction(() => player.onGround);
    const a = await pos(page);
    assert.ok(Math.abs(a.y - 0.4) < 0.02 && a.z === 8, JSON.stringify(a));

    await page.keyboard.down('KeyW');
    await page.waitForFunction(() => player.pos.z < 6);
    await page.keyboard.up('KeyW');
    const b = await pos(page);
    assert.ok(Math.abs(b.x - a.x) < 0.01, `walked forward (-z): ${JSON.stringify(b)}`);

    await page.keyboard.down('Space');
    await page.waitForFunction(() => player.pos.y > 1);
    await page.keyboard.up('Space');
    await page.waitForFunction(() => player.onGround);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('while paused the keys neither move nor jump the player; Escape toggles the menu', async () => {
  const { page, context } = await openPage(env, { config: hold });
  try {
    await page.waitForFunction(() => player.onGround);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [paused, cam.enabled, document.getElementById('menu').classList.contains('open')]), [true, false, true]);
    const a = await pos(page);
    await page.keyboard.down('KeyW');
    await page.keyboard.down('Space');
    await frames(page, 6);
    await page.keyboard.up('KeyW');
    await page.keyboard.up('Space');
    const b = await pos(page);
    assert.deepEqual(b, a);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [paused, cam.enabled]), [false, true]);
    await page.keyboard.press('Escape');
    await page.click('#resume');
    assert.equal(await page.evaluate(() => document.getElementById('menu').className), '');
  } finally {
    await context.close();
  }
});

test('after a stall of a minute the next frame advances the world by 0.05 s only', async () => {
  const { page, context } = await openPage(env, { config: hold, beforeGoto: pausedClock });
  try {
    await page.evaluate(() => {
      window.steps = [];
      const update = player.update.bind(player);
      player.update = (dt, move, jump) => (window.steps.push(dt), update(dt, move, jump));
    });
    await page.clock.runFor(500);
    const before = await page.evaluate(() => window.steps.length);
    await page.clock.fastForward(60000);
    await page.clock.runFor(100);
    const steps = await page.evaluate(() => window.steps);
    assert.ok(before > 5, `frames ran: ${steps}`);
    assert.ok(steps.every((dt, i) => dt >= 0 && (i === before ? dt === 0.05 : dt < 0.05)), steps.join());
  } finally {
    await context.close();
  }
});

test('camera settings: restored at start, a sens of 0 ignored, 5 used as stored, changes stored at once', async () => {
  const storage = { 'camera-settings': '{"sens":1.5,"invert":true}' };
  const { page, context } = await openPage(env, { config: hold, storage });
  const state = () => page.evaluate(() => [cam.sensitivity, cam.invertY, document.getElementById('sens').value, document.getElementById('invert').checked]);
  try {
    assert.deepEqual(await state(), [1.5, true, '1.5', true]);
    // The rest of the table through the start-up's reader, from the defaults each time.
    const cases = [
      ['{"sens":0,"invert":false}', [1, false, '1', false]],
      ['{"sens":5}', [5, false, '2', false]],
      ['{"sens":"2","invert":"yes"}', [1, false, '1', false]],
      ['not json', [1, false, '1', false]],
      ['null', [1, false, '1', false]],
      [null, [1, false, '1', false]],
    ];
    for (const [stored, expected] of cases) {
      await page.evaluate((stored) => {
        cam.sensitivity = 1;
        cam.invertY = false;
        document.getElementById('sens').value = 1;
        document.getElementById('invert').checked = false;
        if (stored === null) localStorage.removeItem('camera-settings');
        else localStorage.setItem('camera-settings', stored);
        loadCamSettings();
      }, stored);
      assert.deepEqual(await state(), expected, String(stored));
    }

    await page.keyboard.press('Escape');
    await page.locator('#sens').fill('0.7');
    assert.equal(await page.evaluate(() => localStorage.getItem('camera-settings')), '{"sens":0.7,"invert":false}');
    await page.locator('#invert').check();
    assert.equal(await page.evaluate(() => localStorage.getItem('camera-settings')), '{"sens":0.7,"invert":true}');
    await page.reload();
    await page.waitForFunction(() => typeof cam !== 'undefined');
    assert.deepEqual(await state(), [0.7, true, '0.7', true]);
  } finally {
    await context.close();
  }
});

test('full screen in a browser: F11 and the menu button switch the document', async () => {
  const { page, context } = await openPage(env, { config: hold });
  try {
    const full = () => page.evaluate(() => document.fullscreenElement === document.documentElement);
    await page.keyboard.press('F11');
    await page.waitForFunction(() => document.fullscreenElement !== null);
    await page.keyboard.press('F11');
    await page.waitForFunction(() => document.fullscreenElement === null);
    await page.keyboard.press('Escape');
    await page.click('#fullBtn');
    await page.waitForFunction(() => document.fullscreenElement !== null);
    assert.equal(await full(), true);
  } finally {
    await context.close();
  }
});

test('Leave game in a browser goes to the home page', async () => {
  const { page, context } = await openPage(env, { config: hold });
  try {
    await page.keyboard.press('Escape');
    await Promise.all([page.waitForURL(env.origin + '/index.html'), page.click('#leave')]);
  } finally {
    await context.close();
  }
});

test('inside the launcher: F11 and Leave go through the bridge; no login closes the window', async () => {
  const calls = (page) => page.evaluate(() => window.__hostCalls);
  {
    const { page, context } = await openPage(env, { host: true, config: hold });
    try {
      await page.keyboard.press('F11');
      await page.waitForFunction(() => window.__hostCalls.length === 2);
      await page.keyboard.press('F11');
      await page.waitForFunction(() => window.__hostCalls.length === 4);
      await page.keyboard.press('Escape');
      await page.click('#leave');
      await page.waitForFunction(() => window.__hostCalls.length === 5);
      assert.deepEqual(await calls(page), ['isFullscreen', 'setFullscreen true', 'isFullscreen', 'setFullscreen false', 'close']);
      assert.equal(await page.evaluate(() => document.fullscreenElement), null);
    } finally {
      await context.close();
    }
  }
  {
    // A login stored in the browser does not count inside the launcher.
    const [token] = devLogins()[0];
    const { page, context } = await openPage(env, { host: true, token });
    try {
      await page.waitForFunction(() => window.__hostCalls.includes('close'));
      assert.equal(await page.evaluate(() => TOKEN), null);
    } finally {
      await context.close();
    }
  }
  {
    const [token, name] = devLogins()[0];
    const { page, context } = await openPage(env, { host: true, globals: { __LAUNCH_TOKEN: token } });
    try {
      await waitOnline(page);
      assert.match(await netInfo(page), new RegExp(`^Online as ${name} \\(ID `));
      assert.deepEqual(await calls(page), []);
    } finally {
      await context.close();
    }
  }
});

test('game slug and login: launcher globals first, then the address, then the defaults', async () => {
  const cases = [
    [{ __GAME: 'castle' }, '?game=race', {}, 'castle', null],
    [{}, '?game=race', {}, 'race', null],
    [{ __GAME: '', __LAUNCH_TOKEN: '' }, '?game=race', { 'studora-token': 'abc123' }, 'race', 'abc123'],
  ];
  for (const [globals, query, storage, game, token] of cases) {
    const { page, context } = await openPage(env, { config: hold, globals, query, storage });
    try {
      assert.deepEqual(await page.evaluate(() => [GAME, TOKEN]), [game, token], JSON.stringify([globals, query, storage]));
    } finally {
      await context.close();
    }
  }
});

test('three.js that does not match its integrity hash does not run', async () => {
  const context = await newContext(env.browser, { viewport: VIEWPORT }, { tamper: (b) => Buffer.concat([b, Buffer.from('\n;window.tampered=1;')]) });
  try {
    const page = await context.newPage();
    const refused = [];
    page.on('console', (m) => m.type() === 'error' && refused.push(m.text()));
    await page.goto(env.origin + '/games/play/');
    assert.deepEqual(await page.evaluate(() => [typeof THREE, typeof window.tampered]), ['undefined', 'undefined']);
    // The console message may reach us after the page's load event.
    await untilHere(() => refused.some((t) => /integrity/i.test(t)), 'the integrity error').catch(() => {});
    assert.ok(refused.some((t) => /integrity/i.test(t)), refused.join('\n'));
  } finally {
    await context.close();
  }
});

test('a page served from 127.0.0.1 uses ws://localhost:3000 without asking the website', async () => {
  let asked = false;
  const sockets = [];
  const { page, context } = await openPage(env, {
    origin: `http://127.0.0.1:${env.server.httpPort}`,
    config: (route) => ((asked = true), route.abort()),
    beforeGoto: (p) =>
      p.routeWebSocket(/.*/, (ws) => {
        sockets.push(ws.url());
        ws.close();
      }),
  });
  try {
    await page.waitForFunction(() => net !== null);
    assert.equal(asked, false);
    assert.ok(sockets.length >= 1 && sockets.every((u) => u.startsWith('ws://localhost:3000')), sockets.join());
  } finally {
    await context.close();
  }
});
