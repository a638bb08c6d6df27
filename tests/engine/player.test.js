'use strict';
// Player physics in Node against worlds built from part records.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine } = require('../support/engine-vm.js');

const page = loadEngine();
const { Engine, THREE } = page;
const STILL = { x: 0, z: 0 };

function near(actual, expected, eps, what) {
  assert.ok(Math.abs(actual - expected) <= (eps === undefined ? 1e-9 : eps), `${what || 'value'}: ${actual} is not ${expected}`);
}

/** A world of the given part records (p, s and optional r) and a player spawned in it. */
function setup(parts, spawn) {
  const scene = new THREE.Scene();
  const world = new Engine.World(scene);
  world.load({
    v: 2,
    spawn: spawn || [0, 0, 0],
    parts: parts.map((q, i) => ({ id: i + 1, p: q.p, s: q.s, r: q.r || [0, 0, 0] })),
  });
  const player = new Engine.Player(scene, world);
  player.spawn();
  return { scene, world, player };
}

function run(player, frames, dt, move, jump) {
  for (let i = 0; i < frames; i++) player.update(dt, move || STILL, !!jump);
}

/** Places the player at rest with its feet at (x, y, z). */
function place(player, x, y, z, onGround) {
  player.pos.set(x, y, z);
  player.vel.set(0, 0, 0);
  player.onGround = onGround;
}

test('spawn, visibility and the constructor', async (t) => {
  await t.test('starts with the documented fields and shows the built-in figure', () => {
    const { scene, player } = setup([], [3, 5, -2]);
    assert.equal(player.r, 0.9);
    assert.equal(player.h, 4.4);
    assert.equal(player.speed, 16);
    assert.equal(player.jump, 22);
    assert.equal(player.gravity, 60);
    assert.equal(player.onGround, false);
    assert.equal(player.facing, 0);
    assert.ok(scene.children.includes(player.fig.root));
  });

  await t.test('spawn puts the feet just above the spawn point and stops the player', () => {
    const { player } = setup([], [3, 5, -2]);
    player.vel.set(4, -30, 2);
    player.onGround = true;
    player.facing = 1.5;
    player.spawn();
    assert.deepEqual([player.pos.x, player.pos.y, player.pos.z], [3, 5.01, -2]);
    assert.deepEqual([player.vel.x, player.vel.y, player.vel.z], [0, 0, 0]);
    assert.deepEqual([player.fig.root.position.x, player.fig.root.position.y, player.fig.root.position.z], [3, 5.01, -2]);
    assert.equal(player.onGround, true, 'the ground state is left alone');
    assert.equal(player.facing, 1.5, 'the facing is left alone');
  });

  await t.test('setVisible hides and shows the figure', () => {
    const { player } = setup([]);
    player.setVisible(false);
    assert.equal(player.fig.root.visible, false);
    player.setVisible(true);
    assert.equal(player.fig.root.visible, true);
  });
});

test('the custom figure is swapped in when it arrives', async (t) => {
  for (const [what, opts, custom] of [
    ['with the shipped model', { gltf: true, models: true }, true],
    ['without a model', {}, false],
  ]) {
    await t.test(what, async () => {
      const other = loadEngine(opts);
      const scene = new other.THREE.Scene();
      const world = new other.Engine.World(scene);
      world.load({ parts: [] });
      const player = new other.Engine.Player(scene, world);
      const builtIn = player.fig;
      player.setVisible(false);
      player.pos.set(2, 3, 4);
      for (let i = 0; i < (custom ? 50 : 3) && player.fig === builtIn; i++) await other.settle();
      if (!custom) {
        assert.equal(player.fig, builtIn);
        assert.equal(player.h, 4.4);
        return;
      }
      assert.notEqual(player.fig, builtIn);
      near(player.h, 5.16875, 1e-9, 'height');
      const root = player.fig.root;
      assert.equal(root.visible, false, 'keeps the visibility');
      assert.deepEqual([root.position.x, root.position.y, root.position.z], [2, 3, 4]);
      assert.ok(scene.children.includes(root));
      assert.ok(!scene.children.includes(builtIn.root));
      player.update(1 / 60, { x: 1, z: 0 }, false);
      assert.equal(root.rotation.y, player.facing, 'the next update turns the new figure');
    });
  }
});

