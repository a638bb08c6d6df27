'use strict';
// Looks: the texture registry, tiled textures, the material cache and its keys, the six
// face materials of a part, and the renderer set-up (with a stand-in WebGL renderer).
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine, plain } = require('../support/engine-vm.js');

const INTERNALS = ['textureImage', 'tiledTexture', 'material', 'partMaterials', 'images', 'texCache', 'matCache'];
const repeats = (mats) => Array.from(mats, (m) => (m.map ? [m.map.repeat.x, m.map.repeat.y] : null));

test('textureNames', () => {
  assert.deepEqual(Array.from(loadEngine().Engine.textureNames()), []);
  const ctx = loadEngine({ textures: { b: 'data:image/png;base64,', a: 'data:image/png;base64,' } });
  assert.deepEqual(Array.from(ctx.Engine.textureNames()), ['b', 'a']);
  assert.deepEqual(Array.from(loadEngine({ textures: true }).Engine.textureNames()), ['tile']);
});

test('face repeats follow the face sizes, rounded to three decimals', () => {
  const { internals: I } = loadEngine({ textures: true, internals: INTERNALS });
  const cases = [
    { what: 'baseplate', size: [160, 1, 160], want: [[160, 1], [160, 1], [160, 160], [160, 160], [160, 1], [160, 1]] },
    { what: '2.5 x 1.2 x 1', size: [2.5, 1.2, 1], want: [[1, 1.2], [1, 1.2], [2.5, 1], [2.5, 1], [2.5, 1.2], [2.5, 1.2]] },
    { what: 'rounded', size: [0.33333, 0.0004, 1.0005], want: [[1.001, 0], [1.001, 0], [0.333, 1.001], [0.333, 1.001], [0.333, 0], [0.333, 0]] },
  ];
  for (const c of cases) {
    const mats = I.partMaterials(0x123456, 'tile', ...c.size);
    assert.equal(mats.length, 6);
    assert.deepEqual(repeats(mats), c.want, c.what);
    assert.ok(mats.every((m) => m.color.getHex() === 0x123456 && m.type === 'MeshLambertMaterial'));
  }
});

test('materials are shared by look, with the documented keys', () => {
  const { internals: I } = loadEngine({ textures: true, internals: INTERNALS });
  const a = I.partMaterials(0xff0000, 'tile', 0.3333, 1, 1);
  const b = I.partMaterials(0xff0000, 'tile', 0.33333, 1, 1);
  const c = I.partMaterials(0xff0000, 'tile', 0.334, 1, 1);
  assert.equal(a[2], b[2], 'widths that round alike share');
  assert.equal(a[0], b[0]);
  assert.notEqual(a[2], c[2], 'a different rounded width does not');
  assert.equal(a[0], c[0], 'the side faces do not depend on the width');

  const plain1 = I.partMaterials(0x3fae49, '', 1, 2, 3);
  const plain2 = I.partMaterials(0x3fae49, '', 7, 8, 9);
  assert.ok(plain1.every((m) => m === plain1[0]) && plain1[0] === plain2[0], 'untextured: one material for any size');
  assert.equal(plain1[0].map, null);
  assert.equal(I.partMaterials(0x3fae49, 'missing', 1, 1, 1)[0], plain1[0], 'an unknown texture draws untextured');

  assert.equal(I.matCache.get('4173385||0|0'), plain1[0]);
  assert.equal(I.matCache.get('16711680|tile|1|1'), a[0]);
  assert.equal(I.matCache.get('16711680|tile|0.333|1'), a[2]);
  assert.ok(I.texCache.has('tile|0.333|1'));
  assert.equal(I.texCache.get('tile|1|1'), a[0].map);
  assert.equal(I.images.size, 1, 'one picture element per texture name');

  const m = a[4];
  assert.equal(m.polygonOffset, true);
  assert.equal(m.polygonOffsetFactor, 1);
  assert.equal(m.polygonOffsetUnits, 1);
  assert.equal(I.material(0xff0000, 'tile', 0.333, 1), a[2]);
});

test('tiled textures: wrapping, filters and upload once the picture decodes', async () => {
  const ctx = loadEngine({ textures: true, internals: INTERNALS });
  const { THREE, internals: I } = ctx;
  const t = I.tiledTexture('tile', 2, 3);
  assert.equal(t.wrapS, THREE.RepeatWrapping);
  assert.equal(t.wrapT, THREE.RepeatWrapping);
  assert.equal(t.magFilter, THREE.NearestFilter);
  assert.equal(t.minFilter, THREE.LinearMipmapLinearFilter);
  assert.equal(t.anisotropy, 4);
  assert.deepEqual([t.repeat.x, t.repeat.y], [2, 3]);
  assert.equal(t.version, 0, 'not uploaded before the picture has decoded');
  await ctx.settle();
  assert.equal(t.version, 1, 'marked for upload on load');
  assert.equal(t.image.naturalWidth, 32);

  const late = I.tiledTexture('tile', 5, 5); // picture already decoded: marked at once
  assert.equal(late.version, 1);
  assert.equal(I.tiledTexture('tile', 2, 3), t);
  assert.equal(I.tiledTexture('nope', 1, 1), null);
  assert.equal(I.texCache.has('nope|1|1'), false);
  assert.equal(I.textureImage(''), null);
});

