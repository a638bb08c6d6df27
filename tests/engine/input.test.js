'use strict';
// Keyboard table, movement direction and the on-screen stick, driven by synthetic events.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine } = require('../support/engine-vm.js');

const page = loadEngine();
const { Engine, document } = page;

function near(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) < 1e-4, `${what}: ${actual} is not ${expected}`);
}

function hold(codes) {
  page.fire(page, 'blur', { bubbles: false });
  for (const code of codes) page.key('keydown', code);
}

test('moveInput turns keys and stick into a direction relative to the camera', async (t) => {
  const cases = [
    { name: 'W and D diagonal is no faster', keys: ['KeyW', 'KeyD'], yaw: 0, want: [Math.SQRT1_2, -Math.SQRT1_2] },
    { name: 'the arrows act like the letters', keys: ['ArrowUp', 'ArrowRight'], yaw: 0, want: [Math.SQRT1_2, -Math.SQRT1_2] },
    { name: 'W at yaw pi/2', keys: ['KeyW'], yaw: Math.PI / 2, want: [-1, 0] },
    { name: 'S at yaw 0 walks toward the camera', keys: ['KeyS'], yaw: 0, want: [0, 1] },
    { name: 'A at yaw 0 walks left', keys: ['KeyA'], yaw: 0, want: [-1, 0] },
    { name: 'D at yaw pi/2 walks right of the view', keys: ['KeyD'], yaw: Math.PI / 2, want: [0, -1] },
    { name: 'stick half up is not normalised', keys: [], touch: { x: 0, y: -0.5 }, yaw: 0, want: [0, -0.5] },
    { name: 'stick right', keys: [], touch: { x: 1, y: 0 }, yaw: 0, want: [1, 0] },
    { name: 'W and the stick fully up are limited to 1', keys: ['KeyW'], touch: { x: 0, y: -1 }, yaw: 0, want: [0, -1] },
    { name: 'W and ArrowUp count once', keys: ['KeyW', 'ArrowUp'], touch: { x: 0, y: 0.5 }, yaw: 0, want: [0, -0.5] },
    { name: 'opposite keys cancel', keys: ['KeyW', 'KeyS'], yaw: 0, want: [0, 0] },
    { name: 'nothing held', keys: [], yaw: 1, want: [0, 0] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      hold(c.keys);
      const m = Engine.moveInput(c.yaw, c.touch);
      near(m.x, c.want[0], 'x');
      near(m.z, c.want[1], 'z');
    });
  }
  hold([]);
});

test('keyboard listeners', async (t) => {
  await t.test('a press is recorded until its release; Space and arrows do not scroll', () => {
    for (const [code, prevented] of [['Space', true], ['ArrowUp', true], ['ArrowDown', true], ['ArrowLeft', true], ['ArrowRight', true], ['KeyW', false], ['ShiftLeft', false]]) {
      const down = page.key('keydown', code);
      assert.equal(Engine.keys[code], true, code);
      assert.equal(down.defaultPrevented, prevented, code + ' default');
      page.key('keyup', code);
      assert.equal(Engine.keys[code], false, code + ' released');
    }
  });

  await t.test('keys typed into a text field are ignored, but their release is not', () => {
    hold([]);
    for (const tag of ['input', 'textarea']) {
      const field = document.createElement(tag);
      document.body.appendChild(field);
      const ev = page.fire(field, 'keydown', { code: 'Space', key: ' ' });
      assert.equal(Engine.keys.Space, false, 'not recorded from ' + tag);
      assert.equal(ev.defaultPrevented, false, 'a space is still typed into ' + tag);
      // Held before the field took the focus: walking continues until the release.
      page.key('keydown', 'KeyW');
      assert.equal(Engine.moveInput(0).z, -1);
      page.fire(field, 'keyup', { code: 'KeyW', key: 'w' });
      assert.equal(Engine.keys.KeyW, false);
      field.remove();
    }
  });

  await t.test('losing the window focus releases every key', () => {
    hold(['KeyW', 'KeyD', 'Space']);
    page.fire(page, 'blur', { bubbles: false });
    assert.deepEqual(
      ['KeyW', 'KeyD', 'Space'].map((c) => Engine.keys[c]),
      [false, false, false]
    );
    const m = Engine.moveInput(0);
    assert.equal(Math.hypot(m.x, m.z), 0);
  });
});

