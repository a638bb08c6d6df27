'use strict';
// Character figures: the built-in figure, the custom figure from the model registry,
// limb names and joints, and the walking, standing and jumping poses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine, plain } = require('../support/engine-vm.js');

const xyz = (o) => [o.position.x, o.position.y, o.position.z];
const names = (o) => Array.from(o.children, (c) => c.name);
const near3 = (a, b, what) => a.forEach((v, i) => assert.ok(Math.abs(v - b[i]) < 1e-9, `${what}: ${a} vs ${b}`));

test('the built-in figure', () => {
  const { Engine, THREE } = loadEngine();
  const f = Engine.makeFigure();
  assert.deepEqual(Object.keys(f), ['root', 'legL', 'legR', 'armL', 'armR']);
  const joints = [[f.legL, [-0.5, 1.6, 0]], [f.legR, [0.5, 1.6, 0]], [f.armL, [-1.25, 3.25, 0]], [f.armR, [1.25, 3.25, 0]]];
  for (const [j, at] of joints) {
    assert.equal(j.parent, f.root);
    assert.equal(j.type, 'Group');
    assert.deepEqual(xyz(j), at);
  }
  const shape = (m) => {
    const p = m.geometry.parameters;
    switch (m.geometry.type) {
      case 'BoxGeometry': return ['box', p.width, p.height, p.depth];
      case 'CylinderGeometry': assert.equal(p.radiusTop, p.radiusBottom); return ['cyl', p.radiusTop, p.height, p.radialSegments];
      case 'SphereGeometry': return ['sphere', p.radius, p.widthSegments, p.heightSegments];
      case 'TorusGeometry': return ['torus', p.radius, p.tube, p.radialSegments, p.tubularSegments, p.arc];
      default: return [m.geometry.type];
    }
  };
  const pieces = (parent) => Array.from(parent.children).filter((c) => c.isMesh).map((m) => [shape(m), m.material.color.getHex(), xyz(m)]);
  const SKIN = 0xffcd03, SHIRT = 0xd01012, PANTS = 0x0057a8, DARK = 0x1b1b1b;
  assert.deepEqual(pieces(f.legL), [[['box', 0.95, 1.6, 1], PANTS, [0, -0.8, 0]]]);
  assert.deepEqual(pieces(f.legR), pieces(f.legL));
  assert.deepEqual(pieces(f.armL), [[['box', 0.5, 1.3, 0.6], SHIRT, [0, -0.55, 0]], [['cyl', 0.22, 0.35, 12], SKIN, [0, -1.3, 0]]]);
  assert.deepEqual(pieces(f.armR), pieces(f.armL));
  assert.deepEqual(pieces(f.root), [
    [['box', 2, 0.3, 1], PANTS, [0, 1.75, 0]],
    [['box', 2, 1.5, 1], SHIRT, [0, 2.65, 0]],
    [['cyl', 0.55, 0.95, 24], SKIN, [0, 3.95, 0]],
    [['cyl', 0.3, 0.25, 16], SKIN, [0, 4.55, 0]],
    [['sphere', 0.08, 8, 8], DARK, [-0.2, 4.07, 0.52]],
    [['sphere', 0.08, 8, 8], DARK, [0.2, 4.07, 0.52]],
    [['torus', 0.22, 0.035, 8, 16, Math.PI], DARK, [0, 3.9, 0.52]],
  ]);
  const smile = f.root.children.find((c) => c.geometry && c.geometry.type === 'TorusGeometry');
  assert.equal(smile.rotation.z, Math.PI);
  f.root.traverse((o) => {
    if (!o.isMesh) return;
    assert.equal(o.castShadow, true);
    assert.equal(o.receiveShadow, false);
    assert.equal(o.material.type, 'MeshLambertMaterial');
  });
  f.root.updateMatrixWorld(true);
  const b = new THREE.Box3().setFromObject(f.root);
  assert.ok(Math.abs(b.max.y - 4.675) < 1e-6 && Math.abs(b.min.y) < 1e-6); // geometry is float32
  assert.ok(Math.abs(b.max.x - b.min.x - 3) < 1e-6);

  const g = Engine.makeFigure();
  const torso = (fig) => fig.root.children.find((c) => c.isMesh);
  assert.notEqual(torso(g).material, torso(f).material, 'materials are new for every figure');
});