test('standing still on the baseplate lands again in every frame', () => {
  const { player } = setup([]);
  for (let i = 0; i < 30; i++) {
    player.update(1 / 60, STILL, false);
    assert.equal(player.pos.y, 0);
    assert.equal(player.onGround, true);
    assert.equal(player.vel.y, 0);
  }
});

test('hit finds the first overlapping straight box and ignores boxes that only touch', () => {
  // Two overlapping bricks: the first in list order wins.
  const { world, player } = setup([
    { p: [3, 1, 0], s: [2, 2, 2] },
    { p: [3.5, 1, 0], s: [2, 2, 2] },
  ]);
  assert.equal(player.hit(0, 0, 0), null, 'standing on the baseplate touches it only');
  assert.equal(player.hit(1.1, 0, 0), null, 'the body edge at x 2 only touches the brick');
  assert.equal(player.hit(1.2, 0, 0), world.solids[1]);
  assert.equal(player.hit(0, -0.1, 0), world.solids[0], 'sunk into the baseplate');
  assert.equal(player.hit(3, 2, 0), null, 'feet on the top');
});

test('step-up on the ground onto ledges up to one brick and a little', async (t) => {
  // The body's right side is at x 1.9; the ledge starts at x 2, the move takes it to 2.4.
  const cases = [
    { name: 'one brick', top: 1.2, onGround: true, climbs: true },
    { name: 'the limit of 1.25', top: 1.25, onGround: true, climbs: true },
    { name: 'two bricks', top: 2.4, onGround: true, climbs: false },
    { name: 'a brick while in the air', top: 1.2, onGround: false, climbs: false },
    { name: 'a brick under a low ceiling', top: 1.2, onGround: true, climbs: false, ceiling: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const parts = [{ p: [4, c.top / 2, 0], s: [4, c.top, 4] }];
      // The slab clears the standing body (top 4.4) but not the raised one (top 5.6).
      if (c.ceiling) parts.push({ p: [4, 5.3, 0], s: [8, 0.4, 4] });
      const { player } = setup(parts);
      place(player, 1, 0, 0, c.onGround);
      player.slide('x', 0.5);
      if (c.climbs) {
        assert.deepEqual([player.pos.x, player.pos.y], [1.5, c.top + 0.001]);
      } else {
        assert.deepEqual([player.pos.x, player.pos.y], [1, 0], 'the whole move is dropped');
      }
    });
  }

  await t.test('a frame that starts a jump does not step up; one that walks does', () => {
    for (const jump of [false, true]) {
      const { player } = setup([{ p: [4, 0.6, 0], s: [4, 1.2, 4] }]);
      place(player, 1.1, 0, 0, true);
      player.update(1 / 60, { x: 1, z: 0 }, jump);
      if (jump) {
        near(player.pos.x, 1.1, 0, 'x');
        assert.ok(player.vel.y > 0);
      } else {
        near(player.pos.x, 1.1 + 16 / 60, 1e-12, 'x');
        assert.equal(player.pos.y, 1.2, 'lands exactly on the top after stepping up');
        assert.equal(player.onGround, true);
      }
    }
  });
});

test('walking diagonally into a wall keeps the motion along the wall', () => {
  const { player } = setup([{ p: [2.5, 5, 0], s: [1, 10, 40] }]);
  place(player, 1.1, 0, 0, true);
  run(player, 6, 1 / 60, { x: Math.SQRT1_2, z: Math.SQRT1_2 });
  assert.equal(player.pos.x, 1.1);
  near(player.pos.z, 6 * Math.SQRT1_2 * 16 / 60, 1e-9, 'z');
  assert.equal(player.moving, true, 'walking into a wall still walks');
});