test('a picture that never decodes leaves its texture without upload', async () => {
  const ctx = loadEngine({ textures: { bad: 'data:image/png;base64,AAAA' }, internals: INTERNALS });
  const t = ctx.internals.tiledTexture('bad', 1, 1);
  await ctx.settle();
  assert.equal(t.version, 0);
});

test('without a registry every part and the baseplate are plain colour', () => {
  const { Engine, THREE } = loadEngine();
  const world = new Engine.World(new THREE.Scene());
  world.load({ bricks: [[0, 0, 0, 2, 2, 2, 'red']] });
  for (const mesh of world.group.children) assert.ok(mesh.material.every((m) => m.map === null));
});

test('meshes of the world use the face materials of their size', () => {
  const { Engine, THREE } = loadEngine({ textures: true });
  const world = new Engine.World(new THREE.Scene());
  world.load({ parts: [{ id: 1, p: [0, 0, 0], s: [2.5, 1.2, 1], c: 'blue', t: 'tile' }] });
  assert.deepEqual(repeats(world.meshes.get(1).material), [[1, 1.2], [1, 1.2], [2.5, 1], [2.5, 1], [2.5, 1.2], [2.5, 1.2]]);
  const base = world.group.children[0];
  assert.deepEqual(repeats(base.material)[2], [160, 160]);
});

/** A stand-in for THREE.WebGLRenderer: records what the engine sets. */
function stubRenderer(ctx) {
  const calls = [];
  ctx.THREE.WebGLRenderer = class {
    constructor(params) {
      calls.push(['new', params]);
      this.domElement = ctx.document.createElement('canvas');
      this.shadowMap = { enabled: false, type: null };
    }
    setPixelRatio(r) { calls.push(['pixelRatio', r]); }
    setSize(w, h) { calls.push(['size', w, h]); this.domElement.width = w; this.domElement.height = h; }
    render() {}
  };
  return calls;
}

test('createRenderer: scene, camera, lights, canvas, resize and the sun', () => {
  let calls;
  const ctx = loadEngine({ devicePixelRatio: 3, before: (c) => { calls = stubRenderer(c); } });
  const { Engine, THREE, document } = ctx;
  const container = document.createElement('div');
  document.body.appendChild(container);
  const r = Engine.createRenderer(container);
  assert.deepEqual(Object.keys(r), ['scene', 'camera', 'renderer', 'canvas', 'followSun']);
  assert.equal(r.canvas, r.renderer.domElement);
  assert.equal(r.canvas.parentNode, container);
  assert.equal(calls[0][1].antialias, true);
  assert.deepEqual(calls.slice(1, 3).map((c) => c.slice()), [['pixelRatio', 2], ['size', 1280, 720]]);
  assert.equal(r.renderer.shadowMap.enabled, true);
  assert.equal(r.renderer.shadowMap.type, THREE.PCFSoftShadowMap);

  assert.equal(r.scene.background.getHex(), 0x8fd3ff);
  assert.equal(r.scene.fog.color.getHex(), 0x8fd3ff);
  assert.deepEqual([r.scene.fog.near, r.scene.fog.far], [110, 300]);
  const cam = r.camera;
  assert.deepEqual([cam.fov, cam.aspect, cam.near, cam.far], [60, 1280 / 720, 0.1, 700]);

  const hemi = r.scene.children.find((c) => c.isHemisphereLight);
  assert.equal(hemi.color.getHex(), 0xffffff);
  assert.equal(hemi.groundColor.getHex(), 0x7a9a5a);
  assert.equal(hemi.intensity, 0.7);
  const sun = r.scene.children.find((c) => c.isDirectionalLight);
  assert.equal(sun.intensity, 0.85);
  assert.equal(sun.castShadow, true);
  assert.deepEqual([sun.shadow.mapSize.x, sun.shadow.mapSize.y], [2048, 2048]);
  const sc = sun.shadow.camera;
  assert.deepEqual([sc.left, sc.right, sc.top, sc.bottom, sc.near, sc.far], [-50, 50, 50, -50, 1, 170]);
  assert.equal(sun.target.parent, r.scene);

  r.followSun({ x: 10, y: 2, z: -5 });
  assert.deepEqual(plain(sun.position.toArray()), [40, 62, 15]);
  assert.deepEqual(plain(sun.target.position.toArray()), [10, 2, -5]);

  ctx.resize(800, 400);
  assert.equal(cam.aspect, 2);
  assert.deepEqual(calls[calls.length - 1].slice(), ['size', 800, 400]);
  assert.deepEqual([r.canvas.width, r.canvas.height], [800, 400]);
  const m = cam.projectionMatrix.elements;
  assert.ok(Math.abs(m[5] / m[0] - 2) < 1e-9, 'projection updated');

  for (const target of [r.canvas, document.body, ctx]) {
    assert.equal(ctx.fire(target, 'contextmenu').defaultPrevented, true);
  }
});