test('animateFigure poses', () => {
  const { Engine } = loadEngine();
  const f = Engine.makeFigure();
  const cases = [
    { args: [false, false, 0], want: [0.5, -0.3, -2.6, -2.6] },
    { args: [true, false, 1.3], want: [0.5, -0.3, -2.6, -2.6] },
    { args: [true, true, Math.PI / 2], want: [0.75, -0.75, -0.75, 0.75] },
    { args: [true, true, -Math.PI / 6], want: [-0.375, 0.375, 0.375, -0.375] },
    { args: [false, true, 2], want: [0, 0, 0, 0] },
  ];
  for (const c of cases) {
    Engine.animateFigure(f, ...c.args);
    near3([f.legL.rotation.x, f.legR.rotation.x, f.armL.rotation.x, f.armR.rotation.x], c.want, JSON.stringify(c.args));
  }
});

test('the shipped model gives its joints, limb offsets and height', async () => {
  const { Engine, THREE } = loadEngine({ gltf: true, models: true });
  const f = await Engine.newFigure();
  assert.deepEqual(Object.keys(f), ['root', 'legL', 'legR', 'armL', 'armR', 'height']);
  assert.equal(f.height, 5.21875);
  near3(xyz(f.armL), [-1.5, 4, 0], 'armL');
  near3(xyz(f.armR), [1.5, 4, 0], 'armR');
  near3(xyz(f.legL), [-0.5, 2, 0], 'legL');
  near3(xyz(f.legR), [0.5, 2, 0], 'legR');
  const byName = (joint, name) => joint.children.find((c) => c.name === name);
  near3(xyz(byName(f.armL, 'LeftArm')), [0, -1.25, 0], 'LeftArm in its joint');
  near3(xyz(byName(f.armL, 'LeftHand')), [0, -1.75, 0], 'LeftHand in its joint');
  assert.deepEqual(names(f.armR), ['RightArm', 'RightHand']);
  assert.deepEqual(names(f.legL), ['LeftLeg']);

  const inner = f.root.children[0];
  assert.equal(f.root.children.length, 1);
  assert.equal(inner.rotation.y, 0);
  assert.deepEqual(names(inner).filter(Boolean), ['Torso', 'HeadUpperCone', 'HeadLowerCone', 'HeadCylinder']);
  f.root.traverse((o) => {
    if (!o.isMesh) return;
    assert.equal(o.castShadow, true, o.name);
    assert.equal(o.material.map.magFilter, THREE.NearestFilter);
    assert.equal(o.material.map.minFilter, THREE.NearestFilter);
  });

  // Swinging a joint moves the hand with the arm.
  f.root.updateMatrixWorld(true);
  const hand = byName(f.armL, 'LeftHand');
  const before = new THREE.Vector3().setFromMatrixPosition(hand.matrixWorld);
  Engine.animateFigure(f, true, false, 0);
  f.root.updateMatrixWorld(true);
  const after = new THREE.Vector3().setFromMatrixPosition(hand.matrixWorld);
  assert.ok(after.y > before.y + 2, 'raised arms lift the hands');

  const g = await Engine.newFigure();
  const meshes = (fig) => { const out = []; fig.root.traverse((o) => o.isMesh && out.push(o)); return out; };
  const shared = meshes(g).filter((m) => meshes(f).some((n) => n.geometry === m.geometry || n.material === m.material));
  assert.equal(shared.length, 0, 'each figure parses the model again');
});

