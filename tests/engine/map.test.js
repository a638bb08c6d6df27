'use strict';
// Map normalisation: the number, text and colour rules, legacy rows, id repair, folder
// parents and cycles, and the guarantees on arbitrary input.
const test = require('node:test');
const assert = require('node:assert/strict');
const fc = require('fast-check');
const { loadEngine, plain } = require('../support/engine-vm.js');

const { Engine } = loadEngine();
const norm = (m) => plain(Engine.normalizeMap(m));
const EMPTY = { v: 2, name: 'My game', spawn: [0, 0, 0], parts: [], folders: [] };
const part = (extra) => Object.assign({ p: [0, 0, 0], s: [1, 1, 1] }, extra);
const onePart = (extra) => norm({ parts: [part(extra)] }).parts[0];

test('constants', () => {
  assert.equal(Engine.LAYER, 1.2);
  assert.equal(Engine.BASE_SIZE, 160);
  assert.equal(Engine.DEG, Math.PI / 180);
  assert.deepEqual(Object.entries(Engine.COLORS), [
    ['red', 0xd01012], ['orange', 0xfe8a18], ['yellow', 0xffcd03], ['lime', 0x9bd21f], ['green', 0x00852b],
    ['teal', 0x069d9f], ['blue', 0x0057a8], ['purple', 0x8a4fb8], ['white', 0xf4f4f4], ['black', 0x2a2a2a],
  ]);
});

test('values that are not records give the empty map', () => {
  for (const m of [undefined, null, false, 0, '', true, 5, 'map', [], [1, 2], () => 1]) {
    assert.deepEqual(norm(m), EMPTY, String(m));
  }
  assert.deepEqual(Object.keys(Engine.normalizeMap({})), ['v', 'name', 'spawn', 'parts', 'folders']);
});

test('number rule on part sizes (default 1, at least 0.001)', () => {
  const cases = [
    [5, 5],
    ['5', 5],
    [' 2.5 ', 2.5],
    ['0x10', 16],
    ['0O10', 8],
    ['0b11', 3],
    ['-0x10', 1], // signed hexadecimal is not a number
    ['1e2', 100],
    ['.5', 0.5],
    ['', 0.001], // empty text is 0
    [null, 0.001],
    [false, 0.001],
    [true, 1],
    ['Infinity', 1],
    ['abc', 1],
    [Infinity, 1],
    [[], 0.001],
    [[7], 7],
    [['8'], 8],
    [[null], 0.001],
    [[1, 2], 1],
    [{}, 1],
    [{ valueOf: () => 3 }, 1], // records never count as numbers
    [undefined, 1],
    [-3, 0.001],
  ];
  for (const [input, want] of cases) {
    const s = onePart({ s: [input, input, input] }).s;
    assert.deepEqual(s, [want, want, want], JSON.stringify(input));
  }
});

test('number rule never throws on values without a primitive form', () => {
  const odd = Object.create(null);
  const p = onePart({ p: [[odd], Symbol('x'), 10n] });
  assert.deepEqual(p.p, [0, 0, 10]);
});

test('name and spawn', () => {
  const cases = [
    [{ name: 'x'.repeat(50) }, 'x'.repeat(40)],
    [{ name: 0 }, 'My game'],
    [{ name: '' }, 'My game'],
    [{ name: false }, 'My game'],
    [{ name: null }, 'My game'],
    [{ name: 7 }, '7'],
    [{ name: true }, 'true'],
    [{ name: [1, 'a'] }, '1,a'],
    [{ name: '😀'.repeat(25) }, '😀'.repeat(20)],
  ];
  for (const [m, want] of cases) assert.equal(norm(m).name, want, JSON.stringify(m));

  const spawns = [
    [[1, '2', null], [1, 2, 0]],
    [[1, 2], [0, 0, 0]],
    [[1, 2, 3, 4], [0, 0, 0]],
    ['1,2,3', [0, 0, 0]],
    [[NaN, 'x', 4], [0, 0, 4]],
  ];
  for (const [spawn, want] of spawns) assert.deepEqual(norm({ spawn }).spawn, want, JSON.stringify(spawn));
});

