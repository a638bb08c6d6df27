'use strict';
// The other players: players lists, leave, figures loading late, gliding and name tags.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, online, settle, shown, plain } = require('./harness.js');

const entry = (id, x = 0, y = 0, z = 0, facing = 0, moving = 0, air = 0, name = 'P' + id) => [
  id, x, y, z, facing, moving, air, name,
];

test('a players list adds, updates and removes, and reports the count each time', async () => {
  const env = load();
  const { net, ws, reports } = online(env);
  ws.receive({ type: 'players', list: [entry(1, 1, 2, 3, 0.5, 1, 0), entry(2)] });
  assert.deepEqual(reports.at(-1), ['online', 2]);
  const one = net.others.get(1);
  assert.deepEqual(plain([one.pos, one.target, one.facing, one.targetFacing, one.walk]), [
    { x: 1, y: 2, z: 3 }, { x: 1, y: 2, z: 3 }, 0.5, 0.5, 0,
  ]);
  assert.equal(one.moving, true);
  assert.equal(one.air, false);
  await settle();
  assert.equal(shown(env).length, 2);

  ws.receive({ type: 'players', list: [entry(2, 5, 0, 5, 1, 'yes', 'yes'), entry(3)] });
  assert.deepEqual([...net.others.keys()], [2, 3]);
  assert.deepEqual(reports.at(-1), ['online', 2]);
  const two = net.others.get(2);
  assert.deepEqual(plain([two.target, two.targetFacing, two.moving, two.air]), [{ x: 5, y: 0, z: 5 }, 1, true, true]);
  assert.deepEqual(plain(two.pos), { x: 0, y: 0, z: 0 }, 'glides, does not jump');
  await settle();
  assert.equal(shown(env).length, 2, 'the figure of player 1 left the scene');

  ws.receive({ type: 'players', list: [] });
  assert.equal(net.others.size, 0);
  assert.equal(shown(env).length, 0);
});

test('ids compare by value and type: 7 and "7" are two players, leave of an unknown id does nothing', async () => {
  const env = load();
  const { net, ws, reports } = online(env);
  ws.receive({ type: 'players', list: [entry(7), entry('7')] });
  assert.equal(net.others.size, 2);
  const count = reports.length;
  for (const id of ['8', 8, null, undefined, [7], { id: 7 }, true]) ws.receive({ type: 'leave', id });
  assert.equal(net.others.size, 2);
  assert.equal(reports.length, count);
  ws.receive({ type: 'leave', id: '7' });
  assert.deepEqual([...net.others.keys()], [7]);
  await settle();
  assert.equal(shown(env).length, 1);
});

test('broken entries: unusable ids are skipped, a broken position keeps a listed player as it was', () => {
  const env = load();
  const { net, ws } = online(env);
  ws.receive({ type: 'players', list: [entry(1, 4, 0, 4)] });
  ws.receive({
    type: 'players',
    list: [null, 5, 'x', [], [{}], [null, 1, 1, 1, 0], [1, '9', 0, 0, 0], [2, 1, 2], entry(NaN), entry(1, 1e308), entry(1, 0, 0, 0, -1e308)],
  });
  assert.deepEqual([...net.others.keys()], [1]);
  assert.deepEqual(plain(net.others.get(1).target), { x: 4, y: 0, z: 4 });
  ws.receive({ type: 'players', list: { 0: entry(3) } });
  assert.deepEqual([...net.others.keys()], [1], 'a list that is not an array is ignored');
});

test('far behind its reported place, a player glides once more and then jumps', () => {
  const env = load();
  const { net, ws } = online(env);
  ws.receive({ type: 'players', list: [entry(1, 0, 0, 0)] });
  ws.receive({ type: 'players', list: [entry(1, 100, 0, 0)] });
  const o = net.others.get(1);
  assert.equal(o.pos.x, 0, 'the gap was 0 when the list came');
  net.update(1 / 60);
  assert.ok(Math.abs(o.pos.x - 20) < 1e-9, 'glides a fifth of the way at 60 frames a second');
  ws.receive({ type: 'players', list: [entry(1, 100, 0, 0)] });
  assert.equal(o.pos.x, 100, 'still 80 short: jumps');
  ws.receive({ type: 'players', list: [entry(1, 125, 0, 0)] });
  net.update(1 / 60);
  ws.receive({ type: 'players', list: [entry(1, 125, 0, 0)] });
  assert.ok(o.pos.x > 100 && o.pos.x < 125, 'within 30: keeps gliding');
});

