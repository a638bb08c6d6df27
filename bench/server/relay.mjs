// The game server's relay under load, side by side with a minimal relay on Node's ws package
// (ws-relay.mjs) that sends the same messages, in one run:
//   1. CPU per delivered message, ours against ws, for one game and for games of 20 (medians of
//      interleaved runs), with each server's CPU share, resident memory and delay p99;
//   2. players kept on time against I/O threads, in games of 20 and in one game;
//   3. memory per player and per game.
// Delay: from a state sent to its first sighting in another player's list (both relay every
// 50 ms). On time: every player gets at least 95% of its 20 lists a second and the delay p99 is
// at most 100 ms. "gen CPU" is the load generator's own share of one core: when it nears the
// cores it has, the generator, not the server, sets the pace.
//   node bench/server/relay.mjs                 the figures (several minutes)
//   node bench/server/relay.mjs --quick         small loads, 3 s each (what CTest runs)
//   node bench/server/relay.mjs --runs 5 --seconds 10 --threads 1,2,4,8
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from '../../tests/support/server.mjs';
import { arg, loadgen, quick } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = Number(arg('--seconds') || (quick ? 3 : 5));
const runs = Number(arg('--runs') || (quick ? 1 : 3));
const cores = os.availableParallelism();
const threadCounts = (arg('--threads') || (quick ? '1,2' : [1, 2, 4, 8].filter((t) => t <= cores).join(','))).split(',').map(Number);
// [players, players per game]; 0 per game: all in one game.
const comparisons = quick ? [[20, 0], [40, 20]] : [[50, 0], [200, 0], [1000, 0], [1000, 20]];
// One process holds what its descriptor limit allows: two descriptors a connection, 32 kept back.
const fileLimit = Number(/Max open files\s+\d+\s+(\d+)/.exec(readFileSync('/proc/self/limits', 'utf8'))?.[1] || 1024);
const room = Math.floor((fileLimit - 32) / 2);
const ladders = {
  20: (quick ? [200, 400] : [1000, 2000, 3000, 4000, 6000, 8000, 11000, 14000]).filter((n) => n <= room),
  0: quick ? [50, 100] : [250, 500, 1000, 1500, 2000, 2500, 3000],
};
if (!quick && room < 14000) ladders[20].push(Math.floor(room / 20) * 20);

// Games "bench", "bench-0", "bench-1", ... on an empty map, for as many games as any run makes.
const gamesDir = mkdtempSync(path.join(os.tmpdir(), 'studora-bench-games-'));
for (let i = -1; i < 1000; i += 1) {
  const slug = i < 0 ? 'bench' : `bench-${i}`;
  writeFileSync(path.join(gamesDir, `${slug}.json`), JSON.stringify({ slug, title: `Bench ${i}`, map: { name: slug, bricks: [] } }));
}

function startWsRelay() {
  const child = spawn(process.execPath, [path.join(here, 'ws-relay.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the ws relay did not start')), 10000);
    child.stdout.setEncoding('utf8');
    child.stdout.once('data', (line) => {
      clearTimeout(timer);
      resolve({ httpPort: JSON.parse(line).http, pid: child.pid, stop: () => child.kill('SIGTERM') });
    });
  });
}

const startOurs = (threads) => startServer({
  httpsPort: -1, games: gamesDir, args: ['--max-per-address', '0', '--threads', String(threads)],
});