test('jumping and falling', async (t) => {
  for (const [dt, rise] of [[1 / 60, 3.85], [0.05, 3.5]]) {
    await t.test(`a jump at steps of ${dt.toFixed(4)} s rises ${rise}`, () => {
      const { player } = setup([]);
      run(player, 1, dt);
      let top = 0;
      let frames = 0;
      player.update(dt, STILL, true);
      while (!player.onGround && frames++ < 1000) {
        top = Math.max(top, player.pos.y);
        player.update(dt, STILL, false);
      }
      near(top, rise, 1e-9, 'top');
      assert.equal(player.pos.y, 0, 'lands back on the baseplate');
    });
  }

  await t.test('holding jump jumps again at each landing', () => {
    const { player } = setup([]);
    run(player, 1, 1 / 60);
    let jumps = 0;
    let rising = false;
    for (let i = 0; i < 200; i++) {
      player.update(1 / 60, STILL, true);
      if (player.vel.y > 0 && !rising) jumps++;
      rising = player.vel.y > 0;
    }
    assert.ok(jumps >= 2, `jumped ${jumps} times`);
  });

  await t.test('the head bumps the underside of a straight box', () => {
    const { player } = setup([{ p: [0, 6.2, 0], s: [6, 0.4, 6] }]);
    run(player, 1, 1 / 60);
    player.update(1 / 60, STILL, true);
    let bumped = false;
    for (let i = 0; i < 60; i++) {
      player.update(1 / 60, STILL, false);
      assert.ok(player.pos.y + player.h <= 6 + 1e-9, 'the head never enters the box');
      if (player.vel.y === 0 && !player.onGround) {
        near(player.pos.y, 6 - 4.4, 1e-12, 'head against the underside');
        bumped = true;
        break;
      }
    }
    assert.ok(bumped);
  });

  await t.test('falling speed is limited to 80', () => {
    const { player } = setup([], [200, 1000, 0]); // beside the baseplate
    run(player, 60, 0.05);
    assert.equal(player.vel.y, -80);
    assert.equal(player.onGround, false);
  });
});

test('facing follows the input', async (t) => {
  const east = { x: 1, z: 0 };
  const cases = [
    { name: '0.7 of the angle per 0.05 s step', from: 0, move: east, dt: 0.05, steps: 1, want: 0.7 * Math.PI / 2 },
    { name: 'two steps leave 0.09 of the angle', from: 0, move: east, dt: 0.05, steps: 2, want: 0.91 * Math.PI / 2 },
    { name: 'a step of 1/14 s or longer arrives', from: 0, move: east, dt: 0.08, steps: 1, want: Math.PI / 2 },
    {
      name: 'the short way through pi',
      from: 3,
      move: { x: Math.sin(-3), z: Math.cos(-3) },
      dt: 0.1,
      steps: 1,
      want: 3 + (2 * Math.PI - 6),
    },
    { name: 'not wrapped after whole turns', from: 4 * Math.PI, move: east, dt: 0.1, steps: 1, want: 4.5 * Math.PI },
    { name: 'lockFacing 0 wins over the input', from: 1, move: east, dt: 0.05, steps: 1, lock: 0, want: 0 },
    { name: 'lockFacing wins without input', from: 1, move: STILL, dt: 0.05, steps: 1, lock: -2, want: -2 },
    { name: 'no input keeps the facing', from: 1, move: STILL, dt: 0.05, steps: 3, want: 1 },
    { name: 'lockFacing null counts as unset', from: 1, move: STILL, dt: 0.05, steps: 1, lock: null, want: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { player } = setup([]);
      player.facing = c.from;
      if ('lock' in c) player.lockFacing = c.lock;
      run(player, c.steps, c.dt, c.move);
      near(player.facing, c.want, 1e-9, 'facing');
      near(player.fig.root.rotation.y, c.want, 1e-9, 'figure rotation');
    });
  }
});

