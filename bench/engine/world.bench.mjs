// Cost of turning a large map into a world: normalizeMap of a 5,000-part map and
// World.load of it (three.js scene graph, no renderer), as medians over several runs.
// Also counts the materials, textures and geometries that the first load creates, to show
// that parts share one cube and one material per distinct look.
//
//   node bench/engine/world.bench.mjs [--runs N] [--parts N] [--quick]
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const { loadEngine } = require('../../tests/support/engine-vm.js');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  const v = i >= 0 ? Number(process.argv[i + 1]) : NaN;
  return Number.isFinite(v) && v > 0 ? Math.floor(v) : fallback;
}
const QUICK = process.argv.includes('--quick');
const RUNS = option('--runs', QUICK ? 3 : 15);
const PARTS = option('--parts', 5000);

// Small deterministic generator, so every run builds the same map.
let seed = 0x9e3779b9;
function rnd() {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(rnd() * list.length)];

/** A map as an editor writes it: mostly straight bricks, some quarter turns, some slopes. */
function makeMap() {
  const colours = ['red', 'blue', 'white', 'lime', 0x123456, 16053492, '16764163'];
  const parts = [];
  for (let i = 0; i < PARTS; i++) {
    const kind = rnd();
    const r = kind < 0.8 ? [0, 0, 0] : kind < 0.9 ? [0, pick([90, 180, 270]), 0] : [pick([15, 30, 45]), pick([0, 20, 60]), 0];
    parts.push({
      id: i + 1,
      n: 'Brick ' + i,
      p: [(rnd() - 0.5) * 150, rnd() * 30, (rnd() - 0.5) * 150],
      s: [pick([1, 2, 4, 6]), pick([0.4, 1.2, 2.4]), pick([1, 2, 4])],
      r,
      c: pick(colours),
      t: rnd() < 0.7 ? 'tile' : '',
      f: i % 50 === 0 ? 0 : Math.floor(i / 50) + 100000,
    });
  }
  const folders = [];
  for (let i = 0; i <= PARTS / 50; i++) folders.push({ id: 100000 + i, n: 'Folder ' + i, f: i > 0 ? 100000 + i - 1 : 0 });
  return { v: 2, name: 'Benchmark', spawn: [0, 0.4, 8], parts, folders };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => ms.toFixed(2).padStart(9) + ' ms';
const perPart = (ms) => `${((ms * 1000) / PARTS).toFixed(1).padStart(6)} µs a part`;

const ctx = loadEngine({ textures: true, internals: ['matCache', 'texCache'] });
const { Engine, THREE } = ctx;
const map = makeMap();

// normalizeMap
const normTimes = [];
let normalised;
for (let i = 0; i < RUNS + 1; i++) {
  const t0 = performance.now();
  normalised = Engine.normalizeMap(map);
  const t = performance.now() - t0;
  if (i > 0) normTimes.push(t); // the first run compiles the code
}

// World.load, counting what the first load creates through three.js's id counters.
const nextMaterialId = () => new THREE.Material().id;
const nextGeometryId = () => new THREE.BufferGeometry().id;
const scene = new THREE.Scene();
const world = new Engine.World(scene);
const mat0 = nextMaterialId();
const geo0 = nextGeometryId();
const tex0 = ctx.internals.texCache.size;
const first0 = performance.now();
world.load(normalised, true);
const firstLoad = performance.now() - first0;
const materials = nextMaterialId() - mat0 - 1;
const geometries = nextGeometryId() - geo0 - 1;
const textures = ctx.internals.texCache.size - tex0;

const looks = new Set(normalised.parts.map((p) => p.c + '|' + (p.t ? p.s.join(',') : '')));
const loadTimes = [];
const rawLoadTimes = [];
for (let i = 0; i < RUNS; i++) {
  let t0 = performance.now();
  world.load(normalised, true);
  loadTimes.push(performance.now() - t0);
  t0 = performance.now();
  world.load(map);
  rawLoadTimes.push(performance.now() - t0);
}

console.log(`world: ${PARTS} parts, ${RUNS} runs (median)`);
console.log(`  normalizeMap                 ${fmt(median(normTimes))}  ${perPart(median(normTimes))}`);
console.log(`  World.load (ready)           ${fmt(median(loadTimes))}  ${perPart(median(loadTimes))}   first load ${fmt(firstLoad)}`);
console.log(`  World.load (normalising)     ${fmt(median(rawLoadTimes))}  ${perPart(median(rawLoadTimes))}`);
console.log(`  boxes: solids ${world.solids.length}, turned ${world.turned.length}, meshes ${world.meshes.size}`);
console.log(`  first load created: ${geometries} geometries, ${materials} materials, ${textures} textures`);
console.log(`  (${looks.size} distinct looks of colour, texture and size among the parts)`);
