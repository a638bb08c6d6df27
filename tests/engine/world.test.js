'use strict';
// The world: baseplate, straight and turned boxes, meshes, the spawn marker and editing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine, plain } = require('../support/engine-vm.js');

const { Engine, THREE } = loadEngine({ textures: true });
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
const bounds = (b) => [b.minX, b.maxX, b.minY, b.maxY, b.minZ, b.maxZ];
const part = (id, extra) => Object.assign({ id, n: 'Part', p: [0, 5, 0], s: [4, 1, 2], r: [0, 0, 0], c: 0xff0000, t: '', f: 0 }, extra);
const newWorld = (opts) => {
  const scene = new THREE.Scene();
  return { scene, world: new Engine.World(scene, opts) };
};

test('a new world is empty and its group is in the scene', () => {
  const { scene, world } = newWorld();
  assert.equal(world.group.parent, scene);
  assert.equal(world.map, null);
  assert.equal(world.marker, null);
  assert.equal(world.showSpawn, false);
  assert.deepEqual([world.solids.length, world.turned.length, world.meshes.size], [0, 0, 0]);
  assert.equal(newWorld({ showSpawn: true }).world.showSpawn, true);
});

test('a map without parts gives the baseplate alone', () => {
  const { world } = newWorld();
  const map = world.load(null);
  assert.deepEqual(plain(map), { v: 2, name: 'My game', spawn: [0, 0, 0], parts: [], folders: [] });
  assert.equal(world.solids.length, 1);
  assert.deepEqual(bounds(world.solids[0]), [-80, 80, -1, 0, -80, 80]);
  assert.deepEqual(Object.keys(world.solids[0]).sort(), ['maxX', 'maxY', 'maxZ', 'minX', 'minY', 'minZ']);
  assert.equal(world.turned.length, 0);
  assert.equal(world.meshes.size, 0);
  const base = world.group.children[0];
  assert.equal(base.userData.kind, 'base');
  assert.equal(base.userData.box, world.solids[0]);
  assert.deepEqual([base.position.x, base.position.y, base.position.z], [0, -0.5, 0]);
  assert.deepEqual([base.scale.x, base.scale.y, base.scale.z], [160, 1, 160]);
  assert.equal(base.material[0].color.getHex(), 0x3fae49);
});

test('quarter turns are straight, other angles turned', () => {
  const cases = [
    { r: [0, 0, 0], list: 'solids', b: [-2, 2, 4.5, 5.5, -1, 1] },
    { r: [0, 90, 0], list: 'solids', b: [-1, 1, 4.5, 5.5, -2, 2] },
    { r: [0, -270, 0], list: 'solids', b: [-1, 1, 4.5, 5.5, -2, 2] },
    { r: [90, 90, 0], list: 'solids' },
    { r: [0, 0, 180], list: 'solids', b: [-2, 2, 4.5, 5.5, -1, 1] },
    { r: [0, 0.00005, 0], list: 'solids' }, // sine below 1e-6
    { r: [0, 45, 0], list: 'turned' },
    { r: [0, 0.0001, 0], list: 'turned' },
    { r: [30, 0, 0], list: 'turned' },
  ];
  for (const c of cases) {
    const { world } = newWorld();
    world.load({ parts: [part(1, { r: c.r })] });
    const list = world[c.list];
    const other = c.list === 'solids' ? world.turned : world.solids.slice(1);
    assert.equal(other.length, 0, `r=${c.r}`);
    const box = list[list.length - 1];
    assert.equal(world.meshes.get(1).userData.box, box, `r=${c.r}`);
    if (c.list === 'solids') assert.equal(Object.keys(box).length, 6, `r=${c.r}: six numbers only`);
    else assert.ok(box.u && box.e && box.c);
    if (c.b) assert.deepEqual(bounds(box), c.b, `r=${c.r}`);
    const mesh = world.meshes.get(1);
    assert.ok(near(mesh.rotation.y, c.r[1] * Engine.DEG), 'the mesh keeps its rotation');
  }
});

test('part meshes: shared cube, scale, position, shadows and user data', () => {
  const { world } = newWorld();
  world.load({ parts: [part(7, { p: [1, 2, 3], s: [2, 3, 4] }), part(8)] }, false);
  const a = world.meshes.get(7);
  const b = world.meshes.get(8);
  assert.equal(a.geometry, b.geometry);
  assert.equal(a.geometry, world.group.children[0].geometry, 'the baseplate shares the cube');
  const p = a.geometry.parameters;
  assert.deepEqual([p.width, p.height, p.depth], [1, 1, 1]);
  assert.deepEqual([a.scale.x, a.scale.y, a.scale.z], [2, 3, 4]);
  assert.deepEqual([a.position.x, a.position.y, a.position.z], [1, 2, 3]);
  assert.equal(a.castShadow && a.receiveShadow, true);
  assert.deepEqual(Object.keys(a.userData), ['kind', 'id', 'box']);
  assert.equal(a.userData.kind, 'part');
  assert.equal(a.userData.id, 7);
  assert.deepEqual(bounds(a.userData.box), [0, 2, 0.5, 3.5, 1, 5]);
});