test('small inputs move the player but do not count as moving', () => {
  const cases = [
    { move: { x: 0.1, z: 0 }, moving: false },
    { move: { x: 0.06, z: 0.08 }, moving: false },
    { move: { x: 0.5, z: 0 }, moving: true },
  ];
  for (const c of cases) {
    const { player } = setup([]);
    run(player, 1, 1 / 60); // on the ground
    player.update(0.05, c.move, false);
    near(player.pos.x, c.move.x * 16 * 0.05, 1e-12, 'x');
    near(player.pos.z, c.move.z * 16 * 0.05, 1e-12, 'z');
    assert.equal(player.moving, c.moving);
    if (c.moving) {
      near(player.walk, 0.55, 1e-12, 'walk');
      assert.notEqual(player.facing, 0);
    } else {
      assert.equal(player.walk, 0);
      assert.equal(player.facing, 0);
      for (const limb of ['legL', 'legR', 'armL', 'armR']) assert.equal(player.fig[limb].rotation.x, 0, limb + ' rests');
    }
  }
});

test('the walk phase grows only on the ground', () => {
  const { player } = setup([]);
  run(player, 1, 1 / 60);
  player.update(0.05, { x: 1, z: 0 }, true); // leaves the ground this frame
  assert.equal(player.onGround, false);
  assert.equal(player.walk, 0);
  assert.equal(player.fig.armL.rotation.x, -2.6, 'the air pose');
});

// Turned parts. A slab turned by a about x has its top face's normal at (0, cos a, sin a).
function slab(centre, angle, size) {
  return { p: centre, s: size || [20, 1, 20], r: [angle, 0, 0] };
}

test('walkable and steep slopes', async (t) => {
  await t.test('a 20 degree ramp carries the player, who can jump from it', () => {
    const { world, player } = setup([slab([0, 2, 0], 20)]);
    assert.equal(world.turned.length, 1);
    // The uphill lower edge of the body rests on the surface.
    const c = Math.cos(20 * Engine.DEG);
    const s = Math.sin(20 * Engine.DEG);
    const rest = 2 + (0.5 + 0.9 * s) / c;
    place(player, 0, rest + 0.5, 0, false);
    run(player, 40, 1 / 60);
    assert.equal(player.onGround, true);
    assert.equal(player.vel.y, 0);
    near(player.pos.y, rest, 0.02, 'height on the ramp');
    near(player.pos.z, 0, 1e-9, 'no sideways creep');
    player.update(1 / 60, STILL, true);
    assert.equal(player.onGround, false);
    assert.ok(player.vel.y > 0);
    run(player, 5, 1 / 60);
    assert.ok(player.pos.y > rest + 1, 'rose off the ramp');
  });

  await t.test('a 60 degree slope pushes the player downhill and is no ground', () => {
    const { player } = setup([slab([0, 10, 0], 60)]);
    // Sunk a little into the surface at its uphill lower edge.
    const rest = 10 + (0.5 + 0.9 * Math.sin(60 * Engine.DEG)) / 0.5;
    place(player, 0, rest - 0.05, 0, false);
    const y0 = player.pos.y;
    player.update(1 / 60, STILL, false);
    assert.equal(player.onGround, false);
    assert.ok(player.pos.z > 0, 'pushed toward +z, downhill');
    near(player.pos.x, 0, 1e-12, 'x');
    near(player.pos.y, y0 - 1 / 60, 1e-12, 'the height follows gravity alone');
  });
});