/** A loaded-model stand-in: a scene of named box meshes at given positions. */
function fakeModel(THREE, nodes) {
  const scene = new THREE.Group();
  for (const [name, pos, size] of nodes) {
    const s = size || [1, 2, 1];
    const m = new THREE.Mesh(new THREE.BoxGeometry(s[0], s[1], s[2]), new THREE.MeshStandardMaterial());
    m.name = name;
    m.position.set(pos[0], pos[1], pos[2]);
    scene.add(m);
  }
  return scene;
}

test('limb names and joints of custom figures', () => {
  const { THREE, internals: I } = loadEngine({ internals: ['buildFigure'] });
  const cases = [
    { nodes: [['Left Arm', [-1, 3, 0]]], limb: 'armL', at: [-1, 4, 0] },
    { nodes: [['left_arm.001', [-1, 3, 0]]], limb: 'armL', at: [-1, 4, 0] },
    { nodes: [['LEFTARM2', [-1, 3, 0]]], limb: 'armL', at: [-1, 4, 0] },
    { nodes: [['LeftArmor', [-1, 3, 0]]], limb: 'armL', at: [-1, 4, 0] },
    { nodes: [['Rïght-Leg', [1, 1, 0]]], limb: null }, // ï is dropped: 'rghtleg' names no limb
    { nodes: [['RightFoot', [1, 1, 0.5]]], limb: 'legR', at: [1, 2, 0.5] },
    // A hand alone gives the joint at the top of the hand.
    { nodes: [['LeftHand', [-2, 1, 0], [1, 0.5, 1]]], limb: 'armL', at: [-2, 1.25, 0] },
    // The main piece decides even when listed after the hand.
    { nodes: [['RightHand', [2, 1, 0], [1, 0.5, 1]], ['RightArm', [2.5, 3, 0.25]]], limb: 'armR', at: [2.5, 4, 0.25] },
  ];
  for (const c of cases) {
    const f = I.buildFigure(fakeModel(THREE, c.nodes));
    const limbs = ['legL', 'legR', 'armL', 'armR'];
    if (!c.limb) {
      assert.ok(limbs.every((k) => f[k].parent === null), 'no joint was made');
      assert.deepEqual(names(f.root.children[0]), [c.nodes[0][0]], 'the node stays in the body');
      continue;
    }
    near3(xyz(f[c.limb]), c.at, c.nodes.map((n) => n[0]).join('+'));
    assert.equal(f[c.limb].children.length, c.nodes.length);
    for (const k of limbs.filter((k) => k !== c.limb)) assert.equal(f[k].parent, null, `${k} is the spare group`);
  }

  const body = I.buildFigure(fakeModel(THREE, [['Torso', [0, 3, 0]], ['HeadCylinder', [0, 5, 0]]]));
  assert.deepEqual(names(body.root.children[0]), ['Torso', 'HeadCylinder']);
  assert.equal(body.legL, body.armR, 'all missing limbs share one spare group');
  assert.equal(body.height, 6);
});

test('no model, no loader or a broken model gives the built-in figure', async () => {
  const truncated = {
    asset: { version: '2.0' },
    scenes: [{ nodes: [0] }],
    nodes: [{ name: 'LeftArm', mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 1000, type: 'VEC3' }],
    bufferViews: [{ buffer: 0, byteLength: 12000 }],
    buffers: [{ byteLength: 12000, uri: 'data:application/octet-stream;base64,AAAA' }],
  };
  const warnings = [];
  const quiet = { warn: (...a) => warnings.push(a), log() {}, error() {}, info() {}, debug() {} };
  const setups = [
    { what: 'no loader', opts: { models: true } },
    { what: 'no registry', opts: { gltf: true } },
    { what: 'no character entry', opts: { gltf: true, models: { other: {} } } },
    { what: 'broken model', opts: { gltf: true, models: { character: { asset: { version: '1.0' } } } }, warns: true },
    { what: 'buffer shorter than its views', opts: { gltf: true, models: { character: truncated } }, warns: true },
  ];
  for (const s of setups) {
    warnings.length = 0;
    const { Engine } = loadEngine(Object.assign({ console: quiet }, s.opts));
    const a = await Engine.newFigure();
    const b = await Engine.newFigure();
    assert.equal(a.height, undefined, s.what);
    assert.equal(a.root.children.length, 11, `${s.what}: built-in figure`);
    assert.notEqual(a.root, b.root, `${s.what}: two separate figures`);
    const ours = warnings.filter((w) => w[0] === 'Could not load the character model:');
    assert.equal(ours.length, s.warns ? 2 : 0, s.what);
    if (s.warns) assert.ok(ours[0][1], `${s.what}: the loader's error follows`);
  }
});

