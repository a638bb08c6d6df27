'use strict';
// Follow camera: placement, zoom, mouse and touch turning, shift lock and pointer lock.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine } = require('../support/engine-vm.js');

function near(actual, expected, eps, what) {
  assert.ok(Math.abs(actual - expected) <= eps, `${what || 'value'}: ${actual} is not ${expected}`);
}

/** A fresh page (its own window listeners) with a camera on a canvas. */
function setup() {
  const page = loadEngine();
  const { Engine, THREE, document } = page;
  const canvas = document.createElement('canvas');
  document.body.appendChild(canvas);
  const camera = new THREE.PerspectiveCamera(70, 16 / 9, 0.1, 1000);
  const cam = new Engine.FollowCam(camera, canvas);
  const locked = () => document.pointerLockElement === canvas;
  const mouse = (type, init) => page.fire(type === 'mousedown' ? canvas : page, type, init);
  const loseLock = () => {
    document.pointerLockElement = null;
    page.fire(document, 'pointerlockchange', { bubbles: false });
  };
  return { page, THREE, canvas, camera, cam, locked, mouse, loseLock };
}

/** Where the camera looks: the point at `dist` along its view direction. */
function lookPoint(THREE, camera, dist) {
  const dir = new THREE.Vector3();
  camera.getWorldDirection(dir);
  return camera.position.clone().addScaledVector(dir, dist);
}

test('placement', async (t) => {
  await t.test('the initial pose', () => {
    const { THREE, camera, cam } = setup();
    assert.deepEqual(
      [cam.yaw, cam.pitch, cam.dist, cam.enabled, cam.shiftLock, cam.turning, cam.sensitivity, cam.invertY],
      [0, 0.38, 18, true, false, false, 1, false]
    );
    cam.update({ x: 0, y: 0, z: 0 });
    near(camera.position.x, 0, 1e-9, 'x');
    near(camera.position.y, 9.68, 0.005, 'y');
    near(camera.position.z, 16.72, 0.005, 'z');
    const at = lookPoint(THREE, camera, 18);
    near(at.x, 0, 1e-6, 'look x');
    near(at.y, 3, 1e-6, 'look y');
    near(at.z, 0, 1e-6, 'look z');
  });

  await t.test('it orbits the feet at the heading, and facing looks away from the camera', () => {
    const { THREE, camera, cam } = setup();
    cam.yaw = Math.PI / 2;
    cam.pitch = 0;
    cam.update({ x: 5, y: 1, z: -3 });
    near(camera.position.x, 5 + 18, 1e-9, 'x');
    near(camera.position.y, 4, 1e-9, 'y');
    near(camera.position.z, -3, 1e-9, 'z');
    near(cam.facing, 1.5 * Math.PI, 1e-12, 'facing');
    const dir = new THREE.Vector3();
    camera.getWorldDirection(dir);
    near(dir.x, Math.sin(cam.facing), 1e-9, 'view along facing x');
    near(dir.z, Math.cos(cam.facing), 1e-9, 'view along facing z');
  });

  await t.test('shift lock looks over the right shoulder', () => {
    const { THREE, camera, cam } = setup();
    cam.shiftLock = true;
    cam.update({ x: 0, y: 0, z: 0 });
    near(camera.position.x, 1.6, 1e-9, 'x');
    near(camera.position.z, 16.72, 0.005, 'z');
    const at = lookPoint(THREE, camera, 18);
    near(at.x, 1.6, 1e-6, 'look x');
  });

  await t.test('the ground guard, on at and above height 0 and off below it', () => {
    const cases = [
      { name: 'feet at 0, pitch -0.5', y: 0, pitch: -0.5, dist: 5.006, height: 0.6 },
      { name: 'feet at 10, pitch -1.3: the guard is over the baseplate', y: 10, pitch: -1.3, dist: 12.4 / Math.sin(1.3), height: 0.6 },
      { name: 'feet at 10, pitch -0.5 untouched', y: 10, pitch: -0.5, dist: 18, height: 13 + Math.sin(-0.5) * 18 },
      { name: 'feet at 0, pitch -1.3', y: 0, pitch: -1.3, dist: 2.4 / Math.sin(1.3), height: 0.6 },
      { name: 'feet at 0, pitch 0.38 untouched', y: 0, pitch: 0.38, dist: 18, height: 3 + Math.sin(0.38) * 18 },
      { name: 'feet below 0 follow without guard', y: -5, pitch: -0.5, dist: 18, height: -2 + Math.sin(-0.5) * 18 },
    ];
    for (const c of cases) {
      const { camera, cam } = setup();
      cam.pitch = c.pitch;
      cam.update({ x: 0, y: c.y, z: 0 });
      // With the height raised to 0.6 the distance is that of the horizontal part.
      const along = Math.hypot(camera.position.x, camera.position.z) / Math.cos(c.pitch);
      near(along, c.dist, 0.001, c.name + ': distance');
      near(camera.position.y, c.height, 1e-9, c.name + ': height');
      assert.equal(cam.dist, 18, 'the chosen distance is kept');
    }
  });
});