test('add, remove and update parts', () => {
  const { world } = newWorld();
  world.load({ parts: [part(1), part(2, { r: [0, 30, 0] }), part(3), part(4, { r: [10, 0, 0] })] });
  assert.deepEqual([world.solids.length, world.turned.length], [3, 2]);

  const before = world.group.children.length;
  world.removePart(99);
  assert.equal(world.group.children.length, before, 'an unknown id changes nothing');
  assert.deepEqual([world.solids.length, world.turned.length], [3, 2]);

  const m1 = world.meshes.get(1);
  world.removePart(1);
  assert.equal(m1.parent, null);
  assert.equal(world.meshes.has(1), false);
  assert.ok(!world.solids.includes(m1.userData.box) && !world.turned.includes(m1.userData.box));

  const m2 = world.meshes.get(2);
  world.removePart(2);
  assert.ok(!world.turned.includes(m2.userData.box));
  assert.equal(world.turned.length, 1);

  // Updating moves the box to the end of its list, also across lists.
  const m3 = world.updatePart(part(3, { p: [9, 9, 9] }));
  assert.equal(world.solids[world.solids.length - 1], m3.userData.box);
  assert.deepEqual(bounds(m3.userData.box), [7, 11, 8.5, 9.5, 8, 10]);
  const m4 = world.updatePart(part(4, { r: [0, 0, 0] }));
  assert.equal(world.turned.length, 0);
  assert.equal(world.solids[world.solids.length - 1], m4.userData.box);
  const m4b = world.updatePart(part(4, { r: [0, 20, 0] }));
  assert.equal(world.turned[0], m4b.userData.box);
  assert.equal(world.group.children.filter((c) => c.userData.id === 4).length, 1);

  const added = world.addPart(part(5));
  assert.equal(world.meshes.get(5), added);
  assert.equal(added.parent, world.group);
});

test('the world never changes the map record', () => {
  const { world } = newWorld();
  const map = Engine.normalizeMap({ parts: [part(1), part(2, { r: [0, 45, 0] })] });
  const before = JSON.stringify(map);
  world.load(map, true);
  world.removePart(1);
  world.updatePart(part(2, { p: [5, 5, 5] }));
  world.addPart(part(3));
  assert.equal(JSON.stringify(map), before);
});

test('load with ready keeps the very record; without, it normalises', () => {
  const { world } = newWorld();
  const raw = { v: 2, name: 'x'.repeat(60), spawn: [0, 0, 0], parts: [part(1, { s: [0, 0, 0] })], folders: [] };
  assert.equal(world.load(raw, true), raw);
  assert.equal(world.map, raw);
  assert.equal(world.map.name.length, 60);
  const copy = world.load(raw);
  assert.notEqual(copy, raw);
  assert.equal(copy.name.length, 40);
  assert.deepEqual(plain(copy.parts[0].s), [0.001, 0.001, 0.001]);
});

test('parts sharing an id: the later one owns the entry', () => {
  const { world } = newWorld();
  const map = { v: 2, name: 'd', spawn: [0, 0, 0], parts: [part(1), part(1, { p: [3, 3, 3] })], folders: [] };
  world.load(map, true);
  const later = world.meshes.get(1);
  assert.equal(later.position.x, 3);
  world.removePart(1);
  assert.equal(world.solids.length, 2, 'the earlier part stays with its box');
  assert.equal(world.group.children.filter((c) => c.userData.kind === 'part').length, 1);
});

test('the spawn marker', () => {
  const { world } = newWorld({ showSpawn: true });
  world.load({ spawn: [1, 2, 3] });
  const m = world.marker;
  assert.ok(m);
  assert.equal(m.parent, world.group);
  assert.deepEqual(plain(m.userData), { kind: 'marker' });
  assert.deepEqual([m.position.x, m.position.y, m.position.z], [1, 2.08, 3]);
  const g = m.geometry.parameters;
  assert.deepEqual([g.radiusTop, g.radiusBottom, g.height, g.radialSegments], [1.6, 1.6, 0.15, 32]);
  assert.equal(m.material.type, 'MeshBasicMaterial');
  assert.equal(m.material.color.getHex(), 0x00c853);
  assert.equal(m.material.transparent, true);
  assert.equal(m.material.opacity, 0.7);
  assert.equal(m.castShadow || m.receiveShadow, false);
  assert.equal(world.solids.length, 1, 'no collision box');

  world.map.spawn = [-4, 0.4, 8];
  world.moveSpawn();
  assert.deepEqual([m.position.x, m.position.y, m.position.z], [-4, 0.4 + 0.08, 8]);

  const plainWorld = newWorld().world;
  plainWorld.load({ spawn: [1, 2, 3] });
  assert.equal(plainWorld.marker, null);
  plainWorld.moveSpawn(); // nothing to move, nothing thrown
  assert.equal(plainWorld.group.children.length, 1);
});

