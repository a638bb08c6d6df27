/* Studora engine: the brick world, its player, figures, input and camera.
 * One classic script on three.js r128 (the page global THREE, and THREE.GLTFLoader when present).
 * It attaches one page global, Engine, at the end.
 */
(function (global) {
  'use strict';

  // ==== Constants ==========================================================

  // ==== Map records ========================================================

  // ==== Renderer, textures and materials ===================================

  // ==== Turned-part geometry ===============================================

  // ==== World ==============================================================

  // ==== Character figures ==================================================

  // ==== Player =============================================================

  const STEP_UP = LAYER + 0.05; // highest ledge walked up without jumping, studs
  const MAX_FALL = 80; // studs per second
  const FLOOR_NY = 0.55; // contact normals steeper than about 56.6 degrees are not floors
  const CEILING_FLAT = 0.05; // a nearly level underside stops the player even while falling
  const TURNED_ROUNDS = 3;
  const SLOPE_PROBE = 0.7; // how far below the feet a slope is looked for, studs

  /**
   * The local character: an axis-aligned body box moved through the world's boxes with
   * gravity, landing, head bumps, wall sliding and automatic step-up, and its figure
   * kept in step with it.
   */
  class Player {
    /**
     * @param {THREE.Scene} scene where the figure is shown
     * @param {World} world whose boxes the player collides with
     */
    constructor(scene, world) {
      this.world = world;
      this.fig = makeFigure();
      this.pos = new THREE.Vector3(); // feet, the middle under the body box
      this.vel = new THREE.Vector3(); // studs per second
      this.onGround = false;
      this.facing = 0; // radians about y, 0 faces +z; never wrapped
      this.walk = 0; // walk phase, radians
      this.moving = false;
      this.r = 0.9; // half width and half depth of the body box
      this.h = 4.4; // body height
      this.speed = 16; // studs per second
      this.jump = 22; // studs per second upwards
      this.gravity = 60; // studs per second squared
      this.lockFacing = undefined; // a heading while the camera's shift lock is on

      // Scratch for the contact test: the body box by centre and half sizes.
      this._centre = [0, 0, 0];
      this._half = [0, 0, 0];

      scene.add(this.fig.root);
      loadCustomFigure().then((fig) => {
        if (fig) this._swapFigure(scene, fig);
      });
    }

    _swapFigure(scene, fig) {
      const old = this.fig.root;
      fig.root.visible = old.visible;
      fig.root.position.copy(this.pos);
      scene.remove(old);
      scene.add(fig.root);
      this.fig = fig;
      this.h = Math.max(2, fig.height - 0.05);
    }

    /** Puts the feet just above the map's spawn point, at rest. */
    spawn() {
      const map = this.world.map;
      const s = (map && map.spawn) || [0, 0, 0];
      this.pos.set(s[0], s[1] + 0.01, s[2]);
      this.vel.set(0, 0, 0);
      this.fig.root.position.copy(this.pos);
    }

    /** @param {boolean} v */
    setVisible(v) {
      this.fig.root.visible = !!v;
    }

    /**
     * The first straight box, in list order, that overlaps the body with its feet at
     * (px, py, pz); boxes that only touch do not count.
     * @returns {object|null}
     */
    hit(px, py, pz) {
      const r = this.r;
      const x0 = px - r;
      const x1 = px + r;
      const y1 = py + this.h;
      const z0 = pz - r;
      const z1 = pz + r;
      const solids = this.world.solids;
      for (let i = 0; i < solids.length; i++) {
        const b = solids[i];
        if (x1 > b.minX && x0 < b.maxX && y1 > b.minY && py < b.maxY && z1 > b.minZ && z0 < b.maxZ) return b;
      }
      return null;
    }

    /**
     * Moves along 'x' or 'z', stepping up onto a low ledge when standing; a blocked
     * move is dropped whole, without creeping up to the wall.
     * @param {'x'|'z'} axis
     * @param {number} amount studs
     */
    slide(axis, amount) {
      const pos = this.pos;
      const nx = axis === 'x' ? pos.x + amount : pos.x;
      const nz = axis === 'z' ? pos.z + amount : pos.z;
      const b = this.hit(nx, pos.y, nz);
      if (!b) {
        pos.x = nx;
        pos.z = nz;
        return;
      }
      // onGround is still the previous frame's here (false after a jump this frame).
      const stepUp = b.maxY - pos.y;
      if (this.onGround && stepUp > 0 && stepUp <= STEP_UP && !this.hit(nx, b.maxY + 0.001, nz)) {
        pos.set(nx, b.maxY + 0.001, nz);
      }
    }

    /**
     * One frame of movement.
     * @param {number} dt seconds
     * @param {{x: number, z: number}} move wanted world-space direction, length at most 1
     * @param {boolean} jumpHeld
     */
    update(dt, move, jumpHeld) {
      const pos = this.pos;
      const vel = this.vel;
      vel.x = move.x * this.speed;
      vel.z = move.z * this.speed;
      if (jumpHeld && this.onGround) {
        vel.y = this.jump;
        this.onGround = false;
      }
      vel.y = Math.max(-MAX_FALL, vel.y - this.gravity * dt);

      this.slide('x', vel.x * dt);
      this.slide('z', vel.z * dt);

      const wasOnGround = this.onGround;
      const ny = pos.y + vel.y * dt;
      const b = this.hit(pos.x, ny, pos.z);
      this.onGround = false;
      if (b) {
        if (vel.y <= 0) {
          pos.y = b.maxY;
          this.onGround = true;
        } else {
          pos.y = b.minY - this.h; // head against its underside
        }
        vel.y = 0;
      } else {
        pos.y = ny;
      }
      if (this.world.turned.length > 0) this.touchTurned(wasOnGround);

      const root = this.fig.root;
      root.position.copy(pos);
      // Judged by the input: walking into a wall still walks.
      const moving = Math.sqrt(move.x * move.x + move.z * move.z) > 0.1;
      if (typeof this.lockFacing === 'number') {
        this.facing = this.lockFacing;
      } else if (moving) {
        const diff = Math.atan2(move.x, move.z) - this.facing;
        this.facing += Math.atan2(Math.sin(diff), Math.cos(diff)) * Math.min(1, dt * 14);
      }
      root.rotation.y = this.facing;
      if (this.onGround && moving) this.walk += dt * 11;
      this.moving = moving;
      animateFigure(this.fig, moving, this.onGround, this.walk);
    }

    /**
     * Pushes the body out of the turned boxes it overlaps: up onto walkable slopes, down
     * from ceilings, sideways from walls and steep slopes.
     * @returns {boolean} true when a floor was touched while not rising
     */
    resolveTurned() {
      const list = this.world.turned;
      const pos = this.pos;
      const vel = this.vel;
      const r = this.r;
      const h = this.h;
      const centre = this._centre;
      const half = this._half;
      half[0] = r;
      half[1] = h / 2;
      half[2] = r;
      let touched = false;
      for (let round = 0; round < TURNED_ROUNDS; round++) {
        let moved = false;
        for (let i = 0; i < list.length; i++) {
          const o = list[i];
          if (
            pos.x + r < o.minX ||
            pos.x - r > o.maxX ||
            pos.z + r < o.minZ ||
            pos.z - r > o.maxZ ||
            pos.y + h < o.minY ||
            pos.y > o.maxY
          ) {
            continue;
          }
          centre[0] = pos.x;
          centre[1] = pos.y + h / 2;
          centre[2] = pos.z;
          const contact = pushOut(centre, half, o);
          if (!contact) continue;
          const nx = contact.n[0];
          const ny = contact.n[1];
          const nz = contact.n[2];
          const d = contact.d;
          const flat = Math.sqrt(nx * nx + nz * nz);
          if (ny > FLOOR_NY) {
            pos.y += d / ny; // straight up, by as much as gets out along n
            if (vel.y <= 0) {
              vel.y = 0;
              this.onGround = true;
              touched = true;
            }
          } else if (ny < -FLOOR_NY && (vel.y > 0 || flat < CEILING_FLAT)) {
            pos.y -= d / -ny;
            if (vel.y > 0) vel.y = 0;
          } else {
            const f = flat || 1;
            pos.x += ((nx / f) * d) / f;
            pos.z += ((nz / f) * d) / f;
          }
          moved = true;
        }
        if (!moved) break;
      }
      return touched;
    }

    /**
     * Contacts with turned boxes after the vertical move; keeps a player that walks down a
     * slope faster than it falls on the slope.
     * @param {boolean} wasOnGround the ground state before the vertical move
     */
    touchTurned(wasOnGround) {
      this.resolveTurned();
      if (wasOnGround && !this.onGround && this.vel.y <= 0) {
        const y = this.pos.y;
        this.pos.y -= SLOPE_PROBE;
        // Without a slope below, only the height goes back; a sideways push stays.
        if (!this.resolveTurned()) this.pos.y = y;
      }
    }
  }

  // ==== Movement input =====================================================

  /**
   * Held keys of the whole page, by physical key code (`KeyboardEvent.code`, such as
   * "KeyW" or "Space"): true while held, false once released. Entries are never removed.
   * @type {Object<string, boolean>}
   */
  const keys = {};

  // Keys whose default action would scroll the page.
  const SCROLL_KEYS = new Set(['Space', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);
  const STICK_REACH = 45; // CSS pixels, whatever the stick element's size

  function isTextField(target) {
    const tag = target && target.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA';
  }

  if (typeof global.addEventListener === 'function') {
    global.addEventListener('keydown', (e) => {
      // Typing into a field (or working a slider of the menu) is not movement.
      if (isTextField(e.target)) return;
      keys[e.code] = true;
      if (SCROLL_KEYS.has(e.code)) e.preventDefault();
    });
    // Released keys are cleared wherever the focus is, so a key held before a field
    // took the focus does not keep the character walking.
    global.addEventListener('keyup', (e) => {
      keys[e.code] = false;
    });
    global.addEventListener('blur', () => {
      for (const code of Object.keys(keys)) keys[code] = false;
    });
  }

  /**
   * The movement direction on the ground plane from the held keys and the touch stick,
   * relative to the camera heading. Keys and stick add up before the length is limited to 1.
   * @param {number} yaw camera heading, radians
   * @param {{x: number, y: number}} [touch] the touch record of `touchControls`
   * @returns {{x: number, z: number}} world-space direction, length at most 1
   */
  function moveInput(yaw, touch) {
    const forward = (keys.KeyW || keys.ArrowUp ? 1 : 0) - (keys.KeyS || keys.ArrowDown ? 1 : 0) - (touch ? touch.y : 0);
    const side = (keys.KeyD || keys.ArrowRight ? 1 : 0) - (keys.KeyA || keys.ArrowLeft ? 1 : 0) + (touch ? touch.x : 0);
    const sin = Math.sin(yaw);
    const cos = Math.cos(yaw);
    let x = -sin * forward + cos * side;
    let z = -cos * forward - sin * side;
    const len = Math.sqrt(x * x + z * z);
    if (len > 1) {
      x /= len;
      z /= len;
    }
    return { x: x, z: z };
  }

  /**
   * Wires the on-screen stick and jump button and returns their live touch record,
   * which the handlers keep writing: `x` right and `y` down in -1..1 (within the unit
   * disc), `jump` while the button is pressed. Without a stick nothing is wired.
   * @param {HTMLElement} [stick]
   * @param {HTMLElement} [knob]
   * @param {HTMLElement} [jumpBtn]
   * @returns {{x: number, y: number, jump: boolean}}
   */
  function touchControls(stick, knob, jumpBtn) {
    const touch = { x: 0, y: 0, jump: false };
    if (!stick) return touch;
    let tracked = null; // id of the one pointer that drives the stick

    const follow = (e) => {
      const rect = stick.getBoundingClientRect();
      let dx = e.clientX - (rect.left + rect.width / 2);
      let dy = e.clientY - (rect.top + rect.height / 2);
      const len = Math.sqrt(dx * dx + dy * dy);
      if (len > STICK_REACH) {
        dx *= STICK_REACH / len;
        dy *= STICK_REACH / len;
      }
      touch.x = dx / STICK_REACH;
      touch.y = dy / STICK_REACH;
      if (knob) knob.style.transform = 'translate(' + dx + 'px, ' + dy + 'px)';
    };
    const release = (e) => {
      if (e.pointerId !== tracked) return;
      tracked = null;
      touch.x = 0;
      touch.y = 0;
      if (knob) knob.style.transform = '';
    };

    stick.addEventListener('pointerdown', (e) => {
      tracked = e.pointerId; // a new press always takes the stick over
      try {
        stick.setPointerCapture(e.pointerId);
      } catch (err) {
        // The pointer is already gone; it still drives the stick until its release.
      }
      follow(e);
    });
    stick.addEventListener('pointermove', (e) => {
      if (e.pointerId === tracked) follow(e);
    });
    stick.addEventListener('pointerup', release);
    stick.addEventListener('pointercancel', release);

    if (jumpBtn) {
      jumpBtn.addEventListener('pointerdown', (e) => {
        e.preventDefault();
        touch.jump = true;
      });
      const up = () => {
        touch.jump = false;
      };
      jumpBtn.addEventListener('pointerup', up);
      jumpBtn.addEventListener('pointercancel', up);
    }
    return touch;
  }

  // ==== Follow camera ======================================================

  const CAM_PITCH_MIN = -1.3; // radians
  const CAM_PITCH_MAX = 1.45;
  const CAM_DIST_MIN = 7; // studs
  const CAM_DIST_MAX = 40;
  const CAM_GROUND = 0.6; // lowest camera height over the baseplate's top

  function clampPitch(pitch) {
    return Math.min(CAM_PITCH_MAX, Math.max(CAM_PITCH_MIN, pitch));
  }

  /**
   * Third-person camera orbiting a look point above the character. Turned by the right
   * mouse button (pointer locked), by shift lock, or by one finger dragged on the canvas;
   * zoomed by the wheel. Listeners are installed once and never removed.
   */
  class FollowCam {
    /**
     * @param {THREE.PerspectiveCamera} camera the camera that `update` places
     * @param {HTMLCanvasElement} canvas target of pointer lock, presses, touch drags and wheel
     */
    constructor(camera, canvas) {
      this.camera = camera;
      this.canvas = canvas;
      this.yaw = 0; // radians, never wrapped; the camera sits on the (+sin, +cos) side
      this.pitch = 0.38; // radians, -1.3..1.45, positive above the look point
      this.dist = 18; // studs, 7..40
      this.enabled = true; // false blocks new user input (paused game)
      this.shiftLock = false;
      this.turning = false; // right button held after a press on the canvas
      this.sensitivity = 1; // factor on mouse turning only
      this.invertY = false;

      this._touchId = null; // the one finger that drags the view
      this._touchX = 0; // its last position, CSS pixels
      this._touchY = 0;
      this._look = new THREE.Vector3();

      this._listen();
    }

    /** The heading that faces the way the camera looks, in the character's convention. */
    get facing() {
      return this.yaw + Math.PI;
    }

    /**
     * Places and aims the camera for this frame; runs whether or not `enabled` is set.
     * @param {{x: number, y: number, z: number}} target the character's feet
     */
    update(target) {
      const look = this._look.set(target.x, target.y + 3, target.z);
      if (this.shiftLock) {
        // Over the right shoulder.
        look.x += Math.cos(this.yaw) * 1.6;
        look.z -= Math.sin(this.yaw) * 1.6;
      }
      const sinP = Math.sin(this.pitch);
      const cosP = Math.cos(this.pitch);
      let d = this.dist;
      // Keep the camera above the baseplate, but follow a character that fell below it.
      const guard = target.y >= 0;
      if (guard && sinP < 0 && look.y + sinP * d < CAM_GROUND) {
        d = Math.max(1.5, (look.y - CAM_GROUND) / -sinP);
      }
      let y = look.y + sinP * d;
      if (guard) y = Math.max(CAM_GROUND, y);
      this.camera.position.set(look.x + Math.sin(this.yaw) * cosP * d, y, look.z + Math.cos(this.yaw) * cosP * d);
      this.camera.lookAt(look);
    }

    _locked() {
      const doc = global.document;
      return !!doc && doc.pointerLockElement === this.canvas;
    }

    _lock() {
      // A refusal, thrown or rejected later, just leaves the camera unlocked.
      try {
        const pending = this.canvas.requestPointerLock();
        if (pending && typeof pending.catch === 'function') pending.catch(() => {});
      } catch (err) {
        // refused
      }
    }

    _unlock() {
      if (this._locked()) global.document.exitPointerLock();
    }

    _listen() {
      const canvas = this.canvas;
      const doc = global.document;

      canvas.addEventListener('mousedown', (e) => {
        if (e.button !== 2 || !this.enabled) return;
        this.turning = true;
        this._lock();
      });
      global.addEventListener('mouseup', (e) => {
        if (e.button !== 2 || !this.turning) return;
        this.turning = false;
        if (!this.shiftLock) this._unlock();
      });
      global.addEventListener('mousemove', (e) => {
        if (!this.enabled || !this._locked()) return;
        const s = this.invertY ? -1 : 1;
        this.yaw -= (e.movementX || 0) * 0.004 * this.sensitivity;
        this.pitch = clampPitch(this.pitch + (e.movementY || 0) * 0.003 * this.sensitivity * s);
      });
      global.addEventListener('keydown', (e) => {
        if (!this.enabled || e.repeat) return;
        if (e.code !== 'ShiftLeft' && e.code !== 'ShiftRight') return;
        if (e.target && e.target.tagName === 'INPUT') return;
        this.shiftLock = !this.shiftLock;
        if (this.shiftLock) this._lock();
        else if (!this.turning) this._unlock();
      });
      if (doc) {
        // Whatever released the lock (the browser's own key, a focus change, or us)
        // ends both pointer-locked modes.
        doc.addEventListener('pointerlockchange', () => {
          if (this._locked()) return;
          this.shiftLock = false;
          this.turning = false;
        });
      }

      canvas.addEventListener('pointerdown', (e) => {
        if (e.pointerType !== 'touch' || !this.enabled || this._touchId !== null) return;
        this._touchId = e.pointerId;
        this._touchX = e.clientX;
        this._touchY = e.clientY;
      });
      canvas.addEventListener('pointermove', (e) => {
        if (e.pointerId !== this._touchId) return;
        this.yaw -= (e.clientX - this._touchX) * 0.006;
        this.pitch = clampPitch(this.pitch + (e.clientY - this._touchY) * 0.005);
        this._touchX = e.clientX;
        this._touchY = e.clientY;
      });
      const endTouch = (e) => {
        if (e.pointerId === this._touchId) this._touchId = null;
      };
      canvas.addEventListener('pointerup', endTouch);
      canvas.addEventListener('pointercancel', endTouch);

      // Non-passive, so that zooming does not also scroll the page.
      canvas.addEventListener(
        'wheel',
        (e) => {
          if (!this.enabled) return;
          e.preventDefault();
          this.dist = Math.min(CAM_DIST_MAX, Math.max(CAM_DIST_MIN, this.dist * (1 + e.deltaY * 0.001)));
        },
        { passive: false }
      );
    }
  }

  // ==== Exports ============================================================

  global.Engine = {
    LAYER: LAYER,
    BASE_SIZE: BASE_SIZE,
    COLORS: COLORS,
    DEG: DEG,
    createRenderer: createRenderer,
    World: World,
    normalizeMap: normalizeMap,
    textureNames: textureNames,
    isTurned: isTurned,
    turnedBox: turnedBox,
    Player: Player,
    FollowCam: FollowCam,
    keys: keys,
    moveInput: moveInput,
    touchControls: touchControls,
    makeFigure: makeFigure,
    newFigure: newFigure,
    animateFigure: animateFigure,
  };
})(typeof window !== 'undefined' ? window : globalThis);
