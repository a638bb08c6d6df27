// Bad input ends at most the one connection that sent it; every other player goes on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../support/server.mjs';
import { Client, TOKENS, player, sleep } from './client.mjs';

let server;
let ann;
let ben;

before(async () => {
  server = await startServer({ httpsPort: -1 });
  ann = await player(server.wsUrl, TOKENS.ann);
  ben = await player(server.wsUrl, TOKENS.ben);
  ann.send({ type: 'state', s: [1, 2, 3, 0, 0, 0] });
  ben.send({ type: 'state', s: [4, 5, 6, 0, 0, 0] });
});
after(async () => { await server?.stop(); });

// Ann still sees Ben at `x`, so the server is still serving the game.
async function stillServing(x = 4) {
  const list = await ann.next((m) => m.type === 'players' && m.list.length === 1);
  assert.equal(list.list[0][0], ben.id);
  assert.equal(list.list[0][1], x);
}

test('malformed messages from a logged-in player are ignored', async (t) => {
  const cases = [
    ['not JSON', 'hello {'],
    ['a JSON list', '[1,2,3]'],
    ['a JSON number', '42'],
    ['JSON null', 'null'],
    ['type not text', { type: 5 }],
    ['unknown type', { type: 'teleport', to: [0, 0, 0] }],
    ['no type', { s: [9, 9, 9, 0, 0, 0] }],
    ['state not a list', { type: 'state', s: 'far away' }],
    ['state too short', { type: 'state', s: [9, 9, 9, 0, 0] }],
    ['state too long', { type: 'state', s: [9, 9, 9, 0, 0, 0, 0] }],
    ['state with text', { type: 'state', s: ['9', 9, 9, 0, 0, 0] }],
    ['state with null', { type: 'state', s: [null, 9, 9, 0, 0, 0] }],
    ['state beyond double range', '{"type":"state","s":[1e999,9,9,0,0,0]}'],
    ['state as an object', { type: 'state', s: { 0: 9 } }],
    ['join with a number', { type: 'join', game: 7 }],
    ['chat with a list', { type: 'chat', text: ['a'] }],
    ['deep nesting', `${'['.repeat(5000)}${']'.repeat(5000)}`],
    ['a second login', { type: 'token', token: TOKENS.cleo }],
    ['a lookup after login', { type: 'game', slug: 'brick-park' }],
  ];
  for (const [name, frame] of cases) {
    await t.test(name, async () => {
      ben.ws.send(Buffer.isBuffer(frame) ? frame : typeof frame === 'string' ? frame : JSON.stringify(frame), { binary: false });
      await stillServing(4);
      assert.equal(ben.ws.readyState, ben.ws.OPEN);
      const replies = await ben.collect((m) => m.type !== 'players', 100);
      assert.deepEqual(replies, [], 'no answer to a bad message');
    });
  }
  await t.test('a binary frame', async () => {
    ben.ws.send(Buffer.from(JSON.stringify({ type: 'state', s: [9, 9, 9, 0, 0, 0] })), { binary: true });
    await stillServing(4);
    assert.equal(ben.ws.readyState, ben.ws.OPEN);
  });
});

test('oversize frames, floods and broken text end that connection only', async (t) => {
  const cases = [
    ['an oversize frame', 1009, (c) => c.send({ type: 'chat', text: 'x'.repeat(64 * 1024) })],
    ['a flood', 1008, (c) => { for (let i = 0; i < 1000; i += 1) c.send({ type: 'state', s: [i, 0, 0, 0, 0, 0] }); }],
    ['text that is not UTF-8', 1007, (c) => c.ws.send(Buffer.from('{"type":"chat","text":"\xff\xfe"}', 'latin1'), { binary: false })],
  ];
  for (const [name, code, misbehave] of cases) {
    await t.test(name, async () => {
      const cleo = await player(server.wsUrl, TOKENS.cleo);
      misbehave(cleo);
      assert.equal(await cleo.closed, code);
      await ann.next((m) => m.type === 'leave' && m.id === cleo.id);
      await stillServing();
    });
  }
});

test('a long message, or many at once, is read whole with nothing sent after it', async (t) => {
  // Both come in more than one read of the socket; the last read must not wait for more data.
  const cases = [
    ['one long chat line', (c) => c.send({ type: 'chat', text: `long ${'y'.repeat(12000)}` }), /^long y+$/],
    ['a burst of states, then a line', (c) => {
      for (let i = 0; i < 70; i += 1) c.send({ type: 'state', s: [i + 0.25, 1.5, -2.75, 3.125, 1, 0] });
      c.send({ type: 'chat', text: 'after the burst' });
    }, /^after the burst$/],
  ];
  for (const [name, write, text] of cases) {
    await t.test(name, async () => {
      const cleo = await player(server.wsUrl, TOKENS.cleo);
      write(cleo);
      const line = await cleo.next((m) => m.type === 'chat' && !m.system);
      assert.match(line.text, text);
      await cleo.close();
      await stillServing();
    });
  }
});

test('a client sending at the normal rate is never cut off', async () => {
  const cleo = await player(server.wsUrl, TOKENS.cleo);
  for (let i = 0; i < 60; i += 1) {
    cleo.send({ type: 'state', s: [i, 0, 0, 0, 1, 0] });
    await sleep(50);
  }
  assert.equal(cleo.ws.readyState, cleo.ws.OPEN);
  await cleo.close();
});

test('guessing logins ends the connection after a few tries', async () => {
  const guesser = await Client.open(server.wsUrl);
  for (let i = 0; i < 5; i += 1) guesser.send({ type: 'token', token: i.toString(16).padStart(32, 'f') });
  for (let i = 0; i < 5; i += 1) assert.equal((await guesser.next('auth')).ok, false);
  assert.equal(await guesser.closed, 1000);
  await stillServing();
});

test('connections that vanish mid-message or never speak do not disturb the game', async () => {
  const { connect } = await import('node:net');
  const raw = connect(server.httpPort, '127.0.0.1');
  await new Promise((resolve) => raw.on('connect', resolve));
  raw.write('GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  await sleep(100);
  raw.write(Buffer.from([0x81, 0xfe, 0x01]));  // half a frame header, then gone
  raw.destroy();
  const silent = await Client.open(server.wsUrl);
  await stillServing();
  silent.ws.terminate();
  await stillServing();
});

test('after all of it, new players still log in and play', async () => {
  const dan = await player(server.wsUrl, TOKENS.builder);
  dan.send({ type: 'state', s: [7, 7, 7, 0, 0, 0] });
  const list = await ann.next((m) => m.type === 'players' && m.list.length === 2);
  assert.deepEqual(list.list.map((e) => e[0]).sort(), [ben.id, dan.id].sort());
  assert.equal(server.process.exitCode, null);
  dan.close();
});
