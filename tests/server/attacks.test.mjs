// Hostile clients against a game of honest players: connections that never log in, join floods
// and downloads that are never read. Each attack costs the attacker, not the game or the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import WebSocket from 'ws';
import { startServer } from '../support/server.mjs';
import { Client, TOKENS, player, sleep } from './client.mjs';

// Two honest players in brick-park who send their state 20 times a second, as the pages do.
async function honestGame(url, localAddress) {
  const options = localAddress ? { localAddress } : undefined;
  const ann = await player(url, TOKENS.ann, 'brick-park', options);
  const ben = await player(url, TOKENS.ben, 'brick-park', options);
  let step = 0;
  const timer = setInterval(() => {
    step += 1;
    ann.send({ type: 'state', s: [step, 0, 0, 0, 1, 0] });
    ben.send({ type: 'state', s: [-step, 0, 0, 0, 1, 0] });
  }, 50);
  return {
    ann,
    ben,
    // Both are still connected, and each sees the other move.
    async stillPlaying() {
      for (const [me, other] of [[ann, ben], [ben, ann]]) {
        assert.equal(me.ws.readyState, WebSocket.OPEN, `${me.name} is still connected`);
        const first = await me.next((m) => m.type === 'players' && m.list.some((e) => e[0] === other.id));
        const x = first.list.find((e) => e[0] === other.id)[1];
        await me.next((m) => m.type === 'players' && m.list.some((e) => e[0] === other.id && e[1] !== x));
      }
    },
    stop() {
      clearInterval(timer);
      ann.ws.terminate();
      ben.ws.terminate();
    },
  };
}

// A WebSocket that never logs in; resolves with whether the server took it, and when taken, a
// promise of its close code (or 'still open' after `ms`).
function silentConnection(url, localAddress, ms) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { localAddress });
    ws.on('error', () => {});
    ws.once('open', () => {
      const closed = new Promise((done) => {
        const timer = setTimeout(() => { ws.terminate(); done('still open'); }, ms);
        ws.once('close', (code) => { clearTimeout(timer); done(code); });
      });
      resolve({ taken: true, address: localAddress, closed });
    });
    ws.once('close', () => resolve({ taken: false, address: localAddress }));
  });
}

test('silent connections: capped per address and in all, closed when they do not join in time', async () => {
  // 160 descriptors leave room for (160 - 32) / 2 = 64 connections.
  const server = await startServer({ httpsPort: -1, limitFiles: 160, args: ['--login-timeout', '1.5', '--max-per-address', '20'] });
  const game = await honestGame(server.wsUrl, '127.0.0.2');
  try {
    // Five addresses with 40 connections each: 20 at most from each, and 200 are far over the total.
    const attempts = [];
    for (const n of [3, 4, 5, 6, 7]) {
      for (let i = 0; i < 40; i += 1) attempts.push(silentConnection(server.wsUrl, `127.0.0.${n}`, 6000));
    }
    const results = await Promise.all(attempts);
    const taken = results.filter((r) => r.taken);
    for (const n of [3, 4, 5, 6, 7]) {
      const from = taken.filter((r) => r.address === `127.0.0.${n}`).length;
      assert.ok(from <= 20, `127.0.0.${n} holds ${from} connections`);
    }
    assert.ok(taken.length <= 64 - 2, `${taken.length} silent connections taken`);
    await game.stillPlaying();

    // Answering pings does not keep them: each is closed once the join deadline has passed.
    const codes = await Promise.all(taken.map((r) => r.closed));
    assert.deepEqual([...new Set(codes)], [1008]);

    // With them gone, a newcomer is served again.
    const cleo = await player(server.wsUrl, TOKENS.cleo, 'brick-park', { localAddress: '127.0.0.8' });
    await cleo.next((m) => m.type === 'players' && m.list.length === 2);
    cleo.ws.terminate();
    await game.stillPlaying();
    assert.equal(server.process.exitCode, null);
  } finally {
    game.stop();
    await server.stop();
  }
});

