// The game protocol over real sockets: lookups, logins, games, relays, chat and notices.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../support/server.mjs';
import { Client, TOKENS, player, sleep } from './client.mjs';

let server;
before(async () => { server = await startServer({ httpsPort: -1 }); });
after(async () => { await server?.stop(); });

test('game lookup answers once, then the server closes the connection', async (t) => {
  const cases = [
    { slug: 'brick-park', ok: true, title: 'Brick Park' },
    { slug: 'ramp-hill', ok: true, title: 'Ramp Hill' },
    { slug: 'demo', ok: true, title: 'Demo' },
    { slug: 'no-such-game', ok: false },
    { slug: 42, ok: false },
    { slug: undefined, ok: false },
  ];
  for (const c of cases) {
    await t.test(`slug ${JSON.stringify(c.slug)}`, async () => {
      const client = await Client.open(server.wsUrl);
      client.send({ type: 'game', slug: c.slug });
      const answer = await client.next();
      assert.equal(answer.ok, c.ok);
      if (c.ok) {
        assert.equal(answer.game.title, c.title);
        assert.equal(typeof answer.game.map, 'object');
      } else {
        assert.equal(typeof answer.error, 'string');
        assert.equal(answer.game, undefined);
      }
      client.send({ type: 'game', slug: 'brick-park' });
      assert.equal(await client.closed, 1000);
      assert.deepEqual(client.messages, [], 'nothing after the answer');
    });
  }
});

test('the shipped games carry their maps', async () => {
  const lookup = async (slug) => {
    const client = await Client.open(server.wsUrl);
    client.send({ type: 'game', slug });
    const answer = await client.next();
    client.close();
    return answer.game.map;
  };
  const park = await lookup('brick-park');
  assert.equal(park.bricks.length, 39);
  assert.deepEqual(park.bricks[0], [0, 0, 8, 6, 0.4, 6, 16053492]);
  assert.deepEqual(park.bricks[38], [-36, 0, -23, 6, 2.4, 4, 433567]);
  assert.deepEqual(park.spawn, [0, 0.4, 8]);

  // The demo pages' game: the built-in demo map, Brick Park's bricks under the name "Demo".
  const demo = await lookup('demo');
  assert.deepEqual(demo, { name: 'Demo', spawn: [0, 0.4, 8], bricks: park.bricks, coins: [] });

  const hill = await lookup('ramp-hill');
  assert.equal(hill.v, 2);
  const turned = hill.parts.filter((p) => p.r.some((angle) => angle !== 0));
  assert.ok(turned.length >= 3, 'ramps, a slope and a tilted wall');
  assert.ok(turned.some((p) => p.r[1] !== 0 && (p.r[0] !== 0 || p.r[2] !== 0)), 'a part turned about two axes');
});

test('login: a known token is accepted with its id and name, anything else refused', async (t) => {
  await t.test('accepted', async () => {
    const client = await Client.open(server.wsUrl);
    client.send({ type: 'token', token: TOKENS.ann });
    const auth = await client.next('auth');
    assert.deepEqual(Object.keys(auth).sort(), ['id', 'name', 'ok', 'type']);
    assert.equal(auth.ok, true);
    assert.equal(auth.name, 'Ann');
    assert.equal(typeof auth.id, 'number');
    client.close();
  });
  for (const token of ['ffffffffffffffffffffffffffffffff', TOKENS.ann.slice(0, 31), `${TOKENS.ann}0`, '', 12345, null, [TOKENS.ann]]) {
    await t.test(`refused: ${JSON.stringify(token)}`, async () => {
      const client = await Client.open(server.wsUrl);
      client.send({ type: 'token', token });
      const auth = await client.next('auth');
      assert.equal(auth.ok, false);
      assert.equal(typeof auth.error, 'string');
      assert.ok(auth.error.length > 0);
      assert.equal(auth.id, undefined);
      // The connection stays open: a good login on it still works.
      client.send({ type: 'token', token: TOKENS.ben });
      assert.equal((await client.next('auth')).ok, true);
      client.close();
    });
  }
  await t.test('every connection gets an id of its own', async () => {
    const a = await player(server.wsUrl, TOKENS.cleo);
    const b = await player(server.wsUrl, TOKENS.cleo);
    assert.notEqual(a.id, b.id);
    a.close();
    b.close();
  });
});

