// Per-frame cost of Player.update on a large map: 5,000 straight and 500 turned parts,
// with several players walking and jumping across it at 60 steps per second.
// Prints the median, 99th percentile and worst frame against the 16.7 ms of a 60 Hz frame,
// in wall-clock time and in CPU time of this process (which a busy machine that takes the
// processor away in the middle of an update does not inflate).
//
//   node bench/engine/player.bench.mjs [--quick] [--frames N] [--players N]
// --quick (the CTest run) only proves that it still works: a few hundred frames.
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { loadavg } from 'node:os';

const require = createRequire(import.meta.url);
const { loadEngine } = require('../../tests/support/engine-vm.js');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  const v = i >= 0 ? Number(process.argv[i + 1]) : NaN;
  return Number.isFinite(v) && v > 0 ? Math.floor(v) : fallback;
}
const QUICK = process.argv.includes('--quick');
const FRAMES = option('--frames', QUICK ? 300 : 3000);
const WARMUP = 120; // untimed frames first, so that compiling the code is not counted
const PLAYERS = option('--players', 8);
const STRAIGHT = 5000;
const TURNED = 500;
const DT = 1 / 60;
const BUDGET_MS = 1000 / 60;

// Small deterministic generator, so that every run walks the same map.
let seed = 0x2545f491;
function rnd() {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 4294967296;
}
const between = (a, b) => a + (b - a) * rnd();

function makeMap() {
  const parts = [];
  let id = 1;
  for (let i = 0; i < STRAIGHT; i++) {
    const w = between(1, 6);
    const h = [0.4, 1.2, 1.2, 2.4, 3.6][Math.floor(rnd() * 5)];
    const d = between(1, 6);
    // Some bricks stand on the baseplate, the rest float as platforms and overhangs.
    const bottom = rnd() < 0.7 ? 0 : between(2, 12);
    const quarter = rnd() < 0.2 ? [0, 90, 0] : [0, 0, 0];
    parts.push({ id: id++, p: [between(-78, 78), bottom + h / 2, between(-78, 78)], s: [w, h, d], r: quarter, c: 0xa3a2a5 });
  }
  for (let i = 0; i < TURNED; i++) {
    const ramp = rnd() < 0.7;
    const r = ramp ? [between(10, 40), between(-180, 180), 0] : [between(-60, 60), between(-180, 180), between(-30, 30)];
    parts.push({ id: id++, p: [between(-75, 75), between(0.5, 6), between(-75, 75)], s: [between(3, 10), between(0.4, 2), between(4, 12)], r, c: 0x069d9f });
  }
  return { v: 2, name: 'Bench', spawn: [0, 20, 0], parts };
}

const page = loadEngine();
const { Engine, THREE } = page;
const scene = new THREE.Scene();
const world = new Engine.World(scene);
const loadStart = performance.now();
world.load(makeMap());
const loadMs = performance.now() - loadStart;

const players = [];
for (let i = 0; i < PLAYERS; i++) {
  const p = new Engine.Player(scene, world);
  p.spawn();
  p.pos.set(between(-60, 60), 15, between(-60, 60));
  players.push({ p, heading: between(0, 2 * Math.PI), turnAt: 0, jump: false });
}

const times = [];
const cpuTimes = [];
for (let frame = 0; frame < WARMUP + FRAMES; frame++) {
  for (const s of players) {
    // A new heading every second or two, a jump now and then, and back to the middle
    // of the map after walking off it.
    if (frame >= s.turnAt) {
      s.heading = between(0, 2 * Math.PI);
      s.turnAt = frame + 60 + Math.floor(rnd() * 60);
    }
    s.jump = rnd() < 0.05;
    if (s.p.pos.y < -30 || Math.abs(s.p.pos.x) > 85 || Math.abs(s.p.pos.z) > 85) s.p.pos.set(between(-40, 40), 20, between(-40, 40));
    const move = { x: Math.sin(s.heading), z: Math.cos(s.heading) };
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    s.p.update(DT, move, s.jump);
    const ms = performance.now() - t0;
    const c1 = process.cpuUsage(c0);
    if (frame >= WARMUP) {
      times.push(ms);
      cpuTimes.push((c1.user + c1.system) / 1000);
    }
  }
}

const fmt = (ms) => ms.toFixed(4).padStart(9) + ' ms';
const share = (ms) => ((ms / BUDGET_MS) * 100).toFixed(2).padStart(7) + ' %';
function report(label, list) {
  list.sort((a, b) => a - b);
  const at = (q) => list[Math.min(list.length - 1, Math.floor(q * list.length))];
  console.log(`  ${label}`);
  console.log(`    median ${fmt(at(0.5))} ${share(at(0.5))} of a 16.7 ms frame`);
  console.log(`    p99    ${fmt(at(0.99))} ${share(at(0.99))}`);
  console.log(`    worst  ${fmt(list[list.length - 1])} ${share(list[list.length - 1])}`);
}
const onGround = players.filter((s) => s.p.onGround).length;
console.log(`player.update: ${STRAIGHT} straight + ${TURNED} turned parts (solids ${world.solids.length}, turned ${world.turned.length}), map load ${loadMs.toFixed(0)} ms`);
console.log(`  ${PLAYERS} players x ${FRAMES} frames = ${times.length} updates; ${onGround} on the ground at the end; load average ${loadavg()[0].toFixed(2)}`);
report('wall clock per update', times);
report('CPU time per update', cpuTimes);
