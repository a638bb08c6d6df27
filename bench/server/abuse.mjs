// Honest players in one game while attackers do their worst, one attack at a time: prints the gap
// between the players lists each honest player gets (p50/p99), how many honest players were
// dropped, and the server's peak memory and CPU share. The attackers run in a process of their
// own, so that their work does not delay the honest players' clock.
//   node bench/server/abuse.mjs              20 honest players, 8 s per attack
//   node bench/server/abuse.mjs --quick      10 honest players, 3 s (what CTest runs)
//   node bench/server/abuse.mjs --honest 50 --seconds 20
// The server runs under a limit of 1024 descriptors, as a default Linux account has (4096 for the
// thousand players who join one game).
import { fork } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const BUILDER = '00000000000000000000000000000000';
const HONEST_TOKEN = '578ae7a0d3e21557fca314a2b9aa500f';

// ---- The attacker process: `abuse.mjs --attack KIND PORT`. ----
if (process.argv[2] === '--attack') {
  const [kind, port] = [process.argv[3], Number(process.argv[4])];
  const url = `ws://127.0.0.1:${port}`;
  const address = (i, spread) => `127.0.1.${10 + (i % spread)}`;
  const keep = [];
  const silent = (i) => {
    // Opens, never logs in, answers pings (the ws package does), and comes back when closed.
    const ws = new WebSocket(url, { localAddress: address(i, 20) });
    ws.on('error', () => {});
    ws.on('close', () => setTimeout(() => silent(i), 200));
    keep.push(ws);
  };
  const player = (i, spread, onAuth) => {
    const ws = new WebSocket(url, { localAddress: address(i, spread) });
    ws.on('error', () => {});
    ws.once('open', () => ws.send(JSON.stringify({ type: 'token', token: BUILDER })));
    ws.once('message', () => onAuth(ws));
    keep.push(ws);
  };
  if (kind === 'silent connections') {
    for (let i = 0; i < 1100; i += 1) silent(i);
  } else if (kind === 'join flood') {
    let flip = false;
    const joined = [];
    for (let i = 0; i < 150; i += 1) player(i, 3, (ws) => joined.push(ws));
    setInterval(() => {
      flip = !flip;
      for (const ws of joined) if (ws.readyState === 1) ws.send(JSON.stringify({ type: 'join', game: flip ? 'brick-park' : 'ramp-hill' }));
    }, 33);
  } else if (kind === '1000 join the game') {
    for (let i = 0; i < 1000; i += 1) player(i, 20, (ws) => ws.send(JSON.stringify({ type: 'join', game: 'brick-park' })));
  } else if (kind === 'unread downloads') {
    for (let i = 0; i < 80; i += 1) {
      const socket = net.connect({ port, host: '127.0.0.1', localAddress: address(i, 4) });
      socket.on('error', () => {});
      socket.pause();
      socket.write('GET /updates/big.zip HTTP/1.1\r\nHost: localhost\r\n\r\n');
      keep.push(socket);
    }
  }
  process.on('message', () => process.exit(0));
} else {
  await main();
}

async function main() {
  const { startServer } = await import('../../tests/support/server.mjs');
  const { arg, quick } = await import('./options.mjs');
  const honestCount = Number(arg('--honest') || (quick ? 10 : 20));
  const seconds = Number(arg('--seconds') || (quick ? 3 : 8));
  const attacks = ['none', 'silent connections', 'join flood', '1000 join the game', 'unread downloads'];

  const releases = mkdtempSync(path.join(os.tmpdir(), 'studora-abuse-'));
  writeFileSync(path.join(releases, 'big.zip'), '');
  truncateSync(path.join(releases, 'big.zip'), 20 * 1024 * 1024);
  const pad = (text, width) => String(text).padStart(width);
  const percentile = (values, p) => {
    if (values.length === 0) return NaN;
    const sorted = values.slice().sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  };
  const cpuSeconds = (pid) => {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  };
  const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

  console.log(`${honestCount} honest players in one game, 20 states a second each, against each attack for ${seconds} s`);
  console.log('gap: time between two players lists that an honest player gets, in ms (the server sends one every 50 ms)');
  console.log('dropped: honest players whose connection ended; RSS: the server\'s peak; CPU: its share of one core');
  console.log(`${pad('attack', 20)} ${pad('gap p50', 8)} ${pad('gap p99', 8)} ${pad('max gap', 8)} ${pad('dropped', 8)} ${pad('RSS MiB', 8)} ${pad('CPU', 7)}`);
  try {
    for (const attack of attacks) {
      // A thousand players need more descriptors than a default account has.
      const server = await startServer({ httpsPort: -1, limitFiles: attack === '1000 join the game' ? 4096 : 1024, releases });
      const pid = server.process.pid;
      const honest = [];
      for (let i = 0; i < honestCount; i += 1) {
        const ws = new WebSocket(server.wsUrl, { localAddress: '127.0.0.2' });
        const p = { ws, gaps: [], last: 0, measuring: false, dropped: false };
        ws.on('error', () => {});
        ws.on('close', () => { p.dropped = true; });
        ws.on('message', (data) => {
          const text = data.toString();
          if (text.startsWith('{"type":"auth"')) ws.send(JSON.stringify({ type: 'join', game: 'brick-park' }));
          if (!text.startsWith('{"type":"players"')) return;
          const now = performance.now();
          if (p.measuring && p.last) p.gaps.push(now - p.last);
          p.last = now;
        });
        await new Promise((resolve) => ws.once('open', resolve));
        ws.send(JSON.stringify({ type: 'token', token: HONEST_TOKEN }));
        honest.push(p);
      }
      let step = 0;
      const states = setInterval(() => {
        step += 1;
        for (const [i, p] of honest.entries()) if (p.ws.readyState === 1) p.ws.send(JSON.stringify({ type: 'state', s: [step, 0, i, 0, 1, 0] }));
      }, 50);
      await new Promise((r) => setTimeout(r, 1000));

      const attacker = attack === 'none' ? null : fork(fileURLToPath(import.meta.url), ['--attack', attack, String(server.httpPort)], { stdio: 'ignore' });
      let peak = rssMiB(pid);
      const sampler = setInterval(() => { peak = Math.max(peak, rssMiB(pid)); }, 100);
      const cpu0 = cpuSeconds(pid);
      const t0 = performance.now();
      for (const p of honest) p.measuring = true;
      await new Promise((r) => setTimeout(r, seconds * 1000));
      for (const p of honest) p.measuring = false;
      const cpu = (cpuSeconds(pid) - cpu0) / ((performance.now() - t0) / 1000);
      clearInterval(sampler);
      clearInterval(states);
      attacker?.send('stop');
      attacker?.kill('SIGKILL');

      const gaps = honest.flatMap((p) => p.gaps);
      const dropped = honest.filter((p) => p.dropped).length;
      console.log(`${pad(attack, 20)} ${pad(percentile(gaps, 0.5).toFixed(1), 8)} ${pad(percentile(gaps, 0.99).toFixed(1), 8)} ` +
        `${pad(Math.max(...gaps).toFixed(1), 8)} ${pad(`${dropped}/${honestCount}`, 8)} ${pad(peak.toFixed(1), 8)} ${pad((cpu * 100).toFixed(1) + '%', 7)}`);
      for (const p of honest) p.ws.terminate();
      await server.stop();
    }
  } finally {
    rmSync(releases, { recursive: true, force: true });
  }
}