test('ceilings and walls among turned parts', async (t) => {
  // Slabs above the player; the underside's normal is (0, -cos a, -sin a).
  const cases = [
    { name: 'rising into a 20 degree underside', angle: 20, vy: 10, down: true, vyAfter: 0 },
    { name: 'falling under a 20 degree underside', angle: 20, vy: -5, down: false, vyAfter: -5 },
    { name: 'standing under an underside facing down at -0.7', angle: Math.acos(0.7) / Engine.DEG, vy: 0, down: false, vyAfter: 0 },
    { name: 'a level underside while falling', angle: 0, turnY: 30, vy: -5, down: true, vyAfter: -5 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const part = { p: [0, 10, 0], s: [20, 1, 20], r: [c.angle, c.turnY || 0, 0] };
      const { world, player } = setup([part]);
      assert.equal(world.turned.length, 1);
      // Head 0.05 into the underside under the body's middle.
      const cosA = Math.cos(c.angle * Engine.DEG);
      const under = 10 - 0.5 / cosA;
      place(player, 0, under - 4.4 + 0.05, 0, false);
      player.vel.y = c.vy;
      const before = player.pos.clone();
      assert.equal(player.resolveTurned(), false, 'a ceiling is no floor');
      near(player.vel.y, c.vyAfter, 0, 'vertical speed');
      if (c.down) {
        assert.ok(player.pos.y < before.y, 'pushed down');
        near(player.pos.x, before.x, 1e-12, 'x');
        near(player.pos.z, before.z, 1e-12, 'z');
      } else {
        near(player.pos.y, before.y, 1e-12, 'height kept');
        assert.ok(player.pos.z < before.z, 'pushed sideways, away from the slope');
      }
    });
  }
});

test('resolution rounds', async (t) => {
  // Counts how often each turned box is considered, by reads of its minX bound.
  function counting(world) {
    const reads = new Array(world.turned.length).fill(0);
    world.turned.forEach((o, i) => {
      let v = o.minX;
      Object.defineProperty(o, 'minX', { get: () => { reads[i]++; return v; }, set: (x) => { v = x; } });
    });
    return reads;
  }

  await t.test('two overlapped floors are both resolved in one round, and a quiet round ends it', () => {
    const { world, player } = setup([slab([-5, 2, 0], 10, [10, 1, 20]), slab([5, 2, 0], 12, [10, 1, 20])]);
    place(player, 0, 2.2, 0, false);
    const reads = counting(world);
    assert.equal(player.resolveTurned(), true);
    assert.equal(player.onGround, true);
    assert.deepEqual(reads, [2, 2]);
  });

  await t.test('at most three rounds between walls that push back and forth', () => {
    // Two steep walls 1.6 apart: every push out of one puts the body into the other.
    const { world, player } = setup([
      { p: [-1.3, 3, 0], s: [1, 6, 10], r: [0, 0, 10] },
      { p: [1.3, 3, 0], s: [1, 6, 10], r: [0, 0, -10] },
    ]);
    place(player, 0, 0.5, 0, false);
    const reads = counting(world);
    player.resolveTurned();
    assert.deepEqual(reads, [3, 3]);
  });
});

test('walking down a 30 degree ramp and off its lower edge', () => {
  // A ramp high above the baseplate that descends toward +z.
  const { player } = setup([slab([0, 30, 0], 30, [10, 1, 30])]);
  place(player, 0, 40, -8, false);
  run(player, 90, 1 / 60); // drop onto the ramp and settle
  assert.equal(player.onGround, true, 'standing on the ramp');
  assert.ok(player.pos.y > 25);
  let frames = 0;
  while (player.onGround && frames++ < 600) {
    const y0 = player.pos.y;
    player.update(1 / 60, { x: 0, z: 1 }, false);
    if (!player.onGround) {
      // Off the edge: the probe found no floor and gave the height back.
      near(player.pos.y, y0 - 1 / 60, 1e-9, 'height before the probe');
      assert.ok(player.pos.z > 12, `left at z ${player.pos.z}, at the lower edge`);
    }
  }
  assert.ok(frames < 600);
  const y1 = player.pos.y;
  run(player, 10, 1 / 60, { x: 0, z: 1 });
  assert.ok(player.pos.y < y1 - 0.5, 'falling');
  assert.equal(player.onGround, false);
});

