// What a page does to the objects that the world and the figures hand out shows on screen as it
// would on plain three.js objects. Each row edits the engine's objects in one scene and plain
// three.js copies of them (the same materials, geometry and transforms) in a second scene lit
// the same way, draws both in headless Chromium and compares the pixels read from the canvas:
// the two pictures agree after the edit, and the edit changed what is drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ENGINE_FILES as FILES, ENGINE_ORIGIN as ORIGIN, launch, serveEnginePage, watchErrors } from '../support/browser.mjs';

const PAGE = `<!doctype html><html><head><style>html,body{margin:0;height:100%;overflow:hidden}</style>
${Object.keys(FILES).map((s) => `<script src="${s}"></script>`).join('\n')}</head><body><div id="game"></div></body></html>`;

let browser;
let context;
let page;
let errors;
before(async () => {
  browser = await launch();
  context = await browser.newContext({ viewport: { width: 320, height: 240 } });
  await serveEnginePage(context, () => PAGE);
  page = await context.newPage();
  errors = watchErrors(page);
  await page.goto(`${ORIGIN}/`);
  await page.evaluate(setUpPage);
});
after(async () => {
  await browser?.close();
});

// Installed in the page: the renderer, the two scenes of a row and the picture comparison.
function setUpPage() {
  const R = Engine.createRenderer(document.getElementById('game'));
  R.camera.position.set(-4, 30, 26);
  R.camera.lookAt(0, 0, 0);

  // A scene lit as createRenderer lights its own, with the sun over the parts.
  const lit = () => {
    const scene = new THREE.Scene();
    scene.background = new THREE.Color(0x8fd3ff);
    scene.fog = new THREE.Fog(0x8fd3ff, 110, 300);
    scene.add(new THREE.HemisphereLight(0xffffff, 0x7a9a5a, 0.7));
    const sun = new THREE.DirectionalLight(0xffffff, 0.85);
    sun.castShadow = true;
    sun.shadow.mapSize.set(2048, 2048);
    Object.assign(sun.shadow.camera, { left: -50, right: 50, top: 50, bottom: -50, near: 1, far: 170 });
    sun.shadow.camera.updateProjectionMatrix();
    sun.position.set(30, 60, 20);
    scene.add(sun, sun.target);
    return scene;
  };

  const pixels = (scene) => {
    R.renderer.render(scene, R.camera);
    const gl = R.renderer.getContext();
    const px = new Uint8Array(gl.drawingBufferWidth * gl.drawingBufferHeight * 4);
    gl.readPixels(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight, gl.RGBA, gl.UNSIGNED_BYTE, px);
    return px;
  };
  // Share of the pixels that differ by more than 24 in a channel, in percent.
  const differ = (a, b) => {
    let off = 0;
    for (let i = 0; i < a.length; i += 4) {
      if (Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > 24) off++;
    }
    return (100 * off) / (a.length / 4);
  };

  const MAP = {
    v: 2, name: 'Edits', spawn: [0, 0, 0], folders: [],
    parts: [
      { id: 1, n: 'A', p: [0, 1.2, 0], s: [4, 2.4, 4], r: [0, 0, 0], c: 0xd01012, t: 'tile', f: 0 },
      { id: 2, n: 'B', p: [8, 0.6, -2], s: [3, 1.2, 6], r: [0, 30, 0], c: 0x0057a8, t: '', f: 0 },
      { id: 3, n: 'C', p: [-8, 0.6, 4], s: [4, 1.2, 2], r: [0, 90, 0], c: 0xffcd03, t: 'tile', f: 0 },
    ],
  };

  // The world in one scene, plain meshes of the same parts in another.
  async function row(withFigure) {
    const scene = lit();
    const world = new Engine.World(scene);
    world.load(JSON.parse(JSON.stringify(MAP)));
    const ref = lit();
    const group = new THREE.Group();
    ref.add(group);
    const plain = new Map(); // engine mesh -> its plain copy
    const copyOf = (m) => {
      const c = new THREE.Mesh(new THREE.BoxGeometry(1, 1, 1), m.material.slice());
      c.position.copy(m.position);
      c.quaternion.copy(m.quaternion);
      c.scale.copy(m.scale);
      c.castShadow = c.receiveShadow = true;
      c.userData = JSON.parse(JSON.stringify(m.userData));
      return c;
    };
    for (const m of world.group.children) {
      if (!m.userData.kind) continue; // a batch
      const c = copyOf(m);
      plain.set(m, c);
      group.add(c);
    }
    // Every picture decoded first: a texture without its picture draws black, whatever the colour.
    const maps = [];
    group.traverse((o) => o.isMesh && o.material.forEach((m) => m.map && maps.push(m.map)));
    await Promise.all(maps.map((t) => (t.image.complete && t.image.naturalWidth ? null : new Promise((ok) => t.image.addEventListener('load', ok, { once: true })))));
    const r = { scene, world, ref, group, plain, copyOf, part: (id) => world.meshes.get(id), plainPart: (id) => plain.get(world.meshes.get(id)) };
    if (withFigure) {
      r.fig = await Engine.newFigure();
      r.fig.root.position.set(-3, 0, 8);
      r.plainFig = r.fig.root.clone();
      if (withFigure === 'in scene') {
        scene.add(r.fig.root);
        ref.add(r.plainFig);
      }
    }
    return r;
  }

  window.__edits = { R, row, pixels, differ };
}

