'use strict';
// The world: baseplate, straight and turned boxes, meshes, the spawn marker and editing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine, plain } = require('../support/engine-vm.js');

const { Engine, THREE } = loadEngine({ textures: true });
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
const bounds = (b) => [b.minX, b.maxX, b.minY, b.maxY, b.minZ, b.maxZ];
const part = (id, extra) => Object.assign({ id, n: 'Part', p: [0, 5, 0], s: [4, 1, 2], r: [0, 0, 0], c: 0xff0000, t: '', f: 0 }, extra);
/** The meshes the world made, by kind, in the group's order; the batches beside them left out. */
const kinds = (world) => plain(world.group.children.filter((c) => !c.isInstancedMesh).map((c) => c.userData.kind));
const batches = (world) => world.group.children.filter((c) => c.isInstancedMesh);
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
  assert.deepEqual(kinds(plainWorld), ['base']);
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
  assert.deepEqual(kinds(world), ['base', 'part', 'marker']);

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
 * lines from the part meshes in batches, which must be the same list in some order.
 */
function drawnLines(world) {
  const out = [];
  const m = new THREE.Matrix4();
  const c = new THREE.Color();
  for (const batch of batches(world)) {
    const size = batch.geometry.attributes.partSize;
    for (let i = 0; i < batch.count; i++) {
      batch.getMatrixAt(i, m);
      batch.getColorAt(i, c);
      out.push(line(m, c.getHex(), [size.getX(i), size.getY(i), size.getZ(i)], !!batch.material[0].map));
    }
  }
  return out.sort();
}
const inBatch = (mesh) => !!mesh._slot;
function meshLines(world, filter = inBatch) {
  const out = [];
  for (const mesh of [world.group.children[0], ...world.meshes.values()].filter(filter)) {
    const faces = mesh.material;
    const size = [mesh.scale.x, mesh.scale.y, mesh.scale.z].map((v) => Math.round(v * 1000) / 1000);
    out.push(line(mesh.matrix, faces[0].color.getHex(), size, !!faces[0].map));
  }
  return out.sort();
}
const line = (m, colour, size, textured) =>
  [...m.elements.map((v) => (Math.abs(v) < 5e-7 ? 0 : v).toFixed(3)), colour.toString(16), ...size.map((v) => Math.fround(v).toFixed(4)), textured].join(' ');

// What three.js itself draws of the group: meshes whose bounds a camera that sees the whole
// world keeps, each group of their geometry a draw call.
const camera = new THREE.OrthographicCamera(-400, 400, 400, -400, -400, 400);
const frustum = new THREE.Frustum().setFromProjectionMatrix(camera.projectionMatrix);
const shownUp = (o) => { for (; o; o = o.parent) if (!o.visible) return false; return true; };
const drawnAsItself = (mesh) => shownUp(mesh) && frustum.intersectsObject(mesh);