test('players of one game see each other, never themselves, and nobody of another game', async () => {
  const ann = await player(server.wsUrl, TOKENS.ann, 'brick-park');
  const ben = await player(server.wsUrl, TOKENS.ben, 'brick-park');
  const cleo = await player(server.wsUrl, TOKENS.cleo, 'ramp-hill');
  const dan = await player(server.wsUrl, TOKENS.builder, 'ramp-hill');
  ann.send({ type: 'state', s: [1.5, 2, -3.25, 3.14, 1, 0] });
  ben.send({ type: 'state', s: [4, 5, 6, -0.5, 0, 1] });
  cleo.send({ type: 'state', s: [7, 8, 9, 0, 0, 0] });
  dan.send({ type: 'state', s: [10, 11, 12, 1, 1, 1] });

  const listOf = (client) => client.next((m) => m.type === 'players' && m.list.length > 0);
  assert.deepEqual((await listOf(ann)).list, [[ben.id, 4, 5, 6, -0.5, 0, 1, 'Ben']]);
  assert.deepEqual((await listOf(ben)).list, [[ann.id, 1.5, 2, -3.25, 3.14, 1, 0, 'Ann']]);
  assert.deepEqual((await listOf(cleo)).list, [[dan.id, 10, 11, 12, 1, 1, 1, 'Builder']]);

  // Over a few ticks every list is complete and holds neither the receiver nor another game.
  const lists = await ann.collect((m) => m.type === 'players', 300);
  assert.ok(lists.length >= 2, `lists keep coming (${lists.length})`);
  for (const { list } of lists) assert.deepEqual(list.map((e) => e[0]), [ben.id]);

  // The latest state wins; flags arrive as 0 or 1.
  ben.send({ type: 'state', s: [40, 0, 0, 0, 5, 0] });
  const moved = await ann.next((m) => m.type === 'players' && m.list[0]?.[1] === 40);
  assert.deepEqual(moved.list[0].slice(1, 7), [40, 0, 0, 0, 1, 0]);

  for (const c of [ann, ben, cleo, dan]) c.close();
});

test('a player who sends no state yet still gets the others, and the others do not get it', async () => {
  const ann = await player(server.wsUrl, TOKENS.ann);
  const ben = await player(server.wsUrl, TOKENS.ben);
  ann.send({ type: 'state', s: [1, 2, 3, 0, 0, 0] });
  const toBen = await ben.next((m) => m.type === 'players' && m.list.length > 0);
  assert.deepEqual(toBen.list.map((e) => e[0]), [ann.id]);
  const toAnn = await ann.next('players');
  assert.deepEqual(toAnn.list, []);
  ann.close();
  ben.close();
});

test('join and leave: roster for everybody, leave and notices', async () => {
  const ann = await player(server.wsUrl, TOKENS.ann);
  assert.match(ann.joinNotice.text, /Ann/);

  const ben = await player(server.wsUrl, TOKENS.ben);
  const roster = await ann.next((m) => m.type === 'roster' && m.list.length === 2);
  assert.deepEqual(roster.list, [{ id: ann.id, name: 'Ann' }, { id: ben.id, name: 'Ben' }]);
  const benNotice = await ann.next((m) => m.type === 'chat' && m.system);
  assert.match(benNotice.text, /Ben/);
  assert.equal(benNotice.name, undefined);

  await ben.close();
  const leave = await ann.next('leave');
  assert.deepEqual(leave, { type: 'leave', id: ben.id });
  // Alone now, Ann gets one list that says so, then no more.
  assert.deepEqual((await ann.next('players')).list, []);
  assert.deepEqual((await ann.next('roster')).list, [{ id: ann.id, name: 'Ann' }]);
  assert.match((await ann.next((m) => m.type === 'chat' && m.system)).text, /Ben/);
  assert.deepEqual(await ann.collect((m) => m.type === 'players', 200), []);

  // Joining another game is leaving this one.
  const cleo = await player(server.wsUrl, TOKENS.cleo);
  await ann.next((m) => m.type === 'roster' && m.list.length === 2);
  cleo.send({ type: 'join', game: 'ramp-hill' });
  assert.deepEqual(await ann.next('leave'), { type: 'leave', id: cleo.id });
  assert.deepEqual((await cleo.next('roster')).list, [{ id: cleo.id, name: 'Cleo' }]);

  // A game that does not exist is refused with a notice; the player stays where it was.
  cleo.send({ type: 'join', game: 'atlantis' });
  assert.equal((await cleo.next('chat')).system, true);
  ann.close();
  cleo.close();
});

