/* Studora multiplayer client: the player connection to the game server.
 * Classic script, loaded after engine.js; adds Engine.Multiplayer.
 *
 * Messages are single JSON objects in text frames.
 *   to the server:   token {token}, join {game}, state {s}, chat {text}
 *   from the server: auth {ok, id, name, error}, players {list}, leave {id},
 *                    chat {text, name, system}, roster {list}
 * State vector s: [x, y, z, facing, moving, air], numbers rounded to 2 decimals, flags 1/0.
 * Player entry:   [id, x, y, z, facing, moving, air, name].
 *
 * Everything that arrives from the server is treated as untrusted: a message or an entry
 * with fields of the wrong type is ignored (or the field is skipped), never thrown on.
 */
(function (global) {
  'use strict';

  /** @type {typeof globalThis.Engine} */
  const Engine = global.Engine || (global.Engine = {});

  const OPEN = 1;                 // WebSocket.OPEN
  const SEND_INTERVAL = 50;       // ms between two state messages at most
  const RECONNECT_DELAY = 3000;   // ms after a close before the next attempt
  const JUMP_DISTANCE = 30;       // studs: a shown player this far behind jumps instead of gliding
  const GLIDE_RATE = 12;          // per second: fraction of the gap closed per frame is min(1, dt * 12)
  const WALK_RATE = 11;           // radians of walk phase per second, as for the local player

  /** Round to 2 decimals, halves towards positive infinity (-0.125 -> -0.12). */
  function round2(v) {
    return Math.floor(v * 100 + 0.5) / 100;
  }

  /** A player id is usable when it is a string or a finite number; ids compare by value and type. */
  function isId(id) {
    return typeof id === 'string' || (typeof id === 'number' && Number.isFinite(id));
  }

  function isNum(v) {
    return typeof v === 'number' && Number.isFinite(v);
  }

  // Positions and headings beyond this would overflow the glide arithmetic to Infinity or NaN.
  const MAX_COORD = 1e9;

  function isCoord(v) {
    return isNum(v) && Math.abs(v) <= MAX_COORD;
  }

  function isRecord(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function now() {
    return global.performance.now();
  }

  /* Name tags are drawn into shared pictures: pages of 2 x 8 tags of 512 x 128 pixels, one
   * texture per page, so that a crowd does not cost a texture (and an upload) per player.
   * Each tag's sprite has a quad of its own whose texture coordinates pick its slot. A tag's
   * slot is handed back when its figure is released (disposeFigure). */
  const TAG_W = 512;
  const TAG_H = 128;
  const PAGE_COLUMNS = 2;
  const PAGE_ROWS = 8;
  const tagPages = []; // {canvas, ctx, texture, free: slot numbers}

  /** A free tag slot, on a new page when every page is full. */
  function takeTagSlot() {
    let page = tagPages.find((p) => p.free.length > 0);
    if (!page) {
      const canvas = global.document.createElement('canvas');
      canvas.width = TAG_W * PAGE_COLUMNS;
      canvas.height = TAG_H * PAGE_ROWS;
      // r128 textures have no userData: the page's is given one, to mark it shared.
      const texture = /** @type {THREE.CanvasTexture & {userData?: {shared: boolean}}} */ (new THREE.CanvasTexture(canvas));
      texture.userData = { shared: true }; // lives as long as the page
      const free = [];
      for (let i = PAGE_COLUMNS * PAGE_ROWS - 1; i >= 0; i--) free.push(i);
      page = { canvas, ctx: canvas.getContext('2d'), texture, free };
      tagPages.push(page);
    }
    return { page, slot: page.free.pop() };
  }

  /** The sprite quad (as three.js's own) with texture coordinates of one slot of a page. */
  function tagQuad(page, slot) {
    const x = (slot % PAGE_COLUMNS) * TAG_W;
    const y = Math.floor(slot / PAGE_COLUMNS) * TAG_H;
    const w = page.canvas.width;
    const h = page.canvas.height;
    const u0 = x / w;
    const u1 = (x + TAG_W) / w;
    const v0 = 1 - (y + TAG_H) / h; // the picture is flipped on upload: v runs up the canvas
    const v1 = 1 - y / h;
    const geometry = new THREE.BufferGeometry();
    geometry.setIndex([0, 1, 2, 0, 2, 3]);
    geometry.setAttribute('position', new THREE.Float32BufferAttribute([-0.5, -0.5, 0, 0.5, -0.5, 0, 0.5, 0.5, 0, -0.5, 0.5, 0], 3));
    geometry.setAttribute('uv', new THREE.Float32BufferAttribute([u0, v0, u1, v0, u1, v1, u0, v1], 2));
    return geometry;
  }

  /** Hands a tag's slot back to its page. */
  function releaseNameTag(sprite) {
    const tag = sprite.userData.nameTag;
    if (!tag) return;
    sprite.userData.nameTag = null;
    const x = (tag.slot % PAGE_COLUMNS) * TAG_W;
    const y = Math.floor(tag.slot / PAGE_COLUMNS) * TAG_H;
    tag.page.ctx.clearRect(x, y, TAG_W, TAG_H);
    tag.page.free.push(tag.slot);
  }

  /**
   * A name tag: a camera-facing sprite 4 x 1 units, 6 units above the figure's feet,
   * drawn over everything else.
   * @param {string} name
   * @returns {THREE.Sprite}
   */
  function makeNameTag(name) {
    const text = (typeof name === 'string' && name !== '') || isNum(name) ? String(name) : 'Player';
    const { page, slot } = takeTagSlot();
    const x = (slot % PAGE_COLUMNS) * TAG_W;
    const y = Math.floor(slot / PAGE_COLUMNS) * TAG_H;
    const ctx = page.ctx;
    ctx.save();
    ctx.clearRect(x, y, TAG_W, TAG_H);
    ctx.beginPath();
    ctx.rect(x, y, TAG_W, TAG_H);
    ctx.clip(); // a long name stays inside its own slot
    ctx.translate(x, y);
    ctx.font = 'bold 56px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.lineWidth = 10;
    ctx.strokeStyle = 'rgba(0,0,0,.8)';
    ctx.strokeText(text, 256, 64);
    ctx.fillStyle = '#ffffff';
    ctx.fillText(text, 256, 64);
    ctx.restore();
    page.texture.needsUpdate = true;
    const mat = new THREE.SpriteMaterial({ map: page.texture, depthTest: false, transparent: true });
    const sprite = new THREE.Sprite(mat);
    sprite.geometry = tagQuad(page, slot);
    sprite.userData.nameTag = { page, slot };
    sprite.scale.set(4, 1, 1);
    sprite.position.y = 6;
    sprite.renderOrder = 10;
    return sprite;
  }

  const shared = (o) => !!(o.userData && o.userData.shared);

  /**
   * Frees the GPU side of a figure that leaves the scene for good. Geometry data and pictures
   * marked `userData.shared` (the character model's, the name tag pages) stay for the others.
   */
  function disposeFigure(fig) {
    fig.root.traverse(function (o) {
      if (o.isSprite) releaseNameTag(o);
      if (o.geometry && !shared(o.geometry)) o.geometry.dispose();
      const mats = Array.isArray(o.material) ? o.material : o.material ? [o.material] : [];
      for (const m of mats) {
        if (m.map && !shared(m.map)) m.map.dispose();
        m.dispose();
      }
    });
  }

  /**
   * The page's client of the game server's player connection: logs in, joins the game,
   * sends the local player's state and shows the other players of the game.
   */
  class Multiplayer {
    /**
     * @param {THREE.Scene} scene  where the other players' figures go
     * @param {string} game        game slug to join
     * @param {string} url         WebSocket address of the game server
     * @param {string} [token]     login token; empty counts as none
     */
    constructor(scene, game, url, token) {
      this.token = typeof token === 'string' && token !== '' ? token : null;
      this.scene = scene;
      this.game = game;
      this.url = url;
      /** @type {Map<string|number, object>} player id -> other-player record */
      this.others = new Map();
      this.status = 'connecting';
      this.onChange = null;
      this.me = null;          // {id, name} once a login was accepted; kept across reconnects
      this.lastSend = 0;       // ms, monotonic clock
      this.ws = null;
      this.onNeedLogin = null;
      this.onAuth = null;
      this.onChat = null;
      this.onRoster = null;
      this.closed = false;     // true after close(): no more connections
      this._retry = null;      // the pending reconnect's timer
      this.connect();
    }

    /** Opens a new player connection; a close schedules the next one while a token is held. */
    connect() {
      this._retry = null;
      if (this.closed) return;
      let ws;
      try {
        ws = new global.WebSocket(this.url);
      } catch (e) {
        this.setStatus('offline');
        return;
      }
      this.ws = ws;
      ws.onopen = () => {
        if (this.token) ws.send(JSON.stringify({ type: 'token', token: this.token }));
        else if (this.onNeedLogin) this.onNeedLogin();
      };
      ws.onmessage = (ev) => this._receive(ev.data);
      ws.onclose = () => {
        for (const id of Array.from(this.others.keys())) this.remove(id);
        this.setStatus('offline');
        if (this.token) this._retry = global.setTimeout(() => this.connect(), RECONNECT_DELAY);
      };
    }

    /**
     * Takes the client down for good: the socket is closed without a word to the callbacks,
     * no reconnect follows, and every other player leaves the scene. Calling it again does
     * nothing.
     */
    close() {
      if (this.closed) return;
      this.closed = true;
      if (this._retry !== null && typeof global.clearTimeout === 'function') global.clearTimeout(this._retry);
      this._retry = null;
      const ws = this.ws;
      this.ws = null;
      if (ws) {
        ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
        try {
          ws.close();
        } catch (e) {
          // already closed
        }
      }
      for (const id of Array.from(this.others.keys())) this.remove(id);
      this.status = 'offline';
    }

    _receive(data) {
      if (typeof data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(data);
      } catch (e) {
        return;
      }
      if (!isRecord(msg)) return;
      const type = msg.type;
      if (type === 'auth') this.handleAuth(msg);
      if (type === 'players' && Array.isArray(msg.list)) this.updateOthers(msg.list);
      if (type === 'leave') this.remove(msg.id);
      if (type === 'chat' && this.onChat) this.onChat(msg);
      if (type === 'roster' && Array.isArray(msg.list) && this.onRoster) this.onRoster(msg.list);
    }

    /** Accepts or refuses the login according to an auth message. */
    handleAuth(msg) {
      if (!msg.ok) {
        this.token = null;
        if (this.onNeedLogin) this.onNeedLogin(typeof msg.error === 'string' ? msg.error : undefined);
        return;
      }
      this.me = {
        id: isId(msg.id) ? msg.id : null,
        name: typeof msg.name === 'string' ? msg.name : '',
      };
      this._send({ type: 'join', game: this.game });
      this.setStatus('online');
      if (this.onAuth) this.onAuth(true);
    }

    _open() {
      return !!this.ws && this.ws.readyState === OPEN;
    }

    _send(msg) {
      if (this._open()) this.ws.send(JSON.stringify(msg));
    }

    /** Sends one chat line; dropped while offline or not logged in. */
    sendChat(text) {
      if (this._open() && this.me) this._send({ type: 'chat', text: text });
    }

    setStatus(s) {
      this.status = s;
      if (this.onChange) this.onChange(this.status, this.others.size);
    }

    /**
     * Sends the local player's state, at most once per 50 ms.
     * @param {{pos: THREE.Vector3, facing: number, moving: boolean, onGround: boolean}} player
     */
    send(player) {
      if (!this._open() || !this.me) return;
      const t = now();
      if (t - this.lastSend < SEND_INTERVAL) return;
      this.lastSend = t;
      const p = player.pos;
      this._send({
        type: 'state',
        s: [round2(p.x), round2(p.y), round2(p.z), round2(player.facing), player.moving ? 1 : 0, player.onGround ? 0 : 1],
      });
    }

    /** Brings the shown players up to date with a complete players list. */
    updateOthers(list) {
      const seen = new Set();
      for (const e of list) {
        if (!Array.isArray(e) || !isId(e[0])) continue;
        const id = e[0];
        seen.add(id);
        const x = e[1], y = e[2], z = e[3], facing = e[4];
        // A listed player with a broken position stays as it is until a usable one arrives.
        if (!isCoord(x) || !isCoord(y) || !isCoord(z) || !isCoord(facing)) continue;
        let o = this.others.get(id);
        if (!o) {
          o = {
            pos: new THREE.Vector3(x, y, z),
            target: new THREE.Vector3(x, y, z),
            facing: facing,
            targetFacing: facing,
            fig: null,
            walk: 0,
            moving: false,
            air: false,
          };
          this.others.set(id, o);
          this._loadFigure(id, o, e[7]);
        }
        if (o.pos.distanceTo(o.target) > JUMP_DISTANCE) o.pos.set(x, y, z);
        o.target.set(x, y, z);
        o.targetFacing = facing;
        o.moving = !!e[5];
        o.air = !!e[6];
      }
      for (const id of Array.from(this.others.keys())) {
        if (!seen.has(id)) this.remove(id);
      }
      if (this.onChange) this.onChange(this.status, this.others.size);
    }

    // The figure belongs to the record that asked for it. When that record is gone by the
    // time the figure is ready (the player left, or left and came back under the same id
    // with a record of its own), the figure is dropped and never enters the scene.
    _loadFigure(id, o, name) {
      const ready = (fig) => {
        if (!fig || this.others.get(id) !== o) return;
        o.fig = fig;
        fig.root.add(makeNameTag(name));
        fig.root.position.copy(o.pos);
        fig.root.rotation.y = o.facing;
        this.scene.add(fig.root);
      };
      let p;
      try {
        p = Promise.resolve(Engine.newFigure());
      } catch (e) {
        p = Promise.reject(e);
      }
      p.catch(() => Engine.makeFigure())
        .then(ready)
        .catch((e) => global.console.warn('Could not show a player:', e));
    }

    /** Stops showing one other player; unknown ids are ignored. */
    remove(id) {
      const o = this.others.get(id);
      if (!o) return;
      if (o.fig) {
        this.scene.remove(o.fig.root);
        disposeFigure(o.fig);
      }
      this.others.delete(id);
    }

    /** Glides and animates the other players for one frame of dt seconds. */
    update(dt) {
      const k = Math.min(1, dt * GLIDE_RATE);
      for (const o of this.others.values()) {
        o.pos.lerp(o.target, k);
        const d = o.targetFacing - o.facing;
        o.facing += Math.atan2(Math.sin(d), Math.cos(d)) * k;
        const fig = o.fig;
        if (!fig) continue;
        fig.root.position.copy(o.pos);
        fig.root.rotation.y = o.facing;
        if (o.moving && !o.air) o.walk += dt * WALK_RATE;
        Engine.animateFigure(fig, o.moving, !o.air, o.walk);
      }
    }
  }

  Engine.Multiplayer = Multiplayer;
})(typeof window !== 'undefined' ? window : globalThis);