test('a second load leaves nothing of the first', () => {
  const { world } = newWorld({ showSpawn: true });
  world.load({ parts: [part(1), part(2, { r: [0, 45, 0] })] });
  const oldChildren = world.group.children.slice();
  const oldSolids = world.solids;
  const oldMarker = world.marker;
  let released = 0;
  oldMarker.geometry.addEventListener('dispose', () => released++);
  oldMarker.material.addEventListener('dispose', () => released++);
  const partMaterial = world.meshes.get(1).material[0];
  let sharedReleased = false;
  partMaterial.addEventListener('dispose', () => { sharedReleased = true; });

  world.load({ parts: [part(3)] });
  assert.ok(oldChildren.every((c) => c.parent === null));
  assert.notEqual(world.solids, oldSolids);
  assert.equal(world.solids.length, 2);
  assert.equal(world.turned.length, 0);
  assert.deepEqual([...world.meshes.keys()], [3]);
  assert.notEqual(world.marker, oldMarker);
  assert.equal(released, 2, "the old marker's geometry and material are released");
  assert.equal(sharedReleased, false, 'shared part materials are kept');
  assert.equal(world.group.children.length, 3);

  world.clear();
  assert.equal(world.group.children.length, 0);
  assert.equal(world.marker, null);
  assert.ok(world.map, 'clear keeps the map');
});

test('coin methods do nothing', () => {
  const { world } = newWorld();
  world.load({});
  assert.equal(world.resetCoins(), undefined);
  assert.equal(world.updateCoins(1, 2), undefined);
});

/**
 * What the batches draw, one line per instance: where it is, its axes scaled by its size,
 * its colour, its size (for the picture repeats) and whether it is textured; and the same
 * lines from the part meshes, which must be the same list in some order.
 */
function drawnLines(world) {
  const out = [];
  const m = new THREE.Matrix4();
  const c = new THREE.Color();
  for (const batch of world.drawn.children) {
    const size = batch.geometry.attributes.partSize;
    for (let i = 0; i < batch.count; i++) {
      batch.getMatrixAt(i, m);
      batch.getColorAt(i, c);
      out.push(line(m, c.getHex(), [size.getX(i), size.getY(i), size.getZ(i)], !!batch.material.map));
    }
  }
  return out.sort();
}
function meshLines(world) {
  const out = [];
  for (const mesh of world.meshes.values()) {
    const faces = mesh.material;
    const size = [mesh.scale.x, mesh.scale.y, mesh.scale.z].map((v) => Math.round(v * 1000) / 1000);
    out.push(line(mesh.matrix, faces[0].color.getHex(), size, !!faces[0].map));
  }
  return out.sort();
}
const line = (m, colour, size, textured) =>
  [...m.elements.map((v) => (Math.abs(v) < 5e-7 ? 0 : v).toFixed(3)), colour.toString(16), ...size.map((v) => Math.fround(v).toFixed(4)), textured].join(' ');