test('update: glide by min(1, dt*12), turn the short way, walk phase only on the ground', async () => {
  const env = load();
  const { net, ws } = online(env);
  ws.receive({ type: 'players', list: [entry(1, 0, 0, 0, 3.1, 1, 0)] });
  await settle();
  ws.receive({ type: 'players', list: [entry(1, 10, 0, 0, -3.1, 1, 0)] });
  const o = net.others.get(1);
  net.update(1); // k capped at 1
  assert.equal(o.pos.x, 10);
  assert.ok(Math.abs(o.facing - (3.1 + 2 * Math.PI - 6.2)) < 1e-9, `facing ${o.facing}`);
  assert.ok(Math.abs(o.walk - 11) < 1e-9);
  assert.equal(o.fig.root.position.x, 10);
  assert.equal(o.fig.root.rotation.y, o.facing);
  const pose = env.poses.at(-1);
  assert.deepEqual([pose.fig === o.fig, pose.moving, pose.onGround, pose.walk], [true, true, true, o.walk]);

  ws.receive({ type: 'players', list: [entry(1, 10, 0, 0, 0, 1, 1)] });
  net.update(0.05);
  assert.ok(Math.abs(o.walk - 11) < 1e-9, 'no walking in the air');
  assert.equal(env.poses.at(-1).onGround, false);
  ws.receive({ type: 'players', list: [entry(1, 10, 0, 0, 0, 0, 0)] });
  net.update(0.05);
  assert.equal(env.poses.at(-1).moving, false);
});

test('a heading of 3.1 reported as -3.1 turns by about +0.083 in total', () => {
  const env = load();
  const { net, ws } = online(env);
  ws.receive({ type: 'players', list: [entry(1, 0, 0, 0, 3.1)] });
  ws.receive({ type: 'players', list: [entry(1, 0, 0, 0, -3.1)] });
  for (let i = 0; i < 120; i++) net.update(1 / 60);
  assert.ok(Math.abs(net.others.get(1).facing - 3.1 - 0.0832) < 1e-3);
});

test('before its figure has loaded a player still glides, and shows up at its current place', async () => {
  const env = load({ figures: 'manual' });
  const { net, ws } = online(env);
  ws.receive({ type: 'players', list: [entry(1, 0, 0, 0)] });
  ws.receive({ type: 'players', list: [entry(1, 6, 0, 0)] });
  net.update(1);
  assert.equal(env.poses.length, 0);
  env.resolveFigure(0);
  await settle();
  const root = shown(env)[0];
  assert.equal(root.position.x, 6);
  const tag = root.children.find((c) => c.type === 'Sprite');
  assert.ok(tag, 'name tag attached to the root');
});

test('the figure of a player who left while it loaded never enters the scene', async () => {
  const env = load({ figures: 'manual' });
  const { net, ws } = online(env);
  ws.receive({ type: 'players', list: [entry(1), entry(2)] });
  ws.receive({ type: 'leave', id: 1 });
  ws.receive({ type: 'players', list: [] }); // player 2 disappears from the list
  env.resolveFigure(0);
  env.resolveFigure(1);
  await settle();
  assert.equal(shown(env).length, 0);
  assert.equal(net.others.size, 0);
});

test('a player who leaves and comes back while the first figure loads gets exactly one figure', async () => {
  for (const order of [[0, 1], [1, 0]]) {
    const env = load({ figures: 'manual' });
    const { net, ws } = online(env);
    ws.receive({ type: 'players', list: [entry(1, 1, 0, 0)] });
    ws.receive({ type: 'leave', id: 1 });
    ws.receive({ type: 'players', list: [entry(1, 2, 0, 0)] });
    for (const i of order) env.resolveFigure(i);
    await settle();
    const roots = shown(env);
    assert.equal(roots.length, 1, `order ${order}`);
    assert.equal(roots[0], net.others.get(1).fig.root);
    ws.receive({ type: 'leave', id: 1 });
    assert.equal(shown(env).length, 0, 'and leave takes it away');
  }
});

test('a lost connection removes every player at once and reports offline with 0', async () => {
  const env = load();
  const { net, ws, reports } = online(env);
  ws.receive({ type: 'players', list: [entry(1), entry(2), entry(3)] });
  await settle();
  ws.close();
  assert.equal(net.others.size, 0);
  assert.equal(shown(env).length, 0);
  assert.deepEqual(reports.at(-1), ['offline', 0]);
});

test('name tags: the name as given, "Player" for empty or missing, drawn outline first', async () => {
  const cases = [
    ['Ann', 'Ann'],
    ['', 'Player'],
    [undefined, 'Player'],
    [null, 'Player'],
    [{ toString: 1 }, 'Player'],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
  ];
  for (const [name, text] of cases) {
    const env = load();
    const { ws } = online(env);
    const e = entry(1);
    e[7] = name;
    if (name === undefined) e.length = 7;
    ws.receive({ type: 'players', list: [e] });
    await settle();
    const calls = env.canvases.at(-1);
    const draws = calls.filter((c) => c[0] === 'strokeText' || c[0] === 'fillText');
    assert.deepEqual(draws, [['strokeText', text, 256, 64], ['fillText', text, 256, 64]], JSON.stringify(name));
  }
});

