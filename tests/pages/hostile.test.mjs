// The play page against a hostile game server: one row per kind of answer (texts of any
// length, markup, direction overrides, crowds, churn, huge rosters and maps, a handshake that
// never completes). Every row ends with the frame loop still running, the renderer process's
// memory bounded, and the page back to normal once the server turns honest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { artifactPath, launch } from '../support/browser.mjs';
import { setUp, openPage, until, untilHere, frames } from './fixture.mjs';
import { startHostileServer } from './hostile-server.mjs';

let env;
let hostile;
before(async () => {
  env = await setUp();
  hostile = await startHostileServer();
});
after(async () => {
  await hostile?.stop();
  await env?.stop();
});

const MB = 1024 * 1024;
// Bounds far above what the page needs (about 150 MB of renderer and 30 MB of script heap
// here) and far below what the unbounded page took (gigabytes for the crowds).
const MAX_RENDERER_BYTES = 900 * MB;
const MAX_HEAP_BYTES = 250 * MB;
// The page with one other player holds 15 textures and 29 geometries.
const MAX_TEXTURES = 20;
const MAX_GEOMETRIES = 80;
const BIDI = '\u202E';

const long = (n, c = 'x') => c.repeat(n);
const cut = (s) => (s.length > 40 ? s.slice(0, 40) + '…' : s);
const entry = (id, x, z, name) => [id, x, 0, z, 0, 1, 0, name];
const around = (n, from = 0, name = (i) => 'P' + i) =>
  Array.from({ length: n }, (_, i) => entry(from + i, 10 * Math.sin(i), 8 + 10 * Math.cos(i), name(i)));

