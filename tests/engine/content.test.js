'use strict';
// The generated content: it regenerates byte for byte, the tile picture and the character
// model hold what the engine relies on, and the built-in maps register and normalise.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const { loadEngine, plain } = require('../support/engine-vm.js');

const ROOT = process.env.STUDORA_ROOT || path.resolve(__dirname, '..', '..');
const CONTENT = path.join(ROOT, 'content');
const GENERATED = [
  'textures/tile.png',
  'textures/textures.js',
  'models/Character.gltf',
  'models/models.js',
  'maps/demo.js',
  'maps/brick-park.js',
  'games/demo/index.html',
];

/** Decodes a PNG without interlace and with filter 0 rows: {width, height, pixel(x, y) -> [r, g, b, a]}. */
function decodePng(buf) {
  assert.deepEqual([...buf.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let pos = 8;
  let ihdr;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') ihdr = data;
    if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  const depth = ihdr[8];
  const type = ihdr[9];
  const channels = { 0: 1, 2: 3, 6: 4 }[type];
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = Math.ceil((width * channels * depth) / 8);
  assert.equal(raw.length, height * (stride + 1));
  const sample = (x, y, ch) => {
    const row = y * (stride + 1);
    assert.equal(raw[row], 0, 'filter type 0');
    if (depth === 8) return raw[row + 1 + x * channels + ch];
    assert.equal(depth, 1);
    return (raw[row + 1 + (x >> 3)] >> (7 - (x & 7))) & 1 ? 255 : 0;
  };
  const pixel = (x, y) => {
    if (type === 0) { const v = sample(x, y, 0); return [v, v, v, 255]; }
    return [sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), type === 6 ? sample(x, y, 3) : 255];
  };
  return { width, height, depth, type, pixel };
}

test('the generated files regenerate identically', () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'studora-assets-'));
  try {
    execFileSync(process.execPath, [path.join(ROOT, 'tools/assets/generate.mjs'), '--out', out], { stdio: 'pipe', timeout: 60000 });
    for (const rel of GENERATED) {
      const want = fs.readFileSync(path.join(CONTENT, rel));
      const got = fs.readFileSync(path.join(out, rel));
      assert.ok(want.equals(got), `${rel} differs from what the generator writes; run node tools/assets/generate.mjs`);
    }
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});

test('the tile picture', () => {
  const png = decodePng(fs.readFileSync(path.join(CONTENT, 'textures/tile.png')));
  assert.deepEqual([png.width, png.height, png.depth, png.type], [32, 32, 8, 2]);
  const hex = (x, y) => png.pixel(x, y).slice(0, 3).reduce((a, v) => a * 256 + v, 0);
  for (let y = 0; y < 32; y++) {
    for (let x = 0; x < 32; x++) {
      let want = 0xececec;
      if ((x === 31 && y === 0) || (x === 0 && y === 31)) want = 0xe4e4e4;
      else if (y === 0 || x === 0) want = 0xfafafa;
      else if (y === 31 || x === 31) want = 0xcdcdcd;
      assert.equal(hex(x, y), want, `pixel ${x},${y}`);
    }
  }
});

test('the texture registry holds every picture of its folder', () => {
  const { TEXTURES } = loadEngine({ textures: true, engine: false });
  const pngs = fs.readdirSync(path.join(CONTENT, 'textures')).filter((f) => f.endsWith('.png'));
  assert.deepEqual(Object.keys(TEXTURES), pngs.map((f) => f.slice(0, -4)));
  assert.equal(TEXTURES.tile, 'data:image/png;base64,' + fs.readFileSync(path.join(CONTENT, 'textures/tile.png')).toString('base64'));
});

