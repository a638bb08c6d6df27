// Pictures of the play page's world for comparing two versions of the engine: brick-park,
// ramp-hill and a generated map of 5,000 parts, each from the follow camera at the spawn and
// from two fixed viewpoints, with shadows, at 1280 x 720 in SwiftShader.
//
//   node bench/pages/look.mjs --save DIR      writes DIR/<scene>.png and DIR/<scene>.rgba
//   node bench/pages/look.mjs --compare DIR   prints how far this version's pictures are from DIR's
//
// The frame loop is stopped before the pictures are taken, so the figure and the camera stand still.
import fs from 'node:fs';
import path from 'node:path';
import { launch } from '../../tests/support/browser.mjs';
import { lookFrom, openPlayPage, builtInMap, serverGameMap } from '../support/play-page.mjs';
import { generatedMap } from '../support/generated-map.mjs';

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : null;
};
const SAVE = arg('--save');
const COMPARE = arg('--compare');
if (!SAVE && !COMPARE) {
  console.error('usage: node bench/pages/look.mjs --save DIR | --compare DIR');
  process.exit(2);
}
const WIDTH = 1280;
const HEIGHT = 720;

const SCENES = [
  ['brick-park', () => builtInMap('brick-park')],
  ['ramp-hill', () => serverGameMap('ramp-hill')],
  ['generated-5000', () => generatedMap(5000)],
];
// Viewpoints: null = the follow camera where the game left it; else [eye, target].
const VIEWS = [
  ['follow', null],
  ['high', [[-60, 70, 90], [0, 0, 0]]],
  ['low', [[30, 6, 30], [-10, 3, -5]]],
];

async function pictures(browser, map) {
  const { context, page, stopServer } = await openPlayPage(browser, map, 0, { width: WIDTH, height: HEIGHT });
  try {
    // The custom figure and every picture of the world are in before the loop stops.
    await page.waitForFunction(() => player.fig.height !== undefined, null, { timeout: 60000 });
    await page.waitForTimeout(2500);
    await page.evaluate(() => { window.loop = function () {}; });
    await page.waitForTimeout(200);
    const out = [];
    for (const [name, view] of VIEWS) {
      await lookFrom(page, view);
      const got = await page.evaluate(() => {
        const info = R.renderer.info;
        info.autoReset = false; // counted here, the draw calls include the shadow pass
        info.reset();
        R.renderer.render(R.scene, R.camera);
        const gl = R.renderer.getContext();
        const w = gl.drawingBufferWidth;
        const h = gl.drawingBufferHeight;
        const px = new Uint8Array(w * h * 4);
        gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, px);
        let bin = '';
        for (let i = 0; i < px.length; i += 0x8000) bin += String.fromCharCode.apply(null, px.subarray(i, i + 0x8000));
        return { w, h, rgba: btoa(bin), png: R.canvas.toDataURL('image/png'), calls: R.renderer.info.render.calls };
      });
      out.push({ name, ...got });
    }
    stopServer();
    return out;
  } finally {
    await context.close();
  }
}

const browser = await launch();
try {
  if (SAVE) fs.mkdirSync(SAVE, { recursive: true });
  for (const [scene, make] of SCENES) {
    for (const shot of await pictures(browser, make())) {
      const file = path.join(SAVE || COMPARE, `${scene}-${shot.name}`);
      const rgba = Buffer.from(shot.rgba, 'base64');
      if (SAVE) {
        fs.writeFileSync(file + '.rgba', rgba);
        fs.writeFileSync(file + '.png', Buffer.from(shot.png.split(',')[1], 'base64'));
        console.log(`${scene} ${shot.name}: saved ${shot.w} x ${shot.h}, ${shot.calls} draw calls`);
        continue;
      }
      const old = fs.readFileSync(file + '.rgba');
      if (old.length !== rgba.length) {
        console.log(`${scene} ${shot.name}: sizes differ`);
        continue;
      }
      let sum = 0;
      let off = 0;
      let worst = 0;
      for (let i = 0; i < rgba.length; i += 4) {
        const d = Math.max(Math.abs(rgba[i] - old[i]), Math.abs(rgba[i + 1] - old[i + 1]), Math.abs(rgba[i + 2] - old[i + 2]));
        sum += d;
        if (d > 16) off++;
        if (d > worst) worst = d;
      }
      const n = rgba.length / 4;
      fs.writeFileSync(file + '.now.png', Buffer.from(shot.png.split(',')[1], 'base64'));
      console.log(`${scene} ${shot.name}: mean difference ${(sum / n).toFixed(3)} of 255, ${(100 * off / n).toFixed(3)} % of pixels off by more than 16, largest ${worst}; ${shot.calls} draw calls`);
    }
  }
} finally {
  await browser.close();
}