test('parts: field defaults, rotation, text and order of fields', () => {
  const p = norm({ parts: [{ p: ['1', 2, 3], s: [0, -3, 2] }] }).parts[0];
  assert.deepEqual(p, { id: 1, n: 'Part', p: [1, 2, 3], s: [0.001, 0.001, 2], r: [0, 0, 0], c: 0xa3a2a5, t: '', f: 0 });
  assert.deepEqual(Object.keys(p), ['id', 'n', 'p', 's', 'r', 'c', 't', 'f']);

  assert.deepEqual(onePart({ s: [null, 2, 2] }).s, [0.001, 2, 2]);
  assert.deepEqual(onePart({ r: [450, -450, 360] }).r, [90, -90, 0]);
  assert.deepEqual(onePart({ r: [-90, 720.5, '30'] }).r, [-90, 0.5, 30]);
  assert.ok(Object.is(onePart({ r: [-360, 0, 0] }).r[0], 0), '-360 reduces to 0, not -0');
  assert.deepEqual(onePart({ r: [1, 2] }).r, [0, 0, 0]);
  assert.equal(onePart({ t: 'y'.repeat(40) }).t, 'y'.repeat(30));
  assert.equal(onePart({ t: 5 }).t, '');
  assert.equal(onePart({ t: 'tile' }).t, 'tile');
  assert.equal(onePart({ n: 'z'.repeat(41) }).n, 'z'.repeat(40));
  assert.equal(onePart({ id: '5' }).id, 5);
});

test('parts without three-entry p and s are dropped', () => {
  const parts = [
    { p: [0, 0, 0] },
    { p: [0, 0, 0, 0], s: [1, 1, 1] },
    { p: [0, 0], s: [1, 1, 1] },
    { p: '0,0,0', s: [1, 1, 1] },
    null,
    7,
    [1, 2, 3],
    part({ n: 'kept' }),
  ];
  assert.deepEqual(norm({ parts }).parts.map((p) => p.n), ['kept']);
});

test('colour rule', () => {
  const cases = [
    ['red', 0xd01012],
    ['Red', 0xa3a2a5],
    ['constructor', 0xa3a2a5],
    ['toString', 0xa3a2a5],
    [-1, 0xffffff],
    [16777216, 0],
    [16777216 + 5, 5],
    [255.9, 255],
    [-255.9, 0xffff01],
    ['255', 255],
    ['0xff00', 0xff00],
    [2 ** 32 + 7, 7],
    [1e20, 1e20 % 2 ** 32 & 0xffffff],
    [undefined, 0xa3a2a5],
    [null, 0],
    ['nope', 0xa3a2a5],
  ];
  for (const [c, want] of cases) assert.equal(onePart({ c }).c, want, String(c));
});

test('legacy bricks', () => {
  const m = norm({
    name: 'Old',
    spawn: [0, 0.4, 8],
    bricks: [
      [0, 0, 8, 6, 0.4, 6, 16053492],
      [1, 2, 3, 4, 5, 6],
      [1, 2, 3, 'wide', 2, 0, 'blue', 'ignored'],
      'row',
      [null, null, null, null, null, null, null],
    ],
    coins: [[1, 2, 3]],
  });
  assert.deepEqual(m.parts, [
    { id: 1, n: 'Part', p: [0, 0.2, 8], s: [6, 0.4, 6], r: [0, 0, 0], c: 0xf4f4f4, t: 'tile', f: 0 },
    { id: 2, n: 'Part', p: [1, 3, 3], s: [0, 2, 0], r: [0, 0, 0], c: 0x0057a8, t: 'tile', f: 0 },
    { id: 3, n: 'Part', p: [0, 0, 0], s: [0, 0, 0], r: [0, 0, 0], c: 0, t: 'tile', f: 0 },
  ]);
  assert.equal(m.name, 'Old');
  assert.equal('coins' in m, false);

  const both = norm({ parts: [part({ n: 'new' })], bricks: [[0, 0, 0, 1, 1, 1, 0]] });
  assert.deepEqual(both.parts.map((p) => p.n), ['new']);
  const noList = norm({ parts: 'none', bricks: [[0, 0, 0, 1, 1, 1, 0]] });
  assert.equal(noList.parts.length, 1, 'bricks are read when parts is not a list');
});