test('newFigure resolves on a later turn', async () => {
  const { Engine } = loadEngine();
  let done = false;
  const p = Engine.newFigure().then(() => { done = true; });
  assert.equal(done, false);
  await p;
  assert.equal(done, true);
});

test('custom figures are copies of one parse: own objects, shared vertex data and pictures', async () => {
  const ctx = loadEngine({ gltf: true, models: true });
  const { Engine, THREE } = ctx;
  let parses = 0;
  const parse = THREE.GLTFLoader.prototype.parse;
  THREE.GLTFLoader.prototype.parse = function (...args) {
    parses++;
    return parse.apply(this, args);
  };
  const [f, g] = await Promise.all([Engine.newFigure(), Engine.newFigure()]);
  const h = await Engine.newFigure();
  assert.equal(parses, 1, 'the model is parsed once');
  const meshes = (fig) => { const out = []; fig.root.traverse((o) => o.isMesh && out.push(o)); return out; };
  const [mf, mg, mh] = [meshes(f), meshes(g), meshes(h)];
  assert.equal(mf.length, 10);
  for (let i = 0; i < mf.length; i++) {
    const [a, b, c] = [mf[i], mg[i], mh[i]];
    assert.equal(a.name, b.name);
    assert.ok(a !== b && a.geometry !== b.geometry && a.material !== b.material && b.material !== c.material, `${a.name}: own objects`);
    assert.equal(a.geometry.attributes.position, b.geometry.attributes.position, `${a.name}: one vertex buffer`);
    assert.equal(a.geometry.index, c.geometry.index);
    assert.equal(a.material.map, b.material.map, `${a.name}: one picture`);
    assert.equal(a.geometry.userData.shared && a.material.map.userData.shared, true, `${a.name}: marked as shared`);
    assert.equal(a.material.map.magFilter, THREE.NearestFilter);
  }
  // Same build and height, separate joints: posing one moves no other.
  assert.deepEqual([g.height, h.height], [f.height, f.height]);
  near3(xyz(g.armL), xyz(f.armL), 'armL');
  Engine.animateFigure(f, false, false, 0);
  assert.deepEqual([g.armL.rotation.x, h.legL.rotation.x], [0, 0]);

  // A new registry entry is parsed anew.
  ctx.MODELS = { character: JSON.parse(JSON.stringify(ctx.MODELS.character)) };
  const k = await Engine.newFigure();
  assert.equal(parses, 2);
  assert.notEqual(meshes(k)[0].geometry.attributes.position, mf[0].geometry.attributes.position);
});