test('a join flood costs the joiners, not the game', async () => {
  const server = await startServer({ httpsPort: -1, args: ['--max-per-address', '0'] });
  const game = await honestGame(server.wsUrl);
  const attackers = [];
  try {
    // 150 connections on one login, each switching between two games 30 times a second.
    for (let i = 0; i < 150; i += 1) {
      const client = await Client.open(server.wsUrl);
      client.send({ type: 'token', token: TOKENS.builder });
      attackers.push(client);
    }
    await Promise.all(attackers.map((a) => a.next('auth')));
    game.ann.messages = [];
    let flip = false;
    const timer = setInterval(() => {
      flip = !flip;
      for (const a of attackers) {
        a.send({ type: 'join', game: flip ? 'brick-park' : 'ramp-hill' });
        a.messages = [];
      }
    }, 33);
    await sleep(3000);
    clearInterval(timer);

    const seen = game.ann.messages;
    const rosters = seen.filter((m) => m.type === 'roster').length;
    const notices = seen.filter((m) => m.type === 'chat' && m.system).length;
    // At most one roster and one notice of each kind per tick (20 a second), however many joined.
    assert.ok(rosters <= 3 * 20 + 5, `${rosters} rosters in 3 s`);
    assert.ok(notices <= 2 * (3 * 20 + 5), `${notices} notices in 3 s`);
    await game.stillPlaying();
    for (const a of attackers) assert.equal(a.ws.readyState, WebSocket.OPEN, 'joining within the message rate is no reason to drop');
  } finally {
    for (const a of attackers) a.ws.terminate();
    game.stop();
    await server.stop();
  }
});

test('a thousand players joining one game are all kept', async () => {
  const server = await startServer({ httpsPort: -1, args: ['--max-per-address', '0'] });
  // 999 plain sockets that log in and join as soon as they can and only count what they get;
  // one full client watches the roster.
  const sockets = [];
  try {
    const joined = [];
    for (let i = 0; i < 999; i += 1) {
      const ws = new WebSocket(server.wsUrl);
      ws.on('error', () => {});
      sockets.push(ws);
      joined.push(new Promise((resolve, reject) => {
        ws.once('open', () => ws.send(JSON.stringify({ type: 'token', token: TOKENS.builder })));
        ws.once('message', () => { ws.send(JSON.stringify({ type: 'join', game: 'brick-park' })); resolve(); });
        ws.once('close', () => reject(new Error('closed before its login was answered')));
      }));
    }
    await Promise.all(joined);
    const last = await player(server.wsUrl, TOKENS.ann);
    await last.rosterWhere((list) => list.length === 1000, 30000);
    await sleep(1000);
    const dropped = sockets.filter((ws) => ws.readyState !== WebSocket.OPEN).length;
    assert.equal(dropped, 0, `${dropped} of 999 players dropped`);
    assert.equal(last.ws.readyState, WebSocket.OPEN);
    last.ws.terminate();
  } finally {
    for (const ws of sockets) ws.terminate();
    await server.stop();
  }
});

test('downloads that are never read cost no memory; a full one is the whole file', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-releases-'));
  const size = 20 * 1024 * 1024;
  const file = path.join(dir, 'big.zip');
  writeFileSync(file, '');
  truncateSync(file, size);
  const server = await startServer({ httpsPort: -1, releases: dir });
  const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${server.process.pid}/status`, 'utf8'))[1]) / 1024;
  const sockets = [];
  try {
    const before = rssMiB();
    for (let i = 0; i < 40; i += 1) {
      const socket = net.connect(server.httpPort, '127.0.0.1');
      socket.on('error', () => {});
      socket.pause();  // asks, then never reads
      socket.write('GET /updates/big.zip HTTP/1.1\r\nHost: localhost\r\n\r\n');
      sockets.push(socket);
    }
    await sleep(1500);
    const grown = rssMiB() - before;
    assert.ok(grown < 64, `the server grew by ${grown.toFixed(1)} MiB for 40 unread 20 MiB downloads`);

    const response = await fetch(`${server.url}/updates/big.zip`);
    assert.equal(response.status, 200);
    assert.equal(Number(response.headers.get('content-length')), size);
    assert.equal((await response.arrayBuffer()).byteLength, size);
    const head = await fetch(`${server.url}/updates/big.zip`, { method: 'HEAD' });
    assert.equal(Number(head.headers.get('content-length')), size);
  } finally {
    for (const s of sockets) s.destroy();
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
