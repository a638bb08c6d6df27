'use strict';
// Whatever a broken or hostile server sends, the client neither throws nor ends up with
// a record that cannot be drawn.
const test = require('node:test');
const assert = require('node:assert/strict');
const fc = require('fast-check');
const { load, online, settle } = require('./harness.js');

const TYPES = ['auth', 'players', 'leave', 'chat', 'roster', 'game', 'state', 'token', 'join'];

const anyValue = fc.jsonValue({ maxDepth: 3 });
const id = fc.oneof(fc.integer({ min: -3, max: 3 }), fc.constantFrom('1', '2', 'a'), anyValue);
// Ordinary places, the extremes of doubles, and everything in between.
const coord = fc.oneof(fc.integer({ min: -100, max: 100 }), fc.constantFrom(1e308, -1e308, 1e15), fc.double());
const playerEntry = fc.oneof(
  fc.tuple(id, coord, coord, coord, coord, anyValue, anyValue, anyValue),
  fc.array(anyValue, { maxLength: 9 }),
  anyValue,
);
const message = fc.oneof(
  fc.record(
    {
      type: fc.constantFrom(...TYPES),
      ok: anyValue,
      id,
      name: anyValue,
      error: anyValue,
      text: anyValue,
      system: anyValue,
      list: fc.oneof(fc.array(playerEntry, { maxLength: 6 }), anyValue),
    },
    { requiredKeys: ['type'] },
  ),
  anyValue,
);
// Frames as text: JSON of a message, or text that is not JSON at all.
const frame = fc.oneof(message.map((m) => JSON.stringify(m) ?? 'undefined'), fc.string());

test('random frames never throw, and every shown player stays drawable', async () => {
  await fc.assert(
    fc.asyncProperty(fc.array(frame, { maxLength: 25 }), fc.boolean(), async (frames, closeMidway) => {
      const env = load();
      const { net, ws } = online(env);
      net.onChat = () => {};
      net.onRoster = () => {};
      net.onNeedLogin = () => {};
      frames.forEach((f, i) => {
        if (closeMidway && i === frames.length >> 1) ws.close();
        ws.receive(f);
        net.update(1 / 60);
      });
      await settle();
      net.update(1 / 60);
      net.send({ pos: { x: 0, y: 0, z: 0 }, facing: 0, moving: false, onGround: true });
      for (const [key, o] of net.others) {
        assert.ok(typeof key === 'string' || Number.isFinite(key), `id ${key}`);
        for (const v of [o.pos.x, o.pos.y, o.pos.z, o.facing, o.walk]) assert.ok(Number.isFinite(v));
      }
      for (const child of env.scene.children) {
        if (child.isTagBatch) continue;
        assert.ok([...net.others.values()].some((o) => o.fig && o.fig.root === child), 'no stray figure');
      }
    }),
    { numRuns: 300 },
  );
});

test('players lists with any numbers keep every shown position and heading finite', async () => {
  const smallId = fc.integer({ min: 1, max: 3 });
  const entry = fc.tuple(smallId, coord, coord, coord, coord, fc.boolean(), fc.boolean(), fc.string());
  await fc.assert(
    fc.asyncProperty(fc.array(fc.array(entry, { maxLength: 3 }), { minLength: 1, maxLength: 12 }), async (lists) => {
      const env = load();
      const { net, ws } = online(env);
      for (const list of lists) {
        ws.receive({ type: 'players', list });
        net.update(1 / 60);
      }
      await settle();
      net.update(1 / 60);
      for (const o of net.others.values()) {
        for (const v of [o.pos.x, o.pos.y, o.pos.z, o.facing, o.fig.root.position.x, o.fig.root.rotation.y]) {
          assert.ok(Number.isFinite(v), JSON.stringify(lists));
        }
      }
    }),
    { numRuns: 300 },
  );
});
