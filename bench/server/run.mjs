// Runs the same load against our server and against a minimal relay on Node's ws package, and
// prints for each number of players: the server's CPU share, the messages per second it sends,
// and the 50th and 99th percentile of the delay from a state being sent to its first relay.
//   node bench/server/run.mjs            N = 50, 100, 200, 10 s each
//   node bench/server/run.mjs --quick    N = 20, 3 s (what CTest runs)
//   node bench/server/run.mjs --clients 50,400 --seconds 20
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from '../../tests/support/server.mjs';
import { arg, loadgen, quick } from './options.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const counts = (arg('--clients') || (quick ? '20' : '50,100,200')).split(',').map(Number);
const seconds = Number(arg('--seconds') || (quick ? 3 : 10));

function startRelay() {
  const child = spawn(process.execPath, [path.join(here, 'relay.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the ws relay did not start')), 10000);
    child.stdout.setEncoding('utf8');
    child.stdout.once('data', (line) => {
      clearTimeout(timer);
      resolve({ port: JSON.parse(line).http, pid: child.pid, stop: () => child.kill('SIGTERM') });
    });
  });
}

function load(port, pid, clients) {
  const run = spawnSync(loadgen, ['--port', String(port), '--pid', String(pid), '--clients', String(clients),
    '--seconds', String(seconds)], { encoding: 'utf8', timeout: (seconds + 60) * 1000 });
  if (run.status !== 0) throw new Error(`load generator failed (${run.status}): ${run.stderr}`);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

const pad = (text, width) => String(text).padStart(width);
const row = (name, r) => `${pad(name, 10)} ${pad(r.clients, 4)} ${pad((r.cpu * 100).toFixed(1) + '%', 8)} ` +
  `${pad(Math.round(r.messagesPerSecond), 9)} ${pad(r.p50.toFixed(2), 8)} ${pad(r.p99.toFixed(2), 8)} ${pad(r.samples, 8)} ` +
  `${pad((r.loadCpu * 100).toFixed(1) + '%', 9)}`;

const ours = await startServer({ httpsPort: -1, args: ['--max-per-address', '0'] });
const relay = await startRelay();
try {
  console.log(`game server under load: N players in one game, 20 states a second each, ${seconds} s per run`);
  console.log('delay: from a state sent to its first sighting in another player\'s list, in ms (both relay every 50 ms)');
  console.log('CPU: share of one core; gen CPU: the load generator\'s own share (near 100% means it, not the server, sets the pace)');
  console.log(`${pad('server', 10)} ${pad('N', 4)} ${pad('CPU', 8)} ${pad('msgs/s', 9)} ${pad('p50', 8)} ${pad('p99', 8)} ${pad('samples', 8)} ${pad('gen CPU', 9)}`);
  for (const n of counts) {
    const a = load(ours.httpPort, ours.process.pid, n);
    const b = load(relay.port, relay.pid, n);
    console.log(row('ours', a));
    console.log(row('ws relay', b));
    const perMessage = (r) => r.cpu / Math.max(1, r.messagesPerSecond);
    console.log(`${pad('ratio', 10)} ${pad(n, 4)}  relay/ours: CPU per message ${(perMessage(b) / perMessage(a)).toFixed(2)}x, ` +
      `msgs/s ${(a.messagesPerSecond / Math.max(1, b.messagesPerSecond)).toFixed(2)}x (ours/relay), ` +
      `p50 ${(b.p50 / Math.max(0.001, a.p50)).toFixed(2)}x, p99 ${(b.p99 / Math.max(0.001, a.p99)).toFixed(2)}x`);
  }
} finally {
  relay.stop();
  await ours.stop();
}
