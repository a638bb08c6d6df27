// One game served by one process, and by three processes joined by NATS: the same load (N
// players, 20 states a second each, dealt out over the nodes) and for each the messages per
// second the players receive, the CPU per relayed message, and the delay from a state sent to its
// first sighting in another player's list (p50/p99).
//   node bench/server/nodes.mjs              N = 30, 90, 10 s each
//   node bench/server/nodes.mjs --quick      N = 12, 3 s (what CTest runs)
//   node bench/server/nodes.mjs --clients 30,150 --seconds 20
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { startServer } from '../../tests/support/server.mjs';
import { arg, loadgen, quick } from './options.mjs';

const counts = (arg('--clients') || (quick ? '12' : '30,90')).split(',').map(Number);
const seconds = Number(arg('--seconds') || (quick ? 3 : 10));
const natsBinary = ['/usr/sbin/nats-server', '/usr/bin/nats-server'].find((f) => existsSync(f));
if (!natsBinary) {
  console.log('nats-server is not installed: no figures for several nodes (the set-up installs it)');
  process.exit(0);
}

const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime in clock ticks of 1/100 s
};

async function startNats() {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: p } = probe.address();
      probe.close(() => resolve(p));
    });
  });
  const child = spawn(natsBinary, ['-a', '127.0.0.1', '-p', String(port)], { stdio: 'ignore' });
  for (let i = 0; i < 200; i += 1) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return { url: `nats://127.0.0.1:${port}`, pid: child.pid, stop: () => child.kill('SIGKILL') };
}

function load(nodes, clients, natsPid) {
  const nats0 = natsPid ? cpuSeconds(natsPid) : 0;
  const run = spawnSync(loadgen, ['--port', nodes.map((n) => n.httpPort).join(','), '--pid', nodes.map((n) => n.process.pid).join(','),
    '--clients', String(clients), '--seconds', String(seconds)], { encoding: 'utf8', timeout: (seconds + 60) * 1000 });
  if (run.status !== 0) throw new Error(`load generator failed (${run.status}): ${run.stderr}`);
  const result = JSON.parse(run.stdout.trim().split('\n').pop());
  // The NATS server's share over the whole run (settling included): an upper bound.
  result.natsCpu = natsPid ? (cpuSeconds(natsPid) - nats0) / result.seconds : 0;
  return result;
}

const pad = (text, width) => String(text).padStart(width);
const nats = await startNats();
const args = ['--max-per-address', '0'];
const single = [await startServer({ httpsPort: -1, args })];
const three = await Promise.all([0, 1, 2].map(() => startServer({ httpsPort: -1, args, nats: nats.url })));
try {
  console.log(`one game over 1 node and over 3 nodes joined by NATS: N players, 20 states a second each, ${seconds} s per run`);
  console.log('delay: from a state sent to its first sighting in another player\'s list, in ms; each node relays every');
  console.log('50 ms, so across nodes a state waits for two ticks (up to 100 ms) and within one node for one (up to 50 ms)');
  console.log('CPU: share of one core, all nodes together; NATS: the nats-server\'s share; µs/msg: (nodes + NATS) CPU per message received');
  console.log(`${pad('nodes', 6)} ${pad('N', 4)} ${pad('msgs/s', 9)} ${pad('CPU', 7)} ${pad('NATS', 7)} ${pad('µs/msg', 8)} ${pad('p50', 7)} ${pad('p99', 7)} ${pad('gen CPU', 8)}`);
  for (const n of counts) {
    for (const [name, nodes, natsPid] of [['1', single, 0], ['3', three, nats.pid]]) {
      const r = load(nodes, n, natsPid);
      const perMessage = ((r.cpu + r.natsCpu) / Math.max(1, r.messagesPerSecond)) * 1e6;
      console.log(`${pad(name, 6)} ${pad(n, 4)} ${pad(Math.round(r.messagesPerSecond), 9)} ${pad((r.cpu * 100).toFixed(1) + '%', 7)} ` +
        `${pad((r.natsCpu * 100).toFixed(1) + '%', 7)} ${pad(perMessage.toFixed(1), 8)} ${pad(r.p50.toFixed(1), 7)} ${pad(r.p99.toFixed(1), 7)} ` +
        `${pad((r.loadCpu * 100).toFixed(1) + '%', 8)}`);
    }
  }
} finally {
  await Promise.all([...single, ...three].map((s) => s.stop()));
  nats.stop();
}