// Each row: [what, options, edit(row) applied to both sides (returns the scenes to draw, if not
// the row's own)]. Shared materials are edited once: the plain copies hold the same ones.
const ROWS = [
  ['a face material recoloured', {}, (r) => { r.part(1).material[2].color.set(0x00ff00); }],
  ['a mesh given another material', {}, (r) => { r.part(1).material = r.plainPart(1).material = new THREE.MeshLambertMaterial({ color: 0xff00ff }); }],
  ['a face material replaced in the list', {}, (r) => { r.part(3).material[2] = r.plainPart(3).material[2] = new THREE.MeshLambertMaterial({ color: 0x00ffff }); }],
  ['a mesh hidden', {}, (r) => { r.part(1).visible = r.plainPart(1).visible = false; }],
  ['a mesh moved', {}, (r) => { r.part(1).position.x += 20; r.plainPart(1).position.x += 20; }],
  ['a mesh scaled', {}, (r) => { r.part(2).scale.set(6, 4, 2); r.plainPart(2).scale.set(6, 4, 2); }],
  ['a mesh turned', {}, (r) => { r.part(1).rotation.y = 0.7; r.plainPart(1).rotation.y = 0.7; }],
  ['a mesh casts no shadow', {}, (r) => { r.part(1).castShadow = r.plainPart(1).castShadow = false; }],
  ['a child mesh added to a part mesh', {}, (r) => {
    for (const m of [r.part(1), r.plainPart(1)]) {
      const mark = new THREE.Mesh(new THREE.BoxGeometry(0.5, 0.5, 0.5), new THREE.MeshBasicMaterial({ color: 0xffffff }));
      mark.position.y = 1;
      m.add(mark);
    }
  }],
  ['a mesh taken out of the group', {}, (r) => { r.world.group.remove(r.part(1)); r.group.remove(r.plainPart(1)); }],
  ['the group taken out of the scene', {}, (r) => { r.scene.remove(r.world.group); r.ref.remove(r.group); }],
  ['a scene rebuilt from its lights and the group', { same: true }, (r) => {
    const rebuilt = (old, group) => {
      const s = new THREE.Scene();
      s.background = old.background;
      s.fog = old.fog;
      for (const c of old.children.slice()) if (c.isLight || c === group) s.add(c);
      for (const c of old.children.slice()) if (c.isObject3D && !c.isLight && c.type === 'Object3D') s.add(c); // the sun's target
      return s;
    };
    return [rebuilt(r.scene, r.world.group), rebuilt(r.ref, r.group)];
  }],
  ['the group taken out and put back', {}, (r) => { r.scene.remove(r.world.group); r.scene.add(r.world.group); r.part(2).visible = r.plainPart(2).visible = false; }],
  ['a custom figure recoloured', { figure: 'in scene' }, (r) => { r.fig.root.traverse((o) => o.isMesh && o.material.color.set(0xff0000)); }],
  ['a mesh of a custom figure hidden', { figure: 'in scene' }, (r) => {
    const hide = (root) => { const heads = []; root.traverse((o) => o.isMesh && o.name === 'HeadCylinder' && heads.push(o)); heads[0].visible = false; };
    hide(r.fig.root);
    hide(r.plainFig);
  }],
  ['a custom figure added through a parent group', { figure: 'apart' }, (r) => {
    const g = new THREE.Group();
    g.position.x = 4;
    g.add(r.fig.root);
    r.scene.add(g);
    const h = new THREE.Group();
    h.position.x = 4;
    h.add(r.plainFig);
    r.ref.add(h);
  }],
  ['World.removePart', {}, (r) => { r.group.remove(r.plainPart(2)); r.world.removePart(2); }],
  ['World.updatePart with a new colour', {}, (r) => {
    r.group.remove(r.plainPart(1));
    const m = r.world.updatePart({ id: 1, n: 'A', p: [0, 1.2, 0], s: [4, 2.4, 4], r: [0, 0, 0], c: 0x8a4fb8, t: 'tile', f: 0 });
    r.group.add(r.copyOf(m));
  }],
  ['World.load of another map', {}, (r) => {
    for (const c of r.group.children.slice()) if (c.userData.kind === 'part') r.group.remove(c);
    r.world.load({ parts: [{ id: 9, p: [2, 2, 2], s: [6, 4, 2], c: 'lime', t: 'tile' }] });
    r.group.add(r.copyOf(r.world.meshes.get(9)));
  }],
  ['World.clear', {}, (r) => { r.world.clear(); r.group.clear(); }],
  // Last: it changes the shared materials of every part, the baseplate's too. A part drawn as
  // itself draws its faces in fewer calls than a plain mesh, so where two wireframe lines
  // cover the same pixels another one may come out on top.
  ['wireframe on every material under the group', { tolerance: 0.5 }, (r) => {
    r.world.group.traverse((o) => { if (o.isMesh) for (const m of [].concat(o.material)) m.wireframe = true; });
  }],
];