test('the batches draw exactly the untouched parts through every edit, three.js none of them', () => {
  const { scene, world } = newWorld();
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
    scene.updateMatrixWorld(); // as the renderer does before it draws
    assert.deepEqual(drawnLines(world), meshLines(world), what);
    assert.equal(batches(world).every((b) => b.count > 0), true, `${what}: no empty batch is kept`);
    assert.equal(world.group.children.filter((c) => c.userData.kind && drawnAsItself(c)).length, 0, `${what}: three.js draws no part twice`);
  };
  check('after load');
  assert.equal(world.group.children[0]._slot && world.group.children[0].userData.kind, 'base', 'the baseplate is in a batch too');
  assert.ok(batches(world).length >= 4, 'parts far apart fall into several cells');

  for (let i = 1; i <= 60; i += 3) world.removePart(i);
  check('after removals');
  for (let i = 2; i <= 60; i += 4) world.updatePart(part(i, { p: [200 - i, 3, -i], c: 0xabcdef, t: i % 8 ? 'tile' : '', r: [0, i, 0] }));
  check('after updates that move parts to other cells and looks');
  for (let i = 100; i < 140; i++) world.addPart(part(i, { p: [i % 11, 1, i % 13], s: [2, 1.2, 4], t: 'tile' }));
  check('after additions that fill a batch beyond its first room');
  world.removePart(4242); // unknown: nothing changes
  check('after an unknown id');

  // The bounding sphere of each batch holds all of its parts, so culling never drops one.
  for (const mesh of world.meshes.values()) {
    const b = mesh.userData.box;
    const inside = batches(world).some((batch) => {
      const s = batch.geometry.boundingSphere;
      const holds = (x, y, z) => s.center.distanceTo(new THREE.Vector3(x, y, z)) <= s.radius + 1e-9;
      return [b.minX, b.maxX].every((x) => [b.minY, b.maxY].every((y) => [b.minZ, b.maxZ].every((z) => holds(x, y, z))));
    });
    assert.ok(inside, `part ${mesh.userData.id} is inside a batch's sphere`);
  }

  const old = batches(world);
  let released = 0;
  for (const b of old) b.geometry.addEventListener('dispose', () => released++);
  world.load({ parts: [part(1)] });
  assert.equal(released, old.length, 'a new load releases the old batches');
  check('after a new load');
  world.clear();
  assert.deepEqual(world.group.children.length, 0);
});

test('a part mesh that a page changes leaves its batch and is drawn as itself', () => {
  const ctx = loadEngine({ textures: true });
  const T = ctx.THREE;
  const edits = [
    ['face colour', (m) => m.material[2].color.set(0x0000ff), { faces: 0x0000ff }],
    ['face material replaced', (m) => { m.material[0] = new T.MeshLambertMaterial({ color: 0x00ff00 }); }],
    ['material replaced', (m) => { m.material = new T.MeshLambertMaterial({ color: 0x00ff00 }); }],
    ['wireframe', (m) => { m.material[0].wireframe = true; }, { faces: 'wireframe' }],
    ['hidden', (m) => { m.visible = false; }, { shown: false }],
    ['moved', (m) => { m.position.x += 20; }],
    ['scaled', (m) => m.scale.set(2, 2, 2)],
    ['turned', (m) => { m.rotation.y = 1; }],
    ['turned by quaternion', (m) => m.quaternion.set(0, 0.6, 0, 0.8)],
    ['no shadow', (m) => { m.castShadow = false; }],
    ['no received shadow', (m) => { m.receiveShadow = false; }],
    ['a child added', (m) => m.add(new T.Mesh(new T.BoxGeometry(), new T.MeshBasicMaterial()))],
    ['another geometry', (m) => { m.geometry = new T.SphereGeometry(); }],
    ['another layer', (m) => m.layers.set(3)],
    ['render order', (m) => { m.renderOrder = 5; }],
    ['not culled', (m) => { m.frustumCulled = false; }],
    ['a hook', (m) => { m.onBeforeRender = () => {}; }],
    ['fixed matrix', (m) => { m.matrixAutoUpdate = false; }],
    ['out of the group', (m, w) => w.group.remove(m), { shown: false, inGroup: false }],
  ];
  for (const [what, edit, expect = {}] of edits) {
    const { Engine, THREE } = loadEngine({ textures: true });
    const scene = new THREE.Scene();
    const world = new Engine.World(scene);
    // Colours of their own, so that a change to a shared material stays in this case.
    world.load({ parts: [part(1, { t: 'tile', c: 0x111111 }), part(2, { p: [9, 5, 0], c: 0x222222 }), part(3, { p: [-9, 5, 0], c: 0x111111, t: 'tile' })] });
    scene.updateMatrixWorld();
    const m = world.meshes.get(1);
    const other = world.meshes.get(2);
    edit(m, world);
    scene.updateMatrixWorld();
    assert.equal(!!m._slot, false, `${what}: out of its batch`);
    assert.deepEqual(drawnLines(world), meshLines(world), `${what}: the batches draw the meshes in them, no other`);
    if (expect.shown !== false) assert.equal(drawnAsItself(m), true, `${what}: three.js draws it`);
    assert.equal(m.parent === world.group, expect.inGroup !== false, `${what}: parent`);
    assert.equal(!!other._slot, true, `${what}: another part stays in its batch`);
    if (expect.faces === 0x0000ff) {
      assert.equal(m.material[2].color.getHex(), 0x0000ff);
      // The same shared material: the other part of that look is drawn as itself too.
      assert.equal(!!world.meshes.get(3)._slot, false, `${what}: a part sharing the material leaves too`);
      assert.equal(world.updatePart(part(4, { c: 0x111111, t: 'tile', s: [4, 1, 2] }))._slot, null, `${what}: a new part with that material is drawn as itself`);
    }
  }
});

