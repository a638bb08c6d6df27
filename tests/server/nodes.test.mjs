// One game across three server processes joined by NATS, with the nodes logged in to NATS:
// players on different nodes see each other, share the roster, the chat and the notices; a node
// that dies takes its players with it, one that comes back rejoins, and the nodes ride out a
// restart of NATS. Without a node's login nobody reads or writes the games, and what a rogue
// node says on the bus cannot drop, fool or flood the honest players.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../support/server.mjs';
import { TOKENS, player, sleep } from './client.mjs';
import { NatsClient, freePort, natsBinary, natsConfig, startNats } from '../support/nats.mjs';

const skip = natsBinary ? false : 'nats-server is not installed (the set-up installs it: scripts/packages.d/server.txt)';
const BUS_MS = 8000;  // what a change may take to cross the nodes: announcements are a second apart
const ID_BITS = 2 ** 21;  // a player id is its node's number times this, plus a count
const nodeOf = (id) => Math.floor(id / ID_BITS);

let natsPort;
let nats;
let config;
let nodes = [];
// Node i logs in as node-(i+1); the fourth login is the rogue's, a node's credentials in the
// wrong hands. The payload limit is above the README's so that the nodes' own limits are tried.
const startNode = (i) => startServer({
  httpsPort: -1,
  nats: `nats://127.0.0.1:${natsPort}`,
  args: ['--nats-user', config.logins[i].user, '--nats-password-file', config.logins[i].passwordFile],
});

before(async () => {
  if (skip) return;
  natsPort = await freePort();
  config = natsConfig(4, { maxPayload: '4MB' });
  nats = await startNats(natsPort, config.file);
  nodes = await Promise.all([startNode(0), startNode(1), startNode(2)]);
});
after(async () => {
  await Promise.all(nodes.map((n) => n.stop()));
  await nats?.stop();
});

// Waits until `client` gets a players list in which `other` stands at x.
const seesAt = (client, other, x) =>
  client.next((m) => m.type === 'players' && m.list.some((e) => e[0] === other.id && e[1] === x), BUS_MS);

test('players on three nodes play one game: lists, roster, chat and notices', { skip }, async () => {
  const ann = await player(nodes[0].wsUrl, TOKENS.ann);
  const ben = await player(nodes[1].wsUrl, TOKENS.ben);
  const cleo = await player(nodes[2].wsUrl, TOKENS.cleo);
  try {
    assert.equal(new Set([ann.id, ben.id, cleo.id]).size, 3, 'ids unique across nodes');
    const everyone = [ann, ben, cleo];
    everyone.forEach((c, i) => c.send({ type: 'state', s: [i + 1, 0, 0, 0, 1, 0] }));
    for (const me of everyone) {
      for (const other of everyone) if (other !== me) await seesAt(me, other, everyone.indexOf(other) + 1);
      const roster = await me.rosterWhere((list) => list.length === 3, BUS_MS);
      assert.deepEqual(roster.map((e) => e.id).sort(), everyone.map((c) => c.id).sort());
      assert.equal(roster.find((e) => e.id === ben.id).name, 'Ben');
    }

    // A player's entry carries its name, and moves as it moves.
    ben.send({ type: 'state', s: [42, 1, 2, 0.5, 1, 1] });
    const list = await seesAt(cleo, ben, 42);
    assert.deepEqual(list.list.find((e) => e[0] === ben.id), [ben.id, 42, 1, 2, 0.5, 1, 1, 'Ben']);

    // One chat.
    ann.send({ type: 'chat', text: 'hello\u202e all' });
    for (const c of everyone) {
      const line = await c.next((m) => m.type === 'chat' && !m.system, BUS_MS);
      assert.deepEqual([line.id, line.name, line.text], [ann.id, 'Ann', 'hello  all']);
    }

    // A join on one node is noticed on the others; a player of another game is nobody's.
    const dan = await player(nodes[1].wsUrl, TOKENS.builder, 'ramp-hill');
    dan.send({ type: 'join', game: 'brick-park' });
    const notice = await ann.next((m) => m.type === 'chat' && m.system && /Builder/.test(m.text), BUS_MS);
    assert.match(notice.text, /joined/);
    await ann.rosterWhere((list) => list.length === 4, BUS_MS);
    dan.ws.close();
    assert.deepEqual(await cleo.next((m) => m.type === 'leave', BUS_MS), { type: 'leave', id: dan.id });
    await cleo.rosterWhere((list) => list.length === 3, BUS_MS);
  } finally {
    for (const c of [ann, ben, cleo]) c.ws.terminate();
  }
});

