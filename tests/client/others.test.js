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

test('name tags share pictures of 16 tags, and a leaving player hands its slot back', async () => {
  const env = load();
  const { ws } = online(env);
  const tags = () => shown(env).map((root) => root.children.find((c) => c.type === 'Sprite'));
  const list = (n, from = 1) => Array.from({ length: n }, (_, i) => entry(from + i));
  ws.receive({ type: 'players', list: list(20) });
  await settle();
  const maps = new Set(tags().map((t) => t.material.map));
  assert.equal(maps.size, 2, '20 tags on two pictures');
  assert.equal(env.canvases.length, 2);
  // Each tag shows its own slot: 16 different corners on the first picture.
  const corners = tags().map((t) => plain(Array.from(t.geometry.attributes.uv.array.slice(0, 2))).join());
  assert.equal(new Set(corners.slice(0, 16)).size, 16);
  for (const t of tags()) {
    const uv = t.geometry.attributes.uv.array;
    assert.ok(Math.abs(uv[2] - uv[0] - 0.5) < 1e-9 && Math.abs(uv[5] - uv[1] - 0.125) < 1e-9, 'a slot is 512 x 128 of 1024 x 1024');
  }

  // A player leaves: the picture stays (others use it), the slot is cleared and taken again.
  const leaving = tags()[3];
  let released = false;
  leaving.material.map.addEventListener('dispose', () => (released = true));
  const before = plain(Array.from(leaving.geometry.attributes.uv.array));
  ws.receive({ type: 'players', list: list(20).filter((e) => e[0] !== 4) });
  assert.equal(released, false, 'the shared picture is kept');
  ws.receive({ type: 'players', list: list(19).concat([entry(4, 0, 0, 0, 0, 0, 0, 'New')]) });
  await settle();
  const back = shown(env).find((root) => root.children.some((c) => c.type === 'Sprite' && c.material.map === leaving.material.map && plain(Array.from(c.geometry.attributes.uv.array)).join() === before.join()));
  assert.ok(back, 'the new tag takes the freed slot');
  assert.equal(env.canvases.length, 2, 'no new picture');
});
