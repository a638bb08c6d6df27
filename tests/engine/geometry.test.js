'use strict';
// Turned-part geometry: the turned test, oriented boxes and the separating-axis push-out.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine, plain } = require('../support/engine-vm.js');

const ctx = loadEngine();
const { Engine, THREE } = ctx;
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
const part = (p, s, r) => ({ p, s, r });

test('isTurned', () => {
  const cases = [
    [{ r: [0, 0, 0] }, false],
    [{}, false],
    [{ r: null }, false],
    [{ r: [0, 0, 0.5] }, true],
    [{ r: [-90, 0, 0] }, true],
    [{ r: [0, 1e-9, 0] }, true],
  ];
  for (const [p, want] of cases) assert.equal(Engine.isTurned(p), want, JSON.stringify(p));
});

test('turnedBox axes are the columns of the XYZ Euler rotation', () => {
  const angles = [[0, 0, 0], [30, 0, 0], [0, 45, 0], [0, 0, 60], [10, 20, 30], [-75, 135, 200]];
  for (const r of angles) {
    const o = Engine.turnedBox(part([1, 2, 3], [2, 4, 6], r));
    const m = new THREE.Matrix4().makeRotationFromEuler(new THREE.Euler(r[0] * Engine.DEG, r[1] * Engine.DEG, r[2] * Engine.DEG, 'XYZ'));
    const e = m.elements; // column-major
    for (let col = 0; col < 3; col++) {
      for (let row = 0; row < 3; row++) {
        assert.ok(near(o.u[col][row], e[col * 4 + row]), `r=${r} u[${col}][${row}]`);
      }
    }
    assert.deepEqual(plain(o.c), [1, 2, 3]);
    assert.deepEqual(plain(o.e), [1, 2, 3]);
  }
});

test('turnedBox bounds', () => {
  const q = Engine.turnedBox(part([0, 0, 0], [4, 2, 2], [0, 90, 0]));
  for (const [k, want] of [['minX', -1], ['maxX', 1], ['minY', -1], ['maxY', 1], ['minZ', -2], ['maxZ', 2]]) {
    assert.ok(near(q[k], want), k);
  }
  const h = Engine.turnedBox(part([10, 0, -5], [4, 2, 2], [0, 45, 0]));
  const ext = 3 / Math.SQRT2;
  assert.ok(near(h.minX, 10 - ext) && near(h.maxX, 10 + ext));
  assert.ok(near(h.minZ, -5 - ext) && near(h.maxZ, -5 + ext));
  assert.ok(near(h.minY, -1) && near(h.maxY, 1));

  const c = { p: [1, 2, 3], s: [1, 1, 1], r: [0, 0, 0] };
  const o = Engine.turnedBox(c);
  c.p[0] = 50;
  assert.equal(o.c[0], 1, 'the centre is a copy');
});

// pushOut is private to the engine script; the loader exposes it.
const probe = loadEngine({ internals: ['pushOut'] });
const pushOut = (c, e, o) => {
  const r = probe.internals.pushOut(c, e, o);
  return r ? { n: plain(r.n), d: r.d } : null;
};
const box = (p, s, r) => probe.Engine.turnedBox({ p, s, r });

test('pushOut: apart, touching and overlapping', () => {
  const o = box([0, 0, 0], [2, 2, 2], [0, 45, 0]); // a diamond in plan, reaching √2 along x and z
  const cases = [
    { what: 'far away', c: [10, 0, 0], e: [0.5, 0.5, 0.5], want: null },
    { what: 'apart on a part axis only', c: [1.4, 0, 1.4], e: [0.5, 0.5, 0.5], want: null },
    { what: 'touching on top', c: [0, 2, 0], e: [1, 1, 1], want: null },
    { what: 'standing slightly in from above', c: [0, 1.9, 0], e: [0.5, 1, 0.5], wantN: [0, 1, 0], wantD: 0.1 },
    { what: 'pushed down from below', c: [0, -1.75, 0], e: [0.5, 1, 0.5], wantN: [0, -1, 0], wantD: 0.25 },
  ];
  for (const c of cases) {
    const r = pushOut(c.c, c.e, o);
    if (c.want === null) {
      assert.equal(r, null, c.what);
      continue;
    }
    assert.ok(r, c.what);
    assert.deepEqual(r.n.map((v) => Math.round(v * 1e9) / 1e9), c.wantN, c.what);
    assert.ok(near(r.d, c.wantD), `${c.what}: d=${r.d}`);
  }
});

test('pushOut: a wall at 45 degrees pushes along its own axis', () => {
  const o = box([0, 0, 0], [2, 10, 2], [0, 45, 0]);
  const r = pushOut([1.2, 0, 1.2], [0.5, 1, 0.5], o);
  assert.ok(r);
  // The part's x axis after 45 degrees about y is (cos 45, 0, -sin 45); the box sits at +x +z,
  // so the way out is the part's z axis (sin 45, 0, cos 45).
  assert.ok(near(r.n[0], Math.SQRT1_2, 1e-9) && near(r.n[1], 0) && near(r.n[2], Math.SQRT1_2, 1e-9), JSON.stringify(r));
  // Depth: both half lengths along n (1 for the wall, 0.5·√2 for the box) minus the centre distance.
  assert.ok(near(r.d, 1 + Math.SQRT2 * 0.5 - Math.SQRT2 * 1.2, 1e-9));
});

test('pushOut: equal overlaps keep the earlier axis, and the normal points at the box', () => {
  // Axes exactly along the world's: the same overlap shows up on several axes.
  const o = { c: [0, 0, 0], e: [1, 1, 1], u: [[1, 0, 0], [0, 1, 0], [0, 0, 1]] };
  const cases = [
    { c: [0, 0, 0], n: [1, 0, 0], d: 2, what: 'centred: world x, distance 0 counts as +' },
    { c: [0.5, 0.5, 0], n: [1, 0, 0], d: 1.5, what: 'x and y alike: x first' },
    { c: [0, -0.5, 0.5], n: [0, -1, 0], d: 1.5, what: 'y and z alike, below: -y' },
    { c: [0, 0, -1.25], n: [0, 0, -1], d: 0.75, what: 'smallest overlap wins' },
    { c: [0, 0, 2], n: null, what: 'touching faces are apart' },
  ];
  for (const c of cases) {
    const r = pushOut(c.c, [1, 1, 1], o);
    if (!c.n) {
      assert.equal(r, null, c.what);
      continue;
    }
    assert.deepEqual(r, { n: c.n, d: c.d }, c.what);
  }
});
