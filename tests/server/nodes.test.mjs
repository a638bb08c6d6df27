// One game across three server processes joined by NATS: players on different nodes see each
// other, share the roster, the chat and the notices; a node that dies takes its players with it,
// one that comes back rejoins, and the nodes ride out a restart of NATS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import { startServer } from '../support/server.mjs';
import { TOKENS, player, sleep } from './client.mjs';

const natsBinary = ['/usr/sbin/nats-server', '/usr/bin/nats-server', '/usr/local/bin/nats-server'].find((f) => existsSync(f));
const skip = natsBinary ? false : 'nats-server is not installed (the set-up installs it: scripts/packages.d/server.txt)';
const BUS_MS = 8000;  // what a change may take to cross the nodes: announcements are a second apart

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startNats(port) {
  const child = spawn(natsBinary, ['-a', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' });
  const deadline = Date.now() + 10000;
  for (;;) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (up) break;
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('nats-server did not start');
    await sleep(50);
  }
  return {
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGKILL');
    }),
  };
}

let natsPort;
let nats;
let nodes = [];
const startNode = () => startServer({ httpsPort: -1, nats: `nats://127.0.0.1:${natsPort}` });

before(async () => {
  if (skip) return;
  natsPort = await freePort();
  nats = await startNats(natsPort);
  nodes = await Promise.all([startNode(), startNode(), startNode()]);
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

    nodes[2] = await startNode();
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
    nats = await startNats(natsPort);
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