test('wheel zoom', async (t) => {
  await t.test('steps scale the distance and stop at 7 and 40', () => {
    const { page, canvas, cam } = setup();
    const ev = page.fire(canvas, 'wheel', { deltaY: 100 });
    near(cam.dist, 19.8, 1e-9, 'out');
    assert.equal(ev.defaultPrevented, true, 'the page does not scroll');
    cam.dist = 18;
    page.fire(canvas, 'wheel', { deltaY: -100 });
    near(cam.dist, 16.2, 1e-9, 'in');
    for (let i = 0; i < 50; i++) page.fire(canvas, 'wheel', { deltaY: 500 });
    assert.equal(cam.dist, 40);
    for (let i = 0; i < 50; i++) page.fire(canvas, 'wheel', { deltaY: -500 });
    assert.equal(cam.dist, 7);
  });

  await t.test('ignored and left to the page while not enabled', () => {
    const { page, canvas, cam } = setup();
    cam.enabled = false;
    const ev = page.fire(canvas, 'wheel', { deltaY: 100 });
    assert.equal(cam.dist, 18);
    assert.equal(ev.defaultPrevented, false);
  });
});

test('mouse turning', async (t) => {
  await t.test('needs the pointer lock', () => {
    const { cam, mouse } = setup();
    mouse('mousemove', { movementX: 50, movementY: 50 });
    assert.deepEqual([cam.yaw, cam.pitch], [0, 0.38]);
  });

  await t.test('the right button turns with sensitivity and invertY', () => {
    const cases = [
      { sensitivity: 2, invertY: false, move: [10, 0], yaw: -0.08, pitch: 0.38 },
      { sensitivity: 1, invertY: false, move: [-25, 10], yaw: 0.1, pitch: 0.41 },
      { sensitivity: 1, invertY: true, move: [0, 10], yaw: 0, pitch: 0.35 },
      { sensitivity: 0.5, invertY: false, move: [0, 1000], yaw: 0, pitch: 1.45 },
      { sensitivity: 2, invertY: false, move: [0, -1000], yaw: 0, pitch: -1.3 },
      { sensitivity: 1, invertY: false, move: [-2000, 0], yaw: 8, pitch: 0.38 }, // never wrapped
    ];
    for (const c of cases) {
      const { cam, mouse, locked } = setup();
      cam.sensitivity = c.sensitivity;
      cam.invertY = c.invertY;
      mouse('mousedown', { button: 0 });
      assert.equal(cam.turning, false, 'the left button does not turn');
      mouse('mousedown', { button: 2 });
      assert.equal(cam.turning, true);
      assert.ok(locked());
      mouse('mousemove', { movementX: c.move[0], movementY: c.move[1] });
      near(cam.yaw, c.yaw, 1e-12, 'yaw');
      near(cam.pitch, c.pitch, 1e-12, 'pitch');
    }
  });

  await t.test('releasing the right button ends turning and the lock', () => {
    const { cam, mouse, locked } = setup();
    mouse('mousedown', { button: 2 });
    mouse('mouseup', { button: 0 });
    assert.equal(cam.turning, true);
    mouse('mouseup', { button: 2 });
    assert.equal(cam.turning, false);
    assert.equal(locked(), false);
  });

  await t.test('nothing new starts while not enabled; a held button still ends', () => {
    const { cam, mouse, locked } = setup();
    cam.enabled = false;
    mouse('mousedown', { button: 2 });
    assert.equal(cam.turning, false);
    assert.equal(locked(), false);
    cam.enabled = true;
    mouse('mousedown', { button: 2 });
    cam.enabled = false;
    mouse('mousemove', { movementX: 100, movementY: 0 });
    assert.equal(cam.yaw, 0, 'no mouse look while paused');
    mouse('mouseup', { button: 2 });
    assert.equal(cam.turning, false);
  });
});