test('the name tag sprite: 4 x 1, 6 above the feet, drawn last and through walls', async () => {
  const env = load();
  const { ws } = online(env);
  ws.receive({ type: 'players', list: [entry(1)] });
  await settle();
  const tag = shown(env)[0].children.find((c) => c.type === 'Sprite');
  assert.deepEqual([tag.scale.x, tag.scale.y, tag.position.y, tag.renderOrder], [4, 1, 6, 10]);
  assert.equal(tag.material.depthTest, false);
  assert.equal(tag.material.transparent, true);
  const calls = Object.fromEntries(env.canvases.at(-1).filter((c) => c.length === 2));
  assert.deepEqual(
    [calls.font, calls.lineWidth, calls.strokeStyle, calls.fillStyle, calls.textAlign, calls.textBaseline],
    ['bold 56px sans-serif', 10, 'rgba(0,0,0,.8)', '#ffffff', 'center', 'middle'],
  );
});

/** Runs frames until every shown player has its figure (figures start a few per frame). */
async function allFigures(env, net) {
  for (let i = 0; i < 200 && [...net.others.values()].some((o) => !o.fig); i++) {
    net.update(1 / 60);
    await settle();
  }
}

const tagsOf = (env) => shown(env).map((root) => root.children.find((c) => c.type === 'Sprite'));
const batchOf = (env) => env.scene.children.filter((c) => c.isTagBatch);

test('name tags share one atlas and one batched draw; a leaving player frees its slot, the last one the atlas', async () => {
  const env = load();
  const { net, ws } = online(env);
  const list = (n, from = 1) => Array.from({ length: n }, (_, i) => entry(from + i));
  ws.receive({ type: 'players', list: list(20) });
  await allFigures(env, net);
  const tags = tagsOf(env);
  assert.equal(tags.length, 20);
  assert.equal(new Set(tags.map((t) => t.material.map)).size, 1, 'one picture for every tag');
  assert.equal(env.canvases.length, 1);
  // Each tag has a slot of its own, 512 x 128 of a 1024 pixels wide atlas.
  const corners = tags.map((t) => plain(Array.from(t.geometry.attributes.uv.array.slice(0, 2))).join());
  assert.equal(new Set(corners).size, 20);
  for (const t of tags) {
    const uv = t.geometry.attributes.uv.array;
    const rows = t.material.map.image.height / 128;
    assert.ok(Math.abs(uv[2] - uv[0] - 0.5) < 1e-9 && Math.abs(uv[5] - uv[1] - 1 / rows) < 1e-9, 'a slot is 512 x 128');
    assert.equal(t.layers.mask, 1 << 31, 'the sprite itself is not rendered');
  }
  const [batch] = batchOf(env);
  assert.equal(batchOf(env).length, 1);
  env.scene.updateMatrixWorld();
  assert.equal(batch.geometry.drawRange.count, 20 * 6, 'one draw holds all twenty tags');
  // The batch draws each tag where its sprite is, at its scale: here 6 above the feet, 4 x 1.
  const p = batch.geometry.attributes.position.array;
  const size = batch.geometry.attributes.size.array;
  assert.deepEqual([p[1], size[0], size[1]], [6, 4, 1]);
  // A hidden figure's tag is not drawn.
  shown(env)[0].visible = false;
  env.scene.updateMatrixWorld();
  assert.equal(batch.geometry.drawRange.count, 19 * 6);
  shown(env)[0].visible = true;
  // A tag that the page recolours leaves the batch and is drawn as the sprite it is.
  tags[1].material.color.set(0xff0000);
  env.scene.updateMatrixWorld();
  assert.equal(batch.geometry.drawRange.count, 19 * 6);
  assert.equal(tags[1].layers.mask, 1, 'on the cameras\' layer again');
  tags[1].material.color.set(0xffffff);

  // A player leaves: the picture stays (others use it), the slot is cleared and taken again.
  const picture = tags[0].material.map;
  let freed = false;
  picture.addEventListener('dispose', () => (freed = true));
  ws.receive({ type: 'players', list: list(20).filter((e) => e[0] !== 4) });
  assert.equal(freed, false, 'the shared picture is kept');
  ws.receive({ type: 'players', list: list(20).filter((e) => e[0] !== 4).concat([entry(4, 0, 0, 0, 0, 0, 0, 'New')]) });
  await allFigures(env, net);
  assert.equal(env.canvases.length, 1, 'no new picture');
  assert.equal(new Set(tagsOf(env).map((t) => plain(Array.from(t.geometry.attributes.uv.array.slice(0, 2))).join())).size, 20);

  // Most leave: the atlas shrinks and the tags that stay are drawn anew; all leave: it is freed.
  ws.receive({ type: 'players', list: list(3) });
  assert.ok(picture.image.height < 16 * 128, `shrunk to ${picture.image.height}`);
  const rows = picture.image.height / 128;
  for (const t of tagsOf(env)) assert.ok(t.geometry.attributes.uv.array[5] - t.geometry.attributes.uv.array[1] - 1 / rows < 1e-9);
  ws.receive({ type: 'players', list: [] });
  assert.equal(freed, true, 'the last tag frees the picture');
  assert.deepEqual(batchOf(env), [], 'and the batch leaves the scene');
});