test('folders: entries kept, limit and defaults', () => {
  const m = norm({ folders: [null, 3, 'x', true, [], { n: 'A' }, { id: 9, n: '', f: '9' }] });
  assert.deepEqual(m.folders, [
    { id: 10, n: 'Folder', f: 0 },
    { id: 11, n: 'A', f: 0 },
    { id: 9, n: 'Folder', f: 0 },
  ]);
  assert.deepEqual(Object.keys(m.folders[0]), ['id', 'n', 'f']);

  const many = [];
  for (let i = 0; i < 1500; i++) many.push(i % 3 === 0 ? null : { id: i + 1, n: 'F' + (i + 1) });
  const f = norm({ folders: many }).folders;
  assert.equal(f.length, 1000);
  assert.equal(f[999].n, many.filter(Boolean)[999].n);
});

test('id repair', () => {
  const dup = norm({ folders: [{ id: 3 }, { id: 3 }], parts: [part({ id: 0 }), part({ id: 2.5 })] });
  assert.deepEqual(dup.folders.map((f) => f.id), [3, 4]);
  assert.deepEqual(dup.parts.map((p) => p.id), [5, 6]);

  const clash = norm({ folders: [{ id: 4 }], parts: [part({ id: 4 }), part({ id: 7 }), part({ id: 7 }), part({ id: -2 })] });
  assert.deepEqual(clash.folders.map((f) => f.id), [4]);
  assert.deepEqual(clash.parts.map((p) => p.id), [8, 7, 9, 10]);

  // A later duplicate never takes an id that a later object keeps.
  const ahead = norm({ parts: [part({ id: 1 }), part({ id: 1 }), part({ id: 2 })] });
  assert.deepEqual(ahead.parts.map((p) => p.id), [1, 3, 2]);

  // Ids beyond exact integers are replaced, and counting never produces a duplicate.
  const big = norm({ parts: [part({ id: 2 ** 53 - 1 }), part({ id: 0 }), part({ id: 0 }), part({ id: 2 ** 60 })] });
  const ids = big.parts.map((p) => p.id);
  assert.equal(new Set(ids).size, 4);
  assert.ok(ids.every((id) => Number.isSafeInteger(id) || id === 2 ** 53));
});

test('folder parents and cycles', () => {
  const cases = [
    {
      what: 'two-folder cycle: the first moves to the Workspace',
      folders: [{ id: 1, f: 2 }, { id: 2, f: 1 }],
      want: [0, 1],
    },
    { what: 'own parent', folders: [{ id: 1, f: 1 }], want: [0] },
    {
      what: 'three-folder cycle listed out of order',
      folders: [{ id: 2, f: 3 }, { id: 1, f: 2 }, { id: 3, f: 1 }],
      want: [0, 2, 1],
    },
    {
      what: 'parent is a part, missing, fractional or the Workspace',
      folders: [{ id: 1, f: 10 }, { id: 2, f: 99 }, { id: 3, f: 1.5 }, { id: 4, f: 0 }, { id: 5, f: '1' }],
      want: [0, 0, 0, 0, 1],
    },
    {
      what: 'a chain into a cycle: the cycle breaks at its first folder, the chain stays',
      folders: [{ id: 1, f: 2 }, { id: 2, f: 3 }, { id: 3, f: 2 }],
      want: [2, 0, 2],
    },
  ];
  for (const c of cases) {
    const m = norm({ folders: c.folders, parts: [part({ id: 10 })] });
    assert.deepEqual(m.folders.map((f) => f.f), c.want, c.what);
  }

  // A folder id that lost a duplicate is named by the first holder afterwards.
  const moved = norm({ folders: [{ id: 1 }, { id: 1, f: 1 }], parts: [part({ f: 1 }), part({ f: 2 }), part({ f: 5 })] });
  assert.deepEqual(moved.folders, [{ id: 1, n: 'Folder', f: 0 }, { id: 2, n: 'Folder', f: 1 }]);
  assert.deepEqual(moved.parts.map((p) => p.f), [1, 2, 0]);
});

