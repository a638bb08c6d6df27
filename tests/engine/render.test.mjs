// The renderer-bound parts in a real browser: WebGL set-up, resizing, tiled textures that
// decode and upload, and the shipped character model parsed by the glTF loader.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ENGINE_FILES, ENGINE_ORIGIN as ORIGIN, launch, serveEnginePage, watchErrors } from '../support/browser.mjs';

const FILES = { ...ENGINE_FILES, '/demo.js': 'content/maps/demo.js' };

function pageHtml(scripts) {
  const tags = scripts.map((s) => `<script src="${s}"></script>`).join('\n');
  return `<!doctype html><html><head><style>html,body{margin:0;height:100%;overflow:hidden}#game{position:fixed;inset:0}</style>
${tags}</head><body><div id="game"></div></body></html>`;
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function openPage(scripts) {
  const context = await browser.newContext({ viewport: { width: 640, height: 400 } });
  await serveEnginePage(context, () => pageHtml(scripts), FILES);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.goto(`${ORIGIN}/`);
  return { context, page, errors };
}

test('renderer, textured world and custom figure in Chromium', { timeout: 240000 }, async () => {
  const { context, page, errors } = await openPage(['/three.js', '/GLTFLoader.js', '/textures.js', '/models.js', '/demo.js', '/engine.js']);
  try {
    const got = await page.evaluate(async () => {
      const r = Engine.createRenderer(document.getElementById('game'));
      const world = new Engine.World(r.scene);
      world.load(MAPS.demo);
      const fig = await Engine.newFigure();
      r.scene.add(fig.root);
      // Wait until every picture of the registry has decoded.
      const maps = [];
      world.group.traverse((o) => o.isMesh && o.material.forEach((m) => m.map && maps.push(m.map)));
      await Promise.all(maps.map((t) => (t.image.complete && t.image.naturalWidth ? null : new Promise((ok) => t.image.addEventListener('load', ok, { once: true })))));

      // Look straight down at the baseplate from close by: the tile's bevel shows as
      // differently lit pixels along a row.
      r.camera.position.set(-20.3, 4, -20.3);
      r.camera.lookAt(-20.3, 0, -20.31);
      r.followSun(r.camera.position);
      r.renderer.render(r.scene, r.camera);
      const gl = r.renderer.getContext();
      const w = gl.drawingBufferWidth;
      const h = gl.drawingBufferHeight;
      const row = new Uint8Array(w * 4);
      gl.readPixels(0, h >> 1, w, 1, gl.RGBA, gl.UNSIGNED_BYTE, row);
      const colours = new Set();
      for (let i = 0; i < w; i++) colours.add(row[i * 4] + ',' + row[i * 4 + 1] + ',' + row[i * 4 + 2]);
      const centre = [...row.slice((w >> 1) * 4, (w >> 1) * 4 + 3)];

      const figMaps = [];
      fig.root.traverse((o) => o.isMesh && o.material.map && figMaps.push(o.material.map));
      const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      r.canvas.dispatchEvent(menu);
      return {
        canvasParent: r.canvas.parentElement.id,
        size: [r.canvas.width, r.canvas.height],
        aspect: r.camera.aspect,
        shadows: r.renderer.shadowMap.enabled,
        textures: r.renderer.info.memory.textures,
        geometries: r.renderer.info.memory.geometries,
        colours: colours.size,
        centre,
        figHeight: fig.height,
        figPictures: figMaps.map((t) => [t.image && t.image.width, t.image && t.image.height, t.magFilter, t.minFilter]),
        nearest: THREE.NearestFilter,
        menuCancelled: menu.defaultPrevented,
      };
    });
    assert.equal(got.canvasParent, 'game');
    assert.deepEqual(got.size, [640, 400]);
    assert.equal(got.aspect, 1.6);
    assert.equal(got.shadows, true);
    assert.ok(got.textures >= 1, 'tile textures uploaded');
    assert.ok(got.colours >= 2, `bevel lines visible (${got.colours} colours along a row)`);
    const [red, green, blue] = got.centre;
    assert.ok(green > red && green > blue, `the baseplate is green: ${got.centre}`);
    assert.equal(got.figHeight, 5.21875);
    assert.equal(got.figPictures.length, 10);
    for (const [w, h, mag, min] of got.figPictures) {
      assert.ok((w === 128 && h === 128) || (w === 64 && h === 64), `picture ${w}x${h}`);
      assert.equal(mag, got.nearest);
      assert.equal(min, got.nearest);
    }
    assert.equal(got.menuCancelled, true);

    await page.setViewportSize({ width: 500, height: 250 });
    await page.waitForFunction(() => document.querySelector('canvas').width === 500);
    const after = await page.evaluate(() => [document.querySelector('canvas').width, document.querySelector('canvas').height]);
    assert.deepEqual(after, [500, 250]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('without registries or loader the world draws in plain colour and the figure is built in', { timeout: 240000 }, async () => {
  const { context, page, errors } = await openPage(['/three.js', '/demo.js', '/engine.js']);
  try {
    const got = await page.evaluate(async () => {
      const r = Engine.createRenderer(document.getElementById('game'));
      const world = new Engine.World(r.scene);
      world.load(MAPS.demo);
      const fig = await Engine.newFigure();
      r.scene.add(fig.root);
      r.renderer.render(r.scene, r.camera);
      let textured = 0;
      world.group.traverse((o) => o.isMesh && o.material.forEach((m) => m.map && textured++));
      return { textured, names: Engine.textureNames(), height: fig.height, parts: world.meshes.size };
    });
    assert.deepEqual(got, { textured: 0, names: [], height: undefined, parts: 39 });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