test('crowds: the nearest 50 of a list are shown, all are counted, figures come a few per frame', async () => {
  const env = load();
  const { net, ws, reports } = online(env);
  let started = 0;
  const newFigure = env.Engine.newFigure;
  env.Engine.newFigure = () => (started++, newFigure());
  net.send({ pos: { x: 1000, y: 0, z: 0 }, facing: 0, moving: false, onGround: true });
  for (const n of [5000, 50000]) {
    // Players on a line along x, listed farthest first: the nearest are the last entries.
    const list = Array.from({ length: n }, (_, i) => entry(i, 1000 + (n - i), 0, 0));
    started = 0;
    ws.receive({ type: 'players', list });
    assert.deepEqual(reports.at(-1), ['online', n]);
    assert.equal(net.others.size, 50);
    const ids = [...net.others.keys()].sort((a, b) => a - b);
    assert.deepEqual([ids[0], ids.at(-1)], [n - 50, n - 1]);
    assert.ok(started <= 2, `${started} figures started with the list`);
    await allFigures(env, net);
    assert.equal(shown(env).length, 50);
  }
  // A shown player keeps its place against a newcomer only a little nearer.
  const kept = [...net.others.keys()];
  const edge = Math.min(...kept); // the farthest shown
  const list = kept.map((id) => entry(id, 1000 + (50000 - id), 0, 0)).concat([entry('new', 1000 + (50000 - edge) - 2, 0, 0)]);
  ws.receive({ type: 'players', list });
  assert.ok(!net.others.has('new'), 'no swap for 2 studs');
  list.at(-1)[1] = 1000 - 1;
  ws.receive({ type: 'players', list });
  assert.ok(net.others.has('new') && net.others.size === 50, 'but for a newcomer right next to us');
  // A leave of a shown player is reported at once.
  ws.receive({ type: 'leave', id: 'new' });
  assert.deepEqual(reports.at(-1), ['online', 50]);
});

test('churn: lists of 200 new players 20 times a second keep figures, pictures and the scene bounded', async () => {
  const env = load();
  const { net, ws } = online(env);
  let started = 0;
  let freed = 0;
  const newFigure = env.Engine.newFigure;
  env.Engine.newFigure = () =>
    newFigure().then((fig) => {
      started++;
      fig.root.traverse((o) => o.material && o.material.addEventListener('dispose', () => freed++));
      return fig;
    });
  let frames = 0;
  for (let k = 0; k < 20; k++) {
    ws.receive({ type: 'players', list: Array.from({ length: 200 }, (_, i) => entry(`${k}-${i}`, i % 20, 0, Math.floor(i / 20))) });
    for (let f = 0; f < 3; f++, frames++) {
      net.update(1 / 60);
      await settle();
    }
  }
  assert.ok(started <= 2 * (20 + frames), `${started} figures built`);
  assert.equal(freed, started - shown(env).length, 'every figure of a player who left, loaded or not, is freed');
  assert.ok(shown(env).length <= 50);
  assert.equal(env.scene.children.length, shown(env).length + batchOf(env).length);
  ws.receive({ type: 'players', list: [] });
  assert.equal(env.scene.children.length, 0);
});

test('a name of any length is cut for its tag, visibly, and never inside a surrogate pair', async () => {
  const cases = [
    ['x'.repeat(100000), 'x'.repeat(40) + '…'],
    ['x'.repeat(40), 'x'.repeat(40)],
    ['x'.repeat(39) + '😀' + 'y', 'x'.repeat(39) + '…'],
  ];
  for (const [name, text] of cases) {
    const env = load();
    const { ws } = online(env);
    ws.receive({ type: 'players', list: [entry(1, 0, 0, 0, 0, 0, 0, name)] });
    await settle();
    const drawn = env.canvases.at(-1).filter((c) => c[0] === 'fillText').map((c) => c[1]);
    assert.deepEqual(drawn, [text]);
  }
});