test('custom figures are drawn as a crowd: one instance per figure shown, in its pose', async () => {
  const { Engine, THREE } = loadEngine({ gltf: true, models: true });
  const scene = new THREE.Scene();
  const figs = await Promise.all([Engine.newFigure(), Engine.newFigure(), Engine.newFigure()]);
  const meshes = (fig) => { const out = []; fig.root.traverse((o) => o.isMesh && out.push(o)); return out; };
  const parts = new THREE.Group(); // a figure may hang in the scene through a group of the page
  scene.add(parts);
  figs.forEach((f, i) => {
    f.root.position.set(i * 5, 0, 0);
    (i === 2 ? parts : scene).add(f.root);
  });
  const crowd = () => scene.children.find((c) => c.children.length && c.children.every((m) => m.isInstancedMesh));
  const drawn = () => {
    scene.updateMatrixWorld();
    const batches = crowd().children;
    const m = new THREE.Matrix4();
    // For each figure drawn, the world matrices of its ten meshes.
    const out = [];
    for (let i = 0; i < batches[0].count; i++) out.push(batches.map((b) => (b.getMatrixAt(i, m), m.elements.map((v) => v.toFixed(5)).join())).sort());
    return plain(out).sort();
  };
  const posed = (list) => plain(list.map((f) => meshes(f).map((m) => (f.root.updateMatrixWorld(true), m.matrixWorld.elements.map((v) => v.toFixed(5)).join())).sort())).sort();
  // What three.js itself draws of a figure: its meshes that a camera looking at it keeps.
  const camera = new THREE.OrthographicCamera(-50, 50, 50, -50, -100, 100);
  const frustum = new THREE.Frustum().setFromProjectionMatrix(camera.projectionMatrix);
  const shown = (m) => { for (let o = m; o; o = o.parent) if (!o.visible) return false; return true; };
  const ownDrawn = (f) => meshes(f).filter((m) => shown(m) && frustum.intersectsObject(m)).length;

  Engine.animateFigure(figs[1], true, true, 1);
  figs[2].root.rotation.y = 2;
  assert.deepEqual(drawn(), posed(figs), 'every figure in its place and pose');
  assert.equal(crowd().children.length, 10, 'one batch per mesh of the model');
  assert.ok(crowd().children.every((b) => b.castShadow && !b.frustumCulled));
  assert.ok(figs.every((f) => meshes(f).every((m) => m.visible && m.castShadow)), 'the figures\' meshes are as made');
  assert.deepEqual(figs.map(ownDrawn), [0, 0, 0], 'three.js culls the meshes the crowd draws');
  const ray = new THREE.Raycaster(new THREE.Vector3(0, 3, 10), new THREE.Vector3(0, 0, -1));
  assert.ok(ray.intersectObject(figs[0].root, true).length > 0, 'a figure in the crowd is picked');
  const copy = figs[0].root.clone();
  assert.equal(ownDrawn({ root: copy }), 10, 'a copy is drawn as itself');

  figs[0].root.visible = false; // a hidden player
  scene.remove(figs[1].root); // taken out, not released
  assert.deepEqual(drawn(), posed([figs[2]]));
  scene.add(figs[1].root);
  figs[0].root.visible = true;
  assert.deepEqual(drawn(), posed(figs), 'shown again when put back');

  // Released as the multiplayer client releases a leaving player's figure.
  scene.remove(figs[2].root);
  figs[2].root.traverse((o) => o.material && o.material.dispose());
  scene.add(figs[2].root);
  assert.deepEqual(drawn(), posed([figs[0], figs[1]]), 'a released figure leaves the crowd');

  // More figures than the first room holds.
  const more = await Promise.all(Array.from({ length: 12 }, () => Engine.newFigure()));
  more.forEach((f, i) => { f.root.position.z = i; scene.add(f.root); });
  assert.equal(drawn().length, 14);
  assert.deepEqual(drawn(), posed([figs[0], figs[1], ...more]));

  // A figure that a page changes is drawn as itself from then on, whole.
  const edits = [
    ['a material recoloured', (f) => meshes(f)[4].material.color.set(0xff0000)],
    ['a material replaced', (f) => { meshes(f)[1].material = new THREE.MeshLambertMaterial(); }],
    ['a mesh hidden', (f) => { meshes(f)[0].visible = false; }, 9],
    ['a joint hidden', (f) => { f.armL.visible = false; }, 8],
    ['a mesh without shadow', (f) => { meshes(f)[3].castShadow = false; }],
  ];
  edits.forEach(([what, edit, shown = 10], i) => {
    const f = more[i];
    edit(f);
    const left = drawn();
    assert.equal(left.length, 14 - i - 1, `${what}: out of the crowd`);
    assert.equal(ownDrawn(f), shown, `${what}: drawn as itself`);
  });
});