test('the batches are children of the group; picking, copies and moving the group', () => {
  const { scene, world } = newWorld();
  world.load({ parts: [part(1, { p: [0, 5, 0] }), part(2, { p: [10, 1, 0], r: [0, 45, 0] }), part(3, { p: [-10, 1, 0], r: [0, 90, 0] })] });
  assert.ok(batches(world).length > 0 && batches(world).every((b) => b.parent === world.group));
  const m1 = world.meshes.get(1);
  assert.deepEqual(plain([m1.visible, m1.matrixAutoUpdate, m1.castShadow, m1.receiveShadow, m1.isMesh]), [true, true, true, true, true]);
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
  assert.ok(m1._slot, 'picking leaves the part in its batch');

  const copy = m1.clone();
  assert.ok(copy.visible && drawnAsItself(copy), 'a copy is a plain mesh drawn as itself');
  assert.equal(copy.userData.id, 1);

  // The part meshes follow the group; the batches are in it.
  world.group.position.set(100, 0, 0);
  scene.updateMatrixWorld();
  assert.deepEqual(pick(100.5, 0.5), [['part', 1], ['base', undefined]]);
  assert.equal(world.meshes.get(1).matrixWorld.elements[12], 100);
  assert.equal(batches(world)[0].matrixWorld.elements[12], 100);
  assert.ok(m1._slot, 'moving the group leaves the parts in their batches');

  // A page moves a part: the mesh's matrices follow at the next update, as on any mesh.
  m1.position.x += 20;
  scene.updateMatrixWorld();
  assert.deepEqual(pick(120.5, 0.5), [['part', 1], ['base', undefined]]);
});