test('a long chain of 1000 folders stays intact', () => {
  const folders = [];
  for (let i = 1; i <= 1000; i++) folders.push({ id: i, f: i - 1 });
  const m = norm({ folders });
  assert.deepEqual(m.folders.map((f) => f.f), folders.map((f) => f.f));
  folders[0].f = 1000; // closes the chain into one cycle
  const c = norm({ folders });
  assert.equal(c.folders.filter((f) => f.f === 0).length, 1);
  assert.equal(c.folders[0].f, 0);
});

test('many parts are all kept', () => {
  const parts = [];
  for (let i = 0; i < 5000; i++) parts.push(part({ id: i + 1 }));
  assert.equal(Engine.normalizeMap({ parts }).parts.length, 5000);
});

test('the argument is never changed and never shared', () => {
  const input = {
    name: 'n',
    spawn: [1, 2, 3],
    parts: [part({ id: 3, f: 9, r: [400, 0, 0] }), part({ id: 3 })],
    folders: [{ id: 1, f: 1 }],
  };
  const before = JSON.stringify(input);
  const m = Engine.normalizeMap(input);
  assert.equal(JSON.stringify(input), before);
  m.spawn[0] = 99;
  m.parts[0].p[0] = 99;
  m.parts[0].s[0] = 99;
  m.folders[0].n = 'changed';
  assert.equal(JSON.stringify(input), before);
  assert.notEqual(m.parts[1].p, input.parts[1].p);
});

// Property: whatever JSON-like value comes in, the record meets every guarantee.
const jsonValue = fc.letrec((tie) => ({
  value: fc.oneof(
    { depthSize: 'small', withCrossShrink: true },
    fc.constant(null),
    fc.boolean(),
    fc.double(),
    fc.integer({ min: -5, max: 20 }),
    fc.constantFrom('', ' 3 ', '0x1f', 'red', 'Infinity', 'tile', '-2'),
    fc.string(),
    fc.array(tie('value'), { maxLength: 4 }),
    fc.dictionary(fc.constantFrom('id', 'n', 'f', 'p', 's', 'r', 'c', 't'), tie('value'), { maxKeys: 5 })
  ),
}));
const triple = fc.array(jsonValue.value, { minLength: 3, maxLength: 3 });
const partLike = fc.record(
  { id: jsonValue.value, n: jsonValue.value, p: triple, s: triple, r: fc.oneof(triple, jsonValue.value), c: jsonValue.value, t: jsonValue.value, f: jsonValue.value },
  { requiredKeys: ['p', 's'] }
);
const folderLike = fc.record({ id: fc.oneof(fc.integer({ min: -2, max: 12 }), jsonValue.value), n: jsonValue.value, f: fc.oneof(fc.integer({ min: 0, max: 12 }), jsonValue.value) });
const mapLike = fc.oneof(
  jsonValue.value,
  fc.record(
    {
      name: jsonValue.value,
      spawn: fc.oneof(triple, jsonValue.value),
      parts: fc.array(fc.oneof(partLike, jsonValue.value), { maxLength: 12 }),
      folders: fc.array(fc.oneof(folderLike, jsonValue.value), { maxLength: 12 }),
      bricks: fc.array(fc.array(jsonValue.value, { minLength: 6, maxLength: 9 }), { maxLength: 5 }),
    },
    { requiredKeys: [] }
  )
);

const isText = (v, limit) => typeof v === 'string' && v.length <= limit;
const finite3 = (v) => Array.isArray(v) && v.length === 3 && v.every(Number.isFinite);