test('a node that dies takes its players along; a new one joins the running game', { skip }, async () => {
  const ann = await player(nodes[0].wsUrl, TOKENS.ann);
  const cleo = await player(nodes[2].wsUrl, TOKENS.cleo);
  try {
    cleo.send({ type: 'state', s: [3, 0, 0, 0, 0, 0] });
    await seesAt(ann, cleo, 3);
    nodes[2].process.kill('SIGKILL');
    await nodes[2].exited;
    assert.deepEqual(await ann.next((m) => m.type === 'leave' && m.id === cleo.id, BUS_MS), { type: 'leave', id: cleo.id });
    await ann.rosterWhere((list) => !list.some((e) => e.id === cleo.id), BUS_MS);

    nodes[2] = await startNode(2);
    const eli = await player(nodes[2].wsUrl, TOKENS.cleo);
    eli.send({ type: 'state', s: [5, 0, 0, 0, 0, 0] });
    ann.send({ type: 'state', s: [6, 0, 0, 0, 0, 0] });
    await seesAt(ann, eli, 5);
    await seesAt(eli, ann, 6);
    eli.ws.terminate();
  } finally {
    ann.ws.terminate();
    cleo.ws.terminate();
  }
});

test('a restart of NATS is ridden out', { skip }, async () => {
  const ann = await player(nodes[0].wsUrl, TOKENS.ann);
  const ben = await player(nodes[1].wsUrl, TOKENS.ben);
  try {
    ben.send({ type: 'state', s: [7, 0, 0, 0, 0, 0] });
    await seesAt(ann, ben, 7);
    await nats.stop();
    // Cut off, each node is a game of its own: the other node's players go.
    await ann.next((m) => m.type === 'leave' && m.id === ben.id, BUS_MS);
    nats = await startNats(natsPort, config.file);
    ben.send({ type: 'state', s: [8, 0, 0, 0, 0, 0] });
    await seesAt(ann, ben, 8);
    await ann.rosterWhere((list) => list.some((e) => e.id === ben.id), BUS_MS);
    assert.equal(ann.ws.readyState, ann.ws.OPEN);
    assert.equal(ben.ws.readyState, ben.ws.OPEN);
  } finally {
    ann.ws.terminate();
    ben.ws.terminate();
  }
});

test('without a node\'s login nobody reads or writes the games', { skip }, async () => {
  const ann = await player(nodes[0].wsUrl, TOKENS.ann);
  const ben = await player(nodes[1].wsUrl, TOKENS.ben);
  const stranger = await NatsClient.open(natsPort);
  const wrong = await NatsClient.open(natsPort, { user: config.logins[0].user, pass: 'guessed' });
  const guest = await NatsClient.open(natsPort, { user: config.guest.user, pass: config.guest.password });
  try {
    for (const refused of [stranger, wrong]) {
      assert.equal(refused.ok, false);
      assert.match(refused.errors.join(), /Authorization Violation/);
    }
    assert.equal(guest.ok, true, 'another role may use NATS');
    guest.subscribe('studora.>', 1);
    guest.subscribe('>', 2);  // allowed as such, but the game subjects are filtered out of it
    guest.publish('studora.game.brick-park.node-2', { t: 'chat', n: nodeOf(ben.id), id: ben.id, name: 'Ben', text: 'FORGED' });
    guest.publish('studora.nodes.guest', { t: 'here', n: 77, up: 1, games: {} });
    await guest.ping();
    assert.match(guest.errors.join('\n'), /Permissions Violation for Subscription to "studora\.>"/);
    assert.match(guest.errors.join('\n'), /Permissions Violation for Publish to "studora\.game\.brick-park\.node-2"/);
    assert.match(guest.errors.join('\n'), /Permissions Violation for Publish to "studora\.nodes\.guest"/);

    ann.send({ type: 'state', s: [11, 0, 0, 0, 0, 0] });
    ann.send({ type: 'chat', text: 'seen by nodes only' });
    await ben.next((m) => m.type === 'chat' && m.text === 'seen by nodes only', BUS_MS);
    await seesAt(ben, ann, 11);
    await sleep(1500);  // an announcement too
    assert.deepEqual(guest.messages.filter((m) => m.subject.startsWith('studora.')), []);
    assert.equal(ann.messages.concat(ben.messages).some((m) => m.type === 'chat' && m.text === 'FORGED'), false);

    // A node whose login is refused does not start, and says so without its password.
    const wrongFile = config.logins[0].passwordFile.replace(/\.password$/, '.wrong');
    const { writeFileSync } = await import('node:fs');
    writeFileSync(wrongFile, 'not-the-password\n', { mode: 0o600 });
    await assert.rejects(startServer({
      httpsPort: -1, nats: `nats://127.0.0.1:${natsPort}`,
      args: ['--nats-user', config.logins[0].user, '--nats-password-file', wrongFile],
    }), (error) => /refused this node's login: .*Authorization Violation/.test(error.message) &&
      !error.message.includes('not-the-password'));
    for (const [i, node] of nodes.entries()) assert.equal(node.stderr().includes(config.logins[i].password), false);
  } finally {
    for (const c of [stranger, wrong, guest]) c.close();
    ann.ws.terminate();
    ben.ws.terminate();
  }
});