function load(server, clients, gameSize) {
  const run = spawnSync(loadgen, ['--port', String(server.httpPort), '--pid', String(server.pid), '--clients', String(clients),
    '--game', 'bench', '--game-size', String(gameSize), '--seconds', String(seconds)],
  { encoding: 'utf8', timeout: (seconds + 180) * 1000 });
  if (run.status !== 0) return { failed: `load generator failed (${run.status}): ${run.stderr.trim().split('\n').pop()}` };
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

const onTime = (r) => !r.failed && r.listShare >= 0.95 && r.p99 <= 100;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const pad = (text, width) => String(text).padStart(width);
const mib = (bytes) => (bytes / 1048576).toFixed(1);
const games = (n, size) => (size > 0 ? `${n} in ${n / size} games of ${size}` : `${n} in one game`);
const rssOf = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

async function compare() {
  console.log(`1. CPU per delivered message, ws relay ÷ ours (ours with 1 I/O thread), medians of ${runs} interleaved runs of ${seconds} s`);
  console.log(`${pad('players', 22)} ${pad('ws÷ours', 8)} | ${pad('ours CPU', 8)} ${pad('RSS MiB', 7)} ${pad('p99', 6)} | ` +
    `${pad('ws CPU', 8)} ${pad('RSS MiB', 7)} ${pad('p99', 6)} | ${pad('gen CPU', 8)}`);
  const ours = await startOurs(1);
  ours.pid = ours.process.pid;
  const relay = await startWsRelay();
  let common;
  try {
    for (const [n, size] of comparisons) {
      const a = [];
      const b = [];
      for (let i = 0; i < runs; i += 1) {
        a.push(load(ours, n, size));
        b.push(load(relay, n, size));
      }
      const failed = [...a, ...b].find((r) => r.failed);
      if (failed) {
        console.log(`${pad(games(n, size), 22)} ${failed.failed}`);
        continue;
      }
      const m = (list, key) => median(list.map((r) => r[key]));
      const perMessage = (list) => median(list.map((r) => r.cpu / Math.max(1, r.messagesPerSecond)));
      const ratio = perMessage(b) / perMessage(a);
      if (size === 20 || (!common && n === comparisons.at(-1)[0])) common = { n, size, rss: m(a, 'rss') };
      console.log(`${pad(games(n, size), 22)} ${pad(ratio.toFixed(2) + '×', 8)} | ${pad((m(a, 'cpu') * 100).toFixed(1) + '%', 8)} ` +
        `${pad(mib(m(a, 'rss')), 7)} ${pad(m(a, 'p99').toFixed(1), 6)} | ${pad((m(b, 'cpu') * 100).toFixed(1) + '%', 8)} ` +
        `${pad(mib(m(b, 'rss')), 7)} ${pad(m(b, 'p99').toFixed(1), 6)} | ${pad((m(a, 'loadCpu') * 100).toFixed(0) + '%', 8)}`);
    }
  } finally {
    relay.stop();
    await ours.stop();
  }
  return common;
}

async function scale() {
  console.log(`\n2. Players kept on time against I/O threads (this machine: ${cores} cores, shared with the load generator;`);
  console.log(`   ${fileLimit} descriptors allow ${room} connections to one process)`);
  console.log(`${pad('threads', 7)} ${pad('in games of 20', 16)} ${pad('in one game', 12)}   (each: the largest load on time, its CPU share and gen CPU)`);
  for (const threads of threadCounts) {
    const cells = [];
    for (const size of [20, 0]) {
      const ours = await startOurs(threads);
      ours.pid = ours.process.pid;
      let best = null;
      try {
        for (const n of ladders[size]) {
          const r = load(ours, n, size);
          if (!onTime(r)) break;
          best = r;
        }
      } finally {
        await ours.stop();
      }
      cells.push(best ? `${best.clients} (${(best.cpu * 100).toFixed(0)}%, gen ${(best.loadCpu * 100).toFixed(0)}%)` : `< ${ladders[size][0]}`);
    }
    console.log(`${pad(threads, 7)} ${pad(cells[0], 16)} ${pad(cells[1], 12)}`);
  }
}

async function memory(common) {
  console.log('\n3. Memory (ours, 1 I/O thread): resident set of the process');
  const ours = await startOurs(1);
  ours.pid = ours.process.pid;
  try {
    await new Promise((resolve) => setTimeout(resolve, 300));
    const idle = rssOf(ours.pid);
    const n = common ? common.n : 40;
    const few = load(ours, n, 20);
    const many = load(ours, n, 2);
    if (few.failed || many.failed) {
      console.log(`  ${few.failed || many.failed}`);
      return;
    }
    const perPlayer = (few.rss - idle) / n;
    const perGame = (many.rss - few.rss) / (n / 2 - n / 20);
    console.log(`  idle ${mib(idle)} MiB; ${games(n, 20)}: ${mib(few.rss)} MiB; ${games(n, 2)}: ${mib(many.rss)} MiB`);
    console.log(`  per player ${(perPlayer / 1024).toFixed(1)} KiB (games of 20); per game ${(perGame / 1024).toFixed(1)} KiB more`);
  } finally {
    await ours.stop();
  }
}

try {
  const common = await compare();
  await scale();
  await memory(common);
} finally {
  rmSync(gamesDir, { recursive: true, force: true });
}