test('chat: relayed to the game with the name, trimmed, and to nobody else', async () => {
  const ann = await player(server.wsUrl, TOKENS.ann);
  const ben = await player(server.wsUrl, TOKENS.ben);
  const cleo = await player(server.wsUrl, TOKENS.cleo, 'ramp-hill');
  const isLine = (m) => m.type === 'chat' && !m.system;

  const cases = [
    { text: 'hello', expect: 'hello' },
    { text: '   padded\t ', expect: 'padded' },
    { text: 'x'.repeat(300), expect: 'x'.repeat(120) },
    { text: `${'é'.repeat(119)}日本`, expect: `${'é'.repeat(119)}日` },
    { text: 'two\nlines', expect: 'two lines' },
    // C1 controls, line and paragraph separators, and direction overrides and isolates, which
    // could make a line look like another player's.
    { text: 'a\u0085b\u009fc\u0080d', expect: 'a b c d' },
    { text: 'line\u2028para\u2029end', expect: 'line para end' },
    { text: 'x\u202ey\u202az\u2066w\u2069v\u202cu', expect: 'x y z w v u' },
    { text: 'kept: \u00a0é\u200d\u2030', expect: 'kept: \u00a0é\u200d\u2030' },
  ];
  for (const c of cases) {
    ben.send({ type: 'chat', text: c.text });
    for (const receiver of [ann, ben]) {
      const line = await receiver.next(isLine);
      assert.equal(line.text, c.expect);
      assert.equal(line.name, 'Ben');
      assert.equal(line.id, ben.id);
    }
    await sleep(1000);  // stay under the chat rate
  }
  // Lines that are empty or not text are dropped.
  ben.send({ type: 'chat', text: '    ' });
  ben.send({ type: 'chat', text: 7 });
  ben.send({ type: 'chat' });
  assert.deepEqual(await ann.collect(isLine, 300), []);
  assert.deepEqual(await cleo.collect(isLine, 0), [], 'another game hears nothing');
  for (const c of [ann, ben, cleo]) c.close();
});

test('chat lines beyond the rate are dropped, the connection stays', async () => {
  const ann = await player(server.wsUrl, TOKENS.ann);
  for (let i = 0; i < 12; i += 1) ann.send({ type: 'chat', text: `line ${i}` });
  const lines = await ann.collect((m) => m.type === 'chat' && !m.system, 500);
  assert.ok(lines.length >= 1 && lines.length < 12, `some lines dropped (${lines.length} relayed)`);
  assert.equal(lines[0].text, 'line 0');
  ann.send({ type: 'state', s: [0, 0, 0, 0, 0, 0] });
  await sleep(1200);
  ann.send({ type: 'chat', text: 'later' });
  assert.equal((await ann.next((m) => m.type === 'chat' && !m.system)).text, 'later');
  ann.close();
});