// What a rogue holding a node's login (a compromised node, or one with a bug) may say on the
// bus, and what two honest players, one on each of two nodes, must still see: both stay
// connected, their lists keep coming, and nothing forged reaches them.
test('a rogue node on the bus cannot drop, fool or flood the players', { skip }, async (t) => {
  const ann = await player(nodes[0].wsUrl, TOKENS.ann);
  const ben = await player(nodes[1].wsUrl, TOKENS.ben);
  const rogue = await NatsClient.open(natsPort, { user: config.logins[3].user, pass: config.logins[3].password });
  assert.equal(rogue.ok, true);
  const honest = [ann, ben];
  for (const c of honest) {
    c.log = [];
    c.ws.on('message', (data) => { try { c.log.push(JSON.parse(data.toString())); } catch { /* not JSON */ } });
  }
  // Both move all the time: x counts up, so a list that keeps coming shows a larger x.
  let x = 0;
  const mover = setInterval(() => {
    x += 1;
    for (const c of honest) c.send({ type: 'state', s: [x, 0, 0, 0, 0, 0] });
  }, 50);
  const seesMoving = (client, other, from) =>
    client.next((m) => m.type === 'players' && m.list.some((e) => e[0] === other.id && e[1] > from), BUS_MS);

  const R = 1234567;  // the rogue's own node number
  // The rogue's own subjects: its login may publish under its own name only.
  const game = 'studora.game.brick-park.node-4';
  const nodesSubject = 'studora.nodes.node-4';
  const here = (n, games = {}, up = 1) => ({ t: 'here', n, up, games });
  const rogueId = (count, n = R) => n * ID_BITS + count;
  const flood = async (ms, perSecond, make) => {
    const end = Date.now() + ms;
    let i = 0;
    while (Date.now() < end) {
      const batch = Math.max(1, Math.round(perSecond / 20));
      for (let k = 0; k < batch; k += 1) rogue.publish(...make(i++));
      await rogue.drain();
      await sleep(50);
    }
  };
  const big = (count, n = R) => Array.from({ length: count }, (_, i) => [rogueId(i + 1, n), `p${i}`]);

  // Each row: the attack, and what more the players may see than each other (the rogue's
  // own players where the row gives it some: they are its to have, within a player's limits).
  const rows = [
    { name: 'a join whose name is 1 MB', attack: async () => {
      rogue.publish(nodesSubject, here(R));
      rogue.publish(game, { t: 'join', n: R, id: rogueId(1), name: 'N'.repeat(1 << 20) });
    } },
    { name: 'an announcement with a 900 KB name, a join with a 100,000-character name', attack: async () => {
      rogue.publish(nodesSubject, here(R, { 'brick-park': [[rogueId(2), 'M'.repeat(900000)]] }));
      rogue.publish(game, { t: 'join', n: R, id: rogueId(3), name: '\u00e9'.repeat(100000) });
    } },
    { name: 'one announcement of 50,000 players', attack: async () => {
      // A small node number keeps the ids short: 800 KB, within the size an announcement may have.
      rogue.publish(nodesSubject, here(3, { 'brick-park': big(50000, 3) }));
    } },
    { name: '4 announcements of 25,000 players a second for 3 s', attack: async () => {
      const text = JSON.stringify(here(R, { 'brick-park': big(25000) }));
      await flood(3000, 4, () => [nodesSubject, text]);
    } },
    { name: 'a chat posted as another node\'s player', attack: async () => {
      rogue.publish(nodesSubject, here(R));
      rogue.publish(game, { t: 'chat', n: R, id: ben.id, name: 'Ben', text: 'FORGED' });
      rogue.publish(game, { t: 'chat', n: R, id: rogueId(4), name: 'Ben', text: 'FORGED' });
    } },
    { name: 'a chat, a leave, states and an announcement under another node\'s number', attack: async () => {
      const theirs = nodeOf(ben.id);
      rogue.publish(game, { t: 'chat', n: theirs, id: ben.id, name: 'Ben', text: 'FORGED' });
      rogue.publish(game, { t: 'states', n: theirs, list: [[ben.id, -999, 0, 0, 0, 0, 0, 'Ben']] });
      rogue.publish(game, { t: 'leave', n: theirs, id: ben.id });
      rogue.publish(nodesSubject, here(theirs, {}, 1));
    } },
    { name: 'publishing under another node\'s name', attack: async () => {
      rogue.publish('studora.game.brick-park.node-2', { t: 'chat', n: nodeOf(ben.id), id: ben.id, name: 'Ben', text: 'FORGED' });
      rogue.publish('studora.nodes.node-1', here(nodeOf(ann.id)));
      await rogue.ping();
      assert.match(rogue.errors.join('\n'), /Permissions Violation for Publish to "studora\.game\.brick-park\.node-2"/);
      assert.match(rogue.errors.join('\n'), /Permissions Violation for Publish to "studora\.nodes\.node-1"/);
    } },
    { name: 'a forged leave', attack: async () => {
      rogue.publish(game, { t: 'leave', n: R, id: ben.id });
      rogue.publish(game, { t: 'leave', n: R, id: ann.id });
    } },
    { name: 'states for another node\'s player', attack: async () => {
      rogue.publish(game, { t: 'states', n: R, list: [[ben.id, -999, 0, 0, 0, 0, 0, 'Ben'], [ann.id, -999, 0, 0, 0, 0, 0, 'Ann']] });
    } },
    { name: 'a remote player whose id equals a local player\'s', attack: async () => {
      rogue.publish(nodesSubject, here(R, { 'brick-park': [[ann.id, 'Ann'], [ben.id, 'Ben']] }));
      rogue.publish(game, { t: 'join', n: R, id: ann.id, name: 'Ann' });
      await sleep(1000);
    } },
    { name: 'junk: not JSON, no sender, numbers out of range, unknown types, the wrong subject', attack: async () => {
      for (const [subject, data] of [
        [game, 'not json'], [game, '{"n":5,"t":"join"}'], [nodesSubject, '[1,2,3]'],
        [game, { t: 'join', n: 0, id: 5, name: 'Zero' }], [game, { t: 'join', n: 2 ** 40, id: 2 ** 61, name: 'Huge' }],
        [nodesSubject, { t: 'boom', n: R }], [game, here(R, { 'brick-park': [[rogueId(5), 'Sub']] })],
        ['studora.game.no-such-game.node-4', { t: 'join', n: R, id: rogueId(6), name: 'Lost' }],
        [game, { t: 'states', n: R, list: Array.from({ length: 100000 }, () => [rogueId(7), 0, 0, 0, 0, 0, 0, 'x']) }],
      ]) rogue.publish(subject, data);
    } },
    { name: 'a chat flood and a 100,000-character line from the rogue\'s own player', allow: [rogueId(8)], attack: async () => {
      rogue.publish(nodesSubject, here(R, { 'brick-park': [[rogueId(8), 'Mallory']] }));
      await ann.rosterWhere((list) => list.some((e) => e.id === rogueId(8)), BUS_MS);
      rogue.publish(game, { t: 'chat', n: R, id: rogueId(8), name: 'Ben', text: 'L'.repeat(100000) });
      await flood(1000, 400, (i) => [game, { t: 'chat', n: R, id: rogueId(8), name: 'Mallory', text: `line ${i}` }]);
    }, check: async () => {
      for (const c of honest) {
        const lines = c.log.filter((m) => m.type === 'chat' && m.id === rogueId(8));
        assert.ok(lines.length >= 1 && lines.length <= 8, `${lines.length} of the rogue's lines came through`);
        assert.ok(lines.every((m) => m.name === 'Mallory' && m.text.length <= 120));
      }
      rogue.publish(nodesSubject, here(R));  // Mallory goes
      for (const c of honest) await c.rosterWhere((list) => !list.some((e) => e.id === rogueId(8)), BUS_MS);
    } },
    { name: 'a node announcing the number of a live node', attack: async () => {
      // Ann's node is the newer by what the message says, so it picks again; Ben's node is the
      // older, so it keeps its number.
      rogue.publish(nodesSubject, here(nodeOf(ann.id), {}, 1e9));
      rogue.publish(nodesSubject, here(nodeOf(ben.id), {}, 0));
      const renamed = await ann.next((m) => m.type === 'auth', BUS_MS);
      assert.equal(renamed.ok, true);
      assert.notEqual(nodeOf(renamed.id), nodeOf(ann.id));
      ann.oldId = ann.id;
      ann.id = renamed.id;
      await ben.rosterWhere((list) => list.filter((e) => e.id === ann.id).length === 1, BUS_MS);
    }, check: () => {
      assert.equal(ben.log.some((m) => m.type === 'auth'), false, 'the older node kept its number');
      assert.equal(ben.roster.filter((e) => e.name === 'Ann').length, 1);
    }, leavesExpected: true },
    { name: '10,000 announcements a second from new node numbers for 2 s', maxOthers: 40, attack: async () => {
      await flood(2000, 10000, (i) => [nodesSubject, here(R + 1 + i, { 'brick-park': [[rogueId(1, R + 1 + i), 'Churn']] })]);
    } },
    // A roster of a big game comes at most every (players / 50) ticks, so what a row let in may
    // show only later: this catches it even after the last row.
    { name: 'afterwards, nothing of it comes late', maxOthers: 40, attack: () => sleep(2500) },
  ];

  try {
    for (const row of rows) {
      await t.test(row.name, async () => {
        for (const c of honest) { c.log = []; c.messages = []; }
        await row.attack();
        await rogue.ping();
        await sleep(500);
        // Lists keep coming, fresh from both nodes.
        const from = x;
        await seesMoving(ann, ben, from);
        await seesMoving(ben, ann, from);
        for (const c of honest) assert.equal(c.ws.readyState, c.ws.OPEN, `${c.name} is still connected`);
        await row.check?.();
        // Nothing forged: no other node's players in their place, no names or lines beyond a
        // player's limits, nobody listed twice or beside themselves.
        const players = new Set([ann.id, ben.id, ann.oldId]);
        const ids = new Set([...players, ...(row.allow || [])]);
        const others = new Set();
        for (const c of honest) {
          for (const m of c.log) {
            const entries = m.type === 'players' ? m.list.map((e) => ({ id: e[0], name: e[7], x: e[1] }))
              : m.type === 'roster' ? m.list : [];
            for (const e of entries) {
              if (!ids.has(e.id)) others.add(e.id);
              assert.ok(row.maxOthers || ids.has(e.id), `${c.name} was shown ${JSON.stringify(e).slice(0, 80)}`);
              assert.ok(e.name.length <= 40, `a name of ${e.name.length} characters`);
              assert.notEqual(e.x, -999, 'a state of another node\'s player');
            }
            if (m.type === 'players') assert.ok(!m.list.some((e) => e[0] === c.id), `${c.name} listed beside itself`);
            if (m.type === 'roster') assert.equal(new Set(m.list.map((e) => e.id)).size, m.list.length, 'an id twice in a roster');
            if (m.type === 'chat') assert.ok(m.text !== 'FORGED' && m.text.length <= 120, `chat ${m.text.slice(0, 40)}`);
            if (m.type === 'leave' && !row.leavesExpected) assert.ok(!players.has(m.id), `a leave of ${m.id}`);
          }
        }
        if (row.maxOthers) assert.ok(others.size <= row.maxOthers, `${others.size} players of new nodes taken in`);
      });
    }
  } finally {
    clearInterval(mover);
    rogue.close();
    for (const c of honest) c.ws.terminate();
  }
});
