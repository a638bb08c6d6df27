'use strict';
// The local player's state messages: encoding, rounding and the 50 ms limit.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, online } = require('./harness.js');

const player = (x, y, z, facing, moving = false, onGround = true) => ({
  pos: { x, y, z },
  facing,
  moving,
  onGround,
});

const lastState = (ws) => ws.sent.filter((m) => m.type === 'state').at(-1);

test('state vector: rounding halves upwards and the two flags', () => {
  const cases = [
    [player(12.3456, 0, -0.125, 3.14159, true, true), [12.35, 0, -0.12, 3.14, 1, 0]],
    [player(0, 7.5, 0, 0, false, false), [0, 7.5, 0, 0, 0, 1]],
    [player(-1.005, 0.004, -0.005, -12.5678, true, false), [-1, 0, 0, -12.57, 1, 1]],
    [player(2.375, -2.375, 1e6 + 0.125, 100.999, false, true), [2.38, -2.37, 1000000.13, 101, 0, 0]],
  ];
  for (const [p, expected] of cases) {
    const env = load();
    const { net, ws } = online(env);
    net.send(p);
    assert.deepEqual(lastState(ws).s, expected, JSON.stringify(p));
  }
});

test('at most one state per 50 ms on the monotonic clock: 30 ms after a send nothing, 60 ms after one', () => {
  const env = load();
  const { net, ws } = online(env);
  const p = player(1, 2, 3, 0);
  env.clock.advance(100);
  net.send(p);
  const count = () => ws.sent.filter((m) => m.type === 'state').length;
  assert.equal(count(), 1);
  env.clock.advance(30);
  net.send(p);
  assert.equal(count(), 1, '30 ms after the send');
  env.clock.advance(30);
  net.send(p);
  assert.equal(count(), 2, '60 ms after the send');
  env.clock.advance(49.9);
  net.send(p);
  assert.equal(count(), 2);
  env.clock.advance(0.1);
  net.send(p);
  assert.equal(count(), 3, 'exactly 50 ms');
});

test('frames at 60 per second send on every third or fourth frame', () => {
  const env = load();
  const { net, ws } = online(env);
  const frames = [];
  for (let i = 1; i <= 60; i++) {
    env.clock.advance(1000 / 60);
    const before = ws.sent.length;
    net.send(player(i, 0, 0, 0));
    if (ws.sent.length > before) frames.push(i);
  }
  const gaps = frames.slice(1).map((f, i) => f - frames[i]);
  assert.ok(gaps.every((g) => g === 3 || g === 4), `gaps ${gaps}`);
  assert.ok(frames.length >= 15 && frames.length <= 20);
});

test('state and chat are dropped before login, on a closed socket, and the throttle is not consumed', () => {
  const env = load();
  const net = new env.Multiplayer(env.scene, 'demo', 'ws://game.test', 'abc');
  net.send(player(1, 1, 1, 0));
  net.sendChat('too early');
  const ws = env.socket();
  ws.open();
  net.send(player(1, 1, 1, 0));
  assert.deepEqual(ws.sent.map((m) => m.type), ['token']);
  assert.equal(net.lastSend, 0);
  ws.receive({ type: 'auth', ok: true, id: 1, name: 'A' });
  ws.close();
  net.send(player(1, 1, 1, 0));
  net.sendChat('gone');
  assert.deepEqual(ws.sent.map((m) => m.type), ['token', 'join']);
});