test('part meshes in batches keep the matrices plain three.js works out, whatever moves the group', () => {
  const { scene, world } = newWorld();
  world.load({ parts: [part(1, { p: [3, 2.5, -4] }), part(2, { p: [-20, 1, 7], r: [0, 45, 0], s: [2.5, 1.2, 6] }), part(3, { p: [40, 0.6, 40], r: [30, 20, 10] }), part(4, { p: [9, 1, 0], r: [0, 90, 0] })] });
  // The same meshes as plain three.js objects, in a plain group of a scene of their own.
  const plainScene = new THREE.Scene();
  const plainGroup = new THREE.Group();
  plainScene.add(plainGroup);
  const pairs = [world.group.children[0], ...world.meshes.values()].map((m) => {
    const copy = new THREE.Mesh();
    copy.position.copy(m.position);
    copy.quaternion.copy(m.quaternion);
    copy.scale.copy(m.scale);
    plainGroup.add(copy);
    return [m, copy];
  });
  const wrappers = [new THREE.Group(), new THREE.Group()];
  const both = (f) => { f(world.group, scene, wrappers[0]); f(plainGroup, plainScene, wrappers[1]); };
  const steps = [
    ['the first update', () => {}],
    ['an update with nothing changed', () => {}],
    ['the group moved', () => both((g) => g.position.set(30, 0, -5))],
    ['the group turned and scaled', () => both((g) => { g.rotation.set(0, 0.7, 0.1); g.scale.set(2, 1, 0.5); })],
    ['an update after the move', () => {}],
    ['the group back where it was', () => both((g) => { g.position.set(0, 0, 0); g.rotation.set(0, 0, 0); g.scale.set(1, 1, 1); })],
    ['the group in a parent that moves', () => both((g, s, w) => { s.add(w); w.add(g); w.position.y = 5; })],
    ['the parent turned', () => both((g, s, w) => { w.rotation.y = -1.2; })],
    ['the group with a matrix of its own', () => both((g) => { g.matrixAutoUpdate = false; g.matrix.makeTranslation(1, 2, 3); g.matrixWorldNeedsUpdate = true; })],
    ['the group\'s world matrix written by the page, in a scene and a parent that keep theirs', () => both((g, s, w) => {
      s.matrixAutoUpdate = false;
      w.matrixAutoUpdate = false;
      g.matrixWorld.makeRotationX(0.4);
    })],
    ['the scene and the parent updated again', () => both((g, s, w) => { s.matrixAutoUpdate = true; w.matrixAutoUpdate = true; })],
    ['a part\'s world matrix scribbled on, then an update asked for', () => {
      for (const m of pairs[2]) {
        m.matrixWorld.makeScale(9, 9, 9);
        m.matrixWorldNeedsUpdate = true;
      }
    }],
    ['a forced update', () => {}, true],
    ['the group\'s own matrices again, updated by updateWorldMatrix', () => both((g) => { g.matrixAutoUpdate = true; g.position.set(-8, 0, 2); g.updateWorldMatrix(true, true); })],
  ];
  for (const [what, edit, force] of steps) {
    edit();
    scene.updateMatrixWorld(force); // as the renderer does before it draws
    plainScene.updateMatrixWorld(force);
    for (const [m, copy] of pairs) {
      assert.deepEqual(plain([...m.matrix.elements]), plain([...copy.matrix.elements]), `${what}: matrix of ${m.userData.kind} ${m.userData.id}`);
      assert.deepEqual(plain([...m.matrixWorld.elements]), plain([...copy.matrixWorld.elements]), `${what}: world matrix of ${m.userData.kind} ${m.userData.id}`);
      assert.equal(m.matrixWorldNeedsUpdate, false, `${what}: no update left to do`);
    }
    for (const b of batches(world)) assert.deepEqual(plain([...b.matrixWorld.elements]), plain([...world.group.matrixWorld.elements]), `${what}: the batches follow the group`);
    assert.ok(pairs.every(([m]) => m._slot), `${what}: every part stays in its batch`);
  }
});

test('three.js culls a part mesh in a batch from any viewpoint; picking sees its true shape', () => {
  const { scene, world } = newWorld();
  world.load({ parts: [part(1, { p: [0, 2, 0], s: [0.05, 0.05, 0.05] }), part(2, { p: [5000, 0.5, -5000], s: [512, 64, 512] }), part(3, { p: [0, 3, 8], r: [30, 20, 10] })] });
  scene.updateMatrixWorld();
  const eye = new THREE.PerspectiveCamera(70, 1, 0.01, 1e5);
  const frustumOf = (cam) => new THREE.Frustum().setFromProjectionMatrix(new THREE.Matrix4().multiplyMatrices(cam.projectionMatrix, cam.matrixWorldInverse));
  const ray = new THREE.Raycaster();
  for (const m of world.meshes.values()) {
    const p = m.position;
    for (const from of [[0, 0, 10], [0, 10, 0.01], [-3, -3, -3], [0.001, 0, 0]]) {
      eye.position.set(p.x + from[0], p.y + from[1], p.z + from[2]);
      eye.lookAt(p);
      eye.updateMatrixWorld();
      assert.equal(frustumOf(eye).intersectsObject(m), false, `part ${m.userData.id} seen from ${from}`);
    }
    ray.set(new THREE.Vector3(p.x, p.y + 1000, p.z), new THREE.Vector3(0, -1, 0));
    assert.equal(ray.intersectObject(m).length > 0, true, `part ${m.userData.id} is picked`);
    assert.ok(m._slot);
  }
});