test('every edit of the scene graph is drawn as on plain three.js objects', { timeout: 300000 }, async () => {
  const failures = [];
  for (const [what, opts, edit] of ROWS) {
    const got = await page.evaluate(
      async ({ editSource, figure }) => {
        const { row, pixels, differ } = window.__edits;
        const r = await row(figure);
        const before = [pixels(r.scene), pixels(r.ref)];
        const scenes = new Function('r', 'THREE', `return (${editSource})(r)`)(r, THREE) || [r.scene, r.ref];
        const after = [pixels(scenes[0]), pixels(scenes[1])];
        return { beforeAgree: differ(before[0], before[1]), afterAgree: differ(after[0], after[1]), changed: differ(before[1], after[1]) };
      },
      { editSource: edit.toString(), figure: opts.figure || false },
    );
    // The edit shows (a few dozen pixels at least), unless the row expects the same picture.
    const shows = opts.same ? got.changed === 0 : got.changed >= 0.03;
    const agree = opts.tolerance || 0.02; // percent of the pixels: a dozen at most
    if (got.beforeAgree > agree || got.afterAgree > agree || !shows) failures.push(`${what}: ${JSON.stringify(got)}`);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(errors, []);
});

test("a raycast in the page's own onAfterRender, and right after a render, hits the part", { timeout: 120000 }, async () => {
  const got = await page.evaluate(async () => {
    const { R, row } = window.__edits;
    const r = await row(false);
    const ray = new THREE.Raycaster(new THREE.Vector3(0.5, 50, 0.5), new THREE.Vector3(0, -1, 0));
    const ids = () => ray.intersectObject(r.world.group, true).map((h) => h.object.userData.kind + (h.object.userData.id || ''));
    let inHook = null;
    r.scene.onAfterRender = () => { if (!inHook) inHook = ids(); };
    R.renderer.render(r.scene, R.camera);
    const right = ids();
    r.part(1).position.x += 20; // moved: picking follows after the next render
    R.renderer.render(r.scene, R.camera);
    ray.set(new THREE.Vector3(20.5, 50, 0.5), new THREE.Vector3(0, -1, 0));
    return { inHook, right, moved: ids() };
  });
  assert.deepEqual(got, { inHook: ['part1', 'base'], right: ['part1', 'base'], moved: ['part1', 'base'] });
});