/** Resident memory of the browser's renderer processes (one page is open at a time). */
async function rendererBytes(browser) {
  const cdp = await browser.newBrowserCDPSession();
  try {
    const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
    let sum = 0;
    for (const p of processInfo) {
      if (p.type !== 'renderer') continue;
      try {
        const rss = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${p.id}/status`, 'utf8'));
        if (rss) sum += Number(rss[1]) * 1024;
      } catch {
        // ended meanwhile
      }
    }
    return sum;
  } finally {
    await cdp.detach();
  }
}

async function heapBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('Performance.enable');
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'JSHeapUsedSize').value;
  } finally {
    await cdp.detach();
  }
}

/** Counts the page's frames: the frame function is wrapped where the page looks it up. */
const countFrames = (page) =>
  page.evaluate(() => {
    window.__frames = 0;
    const frame = window.loop;
    window.loop = (now) => (window.__frames++, frame(now));
  });

/** Waits until the page has drawn `n` more frames through its own loop. */
async function framesRun(page, n) {
  const start = await page.evaluate(() => window.__frames);
  await until(page, (k) => window.__frames >= k, start + n);
}

const textOf = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

// What an honest server sends after the hostile part: one player near by, a roster, a line.
function honest(peer) {
  peer.send({ type: 'players', list: [entry(1, 3, 8, 'Honest')] });
  peer.send({ type: 'roster', list: [{ id: 7, name: hostile.me.name }, { id: 1, name: 'Honest' }] });
  peer.send({ type: 'chat', id: 1, name: 'Honest', text: 'hello' });
}

// Each row: what the server does after the login, and what the page must show meanwhile.
const ROWS = [
  {
    name: 'lengths: a 1 MB chat line, 100,000-character names and title, a 1 MB notice, a 1,000-character own name',
    viewport: { width: 1280, height: 720 },
    me: { id: 7, name: long(1000, 'm') },
    lookup: () => ({ ok: true, game: { title: long(100000, 'T'), map: { v: 2, parts: [] } } }),
    hostile(peer) {
      peer.send({ type: 'chat', name: long(100000, 'n'), text: long(MB, 't') });
      peer.send({ type: 'chat', system: true, text: long(MB, 's') });
      peer.send({ type: 'roster', list: [{ id: 7, name: long(1000, 'm') }, { id: 2, name: long(10000, 'r') }] });
      peer.send({ type: 'players', list: [entry(2, 3, 8, long(100000, 'p'))] });
    },
    async check(page) {
      await until(page, () => document.querySelectorAll('#chatLog div').length >= 2 && net.others.size === 1);
      assert.equal(await page.title(), long(100, 'T') + '…');
      const lines = await textOf(page, '#chatLog div');
      assert.deepEqual(lines.slice(-2), [`${long(40, 'n')}…: ${long(300, 't')}…`, `${long(300, 's')}…`]);
      assert.deepEqual(await textOf(page, '#rosterList div'), [`${long(40, 'm')}… (you)`, `${long(40, 'r')}…`]);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#netInfo').textContent(), `Online as ${long(40, 'm')}… (ID 7) · 1 other player here`);
      // Every panel within the window, the menu's buttons on screen.
      const boxes = await page.evaluate(() =>
        ['chat', 'roster', 'resume', 'fullBtn', 'leave'].map((id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return [id, r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight];
        }),
      );
      assert.deepEqual(boxes.filter(([, inside]) => !inside), [], 'outside the window');
      await page.screenshot({ path: artifactPath('hostile-lengths.png') });
      await page.keyboard.press('Escape');
    },
  },
  {
    name: 'markup and direction overrides in names: shown as text, each name isolated',
    me: { id: 7, name: `${BIDI}Ann` },
    hostile(peer) {
      peer.send({ type: 'chat', name: `<b>${BIDI}Eve</b>`, text: 'hi <i>there</i>' });
      peer.send({ type: 'roster', list: [{ id: 7, name: `${BIDI}Ann` }, { id: 3, name: `<img src=x onerror="window.pwned=1">${BIDI}` }] });
      peer.send({ type: 'players', list: [entry(3, 3, 8, `${BIDI}<b>Eve</b>`)] });
    },
    async check(page) {
      await until(page, () => document.getElementById('rosterList').children.length === 2 && net.others.size === 1);
      const got = await page.evaluate(() => {
        const line = document.getElementById('chatLog').lastChild;
        const info = document.getElementById('netInfo');
        return {
          line: line.textContent,
          lineName: line.firstChild.nodeName + ' ' + line.firstChild.textContent,
          info: info.textContent,
          infoNames: [...info.querySelectorAll('bdi')].map((b) => b.textContent),
          roster: [...document.querySelectorAll('#rosterList div')].map((d) => d.firstChild.nodeName + ' ' + d.textContent),
          isolate: getComputedStyle(document.querySelector('#chatLog bdi')).unicodeBidi,
          markup: document.querySelectorAll('#chat b, #chat i, #roster img').length + ' ' + window.pwned,
        };
      });
      assert.deepEqual(got, {
        line: `<b>${BIDI}Eve</b>: hi <i>there</i>`,
        lineName: `BDI <b>${BIDI}Eve</b>`,
        info: `Online as ${BIDI}Ann (ID 7) · 1 other player here`,
        infoNames: [`${BIDI}Ann`, '7'],
        roster: [`BDI ${BIDI}Ann (you)`, `BDI <img src=x onerror="window.pwned=1">${BIDI}`],
        isolate: 'isolate',
        markup: '0 undefined',
      });
    },
  },
  {
    name: 'crowds: players lists of 5,000 at 20 a second, one of 50,000, and a roster of 100,000',
    hostile(peer) {
      const crowd = JSON.stringify({ type: 'players', list: around(5000) });
      peer.every(50, () => peer.send(crowd));
      peer.send({ type: 'roster', list: around(100000).map(([id, , , , , , , name]) => ({ id, name })) });
      setTimeout(() => peer.send({ type: 'players', list: around(50000) }), 500);
    },
    async check(page) {
      await until(page, () => document.getElementById('netInfo').textContent.endsWith(' · 5000 other players here'));
      await until(page, () => net.others.size === 50 && [...net.others.values()].every((o) => o.fig));
      await framesRun(page, 10);
      assert.deepEqual(await page.evaluate(() => [net.others.size, document.getElementById('rosterList').children.length]), [50, 31]);
      assert.equal((await textOf(page, '#rosterList div')).at(-1), '… and 99970 more');
    },
  },
  {
    name: 'churn: lists of 200 new players 20 times a second',
    hostile(peer) {
      let k = 0;
      peer.every(50, () => {
        k++;
        peer.send({ type: 'players', list: around(200, k * 1000) });
      });
    },
    async check(page) {
      await until(page, () => net.others.size === 50);
      const before = await page.evaluate(() => window.__frames);
      await page.waitForTimeout(2000);
      await framesRun(page, 10);
      const after = await page.evaluate(() => ({ frames: window.__frames, figures: R.scene.children.filter((c) => c.type === 'Group').length }));
      assert.ok(after.frames > before, 'frames ran during the churn');
      assert.ok(after.figures <= 60, `${after.figures} groups in the scene`);
    },
  },
  {
    name: 'a large map: 20,000 parts in the lookup answer',
    lookup: () => ({ ok: true, game: { title: 'Huge', map: { v: 2, parts: Array.from({ length: 20000 }, (_, i) => ({ p: [i % 200, 0, Math.floor(i / 200)], s: [1, 1, 1] })) } } }),
    hostile() {},
    async check(page) {
      await until(page, () => document.title === 'Huge');
      await framesRun(page, 3);
    },
  },
];

for (const row of ROWS) {
  test(row.name, async () => {
    hostile.me = row.me || { id: 7, name: 'Tester' };
    hostile.lookup = row.lookup ? row.lookup() : { ok: false };
    let turnHonest;
    const honestNow = new Promise((r) => (turnHonest = r));
    hostile.onLogin = (peer) => {
      row.hostile(peer);
      honestNow.then(() => honest(peer));
    };
    const { page, context, errors } = await openPage(env, {
      token: 'c0ffee',
      viewport: row.viewport,
      config: (route) => route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify({ server: hostile.url }) }),
    });
    try {
      await countFrames(page);
      await until(page, () => net && net.status === 'online');
      await row.check(page);
      await framesRun(page, 5);
      const renderer = await rendererBytes(env.browser);
      const heap = await heapBytes(page);
      const gpu = await page.evaluate(() => R.renderer.info.memory);
      console.log(`# ${row.name}: renderer ${(renderer / MB).toFixed(0)} MB, script heap ${(heap / MB).toFixed(0)} MB, textures ${gpu.textures}, geometries ${gpu.geometries}`);
      assert.ok(renderer < MAX_RENDERER_BYTES, `renderer ${renderer / MB} MB`);
      assert.ok(heap < MAX_HEAP_BYTES, `heap ${heap / MB} MB`);
      assert.ok(gpu.textures <= MAX_TEXTURES && gpu.geometries <= MAX_GEOMETRIES, JSON.stringify(gpu));

      hostile.quiet();
      turnHonest();
      await until(page, () => net.others.size === 1 && [...net.others.values()][0].fig && document.getElementById('chatLog').lastChild?.textContent === 'Honest: hello');
      await until(page, () => document.getElementById('netInfo').textContent.endsWith(' · 1 other player here'));
      assert.deepEqual(await textOf(page, '#rosterList div'), [`${cut(hostile.me.name)} (you)`, 'Honest']);
      await framesRun(page, 5);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}

test('a handshake that never completes: closed after 10 s, then the client reconnects as after any loss', async () => {
  hostile.me = { id: 7, name: 'Tester' };
  hostile.lookup = { ok: false };
  hostile.onLogin = honest;
  hostile.silent = 2; // the lookup and the first player connection
  const held = hostile.heldCount;
  const { page, context } = await openPage(env, {
    token: 'c0ffee',
    config: (route) => route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify({ server: hostile.url }) }),
    beforeGoto: (p) => p.clock.install(),
  });
  try {
    await countFrames(page);
    await page.clock.fastForward(6100); // the lookup gives up
    await until(page, () => net !== null);
    await untilHere(() => hostile.heldCount === held + 2, 'both handshakes held');
    assert.equal(await page.evaluate(() => [net.ws.readyState, document.getElementById('netInfo').textContent].join()), '0,Connecting to server…');
    await page.clock.fastForward(10100);
    await until(page, () => net.status === 'offline');
    await page.clock.fastForward(3100);
    await until(page, () => net.status === 'online' && net.others.size === 1);
    await page.clock.runFor(200);
    assert.equal(await page.locator('#netInfo').textContent(), 'Online as Tester (ID 7) · 1 other player here');
    const frames = await page.evaluate(() => window.__frames);
    await page.clock.runFor(200);
    assert.ok((await page.evaluate(() => window.__frames)) > frames, 'the frame loop runs');
  } finally {
    await context.close();
  }
});

test('without WebGL: a plain notice that 3D cannot be drawn, and chat, roster and connection still work', async () => {
  const noGl = await launch(['--disable-webgl', '--disable-3d-apis']);
  hostile.me = { id: 7, name: 'Tester' };
  hostile.lookup = { ok: false };
  hostile.onLogin = honest;
  try {
    const { page, context } = await openPage(
      { ...env, browser: noGl },
      {
        token: 'c0ffee',
        errors: false,
        config: (route) => route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify({ server: hostile.url }) }),
      },
    );
    await countFrames(page);
    await until(page, () => document.getElementById('chatLog').lastChild?.textContent === 'Honest: hello');
    assert.deepEqual(await textOf(page, '#rosterList div'), ['Tester (you)', 'Honest']);
    assert.equal(await page.locator('#no3d').textContent(), '3D graphics cannot be drawn on this machine (WebGL is not available). Chat and the player list still work.');
    assert.equal(await page.evaluate(() => [R.renderer, document.querySelectorAll('canvas').length].join()), ',0');
    await page.keyboard.press('-');
    await page.keyboard.type('still here');
    await page.keyboard.press('Enter');
    await until(page, () => document.getElementById('chatLog').lastChild.textContent === 'Tester: still here');
    await until(page, () => net.others.size === 1 && [...net.others.values()][0].fig !== null);
    await framesRun(page, 5);
    await page.screenshot({ path: artifactPath('hostile-no-webgl.png') });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#netInfo').textContent(), 'Online as Tester (ID 7) · 1 other player here');
    await context.close();
  } finally {
    await noGl.close();
  }
});