test('messages before login or before join are ignored', async () => {
  const watcher = await player(server.wsUrl, TOKENS.ann);
  const early = await Client.open(server.wsUrl);
  early.send({ type: 'state', s: [1, 2, 3, 0, 0, 0] });
  early.send({ type: 'chat', text: 'anyone?' });
  early.send({ type: 'join', game: 'brick-park' });
  early.send({ type: 'token', token: TOKENS.ben });
  const auth = await early.next('auth');
  early.send({ type: 'state', s: [1, 2, 3, 0, 0, 0] });  // logged in, not joined
  early.send({ type: 'chat', text: 'still nobody' });
  const seen = await watcher.collect((m) => (m.type === 'players' && m.list.length > 0) || m.type === 'chat' || m.type === 'roster', 400);
  assert.deepEqual(seen, []);
  assert.deepEqual(await early.collect(() => true, 0), []);
  early.send({ type: 'join', game: 'brick-park' });
  assert.deepEqual((await watcher.next('roster')).list.map((e) => e.id), [watcher.id, auth.id]);
  // The states sent before the join stay unseen after it, until a new one comes.
  const before = await watcher.collect((m) => m.type === 'players', 200);
  assert.ok(before.length >= 2, `lists keep coming (${before.length})`);
  for (const { list } of before) assert.deepEqual(list, []);
  early.send({ type: 'state', s: [7, 8, 9, 0, 0, 0] });
  assert.deepEqual((await watcher.next((m) => m.type === 'players' && m.list.length > 0)).list[0].slice(0, 4), [auth.id, 7, 8, 9]);
  early.close();
  watcher.close();
});

test('a state is read alike in every JSON form, and text that is not JSON is no state', async (t) => {
  const ann = await player(server.wsUrl, TOKENS.ann);
  const ben = await player(server.wsUrl, TOKENS.ben);
  const shown = (m) => m.type === 'players' && m.list.length === 1;
  const cases = [
    ['as clients write it', '{"type":"state","s":[1.5,2,-3.25,3.14,1,0]}', [1.5, 2, -3.25, 3.14, 1, 0]],
    ['with blanks', '{ "type" : "state", "s" : [ 1.5 , 2 , -3.25 , 3.14 , 1 , 0 ] }', [1.5, 2, -3.25, 3.14, 1, 0]],
    ['fields the other way round', '{"s":[1,2,3,0,0,1],"type":"state"}', [1, 2, 3, 0, 0, 1]],
    ['a further field', '{"type":"state","s":[1,2,3,0,0,0],"v":1}', [1, 2, 3, 0, 0, 0]],
    ['exponents, minus zero and flags above 1', '{"type":"state","s":[1.5e1,-0,2E-2,5e-1,7,-2]}', [15, 0, 0.02, 0.5, 1, 1]],
    ['a leading zero', '{"type":"state","s":[01,2,3,0,0,0]}', null],
    ['a point without digits', '{"type":"state","s":[1.,2,3,0,0,0]}', null],
    ['a plus sign', '{"type":"state","s":[+1,2,3,0,0,0]}', null],
    ['NaN', '{"type":"state","s":[NaN,2,3,0,0,0]}', null],
    ['Infinity', '{"type":"state","s":[-Infinity,2,3,0,0,0]}', null],
    ['a hexadecimal number', '{"type":"state","s":[0x10,2,3,0,0,0]}', null],
    ['text after the object', '{"type":"state","s":[1,2,3,0,0,0]}x', null],
    ['an empty number', '{"type":"state","s":[,2,3,0,0,0]}', null],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, async () => {
      ben.send({ type: 'state', s: [4, 5, 6, 0, 0, 0] });
      await ann.next((m) => shown(m) && m.list[0][1] === 4);
      ben.send(text);
      if (expected) {
        const list = await ann.next((m) => shown(m) && m.list[0][1] !== 4);
        assert.deepEqual(list.list[0].slice(1, 7), expected);
      } else {
        const lists = await ann.collect(shown, 200);
        assert.ok(lists.length >= 2, `lists keep coming (${lists.length})`);
        for (const { list } of lists) assert.deepEqual(list[0].slice(1, 7), [4, 5, 6, 0, 0, 0]);
      }
    });
  }
  ann.close();
  ben.close();
});