test('the character model', () => {
  const doc = JSON.parse(fs.readFileSync(path.join(CONTENT, 'models/Character.gltf'), 'utf8'));
  const { MODELS } = loadEngine({ models: true, engine: false });
  assert.deepEqual(plain(MODELS), { character: doc }, 'the registry holds the same document');

  assert.equal(doc.asset.version, '2.0');
  assert.equal(doc.asset.generator, 'Blockbench 5.2.2 glTF exporter');
  assert.equal(doc.scenes.length, 1);
  assert.equal(doc.scenes[0].name, 'blockbench_export');
  assert.equal(doc.buffers.length, 1);
  const buffer = Buffer.from(doc.buffers[0].uri.replace(/^data:application\/octet-stream;base64,/, ''), 'base64');
  assert.equal(buffer.length, doc.buffers[0].byteLength);

  const HALF_Z = [0, 0, 1, 0];
  const table = [
    ['RightLeg', [0.5, 0.75, 0], null, [-0.5, -0.75, -0.5], [0.5, 1.25, 0.5], 128],
    ['LeftLeg', [-0.5, 0.75, 0], null, [-0.5, -0.75, -0.5], [0.5, 1.25, 0.5], 128],
    ['LeftArm', [-1.5, 2.75, 0], null, [-0.5, -0.6875, -0.5], [0.5, 1.25, 0.5], 128],
    ['RightArm', [1.5, 2.75, 0], null, [-0.5, -0.6875, -0.5], [0.5, 1.25, 0.5], 128],
    ['Torso', [0, 2.75, 0], null, [-1, -0.75, -0.5], [1, 1.25, 0.5], 128],
    ['HeadUpperCone', [0, 5.15625, 0], null, [-0.625, 0, -0.625], [0.625, 0.0625, 0.625], 64],
    ['HeadLowerCone', [0, 4.03125, 0], HALF_Z, [-0.625, 0, -0.625], [0.625, 0.0625, 0.625], 64],
    ['HeadCylinder', [0, 4.03125, 0], null, [-0.625, 0, -0.625], [0.625, 1.125, 0.625], 64],
    ['RightHand', [1.5, 2.25, 0], HALF_Z, [-0.5, 0.1875, -0.5], [0.5, 0.25, 0.5], 64],
    ['LeftHand', [-1.5, 2.25, 0], HALF_Z, [-0.5, 0.1875, -0.5], [0.5, 0.25, 0.5], 64],
  ];
  assert.deepEqual(doc.scenes[0].nodes, table.map((_, i) => i));
  table.forEach(([name, t, q, min, max, px], i) => {
    const node = doc.nodes[i];
    assert.equal(node.name, name);
    assert.deepEqual(node.translation, t, name);
    assert.deepEqual(node.rotation, q || undefined, name);
    const mesh = doc.meshes[node.mesh];
    assert.equal(mesh.primitives.length, 1);
    const prim = mesh.primitives[0];
    assert.equal(prim.mode === undefined ? 4 : prim.mode, 4);
    assert.deepEqual(Object.keys(prim.attributes).sort(), ['NORMAL', 'POSITION', 'TEXCOORD_0']);
    assert.equal(doc.accessors[prim.indices].componentType, 5123);
    const pos = doc.accessors[prim.attributes.POSITION];
    assert.deepEqual(pos.min, min, name);
    assert.deepEqual(pos.max, max, name);
    // The stored positions agree with their stated bounds.
    const view = doc.bufferViews[pos.bufferView];
    for (let k = 0; k < pos.count * 3; k++) {
      const v = buffer.readFloatLE(view.byteOffset + k * 4);
      assert.ok(v >= min[k % 3] && v <= max[k % 3], `${name} vertex within bounds`);
    }
    const mat = doc.materials[prim.material];
    assert.equal(doc.meshes.filter((m) => m.primitives[0].material === prim.material).length, 1, 'own material');
    assert.equal(mat.pbrMetallicRoughness.metallicFactor, 0);
    assert.equal(mat.pbrMetallicRoughness.roughnessFactor, 1);
    assert.equal(mat.alphaMode, 'MASK');
    assert.equal(mat.alphaCutoff, 0.05);
    assert.equal(mat.doubleSided, true);
    const tex = doc.textures[mat.pbrMetallicRoughness.baseColorTexture.index];
    assert.deepEqual(doc.samplers[tex.sampler], { magFilter: 9728, minFilter: 9728, wrapS: 33071, wrapT: 33071 });
    const uri = doc.images[tex.source].uri;
    assert.match(uri, /^data:image\/png;base64,/);
    const png = decodePng(Buffer.from(uri.slice(uri.indexOf(',') + 1), 'base64'));
    assert.deepEqual([png.width, png.height], [px, px], name);
    for (let y = 0; y < px; y += 7) for (let x = 0; x < px; x += 5) assert.deepEqual(png.pixel(x, y), [255, 255, 255, 255]);
  });
});

test('the built-in maps register in either order', () => {
  for (const order of [['demo', 'brick-park'], ['brick-park', 'demo'], ['demo', 'demo', 'brick-park']]) {
    const { MAPS } = loadEngine({ maps: order, engine: false });
    assert.deepEqual(Object.keys(MAPS).sort(), ['brick-park', 'demo'], order.join(','));
  }
  const existing = { mine: { name: 'Mine' } };
  const ctx = loadEngine({ maps: existing, engine: false });
  ctx.runFile('content/maps/demo.js');
  assert.equal(ctx.MAPS, existing, 'an existing registry is kept');
  assert.deepEqual(Object.keys(existing), ['mine', 'demo']);
});

test('the built-in maps: legacy records that differ only in name', () => {
  const { MAPS, Engine } = loadEngine({ maps: ['demo', 'brick-park'] });
  const demo = plain(MAPS.demo);
  const park = plain(MAPS['brick-park']);
  assert.deepEqual(Object.keys(demo), ['name', 'spawn', 'bricks', 'coins']);
  assert.equal(demo.name, 'Demo');
  assert.equal(park.name, 'Brick Park');
  assert.deepEqual({ ...demo, name: '' }, { ...park, name: '' });
  assert.deepEqual(demo.coins, []);
  assert.equal(demo.bricks.length, 39);
  assert.ok(demo.bricks.every((r) => r.length === 7 && r.every(Number.isFinite)));
  assert.deepEqual(demo.bricks[0], [0, 0, 8, 6, 0.4, 6, 16053492]);
  assert.deepEqual(demo.bricks[38], [-36, 0, -23, 6, 2.4, 4, 433567]);
  const named = new Set(Object.values(Engine.COLORS));
  assert.ok(demo.bricks.every((r) => named.has(r[6])), 'every colour is a named one');

  const m = plain(Engine.normalizeMap(MAPS.demo));
  assert.equal(m.parts.length, 39);
  assert.ok(m.parts.every((p) => p.t === 'tile'));
  assert.deepEqual(m.spawn, [0, 0.4, 8]);
  assert.deepEqual(m.parts.map((p) => p.id), m.parts.map((_, i) => i + 1));
  // The spawn point stands on the first plate.
  assert.deepEqual(m.parts[0].p, [0, 0.2, 8]);
});