test('the batches draw exactly the parts of `meshes` through every edit', () => {
  const { world } = newWorld();
  const parts = [];
  for (let i = 1; i <= 60; i++) {
    parts.push(part(i, {
      p: [((i * 37) % 300) - 150, i % 7, ((i * 53) % 260) - 130],
      s: [1 + (i % 4), 0.4 + (i % 3), 1 + (i % 5) / 3],
      r: i % 5 === 0 ? [0, 45, 0] : i % 5 === 1 ? [0, 90, 0] : i % 9 === 2 ? [30, 20, 10] : [0, 0, 0],
      c: [0xff0000, 0x00ff00, 0x123456][i % 3],
      t: ['tile', '', 'none-such'][i % 3],
    }));
  }
  world.load({ parts });
  const check = (what) => {
    assert.deepEqual(drawnLines(world), meshLines(world), what);
    assert.equal(world.drawn.children.every((b) => b.count > 0), true, `${what}: no empty batch is kept`);
  };
  check('after load');
  assert.ok(world.drawn.children.length >= 4, 'parts far apart fall into several cells');

  for (let i = 1; i <= 60; i += 3) world.removePart(i);
  check('after removals');
  for (let i = 2; i <= 60; i += 4) world.updatePart(part(i, { p: [200 - i, 3, -i], c: 0xabcdef, t: i % 8 ? 'tile' : '', r: [0, i, 0] }));
  check('after updates that move parts to other cells and looks');
  for (let i = 100; i < 140; i++) world.addPart(part(i, { p: [i % 11, 1, i % 13], s: [2, 1.2, 4], t: 'tile' }));
  check('after additions that fill a batch beyond its first room');
  world.removePart(4242); // unknown: nothing changes
  check('after an unknown id');

  // The bounding sphere of each batch holds all of its parts, so culling never drops one.
  world.drawn.updateMatrixWorld(true);
  for (const mesh of world.meshes.values()) {
    const b = mesh.userData.box;
    const inside = world.drawn.children.some((batch) => {
      const s = batch.geometry.boundingSphere;
      const holds = (x, y, z) => s.center.distanceTo(new THREE.Vector3(x, y, z)) <= s.radius + 1e-9;
      return [b.minX, b.maxX].every((x) => [b.minY, b.maxY].every((y) => [b.minZ, b.maxZ].every((z) => holds(x, y, z))));
    });
    assert.ok(inside, `part ${mesh.userData.id} is inside a batch's sphere`);
  }

  const batches = world.drawn.children.slice();
  let released = 0;
  for (const b of batches) b.geometry.addEventListener('dispose', () => released++);
  world.load({ parts: [part(1)] });
  assert.equal(released, batches.length, 'a new load releases the old batches');
  check('after a new load');
  world.clear();
  assert.deepEqual([world.drawn.children.length, world.group.children.length], [0, 0]);
});

test('the drawn form follows the group, is not picked, and a raycaster finds the part meshes', () => {
  const { scene, world } = newWorld();
  world.load({ parts: [part(1, { p: [0, 5, 0] }), part(2, { p: [10, 1, 0], r: [0, 45, 0] }), part(3, { p: [-10, 1, 0], r: [0, 90, 0] })] });
  scene.updateMatrixWorld(true);
  const ray = new THREE.Raycaster();
  const pick = (x, z) => {
    ray.set(new THREE.Vector3(x, 50, z), new THREE.Vector3(0, -1, 0));
    return plain(ray.intersectObject(world.group, true).map((h) => [h.object.userData.kind, h.object.userData.id]));
  };
  assert.deepEqual(pick(0.5, 0.5), [['part', 1], ['base', undefined]]);
  assert.deepEqual(pick(10, 1.3), [['part', 2], ['base', undefined]], 'a turned part by its turned shape');
  assert.deepEqual(pick(-10, 1.5), [['part', 3], ['base', undefined]], 'a quarter turn swaps width and depth');
  assert.deepEqual(pick(-10, -2.5), [['base', undefined]]);
  assert.equal(ray.intersectObject(scene, true).filter((h) => h.object.isInstancedMesh).length, 0, 'batches are never hit');

  // Moved with the group, hidden with it; the part meshes follow too.
  world.group.position.set(100, 0, 0);
  world.group.visible = false;
  scene.updateMatrixWorld();
  assert.deepEqual(plain([world.drawn.position.x, world.drawn.visible]), [100, false]);
  assert.deepEqual(pick(100.5, 0.5), [['part', 1], ['base', undefined]]);
  assert.equal(world.meshes.get(1).matrixWorld.elements[12], 100);
});

test('while the scene renders the group shows the renderer its other children only', async () => {
  const { scene, world } = newWorld({ showSpawn: true });
  world.load({ parts: [part(1), part(2, { r: [0, 45, 0] })] });
  const extra = new THREE.Object3D();
  world.group.add(extra);
  const all = world.group.children.slice();
  const seen = [];
  const render = (fail) => {
    scene.onBeforeRender(); // as WebGLRenderer.render calls them around its walks
    seen.push(world.group.children.map((c) => c.userData.kind || 'extra'));
    if (!fail) scene.onAfterRender();
  };
  render();
  assert.deepEqual(plain(seen[0]), ['base', 'marker', 'extra']);
  assert.deepEqual(world.group.children, all, 'every part mesh is back after the render');

  world.group.remove(extra); // changed by someone else between frames
  world.addPart(part(3));
  render();
  assert.deepEqual(plain(seen[1]), ['base', 'marker']);

  render(true); // a render that throws half way
  await Promise.resolve();
  assert.equal(world.group.children.filter((c) => c.userData.kind === 'part').length, 3, 'back by the end of the task');
});
