// Draw calls of the play page in headless Chromium, each counted over one render with the
// sun's shadow pass (camera pass and shadow pass together) and over the camera pass alone:
//   - generated maps of 5,000 and 50,000 parts that no page touched, from the follow camera and
//     from a viewpoint that sees the whole baseplate;
//   - the same after the page touched k parts (moved each by a stud: each is then drawn as
//     itself), from the viewpoint that sees them all;
//   - brick-park with 1 and with 30 other players, with the textures in use.
//
// Usage: node bench/pages/draw-calls.mjs [--maps 5000,50000] [--touch 1,10,100]
import { launch } from '../../tests/support/browser.mjs';
import { lookFrom, openPlayPage, builtInMap } from '../support/play-page.mjs';
import { generatedMap } from '../support/generated-map.mjs';

const list = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return (i >= 0 ? process.argv[i + 1] || '' : fallback).split(',').filter(Boolean).map(Number);
};
const SIZES = list('--maps', '5000,50000');
const TOUCH = list('--touch', '1,10,100');

// In the page: the frame loop stopped, then draw calls of one render from where the camera
// is, with and without the shadow pass.
function count() {
  const info = R.renderer.info;
  info.autoReset = false; // counted here, the draw calls include the shadow pass
  const once = () => {
    info.reset();
    R.renderer.render(R.scene, R.camera);
    return info.render.calls;
  };
  once(); // batches emptied by edits are released before this frame
  const both = once();
  const sun = [];
  R.scene.traverse((o) => o.isLight && o.castShadow && sun.push(o));
  for (const l of sun) l.castShadow = false;
  const camera = once();
  for (const l of sun) l.castShadow = true;
  return { both, camera, textures: info.memory.textures };
}

const OVERVIEW = [[-60, 70, 90], [0, 0, 0]];
const fmt = (c) => `${String(c.both).padStart(5)} with shadows, ${String(c.camera).padStart(5)} camera pass alone`;

const browser = await launch();
try {
  for (const n of SIZES) {
    const { context, page, stopServer } = await openPlayPage(browser, generatedMap(n), 0);
    try {
      await page.waitForTimeout(1000);
      await page.evaluate(() => { window.loop = function () {}; });
      await page.waitForTimeout(100);
      console.log(`\ngenerated map of ${n.toLocaleString('en')} parts, no other players`);
      console.log(`  untouched, follow camera      ${fmt(await page.evaluate(count))}`);
      await lookFrom(page, OVERVIEW);
      const whole = await page.evaluate(count);
      console.log(`  untouched, whole baseplate    ${fmt(whole)}`);
      let touched = 0;
      for (const k of TOUCH) {
        // Parts spread over the map, each moved by a stud.
        await page.evaluate(({ from, to }) => {
          const meshes = [...world.meshes.values()];
          const step = Math.floor(meshes.length / 1000);
          for (let i = from; i < to; i++) meshes[(i * step) % meshes.length].position.x += 1;
        }, { from: touched, to: k });
        touched = k;
        await lookFrom(page, OVERVIEW);
        const c = await page.evaluate(count);
        console.log(`  ${String(k).padStart(4)} touched, whole baseplate ${fmt(c)}   (+${((c.camera - whole.camera) / k).toFixed(2)} a touched part in the camera pass)`);
      }
      stopServer();
    } finally {
      await context.close();
    }
  }

  const park = builtInMap('brick-park');
  const players = {};
  for (const others of [1, 30]) {
    const { context, page, stopServer } = await openPlayPage(browser, park, others);
    try {
      await page.waitForTimeout(1000);
      await page.evaluate(() => { window.loop = function () {}; });
      await page.waitForTimeout(100);
      players[others] = await page.evaluate(count);
      stopServer();
    } finally {
      await context.close();
    }
    console.log(`\nbrick-park, ${others} other player${others === 1 ? '' : 's'}: ${fmt(players[others])}, ${players[others].textures} textures`);
  }
  if (players[1] && players[30]) {
    const r = (players[30].both / players[1].both).toFixed(2);
    console.log(`  30 other players over 1: ${r}x the draw calls, ${players[30].textures - players[1].textures} textures more`);
  }
} finally {
  await browser.close();
}
