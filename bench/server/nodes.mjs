// One game served by one process, and by three processes joined by NATS (logged in as nodes,
// as they run in production), the three started together and started apart: the same load (N
// players, 20 states a second each, dealt out over the nodes) and for each the messages per
// second the players receive, the CPU per relayed message, and the delay from a state sent to
// its first sighting in another player's list (p50/p99), for players on one node and on two.
//   node bench/server/nodes.mjs              N = 90, 600, 10 s each
//   node bench/server/nodes.mjs --quick      N = 12, 3 s (what CTest runs)
//   node bench/server/nodes.mjs --clients 30,150 --seconds 20
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { startServer } from '../../tests/support/server.mjs';
import { freePort, natsBinary, natsConfig, startNats } from '../../tests/support/nats.mjs';
import { arg, loadgen, quick } from './options.mjs';

const counts = (arg('--clients') || (quick ? '12' : '90,600')).split(',').map(Number);
const seconds = Number(arg('--seconds') || (quick ? 3 : 10));
const TICK_MS = 50;
// Nodes started apart: the second and third this long after the first, off the tick's period.
const APART_MS = [1013, 2029];
if (!natsBinary) {
  console.log('nats-server is not installed: no figures for several nodes (the set-up installs it)');
  process.exit(0);
}

const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime in clock ticks of 1/100 s
};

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

const natsPort = await freePort();
const config = natsConfig(6);
const nats = await startNats(natsPort, config.file);
const natsPid = nats.pid;
const args = ['--max-per-address', '0'];
const node = (i) => startServer({
  httpsPort: -1, nats: `nats://127.0.0.1:${natsPort}`,
  args: [...args, '--nats-user', config.logins[i].user, '--nats-password-file', config.logins[i].passwordFile],
});
const single = [await startServer({ httpsPort: -1, args })];
const together = await Promise.all([0, 1, 2].map(node));
const apart = [await node(3)];
for (const [i, wait] of APART_MS.entries()) {
  await new Promise((resolve) => setTimeout(resolve, wait - (i > 0 ? APART_MS[i - 1] : 0)));
  apart.push(await node(4 + i));
}

const pad = (text, width) => String(text).padStart(width);
const ms = (value) => pad(value.toFixed(1), 6);
try {
  console.log(`one game over 1 node and over 3 nodes joined by NATS: N players, 20 states a second each, ${seconds} s per run`);
  console.log('delay: from a state sent to its first sighting in another player\'s list, in ms: all, between players on the same');
  console.log(`node, and on two nodes; every node ticks on one ${TICK_MS} ms grid of the clock and publishes its states just before it,`);
  console.log(`so a state waits up to one tick either way; beyond: the cross-node p99 less one tick (goal: at most 20 ms)`);
  console.log('CPU: share of one core, all nodes together; NATS: the nats-server\'s share; µs/msg: (nodes + NATS) CPU per message received');
  console.log(`${pad('nodes', 12)} ${pad('N', 4)} ${pad('msgs/s', 8)} ${pad('CPU', 7)} ${pad('NATS', 6)} ${pad('µs/msg', 7)} ` +
    `${pad('p50', 6)} ${pad('p99', 6)} ${pad('same50', 6)} ${pad('same99', 6)} ${pad('two50', 6)} ${pad('two99', 6)} ${pad('beyond', 6)} ${pad('gen CPU', 7)}`);
  for (const n of counts) {
    for (const [name, nodes, pid] of [['1', single, 0], ['3 together', together, natsPid], ['3 apart', apart, natsPid]]) {
      const r = load(nodes, n, pid);
      const perMessage = ((r.cpu + r.natsCpu) / Math.max(1, r.messagesPerSecond)) * 1e6;
      const several = nodes.length > 1;
      console.log(`${pad(name, 12)} ${pad(n, 4)} ${pad(Math.round(r.messagesPerSecond), 8)} ${pad((r.cpu * 100).toFixed(1) + '%', 7)} ` +
        `${pad((r.natsCpu * 100).toFixed(1) + '%', 6)} ${pad(perMessage.toFixed(1), 7)} ${ms(r.p50)} ${ms(r.p99)} ` +
        `${ms(r.localP50)} ${ms(r.localP99)} ${several ? ms(r.crossP50) : pad('-', 6)} ${several ? ms(r.crossP99) : pad('-', 6)} ` +
        `${several ? ms(r.crossP99 - TICK_MS) : pad('-', 6)} ${pad((r.loadCpu * 100).toFixed(1) + '%', 7)}`);
    }
  }
} finally {
  await Promise.all([...single, ...together, ...apart].map((s) => s.stop()));
  await nats.stop();
}
