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

  const CONNECTING = 0;           // WebSocket.CONNECTING
  const OPEN = 1;                 // WebSocket.OPEN
  const SEND_INTERVAL = 50;       // ms between two state messages at most
  const RECONNECT_DELAY = 3000;   // ms after a close before the next attempt
  const JUMP_DISTANCE = 30;       // studs: a shown player this far behind jumps instead of gliding
  const GLIDE_RATE = 12;          // per second: fraction of the gap closed per frame is min(1, dt * 12)
  const WALK_RATE = 11;           // radians of walk phase per second, as for the local player
  const OPEN_TIMEOUT = 10000;     // ms a connection may take to open before it is given up
  // Bounds on what a server's lists can make the page hold and draw. A list of more players
  // shows the nearest MAX_SHOWN; a shown player keeps its place against a newcomer less than
  // KEEP_MARGIN nearer, so that players at the edge do not swap in and out with every list.
  const MAX_SHOWN = 50;
  const KEEP_MARGIN = 5;          // studs
  // Figures that may start loading between two frames, and with one list: a crowd shows up
  // over a few frames, and lists of ever new players cannot make the page build figures
  // faster than that.
  const FIGURES_PER_FRAME = 2;
  const FIGURES_PER_LIST = 2;
  // Longest texts shown, in UTF-16 units; longer ones are cut and end in an ellipsis.
  const NAME_MAX = 40;            // names: tags, roster, chat, the status line
  const TEXT_MAX = 300;           // chat lines and notices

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

  // A JSON object, not an array: what every server message is.
  function isJsonObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function now() {
    return global.performance.now();
  }

  /**
   * `text` cut to at most `max` UTF-16 units and an ellipsis, never inside a surrogate pair;
   * shorter texts unchanged.
   * @param {string} text
   * @param {number} max
   * @returns {string}
   */
  function shortText(text, max) {
    if (text.length <= max) return text;
    let end = max;
    const c = text.charCodeAt(end - 1);
    if (c >= 0xd800 && c <= 0xdbff) end -= 1;
    return text.slice(0, end) + '\u2026';
  }

  /* Name tags. Every tag's picture is a slot of 512 x 128 pixels on one shared atlas (two
   * slots a row; the atlas grows and shrinks by whole powers of two and is freed with its
   * last tag), and every client draws all of its tags with one batched mesh (TagBatch), so
   * that a crowd costs neither a texture nor a draw call per player. Each tag stays a
   * sprite in the figure's tree (its place, scale and visibility are what the batch draws);
   * the sprite itself is kept on a layer of its own that no camera renders. A tag that a page
   * changes otherwise (its material, colour, layers) leaves the batch and is drawn as the
   * sprite it is. */
  const TAG_W = 512;
  const TAG_H = 128;
  const ATLAS_COLUMNS = 2;
  const ATLAS_MIN_ROWS = 2;
  const ATLAS_MAX_ROWS = 32;        // 64 slots, more than MAX_SHOWN tags
  const TAG_LAYER = 31;             // the sprites' own layer: drawn by the batch only
  const atlas = {
    canvas: /** @type {HTMLCanvasElement|null} */ (null),
    ctx: /** @type {CanvasRenderingContext2D|null} */ (null),
    texture: /** @type {THREE.CanvasTexture|null} */ (null),
    rows: 0,
    slots: /** @type {(THREE.Sprite|null)[]} */ ([]), // slot -> the tag drawn there
    count: 0,
  };

  /**
   * Writes the texture coordinates of a slot on the atlas as it is now into `uv` from `at`:
   * the four corners of a quad, in the order of its positions.
   */
  function setSlotUv(uv, at, slot) {
    const col = slot % ATLAS_COLUMNS;
    const row = Math.floor(slot / ATLAS_COLUMNS);
    const rows = atlas.rows;
    const u0 = col / ATLAS_COLUMNS;
    const u1 = (col + 1) / ATLAS_COLUMNS;
    // The picture is flipped on upload: v runs up the canvas.
    const v0 = 1 - (row + 1) / rows;
    const v1 = 1 - row / rows;
    uv[at] = u0; uv[at + 1] = v0;
    uv[at + 2] = u1; uv[at + 3] = v0;
    uv[at + 4] = u1; uv[at + 5] = v1;
    uv[at + 6] = u0; uv[at + 7] = v1;
  }

  /** Draws a tag's text into its slot. */
  function drawTag(slot, text) {
    const ctx = atlas.ctx;
    const x = (slot % ATLAS_COLUMNS) * TAG_W;
    const y = Math.floor(slot / ATLAS_COLUMNS) * TAG_H;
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
  }

  /** Sets the uv of a tag sprite's quad to its slot. */
  function fitTagQuad(sprite) {
    const uv = sprite.geometry.attributes.uv;
    setSlotUv(uv.array, 0, sprite.userData.nameTag.slot);
    uv.needsUpdate = true;
  }

  /** Lays the atlas out anew with `rows` rows: the tags keep their order, slots are packed. */
  function resizeAtlas(rows) {
    const tags = atlas.slots.filter((t) => t !== null);
    if (!atlas.canvas) {
      atlas.canvas = global.document.createElement('canvas');
      atlas.texture = new THREE.CanvasTexture(atlas.canvas);
      // r128 textures have no userData: the atlas's is given one, to mark it shared.
      /** @type {any} */ (atlas.texture).userData = { shared: true };
    }
    atlas.canvas.width = TAG_W * ATLAS_COLUMNS;
    atlas.canvas.height = TAG_H * rows; // clears the picture
    atlas.ctx = atlas.canvas.getContext('2d');
    atlas.rows = rows;
    atlas.slots = new Array(rows * ATLAS_COLUMNS).fill(null);
    tags.forEach((sprite, slot) => {
      atlas.slots[slot] = sprite;
      sprite.userData.nameTag.slot = slot;
      drawTag(slot, sprite.userData.nameTag.text);
      fitTagQuad(sprite);
    });
    atlas.texture.needsUpdate = true;
  }

  /** A free slot for `sprite`, growing the atlas when it is full; -1 when it cannot grow. */
  function takeSlot(sprite) {
    let slot = atlas.slots.indexOf(null);
    if (slot < 0) {
      if (atlas.rows >= ATLAS_MAX_ROWS) return -1;
      resizeAtlas(Math.max(ATLAS_MIN_ROWS, atlas.rows * 2));
      slot = atlas.slots.indexOf(null);
    }
    atlas.slots[slot] = sprite;
    atlas.count++;
    return slot;
  }

  /** Hands a tag's slot back; the atlas shrinks when mostly empty and is freed when empty. */
  function releaseNameTag(sprite) {
    const tag = sprite.userData.nameTag;
    if (!tag) return;
    sprite.userData.nameTag = null;
    if (tag.slot < 0 || atlas.slots[tag.slot] !== sprite) return;
    atlas.slots[tag.slot] = null;
    atlas.count--;
    if (atlas.count === 0) {
      atlas.texture.dispose();
      atlas.canvas.width = atlas.canvas.height = 0; // lets the browser free the picture now
      atlas.canvas = atlas.ctx = atlas.texture = null;
      atlas.rows = 0;
      atlas.slots = [];
      return;
    }
    if (atlas.rows > ATLAS_MIN_ROWS && atlas.count <= (atlas.rows * ATLAS_COLUMNS) / 4) {
      resizeAtlas(atlas.rows / 2);
      return;
    }
    const x = (tag.slot % ATLAS_COLUMNS) * TAG_W;
    const y = Math.floor(tag.slot / ATLAS_COLUMNS) * TAG_H;
    atlas.ctx.clearRect(x, y, TAG_W, TAG_H);
    atlas.texture.needsUpdate = true;
  }

  /**
   * A name tag: a camera-facing sprite 4 x 1 units, 6 units above the figure's feet,
   * drawn over everything else. A name longer than NAME_MAX characters is cut, visibly.
   * @param {string} name
   * @returns {THREE.Sprite}
   */
  function makeNameTag(name) {
    const given = (typeof name === 'string' && name !== '') || isNum(name) ? String(name) : 'Player';
    const text = shortText(given, NAME_MAX);
    const geometry = new THREE.BufferGeometry();
    geometry.setIndex([0, 1, 2, 0, 2, 3]);
    geometry.setAttribute('position', new THREE.Float32BufferAttribute([-0.5, -0.5, 0, 0.5, -0.5, 0, 0.5, 0.5, 0, -0.5, 0.5, 0], 3));
    geometry.setAttribute('uv', new THREE.Float32BufferAttribute([0, 0, 1, 0, 1, 1, 0, 1], 2));
    const sprite = new THREE.Sprite();
    sprite.geometry = geometry;
    sprite.userData.nameTag = { text, slot: -1 };
    const slot = takeSlot(sprite);
    sprite.userData.nameTag.slot = slot;
    if (slot >= 0) {
      drawTag(slot, text);
      fitTagQuad(sprite);
      atlas.texture.needsUpdate = true;
    }
    sprite.material = new THREE.SpriteMaterial({ map: atlas.texture, depthTest: false, transparent: true });
    sprite.userData.nameTag.material = sprite.material;
    sprite.layers.set(TAG_LAYER);
    sprite.scale.set(4, 1, 1);
    sprite.position.y = 6;
    sprite.renderOrder = 10;
    return sprite;
  }

  const TAG_VERTEX = `
    attribute vec2 corner;
    attribute vec2 size;
    varying vec2 vUv;
    #include <fog_pars_vertex>
    void main() {
      vUv = uv;
      vec4 mvPosition = viewMatrix * vec4(position, 1.0);
      mvPosition.xy += corner * size;
      gl_Position = projectionMatrix * mvPosition;
      #include <fog_vertex>
    }`;
  const TAG_FRAGMENT = `
    uniform sampler2D map;
    varying vec2 vUv;
    #include <fog_pars_fragment>
    void main() {
      gl_FragColor = texture2D(map, vUv);
      #include <encodings_fragment>
      #include <fog_fragment>
    }`;
  const CORNERS = [-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, 0.5];
  const TAG_MASK = 1 << TAG_LAYER;

  /** Whether a tag still looks as the batch draws it: its own material, as made, on its layer. */
  function drawnAsBatched(tag) {
    const m = tag.material;
    return (
      tag.layers.mask === TAG_MASK && m === tag.userData.nameTag.material && m.map === atlas.texture &&
      m.visible && m.color.getHex() === 0xffffff && m.opacity === 1 && m.rotation === 0 && m.fog &&
      m.sizeAttenuation && !m.depthTest && m.transparent && m.alphaTest === 0 &&
      m.blending === THREE.NormalBlending && tag.center.x === 0.5 && tag.center.y === 0.5
    );
  }
  const _view = new THREE.Vector3();

  /**
   * Draws the name tags of one client in one call: a quad per tag at the tag sprite's world
   * place and scale, facing the camera as a sprite does, sorted back to front, fogged as
   * sprites are. The quads are written in the scene's matrix update, before the renderer
   * culls and draws, so the tags keep up with their figures in the same frame.
   */
  class TagBatch extends THREE.Mesh {
    constructor() {
      const n = ATLAS_MAX_ROWS * ATLAS_COLUMNS;
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(n * 12), 3).setUsage(THREE.DynamicDrawUsage));
      geometry.setAttribute('size', new THREE.BufferAttribute(new Float32Array(n * 8), 2).setUsage(THREE.DynamicDrawUsage));
      geometry.setAttribute('uv', new THREE.BufferAttribute(new Float32Array(n * 8), 2).setUsage(THREE.DynamicDrawUsage));
      const corner = new Float32Array(n * 8);
      for (let i = 0; i < n; i++) corner.set(CORNERS, i * 8);
      geometry.setAttribute('corner', new THREE.BufferAttribute(corner, 2));
      geometry.setIndex(new THREE.BufferAttribute(new Uint16Array(n * 6), 1).setUsage(THREE.DynamicDrawUsage));
      geometry.setDrawRange(0, 0);
      const material = new THREE.ShaderMaterial({
        uniforms: THREE.UniformsUtils.merge([THREE.UniformsLib.fog, { map: { value: null } }]),
        vertexShader: TAG_VERTEX,
        fragmentShader: TAG_FRAGMENT,
        transparent: true,
        depthTest: false,
        depthWrite: false,
        fog: true,
      });
      super(geometry, material);
      this.isTagBatch = true;
      /** @type {Set<THREE.Sprite>} the tags this batch draws */
      this.tags = new Set();
      this.shown = []; // the tags written this frame, in quad order
      this.depth = []; // their distances along the view
      this._order = []; // quad numbers, back to front (kept from frame to frame)
      this.renderOrder = 10;
      this.frustumCulled = false; // its quads are wherever the figures walk
      this.matrixAutoUpdate = false;
      this.raycast = function () {};
      this.onBeforeRender = (renderer, scene, camera) => this._sort(camera);
    }

    /** Writes one quad per shown tag; called by the scene's matrix update. */
    updateMatrixWorld() {
      const top = this.parent;
      const g = this.geometry;
      const pos = /** @type {Float32Array} */ (g.attributes.position.array);
      const size = /** @type {Float32Array} */ (g.attributes.size.array);
      const uv = /** @type {Float32Array} */ (g.attributes.uv.array);
      /** @type {any} */ (this.material).uniforms.map.value = atlas.texture;
      this.shown.length = 0;
      for (const tag of this.tags) {
        const slot = tag.userData.nameTag ? tag.userData.nameTag.slot : -1;
        if (slot < 0 || this.shown.length * 4 >= pos.length / 3) continue;
        if (!drawnAsBatched(tag)) {
          // Changed by the page in a way the batch does not draw: from now on it is drawn
          // as the sprite it is.
          if (tag.layers.mask === TAG_MASK) tag.layers.set(0);
          this.tags.delete(tag);
          continue;
        }
        /** @type {THREE.Object3D} */
        let o = tag;
        while (o && o !== top && o.visible) o = o.parent;
        if (o !== top) continue; // hidden, or not in this batch's scene
        tag.updateWorldMatrix(true, false); // this frame's place, whatever the scene's order
        const m = tag.matrixWorld.elements;
        const sx = Math.hypot(m[0], m[1], m[2]);
        const sy = Math.hypot(m[4], m[5], m[6]);
        const q = this.shown.length;
        this.shown.push(tag);
        setSlotUv(uv, q * 8, slot);
        // The same centre and size at the quad's four corners; the shader spreads them.
        for (let k = 0; k < 4; k++) {
          const at = q * 12 + k * 3;
          pos[at] = m[12];
          pos[at + 1] = m[13];
          pos[at + 2] = m[14];
          size[q * 8 + k * 2] = sx;
          size[q * 8 + k * 2 + 1] = sy;
        }
      }
      g.setDrawRange(0, this.shown.length * 6);
      if (this.shown.length) {
        g.attributes.position.needsUpdate = true;
        g.attributes.size.needsUpdate = true;
        g.attributes.uv.needsUpdate = true;
      }
    }

    /** Orders the quads back to front for `camera`, as the renderer orders sprites. */
    _sort(camera) {
      const n = this.shown.length;
      if (!n) return;
      const pos = this.geometry.attributes.position.array;
      const order = this._order;
      order.length = 0;
      for (let q = 0; q < n; q++) {
        _view.set(pos[q * 12], pos[q * 12 + 1], pos[q * 12 + 2]).applyMatrix4(camera.matrixWorldInverse);
        this.depth[q] = _view.z;
        order.push(q);
      }
      order.sort((a, b) => this.depth[a] - this.depth[b]); // most negative z: farthest
      const index = this.geometry.index;
      const ix = /** @type {Uint16Array} */ (index.array);
      for (let i = 0; i < n; i++) {
        const b = order[i] * 4;
        const at = i * 6;
        ix[at] = b;
        ix[at + 1] = b + 1;
        ix[at + 2] = b + 2;
        ix[at + 3] = b;
        ix[at + 4] = b + 2;
        ix[at + 5] = b + 3;
      }
      index.needsUpdate = true;
    }

    dispose() {
      this.geometry.dispose();
      /** @type {THREE.Material} */ (this.material).dispose();
    }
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
      /** @type {Map<string|number, object>} player id -> other-player record, the nearest MAX_SHOWN */
      this.others = new Map();
      this.here = 0;           // other players in the game: those of the last list, less those who left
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
      this.near = new THREE.Vector3(); // the local player's feet, as last given to send()
      this._retry = null;      // the pending reconnect's timer
      this._figureBudget = FIGURES_PER_FRAME;
      /** @type {TagBatch|null} draws the name tags, while there are any */
      this._tagBatch = null;
      this.connect();
    }

    /**
     * Opens a new player connection; a close schedules the next one while a token is held.
     * A connection that has not opened within OPEN_TIMEOUT is closed, and ends as any loss.
     */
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
      global.setTimeout(() => {
        if (this.ws === ws && ws.readyState === CONNECTING) ws.close();
      }, OPEN_TIMEOUT);
      ws.onopen = () => {
        if (this.token) ws.send(JSON.stringify({ type: 'token', token: this.token }));
        else if (this.onNeedLogin) this.onNeedLogin();
      };
      ws.onmessage = (ev) => this._receive(ev.data);
      ws.onclose = () => {
        for (const id of Array.from(this.others.keys())) this.remove(id);
        this.here = 0;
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
      this.here = 0;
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
      if (!isJsonObject(msg)) return;
      const type = msg.type;
      if (type === 'auth') this.handleAuth(msg);
      if (type === 'players' && Array.isArray(msg.list)) this.updateOthers(msg.list);
      if (type === 'leave' && this.remove(msg.id)) {
        this.here = Math.max(this.others.size, this.here - 1);
        if (this.onChange) this.onChange(this.status, this.here);
      }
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

    /** Sets the status and reports it with the number of other players here. */
    setStatus(s) {
      this.status = s;
      if (this.onChange) this.onChange(this.status, this.here);
    }

    /**
     * Sends the local player's state, at most once per 50 ms.
     * @param {{pos: THREE.Vector3, facing: number, moving: boolean, onGround: boolean}} player
     */
    send(player) {
      const p = player.pos;
      if (isCoord(p.x) && isCoord(p.y) && isCoord(p.z)) this.near.set(p.x, p.y, p.z);
      if (!this._open() || !this.me) return;
      const t = now();
      if (t - this.lastSend < SEND_INTERVAL) return;
      this.lastSend = t;
      this._send({
        type: 'state',
        s: [round2(p.x), round2(p.y), round2(p.z), round2(player.facing), player.moving ? 1 : 0, player.onGround ? 0 : 1],
      });
    }

    /**
     * Brings the shown players up to date with a complete players list. Of a list of more
     * than MAX_SHOWN players the nearest to the local player are shown; all are counted.
     */
    updateOthers(list) {
      const seen = new Set();
      const keys = new Float64Array(list.length).fill(Infinity); // Infinity: not to be shown
      let candidates = 0;
      const near = this.near;
      for (let i = 0; i < list.length; i++) {
        const e = list[i];
        if (!Array.isArray(e) || !isId(e[0])) continue;
        seen.add(e[0]);
        const o = this.others.get(e[0]);
        // A listed player with a broken position stays as it is until a usable one arrives.
        const ok = isCoord(e[1]) && isCoord(e[2]) && isCoord(e[3]) && isCoord(e[4]);
        if (!ok && !o) continue;
        const d = ok ? Math.hypot(e[1] - near.x, e[2] - near.y, e[3] - near.z) : o.target.distanceTo(near);
        keys[i] = o ? Math.max(0, d - KEEP_MARGIN) : d;
        candidates++;
      }
      let limit = Infinity;
      if (candidates > MAX_SHOWN) limit = keys.slice().sort()[MAX_SHOWN - 1];
      const chosen = [];
      const keep = new Set();
      for (let i = 0; i < list.length && chosen.length < MAX_SHOWN; i++) {
        if (keys[i] === Infinity || keys[i] > limit) continue;
        chosen.push(list[i]);
        keep.add(list[i][0]);
      }
      for (const id of Array.from(this.others.keys())) {
        if (!keep.has(id)) this.remove(id);
      }
      for (const e of chosen) {
        const id = e[0];
        const x = e[1], y = e[2], z = e[3], facing = e[4];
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
            name: e[7],      // as first listed: the name on the tag
            loading: false,  // a figure is on its way
          };
          this.others.set(id, o);
        }
        if (o.pos.distanceTo(o.target) > JUMP_DISTANCE) o.pos.set(x, y, z);
        o.target.set(x, y, z);
        o.targetFacing = facing;
        o.moving = !!e[5];
        o.air = !!e[6];
      }
      this.here = seen.size;
      this._figureBudget = Math.max(this._figureBudget, FIGURES_PER_LIST);
      this._startFigures();
      if (this.onChange) this.onChange(this.status, this.here);
    }

    // Starts loading the figures of shown players that have none, within this frame's budget.
    _startFigures() {
      for (const [id, o] of this.others) {
        if (this._figureBudget <= 0) return;
        if (o.fig || o.loading) continue;
        this._figureBudget--;
        o.loading = true;
        this._loadFigure(id, o, o.name);
      }
    }

    // The figure belongs to the record that asked for it. When that record is gone by the
    // time the figure is ready (the player left, or left and came back under the same id
    // with a record of its own), the figure is freed and never enters the scene.
    _loadFigure(id, o, name) {
      const ready = (fig) => {
        if (!fig) return;
        if (this.others.get(id) !== o) {
          disposeFigure(fig);
          return;
        }
        o.fig = fig;
        const tag = makeNameTag(name);
        fig.root.add(tag);
        fig.root.position.copy(o.pos);
        fig.root.rotation.y = o.facing;
        this.scene.add(fig.root);
        if (!this._tagBatch) {
          this._tagBatch = new TagBatch();
          this.scene.add(this._tagBatch);
        }
        this._tagBatch.tags.add(tag);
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

    /**
     * Stops showing one other player and frees what its figure held; unknown ids are ignored.
     * @returns {boolean} whether a player was shown under `id`
     */
    remove(id) {
      const o = this.others.get(id);
      if (!o) return false;
      if (o.fig) {
        this.scene.remove(o.fig.root);
        const batch = this._tagBatch;
        if (batch) {
          o.fig.root.traverse((c) => batch.tags.delete(/** @type {THREE.Sprite} */ (c)));
          if (batch.tags.size === 0) {
            this.scene.remove(batch);
            batch.dispose();
            this._tagBatch = null;
          }
        }
        disposeFigure(o.fig);
      }
      this.others.delete(id);
      return true;
    }

    /** Glides and animates the other players for one frame of dt seconds. */
    update(dt) {
      this._figureBudget = FIGURES_PER_FRAME;
      this._startFigures();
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

  /** Longest names and texts from the server that pages show, and the cut they use. */
  Multiplayer.NAME_MAX = NAME_MAX;
  Multiplayer.TEXT_MAX = TEXT_MAX;
  Multiplayer.MAX_SHOWN = MAX_SHOWN;
  Multiplayer.shortText = shortText;

  Engine.Multiplayer = Multiplayer;
})(typeof window !== 'undefined' ? window : globalThis);