// A stick of 120 x 120 CSS pixels at (100, 500): its centre is at (160, 560).
function stickFixture(withJump) {
  const stick = document.createElement('div');
  stick.getBoundingClientRect = () => ({ left: 100, top: 500, width: 120, height: 120, right: 220, bottom: 620 });
  const knob = document.createElement('div');
  stick.appendChild(knob);
  const jumpBtn = withJump === false ? undefined : document.createElement('div');
  const touch = Engine.touchControls(stick, knob, jumpBtn);
  const ptr = (type, id, dx, dy) => page.fire(stick, type, { pointerId: id, pointerType: 'touch', clientX: 160 + dx, clientY: 560 + dy });
  const knobAt = () => {
    const m = /^translate\((-?[\d.e-]+)px, (-?[\d.e-]+)px\)$/.exec(knob.style.transform);
    return m ? [Number(m[1]), Number(m[2])] : knob.style.transform;
  };
  return { stick, knob, jumpBtn, touch, ptr, knobAt };
}

test('touch stick', async (t) => {
  await t.test('starts at rest', () => {
    const { touch } = stickFixture();
    assert.deepEqual({ ...touch }, { x: 0, y: 0, jump: false });
  });

  await t.test('deflection within the 45 pixel reach, and beyond it', () => {
    const cases = [
      { d: [27, -36], want: [0.6, -0.8], knob: [27, -36] },
      { d: [9, 0], want: [0.2, 0], knob: [9, 0] },
      { d: [60, 80], want: [0.6, 0.8], knob: [27, 36] },
      { d: [-450, 0], want: [-1, 0], knob: [-45, 0] },
    ];
    for (const c of cases) {
      const { touch, ptr, knobAt, stick } = stickFixture();
      ptr('pointerdown', 1, c.d[0], c.d[1]);
      assert.ok(stick.hasPointerCapture(1), 'the pointer is captured');
      near(touch.x, c.want[0], 'x');
      near(touch.y, c.want[1], 'y');
      assert.ok(Math.hypot(touch.x, touch.y) <= 1 + 1e-12);
      const [kx, ky] = knobAt();
      near(kx, c.knob[0], 'knob x');
      near(ky, c.knob[1], 'knob y');
    }
  });

  await t.test('one tracked pointer: a new press takes over, other pointers are ignored', () => {
    const { touch, ptr, knobAt } = stickFixture();
    ptr('pointerdown', 1, 45, 0);
    ptr('pointermove', 2, 0, 45);
    assert.deepEqual([touch.x, touch.y], [1, 0], 'a move of an untracked pointer is ignored');
    ptr('pointerdown', 2, 0, -45);
    assert.deepEqual([touch.x, touch.y], [0, -1], 'the second finger takes over');
    ptr('pointermove', 1, 45, 0);
    ptr('pointerup', 1, 45, 0);
    assert.deepEqual([touch.x, touch.y], [0, -1], 'the first finger no longer counts');
    ptr('pointermove', 2, -22.5, 0);
    assert.deepEqual([touch.x, touch.y], [-0.5, 0]);
    assert.deepEqual(knobAt(), [-22.5, 0]);
  });

  await t.test('release or cancel of the tracked pointer recentres the stick', () => {
    for (const end of ['pointerup', 'pointercancel']) {
      const { touch, ptr, knob } = stickFixture();
      ptr('pointerdown', 7, 30, 30);
      ptr(end, 7, 500, 500);
      assert.deepEqual([touch.x, touch.y], [0, 0], end);
      assert.equal(knob.style.transform, '', end);
      ptr('pointermove', 7, 30, 30);
      assert.deepEqual([touch.x, touch.y], [0, 0], 'moves after the release are ignored');
    }
  });

  await t.test('the jump button', () => {
    const { touch, jumpBtn } = stickFixture();
    const press = page.fire(jumpBtn, 'pointerdown', { pointerId: 3 });
    assert.equal(press.defaultPrevented, true);
    assert.equal(touch.jump, true);
    page.fire(jumpBtn, 'pointerup', { pointerId: 9 });
    assert.equal(touch.jump, false, 'any release clears it');
    page.fire(jumpBtn, 'pointerdown', { pointerId: 3 });
    page.fire(jumpBtn, 'pointercancel', { pointerId: 3 });
    assert.equal(touch.jump, false);
  });

  await t.test('works without a jump button', () => {
    const { touch, ptr } = stickFixture(false);
    ptr('pointerdown', 1, 0, 45);
    assert.deepEqual([touch.x, touch.y, touch.jump], [0, 1, false]);
  });

  await t.test('without a stick nothing is wired, the jump button included', () => {
    const jumpBtn = document.createElement('div');
    const touch = Engine.touchControls(null, null, jumpBtn);
    page.fire(jumpBtn, 'pointerdown', { pointerId: 1 });
    assert.deepEqual({ ...touch }, { x: 0, y: 0, jump: false });
  });
});