test('name tags drawn in one batch look as the same tags drawn one sprite at a time', async () => {
  hostile.me = { id: 7, name: 'Tester' };
  hostile.lookup = { ok: false };
  // Five players before the camera, two of them one behind the other, so that tags overlap.
  const list = [entry(1, -3, 2, 'Ann'), entry(2, 0, 0, 'Benedikt'), entry(3, 0.5, -6, 'Cleo'), entry(4, 4, 1, 'Dara'), entry(5, -6, -10, 'Eli')];
  hostile.onLogin = (peer) => peer.send({ type: 'players', list });
  const { page, context } = await openPage(env, {
    token: 'c0ffee',
    viewport: { width: 800, height: 500 },
    config: (route) => route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify({ server: hostile.url }) }),
  });
  try {
    await until(page, () => net && net.others.size === 5 && [...net.others.values()].every((o) => o.fig));
    await frames(page, 5);
    const got = await page.evaluate(() => {
      window.loop = function () {}; // the frame loop stops: everything stands still
      const batch = R.scene.children.find((c) => c.isTagBatch);
      const tags = [...batch.tags];
      const gl = R.renderer.getContext();
      const w = gl.drawingBufferWidth;
      const h = gl.drawingBufferHeight;
      const picture = () => {
        R.renderer.info.autoReset = false;
        R.renderer.info.reset();
        R.renderer.render(R.scene, R.camera);
        const px = new Uint8Array(w * h * 4);
        gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, px);
        return { px, calls: R.renderer.info.render.calls };
      };
      const differ = (a, b) => {
        let n = 0;
        for (let i = 0; i < a.length; i += 4) {
          if (Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > 24) n++;
        }
        return n;
      };
      const batched = picture();
      batch.visible = false;
      const none = picture();
      for (const t of tags) t.layers.set(0);
      const sprites = picture();
      return {
        tags: tags.length,
        shown: differ(batched.px, none.px),
        off: differ(batched.px, sprites.px),
        calls: [batched.calls, sprites.calls],
      };
    });
    console.log(`# tags: ${got.shown} pixels, ${got.off} differ; draw calls batched ${got.calls[0]}, one sprite at a time ${got.calls[1]}`);
    assert.equal(got.tags, 5);
    assert.ok(got.shown > 500, `the tags cover ${got.shown} pixels`);
    assert.ok(got.off <= got.shown / 50, `${got.off} of ${got.shown} pixels differ`);
    assert.equal(got.calls[1] - got.calls[0], 4, `draw calls ${got.calls}: one for five tags`);
  } finally {
    await context.close();
  }
});
