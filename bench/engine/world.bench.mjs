// Cost of turning a large map into a world: normalizeMap of maps of 5,000 and 50,000 parts and
// World.load of them (three.js scene graph and the drawing batches, no renderer), as medians
// over several runs; then what single edits cost on the largest world (addPart, removePart,
// updatePart, each as an editor does it while the world is shown).
// Also counts the materials, textures and geometries that the first load creates, to show
// that parts share one cube and one material per distinct look, and the drawing batches.
//
//   node bench/engine/world.bench.mjs [--runs N] [--parts N[,N...]] [--quick]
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
const partsAt = process.argv.indexOf('--parts');
const SIZES = (partsAt >= 0 ? process.argv[partsAt + 1] : '5000,50000').split(',').map(Number).filter((n) => n > 0);
const EDITS = QUICK ? 100 : 500;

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
function makeMap(count) {
  const colours = ['red', 'blue', 'white', 'lime', 0x123456, 16053492, '16764163'];
  const parts = [];
  for (let i = 0; i < count; i++) parts.push(makePart(i + 1));
  const folders = [];
  for (let i = 0; i <= count / 50; i++) folders.push({ id: 100000 + i, n: 'Folder ' + i, f: i > 0 ? 100000 + i - 1 : 0 });
  for (const p of parts) p.f = p.id % 50 === 1 ? 0 : Math.floor((p.id - 1) / 50) + 100000;
  return { v: 2, name: 'Benchmark', spawn: [0, 0.4, 8], parts, folders };

  function makePart(id) {
    const kind = rnd();
    const r = kind < 0.8 ? [0, 0, 0] : kind < 0.9 ? [0, pick([90, 180, 270]), 0] : [pick([15, 30, 45]), pick([0, 20, 60]), 0];
    return {
      id,
      n: 'Brick ' + id,
      p: [(rnd() - 0.5) * 150, rnd() * 30, (rnd() - 0.5) * 150],
      s: [pick([1, 2, 4, 6]), pick([0.4, 1.2, 2.4]), pick([1, 2, 4])],
      r,
      c: pick(colours),
      t: rnd() < 0.7 ? 'tile' : '',
      f: 0,
    };
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => ms.toFixed(2).padStart(9) + ' ms';
const micro = (ms) => `${(ms * 1000).toFixed(1).padStart(7)} µs`;

const ctx = loadEngine({ textures: true, internals: ['matCache', 'texCache'] });
const { Engine, THREE } = ctx;

function measureLoad(count) {
  const map = makeMap(count);
  const perPart = (ms) => `${((ms * 1000) / count).toFixed(1).padStart(6)} µs a part`;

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
  const both = median(normTimes) + median(loadTimes);

  const best = Math.min(...normTimes) + Math.min(...loadTimes);
  console.log(`world: ${count} parts, ${RUNS} runs (median)`);
  console.log(`  normalizeMap                 ${fmt(median(normTimes))}  ${perPart(median(normTimes))}`);
  console.log(`  World.load (ready)           ${fmt(median(loadTimes))}  ${perPart(median(loadTimes))}   first load ${fmt(firstLoad)}`);
  console.log(`  normalizeMap + load (ready)  ${fmt(both)}  ${perPart(both)}   best runs ${fmt(best)}`);
  console.log(`  World.load (normalising)     ${fmt(median(rawLoadTimes))}  ${perPart(median(rawLoadTimes))}`);
  console.log(`  boxes: solids ${world.solids.length}, turned ${world.turned.length}, meshes ${world.meshes.size}`);
  console.log(`  first load created: ${geometries} geometries, ${materials} materials, ${textures} textures`);
  console.log(`  (${looks.size} distinct looks of colour, texture and size among the parts)`);
  console.log(`  drawn in ${world.group.children.filter((c) => c.isInstancedMesh).length} batches`);
  return world;
}

/** Edits on a loaded world, as an editor makes them: new parts, moved parts, deleted parts. */
function measureEdits(world) {
  const parts = world.map.parts;
  const count = parts.length;
  let nextId = 1e7;
  const add = [];
  const update = [];
  const remove = [];
  for (let i = 0; i < EDITS; i++) {
    const p = Engine.normalizeMap({ parts: [{ id: nextId++, p: [(rnd() - 0.5) * 150, rnd() * 30, (rnd() - 0.5) * 150], s: [2, 1.2, 4], c: 'red', t: 'tile' }] }).parts[0];
    p.id = nextId++;
    let t0 = performance.now();
    world.addPart(p);
    add.push(performance.now() - t0);

    const q = parts[Math.floor(rnd() * count)];
    const moved = { ...q, p: [q.p[0] + 3, q.p[1], q.p[2] - 50], r: [0, i % 2 ? 30 : 0, 0] };
    t0 = performance.now();
    world.updatePart(moved);
    update.push(performance.now() - t0);

    t0 = performance.now();
    world.removePart(i % 2 ? p.id : parts[Math.floor(rnd() * count)].id);
    remove.push(performance.now() - t0);
  }
  console.log(`edits on the world of ${count} parts, ${EDITS} of each (median / largest)`);
  console.log(`  addPart      ${micro(median(add))}  / ${micro(Math.max(...add))}`);
  console.log(`  updatePart   ${micro(median(update))}  / ${micro(Math.max(...update))}`);
  console.log(`  removePart   ${micro(median(remove))}  / ${micro(Math.max(...remove))}`);
}

let world = null;
for (const n of SIZES) world = measureLoad(n);
if (world) measureEdits(world);
