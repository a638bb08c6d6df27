// Server discovery and the game lookup: the website's configuration, a game that is found,
// one that is refused, one that gets no answer, and a website that cannot be read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT } from '../support/browser.mjs';
import { setUp, openPage, netInfo, until, untilHere, pausedClock } from './fixture.mjs';

let env;
before(async () => {
  env = await setUp();
});
after(async () => {
  await env?.stop();
});

/** A game the development server hosts, as its file holds it. */
function hostedGame() {
  const dir = path.join(ROOT, 'server/games');
  const file = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()[0];
  return JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
}

test('a game that is found replaces map and title and respawns the player', async () => {
  const game = hostedGame();
  const { page, context, errors } = await openPage(env, { query: '?game=' + game.slug });
  try {
    await page.waitForFunction(() => net !== null);
    const got = await page.evaluate(() => ({
      title: document.title,
      spawn: world.map.spawn,
      feet: [player.pos.x, player.pos.z],
      parts: world.map.parts.length,
    }));
    const normalized = await page.evaluate((m) => Engine.normalizeMap(m), game.map);
    assert.equal(got.title, game.title);
    assert.deepEqual(got.spawn, normalized.spawn);
    assert.equal(got.parts, normalized.parts.length);
    assert.deepEqual(got.feet, [normalized.spawn[0], normalized.spawn[2]]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a refused lookup keeps the built-in map and the title, and the client starts right after the answer', async () => {
  // Page time stands still, so the client cannot have waited for the 6000 ms limit.
  const { page, context } = await openPage(env, { query: '?game=no-such-game', beforeGoto: pausedClock });
  try {
    await until(page, () => net !== null);
    assert.deepEqual(await page.evaluate(() => [document.title, world.map.parts.length, GAME, Date.now()]), ['Studora', 39, 'no-such-game', 1000]);
  } finally {
    await context.close();
  }
});

test('a lookup without an answer starts the client 6000 ms after it began', async () => {
  const sockets = [];
  const { page, context } = await openPage(env, {
    beforeGoto: async (p) => {
      await pausedClock(p);
      await p.routeWebSocket(/.*/, (ws) => {
        sockets.push(ws);
        if (sockets.length > 1) ws.connectToServer(); // the player connection goes through
        // the lookup connection opens and never hears back
      });
    },
  });
  try {
    await untilHere(() => sockets.length > 0, 'the lookup connection');
    assert.equal(sockets.length, 1, 'the lookup is open');
    await page.clock.fastForward(5900);
    assert.equal(await page.evaluate(() => net), null);
    await page.clock.fastForward(200);
    await until(page, () => net !== null);
    assert.equal(await page.evaluate(() => document.title), 'Studora');
  } finally {
    await context.close();
  }
});

test('a website configuration that cannot be read: offline for good, no game server contacted', async () => {
  const answers = [
    (route) => route.abort(),
    (route) => route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, body: 'not json' }),
    (route) => route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, body: '{"server":5}' }),
    (route) => route.fulfill({ status: 500, headers: { 'Access-Control-Allow-Origin': '*' }, body: '' }),
  ];
  for (const config of answers) {
    const sockets = [];
    const { page, context, errors } = await openPage(env, {
      config,
      beforeGoto: (p) => p.on('websocket', (ws) => sockets.push(ws.url())),
    });
    try {
      await page.waitForFunction(() => document.getElementById('netInfo').textContent !== 'Connecting to server…');
      assert.equal(await netInfo(page), 'Offline – could not reach the website');
      await page.waitForTimeout(300);
      assert.deepEqual(sockets, []);
      assert.equal(await page.evaluate(() => net), null);
      assert.deepEqual(errors.filter((e) => !/CORS|Failed to load|ERR_/.test(e)), []);
    } finally {
      await context.close();
    }
  }
});

test('the configuration request carries the time and goes to the website', async () => {
  let url = null;
  const { page, context } = await openPage(env, {
    config: (route) => ((url = route.request().url()), route.abort()),
  });
  try {
    await page.waitForFunction(() => document.getElementById('netInfo').textContent.startsWith('Offline'));
    assert.match(url, /^https:\/\/studora\.example\/server\.json\?t=\d{13}$/);
  } finally {
    await context.close();
  }
});
