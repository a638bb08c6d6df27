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

  class Player { constructor() {} }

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