test('the slope probe gives back only the height when it finds no floor', () => {
  // A pillar turned about y whose top is 0.4 below the feet: the lowered body meets its
  // side (a wall push) but no floor.
  const { player } = setup([{ p: [1.55, 2.3, 0], s: [1, 4.6, 1], r: [0, 10, 0] }]);
  place(player, 0.15, 5, 0, false);
  player.vel.y = -1;
  player.touchTurned(true);
  assert.equal(player.onGround, false);
  assert.equal(player.pos.y, 5);
  assert.ok(player.pos.x < 0.15, `pushed away from the pillar to x ${player.pos.x}`);
  player.pos.x = 0.15;
  player.touchTurned(false);
  assert.equal(player.pos.x, 0.15, 'no probe for a player that was not on the ground');
});

test('on a large map the broad phase gives the plain scan\'s first hit and the same movement, bit for bit', () => {
  // Xorshift, so that every run walks the same map.
  let seed = 0x1234567;
  const rnd = () => ((seed ^= seed << 13), (seed ^= seed >>> 17), (seed ^= seed << 5), (seed >>> 0) / 4294967296);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const brick = (id) => {
    const big = rnd() < 0.02; // a few span many cells
    return {
      id,
      p: [(rnd() - 0.5) * 120, rnd() * 8, (rnd() - 0.5) * 120],
      s: big ? [40 + rnd() * 200, 0.4, 3] : [pick([1, 2, 4, 6.5]), pick([0.4, 1.2, 2.4]), pick([1, 2, 3.3])],
      r: rnd() < 0.1 ? [0, 90, 0] : rnd() < 0.05 ? [0, 30, 0] : [0, 0, 0],
    };
  };
  const parts = Array.from({ length: 1500 }, (_, i) => brick(i + 1));
  const { world, player } = setup(parts);
  // The same lists seen by a world object without the broad phase: the plain scan.
  const plainWorld = { get solids() { return world.solids; }, get turned() { return world.turned; }, map: world.map };
  const twin = new Engine.Player(new THREE.Scene(), plainWorld);

  const compareHits = (what) => {
    for (let i = 0; i < 3000; i++) {
      const x = (rnd() - 0.5) * 140;
      const y = rnd() * 10 - 1;
      const z = (rnd() - 0.5) * 140;
      assert.equal(player.hit(x, y, z), twin.hit(x, y, z), `${what}: first hit at ${x}, ${y}, ${z}`);
    }
  };
  compareHits('after load');
  assert.ok(world.solids.length >= 256, 'the map is large enough for the broad phase');

  // Edits as an editor makes them: the grid follows removals, updates and additions.
  for (let i = 0; i < 300; i++) {
    const id = 1 + Math.floor(rnd() * 1500);
    if (i % 3 === 0) world.removePart(id);
    else if (i % 3 === 1) world.updatePart(Engine.normalizeMap({ parts: [Object.assign(brick(id), { id })] }).parts[0]);
    else world.addPart(Engine.normalizeMap({ parts: [brick(5000 + i)] }).parts[0]);
  }
  compareHits('after edits');
  world.solids.splice(3, 1); // a list changed behind the world's back
  world.solids.push({ minX: -1, maxX: 1, minY: 0, maxY: 50, minZ: -1, maxZ: 1 });
  world.solids.push({ minX: 2, maxX: 3, minY: 0, maxY: 50, minZ: 2, maxZ: 3 });
  compareHits('after a change of the list itself');

  // Walking, jumping and falling over the map: the same floats frame after frame.
  const moves = [{ x: 1, z: 0 }, { x: 0.6, z: -0.8 }, { x: -1, z: 0 }, { x: 0, z: 1 }];
  for (const p of [player, twin]) p.pos.set(0, 12, 0);
  for (let f = 0; f < 600; f++) {
    const move = moves[Math.floor(f / 60) % moves.length];
    const jump = f % 45 < 3;
    player.update(1 / 60, move, jump);
    twin.update(1 / 60, move, jump);
    assert.deepEqual([player.pos.x, player.pos.y, player.pos.z, player.vel.y, player.onGround], [twin.pos.x, twin.pos.y, twin.pos.z, twin.vel.y, twin.onGround], `frame ${f}`);
  }
});