function checkGuarantees(m, legacy) {
  assert.deepEqual(Object.keys(m), ['v', 'name', 'spawn', 'parts', 'folders']);
  assert.equal(m.v, 2);
  assert.ok(isText(m.name, 40));
  assert.ok(finite3(m.spawn));
  assert.ok(Array.isArray(m.parts) && Array.isArray(m.folders) && m.folders.length <= 1000);
  const ids = new Set();
  const folderIds = new Set(m.folders.map((f) => f.id));
  for (const o of [...m.folders, ...m.parts]) {
    assert.ok(Number.isInteger(o.id) && o.id >= 1, 'id ' + o.id);
    assert.ok(!ids.has(o.id), 'unique id ' + o.id);
    ids.add(o.id);
    assert.ok(o.f === 0 || folderIds.has(o.f), 'reference ' + o.f);
  }
  const parent = new Map(m.folders.map((f) => [f.id, f.f]));
  for (const f of m.folders) {
    assert.deepEqual(Object.keys(f), ['id', 'n', 'f']);
    assert.ok(isText(f.n, 40));
    assert.notEqual(f.f, f.id);
    let cur = f.f;
    for (let steps = 0; cur !== 0; steps++) {
      assert.ok(steps <= 1000, 'folder tree has a cycle');
      cur = parent.get(cur);
    }
  }
  for (const p of m.parts) {
    assert.deepEqual(Object.keys(p), ['id', 'n', 'p', 's', 'r', 'c', 't', 'f']);
    assert.ok(isText(p.n, 40));
    assert.ok(finite3(p.p) && finite3(p.s) && finite3(p.r));
    if (!legacy) assert.ok(p.s.every((v) => v >= 0.001));
    assert.ok(p.r.every((v) => v > -360 && v < 360));
    assert.ok(Number.isInteger(p.c) && p.c >= 0 && p.c <= 0xffffff);
    assert.ok(isText(p.t, 30));
  }
}

test('property: any JSON-like value yields a valid record and leaves the input as it was', () => {
  fc.assert(
    fc.property(mapLike, (input) => {
      const before = JSON.stringify(input);
      const m = Engine.normalizeMap(input);
      assert.equal(JSON.stringify(input), before);
      const legacy = input !== null && typeof input === 'object' && !Array.isArray(input.parts) && Array.isArray(input.bricks);
      checkGuarantees(m, legacy);
    }),
    { numRuns: 400 }
  );
});

test('a map of more parts than the limit keeps the first 100000 and says so', () => {
  const warnings = [];
  const ctx = loadEngine({ console: { warn: (...a) => warnings.push(a.join(' ')), log() {}, error() {} } });
  const LIMIT = 100000;
  const many = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, p: [i, 0, 0], s: [1, 1, 1] }));
  const rows = (n) => Array.from({ length: n }, (_, i) => [i, 0, 0, 1, 1, 1, 'red']);
  const cases = [
    { what: 'exactly the limit', map: { parts: many(LIMIT) }, kept: LIMIT, warned: false },
    { what: 'one more', map: { name: 'Big', parts: many(LIMIT + 1) }, kept: LIMIT, warned: true },
    { what: 'entries that make no part do not count', map: { parts: [...many(LIMIT), { p: [0] }, null, 7] }, kept: LIMIT, warned: false },
    { what: 'legacy rows', map: { bricks: rows(LIMIT + 5) }, kept: LIMIT, warned: true },
  ];
  for (const c of cases) {
    warnings.length = 0;
    const m = ctx.Engine.normalizeMap(c.map);
    assert.equal(m.parts.length, c.kept, c.what);
    assert.equal(m.parts[LIMIT - 1].p[0], LIMIT - 1, `${c.what}: the first parts, in order`);
    assert.equal(warnings.length, c.warned ? 1 : 0, c.what);
  }
  warnings.length = 0;
  ctx.Engine.normalizeMap({ name: 'Big', parts: many(LIMIT + 1) });
  assert.equal(warnings[0], 'The map "Big" has more than 100000 parts; only the first 100000 are shown.');
});