test('shift lock', async (t) => {
  await t.test('Shift toggles it once per press', () => {
    const { page, cam, locked, mouse } = setup();
    page.key('keydown', 'ShiftLeft');
    assert.equal(cam.shiftLock, true);
    assert.ok(locked());
    page.key('keydown', 'ShiftLeft', { repeat: true });
    assert.equal(cam.shiftLock, true, 'auto-repeat does not toggle');
    mouse('mousemove', { movementX: 10, movementY: 0 });
    near(cam.yaw, -0.04, 1e-12, 'the mouse turns without a button');
    page.key('keydown', 'ShiftRight');
    assert.equal(cam.shiftLock, false);
    assert.equal(locked(), false);
  });

  await t.test('Shift in a text field or while not enabled does nothing', () => {
    const { page, cam, locked } = setup();
    const field = page.document.createElement('input');
    page.document.body.appendChild(field);
    page.fire(field, 'keydown', { code: 'ShiftLeft', key: 'Shift', repeat: false });
    assert.equal(cam.shiftLock, false);
    cam.enabled = false;
    page.key('keydown', 'ShiftLeft');
    assert.equal(cam.shiftLock, false);
    assert.equal(locked(), false);
  });

  await t.test('the lock is kept while either mode still needs it', () => {
    const { page, cam, mouse, locked } = setup();
    page.key('keydown', 'ShiftLeft');
    mouse('mousedown', { button: 2 });
    mouse('mouseup', { button: 2 });
    assert.ok(locked(), 'the right button released under shift lock');
    mouse('mousedown', { button: 2 });
    page.key('keydown', 'ShiftLeft');
    assert.equal(cam.shiftLock, false);
    assert.ok(locked(), 'shift lock off while the button is held');
    mouse('mouseup', { button: 2 });
    assert.equal(locked(), false);
  });

  await t.test('losing the lock ends shift lock and turning', () => {
    const { page, cam, mouse, loseLock } = setup();
    page.key('keydown', 'ShiftLeft');
    mouse('mousedown', { button: 2 });
    loseLock();
    assert.deepEqual([cam.shiftLock, cam.turning], [false, false]);
    mouse('mousemove', { movementX: 10, movementY: 0 });
    assert.equal(cam.yaw, 0);
  });

  await t.test('a refused lock, thrown or rejected, is ignored and turns nothing', async () => {
    for (const refuse of [() => { throw new Error('refused'); }, () => Promise.reject(new Error('refused'))]) {
      const { page, canvas, cam, mouse, locked } = setup();
      canvas.requestPointerLock = refuse;
      mouse('mousedown', { button: 2 });
      page.key('keydown', 'ShiftLeft');
      assert.equal(locked(), false);
      mouse('mousemove', { movementX: 10, movementY: 10 });
      assert.deepEqual([cam.yaw, cam.pitch], [0, 0.38]);
      await page.settle();
    }
  });
});