test('a large map edited in place: the player collides as the plain scan in list order says', () => {
  // 40 x 40 columns of bricks, far more boxes than any broad phase would scan, and a ramp.
  const parts = [];
  for (let i = 0; i < 40; i++) for (let j = 0; j < 40; j++) parts.push({ p: [i * 4 - 78, 0.6, j * 4 - 78], s: [1, 1.2, 1] });
  parts.push({ p: [20, 1, 0], s: [8, 1, 8], r: [15, 0, 0] });
  const { scene, world, player } = setup(parts, [0, 0, 0]);
  // The same player with the plain scan of Player.hit written out: the first overlapping
  // straight box in list order, touching boxes not counted.
  const reference = new Engine.Player(scene, world);
  reference.hit = function (px, py, pz) {
    const r = this.r;
    for (const b of this.world.solids) {
      if (px + r > b.minX && px - r < b.maxX && py + this.h > b.minY && py < b.maxY && pz + r > b.minZ && pz - r < b.maxZ) return b;
    }
    return null;
  };
  const state = (p) => [p.pos.x, p.pos.y, p.pos.z, p.vel.x, p.vel.y, p.vel.z, p.onGround];
  const both = (frames, move, jump) => {
    for (let i = 0; i < frames; i++) {
      player.update(1 / 60, move, jump);
      reference.update(1 / 60, move, jump);
      assert.deepEqual(state(player), state(reference));
    }
  };
  const box = (x0, x1, y0, y1, z0, z1) => ({ minX: x0, maxX: x1, minY: y0, maxY: y1, minZ: z0, maxZ: z1 });
  const start = (x, y, z) => {
    for (const p of [player, reference]) {
      place(p, x, y, z, true);
      p.facing = 0;
    }
  };
  const edits = [
    ['an entry replaced by a wall in the way', () => { world.solids[500] = box(3, 4, 0, 10, -5, 5); }, [0, 0, 0], { x: 1, z: 0 }],
    ['a box moved in place under the player', () => Object.assign(world.solids[900], box(-3, 3, 0, 2.4, -3, 3)), [0, 3, 0], STILL],
    ['a box raised in place into a ledge', () => { world.solids[900].maxY = 1.2; }, [0, 0, 5], { x: 0, z: -1 }],
    ['a ceiling pushed, then an earlier box spliced out', () => { world.solids.push(box(-10, 10, 5, 6, -10, 10)); world.solids.splice(3, 1); }, [0, 0, 0], STILL, true],
    ['the list replaced by a new one', () => { world.solids = [box(-80, 80, -1, 0, -80, 80), box(-1, 1, 0, 1.2, 2, 3)]; }, [0, 0, 0], { x: 0, z: 1 }],
    ['a turned box changed in place', () => { const o = world.turned[0]; o.c[0] = 0; Object.assign(o, { minX: o.minX - 20, maxX: o.maxX - 20 }); }, [0, 0, 0], STILL],
    ['a turned box pushed', () => world.turned.push(Engine.turnedBox({ p: [6, 0, 0], s: [6, 2, 6], r: [0, 0, 20] })), [3, 0, 0], { x: 1, z: 0 }],
  ];
  for (const [what, edit, at, move, jump] of edits) {
    start(...at);
    both(5, STILL, false); // settled
    edit();
    both(40, move, !!jump);
    assert.ok(Number.isFinite(player.pos.y), what);
  }
});