test('touch drag', async (t) => {
  const touch = (page, canvas, type, id, x, y, kind) =>
    page.fire(canvas, type, { pointerId: id, pointerType: kind || 'touch', clientX: x, clientY: y });

  await t.test('one finger turns with fixed factors and the pitch limits', () => {
    const { page, canvas, cam } = setup();
    cam.sensitivity = 2;
    cam.invertY = true;
    touch(page, canvas, 'pointerdown', 1, 100, 100);
    touch(page, canvas, 'pointermove', 1, 110, 100);
    near(cam.yaw, -0.06, 1e-12, 'yaw');
    touch(page, canvas, 'pointermove', 1, 110, 110);
    near(cam.pitch, 0.43, 1e-12, 'pitch');
    touch(page, canvas, 'pointermove', 1, 110, 1110);
    assert.equal(cam.pitch, 1.45);
    touch(page, canvas, 'pointermove', 1, 110, -2000);
    assert.equal(cam.pitch, -1.3);
  });

  await t.test('only the first finger, and only touch pointers, drag', () => {
    const { page, canvas, cam } = setup();
    touch(page, canvas, 'pointerdown', 1, 0, 0, 'mouse');
    touch(page, canvas, 'pointermove', 1, 50, 0, 'mouse');
    assert.equal(cam.yaw, 0);
    touch(page, canvas, 'pointerdown', 2, 0, 0);
    touch(page, canvas, 'pointerdown', 3, 0, 0);
    touch(page, canvas, 'pointermove', 3, 100, 0);
    assert.equal(cam.yaw, 0, 'a second finger is ignored');
    touch(page, canvas, 'pointerup', 2, 0, 0);
    touch(page, canvas, 'pointermove', 2, 100, 0);
    assert.equal(cam.yaw, 0, 'after the release');
    touch(page, canvas, 'pointerdown', 3, 0, 0);
    touch(page, canvas, 'pointermove', 3, 10, 0);
    near(cam.yaw, -0.06, 1e-12, 'a new drag');
  });

  await t.test('while not enabled a new drag does not start, a running one goes on', () => {
    const { page, canvas, cam } = setup();
    touch(page, canvas, 'pointerdown', 1, 0, 0);
    cam.enabled = false;
    touch(page, canvas, 'pointermove', 1, 10, 0);
    near(cam.yaw, -0.06, 1e-12, 'running drag');
    touch(page, canvas, 'pointercancel', 1, 10, 0);
    touch(page, canvas, 'pointerdown', 2, 0, 0);
    touch(page, canvas, 'pointermove', 2, 10, 0);
    near(cam.yaw, -0.06, 1e-12, 'no new drag');
  });
});

test('dispose removes every listener and gives the pointer lock back', () => {
  const { page, canvas, cam, locked, mouse, loseLock } = setup();
  page.key('keydown', 'ShiftLeft');
  assert.ok(locked());
  cam.dispose();
  assert.equal(locked(), false, 'the lock it held is released');
  assert.deepEqual([cam.shiftLock, cam.turning], [false, false]);

  // Nothing that used to move the camera reaches it any more.
  const before = [cam.yaw, cam.pitch, cam.dist];
  page.key('keydown', 'ShiftLeft');
  mouse('mousedown', { button: 2 });
  page.document.pointerLockElement = canvas; // a lock taken by someone else
  mouse('mousemove', { movementX: 80, movementY: 40 });
  loseLock();
  const wheel = page.fire(canvas, 'wheel', { deltaY: 300 });
  assert.equal(wheel.defaultPrevented, false, 'the page scrolls again');
  page.fire(canvas, 'pointerdown', { pointerType: 'touch', pointerId: 3, clientX: 0, clientY: 0 });
  page.fire(canvas, 'pointermove', { pointerId: 3, clientX: 100, clientY: 50 });
  assert.deepEqual([cam.yaw, cam.pitch, cam.dist], before);
  assert.deepEqual([cam.shiftLock, cam.turning], [false, false]);
  cam.dispose(); // twice is harmless

  // update still places the camera.
  cam.update({ x: 1, y: 0, z: 2 });
  assert.ok(Number.isFinite(cam.camera.position.x));
});
