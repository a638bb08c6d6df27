/* Studora engine: the brick world, its player, figures, input and camera.
 * One classic script on three.js r128 (the page global THREE, and THREE.GLTFLoader when present).
 * It attaches one page global, Engine, at the end.
 *
 * Contents, one banner each, in the order of the members of Engine (see Exports):
 *   Constants                   LAYER, BASE_SIZE, COLORS, DEG; the built-ins and record tests
 *                               that every section uses
 *   Renderer                    createRenderer: scene, camera, WebGL renderer and lights
 *   The world, in four:
 *     Watched objects           the accessors by which materials and meshes tell the batches
 *                               that draw them of a page's change (also used by Crowds)
 *     Part meshes               PartMesh, its cubes, its watched vectors and layers;
 *                               culledSphere (also used by Crowds)
 *     Drawing parts in batches  Batch and its materials; BatchMesh (also used by Crowds)
 *     World                     World, its group, the baseplate and the parts' collision boxes;
 *                               it reads maps, textures and turned boxes through the next three
 *   Map records                 normalizeMap and the readers of each field
 *   Textures and materials      textureNames; the pictures and the shared face materials that
 *                               the part meshes and batches draw with
 *   Turned-part geometry        isTurned, turnedBox (setBounds also serves World's boxes)
 *   Player                      Player, and pushOut, its contact test against turned boxes
 *   Follow camera               FollowCam
 *   Movement input              keys, moveInput, touchControls
 *   The figures, in four:
 *     Built-in figure           makeFigure
 *     Crowds                    Crowd: the custom figures of one model drawn in one batch per mesh
 *     Character model copies    the model parsed once and copied for each custom figure
 *     Custom figures            loadCustomFigure (also used by Player), newFigure, animateFigure
 *   Exports                     the one page global, Engine
 */
(function (global) {
  'use strict';

  // ==== Constants ==========================================================

  /* Glossary of map fields (part and folder records):
   *   p  centre [x, y, z]          s  size [w, h, d], full lengths along the part's own axes
   *   r  rotation in degrees XYZ   c  colour 0xRRGGBB        t  texture name, '' for none
   *   f  id of the parent folder (0 is the Workspace)        n  name shown in an editor
   */

  const LAYER = 1.2; // height of one brick; a plate is a third of it
  const BASE_SIZE = 160; // side of the square baseplate, studs
  const DEG = Math.PI / 180; // degrees of map records to radians

  /** The named colours a map may use instead of a number. */
  const COLORS = Object.freeze({
    red: 0xd01012,
    orange: 0xfe8a18,
    yellow: 0xffcd03,
    lime: 0x9bd21f,
    green: 0x00852b,
    teal: 0x069d9f,
    blue: 0x0057a8,
    purple: 0x8a4fb8,
    white: 0xf4f4f4,
    black: 0x2a2a2a,
  });

  // Built-ins used for every part, held here: a page's global object is slow to look them up in
  // some hosts (a Node vm context, where the engine is tested and measured).
  const { abs, floor, round, cos, sin } = Math;
  const { isArray } = Array;
  const { isSafeInteger } = Number;
  const ownProperty = Object.prototype.hasOwnProperty;

  const hasOwn = (o, k) => ownProperty.call(o, k);
  const isRecord = (v) => v !== null && typeof v === 'object';

  // ==== Renderer ===========================================================

  /**
   * Makes the scene, camera, WebGL renderer and lights, and appends the canvas to
   * `container`. Call once per page.
   * @param {HTMLElement} container an element that fills the window
   * @returns {{scene: THREE.Scene, camera: THREE.PerspectiveCamera, renderer: THREE.WebGLRenderer,
   *   canvas: HTMLCanvasElement, followSun: function({x: number, y: number, z: number}): void}}
   */
  function createRenderer(container) {
    // The right mouse button turns the camera; no menu may open over the game.
    global.addEventListener('contextmenu', (e) => e.preventDefault(), true);

    const scene = new THREE.Scene();
    scene.background = new THREE.Color(0x8fd3ff);
    scene.fog = new THREE.Fog(0x8fd3ff, 110, 300);

    const camera = new THREE.PerspectiveCamera(60, global.innerWidth / global.innerHeight, 0.1, 700);

    const renderer = new THREE.WebGLRenderer({ antialias: true });
    renderer.setPixelRatio(Math.min(global.devicePixelRatio || 1, 2));
    renderer.setSize(global.innerWidth, global.innerHeight);
    renderer.shadowMap.enabled = true;
    renderer.shadowMap.type = THREE.PCFSoftShadowMap;
    container.appendChild(renderer.domElement);

    scene.add(new THREE.HemisphereLight(0xffffff, 0x7a9a5a, 0.7));
    const sun = new THREE.DirectionalLight(0xffffff, 0.85);
    sun.castShadow = true;
    sun.shadow.mapSize.set(2048, 2048);
    const sc = sun.shadow.camera;
    sc.left = -50;
    sc.right = 50;
    sc.top = 50;
    sc.bottom = -50;
    sc.near = 1;
    sc.far = 170;
    sc.updateProjectionMatrix();
    scene.add(sun);
    scene.add(sun.target);

    /** Centres the sun's 100 x 100 shadow area on `p`; the light keeps its direction. */
    function followSun(p) {
      sun.position.set(p.x + 30, p.y + 60, p.z + 20);
      sun.target.position.set(p.x, p.y, p.z);
    }
    followSun({ x: 0, y: 0, z: 0 });

    global.addEventListener('resize', () => {
      camera.aspect = global.innerWidth / global.innerHeight;
      camera.updateProjectionMatrix();
      renderer.setSize(global.innerWidth, global.innerHeight);
    });

    return { scene, camera, renderer, canvas: renderer.domElement, followSun };
  }

  // ==== Watched objects ====================================================

  /* Parts and custom figures are drawn in batches (Batch, Crowd), a cache of what the
   * scene graph says. The objects a batch draws tell it of their own changes: materials and
   * their colours through accessors (watchMaterial), part meshes through accessors on their
   * fields, vectors and layers (PartMesh). Nothing is compared part by part each frame. */

  let lookEdits = 0; // grows with every change to a part material (see Batch)
  const editedColours = new Set(); // part colours of which a material was changed

  /**
   * Makes the fields `names` of the objects of `proto` accessors, each keeping its value in the
   * field `_` + name, that call the object's `_onEdit` (once it has one) when set to another
   * value. The accessors name their field in their own code, as a page reads and sets these
   * fields many times a frame.
   */
  function watchFields(proto, names) {
    /** @type {PropertyDescriptorMap} */
    const accessors = {};
    for (const name of names) accessors[name] = WATCHED_ACCESSORS[name];
    Object.defineProperties(proto, accessors);
  }

  /* One accessor pair per watched field name; see watchFields. */
  /** @param {(this: any) => any} get @param {(this: any, v: any) => void} set */
  const watchedAccessor = (get, set) => ({ configurable: true, get, set });
  const WATCHED_ACCESSORS = {
    x: watchedAccessor(function () { return this._x; }, function (v) { if (v !== this._x && this._onEdit) this._onEdit(); this._x = v; }),
    y: watchedAccessor(function () { return this._y; }, function (v) { if (v !== this._y && this._onEdit) this._onEdit(); this._y = v; }),
    z: watchedAccessor(function () { return this._z; }, function (v) { if (v !== this._z && this._onEdit) this._onEdit(); this._z = v; }),
    r: watchedAccessor(function () { return this._r; }, function (v) { if (v !== this._r && this._onEdit) this._onEdit(); this._r = v; }),
    g: watchedAccessor(function () { return this._g; }, function (v) { if (v !== this._g && this._onEdit) this._onEdit(); this._g = v; }),
    b: watchedAccessor(function () { return this._b; }, function (v) { if (v !== this._b && this._onEdit) this._onEdit(); this._b = v; }),
    mask: watchedAccessor(function () { return this._mask; }, function (v) { if (v !== this._mask && this._onEdit) this._onEdit(); this._mask = v; }),
    visible: watchedAccessor(function () { return this._visible; }, function (v) { if (v !== this._visible && this._onEdit) this._onEdit(); this._visible = v; }),
    castShadow: watchedAccessor(function () { return this._castShadow; }, function (v) { if (v !== this._castShadow && this._onEdit) this._onEdit(); this._castShadow = v; }),
    receiveShadow: watchedAccessor(function () { return this._receiveShadow; }, function (v) { if (v !== this._receiveShadow && this._onEdit) this._onEdit(); this._receiveShadow = v; }),
    frustumCulled: watchedAccessor(function () { return this._frustumCulled; }, function (v) { if (v !== this._frustumCulled && this._onEdit) this._onEdit(); this._frustumCulled = v; }),
    renderOrder: watchedAccessor(function () { return this._renderOrder; }, function (v) { if (v !== this._renderOrder && this._onEdit) this._onEdit(); this._renderOrder = v; }),
    matrixAutoUpdate: watchedAccessor(function () { return this._matrixAutoUpdate; }, function (v) { if (v !== this._matrixAutoUpdate && this._onEdit) this._onEdit(); this._matrixAutoUpdate = v; }),
    onBeforeRender: watchedAccessor(function () { return this._onBeforeRender; }, function (v) { if (v !== this._onBeforeRender && this._onEdit) this._onEdit(); this._onBeforeRender = v; }),
    onAfterRender: watchedAccessor(function () { return this._onAfterRender; }, function (v) { if (v !== this._onAfterRender && this._onEdit) this._onEdit(); this._onAfterRender = v; }),
    geometry: watchedAccessor(function () { return this._geometry; }, function (v) { if (v !== this._geometry && this._onEdit) this._onEdit(); this._geometry = v; }),
    parent: watchedAccessor(function () { return this._parent; }, function (v) { if (v !== this._parent && this._onEdit) this._onEdit(); this._parent = v; }),
  };

  /** A colour that reports a change of any channel to `onEdit`. */
  class WatchedColor extends THREE.Color {
    /** @param {THREE.Color} from @param {() => void} onEdit */
    constructor(from, onEdit) {
      super(from.r, from.g, from.b);
      this._onEdit = onEdit;
    }
  }
  watchFields(WatchedColor.prototype, ['r', 'g', 'b']);

  // Fields a page may set without changing what the material draws.
  const UNDRAWN_FIELDS = new Set(['uuid', 'name', 'userData', 'uniformsNeedUpdate']);

  /**
   * Turns every field of `m` into an accessor that marks the material `_edited` and calls
   * `onEdit` when a page sets it to another value; its colours become WatchedColors. Returns m.
   * @template {THREE.Material} M @param {M} m @param {() => void} onEdit @returns {M}
   */
  function watchMaterial(m, onEdit) {
    const values = {};
    const watched = /** @type {M & {_edited: boolean}} */ (m);
    const edited = () => {
      if (!watched._edited) {
        watched._edited = true;
        onEdit();
      }
    };
    Object.defineProperty(m, '_edited', { configurable: true, writable: true, value: false });
    for (const key of Object.keys(m)) {
      if (UNDRAWN_FIELDS.has(key) || key[0] === '_') continue;
      let v = m[key];
      if (v && v.isColor) v = new WatchedColor(v, edited);
      values[key] = v;
      Object.defineProperty(m, key, {
        configurable: true,
        enumerable: true,
        get: () => values[key],
        set: (x) => {
          if (x !== values[key]) edited();
          values[key] = x;
        },
      });
    }
    return m;
  }

  /** Whether a page changed a watched material, or one of a list of them (see watchMaterial). */
  const anyEdited = (material) => (isArray(material) ? material.some((m) => m && m._edited) : !!(material && material._edited));

  // ==== Part meshes ========================================================

  /* A part mesh is a THREE.Mesh of the unit cube with the part's six face materials, scaled,
   * placed and turned as the part, a child of World.group: what an editor reads, picks and
   * edits. While none of its fields has changed since it was made, a batch draws it (see
   * Batch); the first change a page makes to anything that decides how it is drawn (its
   * material or face list, geometry, visibility, shadow flags, culling, render order, hooks,
   * layers, position, turn, scale, matrix updates, children, or its parent) takes it out of
   * its batch, and from then on three.js draws it as it would any mesh. */

  let unitBoxGeometry = null;

  /** The 1 x 1 x 1 cube, centred on its origin, with one group per face (see cubeFor). */
  function unitBox() {
    if (!unitBoxGeometry) unitBoxGeometry = new THREE.BoxGeometry(1, 1, 1);
    return unitBoxGeometry;
  }

  /**
   * The bounding sphere of a geometry whose mesh a batch or a crowd draws: empty, with a radius
   * of minus infinity, so that three.js's frustum test (camera and shadow pass) rejects the
   * mesh at the first plane, however it is placed and scaled.
   */
  const culledSphere = () => new THREE.Sphere(new THREE.Vector3(), -Infinity);

  /* The cube geometries of part meshes. Every part mesh that a batch draws holds `batched`,
   * the unit cube with an empty bounding sphere (culledSphere), so three.js culls the mesh
   * and the batch draws the part in its place. A part mesh that is drawn as itself holds the
   * unit cube with as few face groups as its face materials allow, each group drawn by three.js
   * as one draw call: one group when all six faces share a material, three when the faces
   * share one per axis (textured parts), else one per face. */
  let cubes = null;

  function partCubes() {
    if (cubes) return cubes;
    const grouped = (groups) => {
      const g = new THREE.BoxGeometry(1, 1, 1);
      g.clearGroups();
      for (const [start, count, index] of groups) g.addGroup(start, count, index);
      return g;
    };
    const batched = new THREE.BoxGeometry(1, 1, 1);
    batched.boundingSphere = culledSphere();
    cubes = {
      batched,
      six: unitBox(),
      three: grouped([[0, 12, 0], [12, 12, 2], [24, 12, 4]]),
      one: grouped([[0, 36, 0]]),
    };
    return cubes;
  }

  /** The cube of a part mesh drawn as itself, for its material or face material list. */
  function cubeFor(material) {
    const c = partCubes();
    if (!Array.isArray(material) || material.length !== 6) return c.six;
    const [a, b, d, e, f, g] = material;
    if (a === b && a === d && a === e && a === f && a === g) return c.one;
    if (a === b && d === e && f === g) return c.three;
    return c.six;
  }

  const isOwnCube = (g) => g === cubes.six || g === cubes.three || g === cubes.one;

  /** Tells the owner of a watched field that the field changed. @this {{_owner?: PartMesh}} */
  function ownerEdited() {
    if (this._owner) this._owner._onEdit();
  }

  /** A Vector3 whose components report a change to the `_onEdit` of its `_owner`. */
  class WatchedVector3 extends THREE.Vector3 {
    constructor(x, y, z, owner) {
      super(x, y, z);
      this._owner = owner;
    }
  }
  WatchedVector3.prototype._onEdit = ownerEdited;
  watchFields(WatchedVector3.prototype, ['x', 'y', 'z']);

  /** Layers whose mask reports a change to the `_onEdit` of its `_owner`. */
  class WatchedLayers extends THREE.Layers {
    constructor(owner) {
      super();
      this._owner = owner;
      /** @type {number} */
      this._mask = this._mask; // kept by the accessor (see watchFields)
    }

    /**
     * As THREE.Layers.test, reading the kept mask without its accessor: the renderer tests the
     * layers of every part mesh in every pass.
     * @param {THREE.Layers} layers
     */
    test(layers) {
      return (this._mask & layers.mask) !== 0;
    }
  }
  WatchedLayers.prototype._onEdit = ownerEdited;
  watchFields(WatchedLayers.prototype, ['mask']);

  /* The link between rotation and quaternion that every Object3D has, which also tells the
   * rotation's or quaternion's `_owner` that it turned. */
  /** @this {THREE.Euler & {_owner: PartMesh}} */
  function rotationEdited() {
    const owner = this._owner;
    owner.quaternion.setFromEuler(this, false);
    owner._onEdit();
  }
  /** @this {THREE.Quaternion & {_owner: PartMesh}} */
  function quaternionEdited() {
    const owner = this._owner;
    owner.rotation.setFromQuaternion(this, undefined, false);
    owner._onEdit();
  }

  const PART_FIELDS = ['visible', 'castShadow', 'receiveShadow', 'frustumCulled', 'renderOrder', 'matrixAutoUpdate', 'onBeforeRender', 'onAfterRender', 'geometry', 'parent'];

  class PartMesh extends THREE.Mesh {
    /**
     * @param {{p: number[], s: number[], r: number[], c: number, t: string}} p the part record
     * @param {object} userData
     */
    constructor(p, userData) {
      super(partCubes().batched, null);
      /** @type {{batch: Batch, index: number, mesh: PartMesh}|null} its instance in a batch */
      this._slot = null;
      /** @type {THREE.Material|THREE.Material[]|undefined} the face materials, made on first read */
      this._material = undefined;
      /** @type {THREE.BufferGeometry} */
      this._geometry = this._geometry; // kept by the accessor (see watchFields)
      /** @type {THREE.Object3D|null} */
      this._parent = this._parent;
      // The look of the face materials: colour, texture, size.
      this._c = p.c;
      this._t = p.t;
      this._w = p.s[0];
      this._h = p.s[1];
      this._d = p.s[2];
      this._onBeforeRender = THREE.Object3D.prototype.onBeforeRender;
      this._onAfterRender = THREE.Object3D.prototype.onAfterRender;
      Object.defineProperties(this, {
        position: { configurable: true, enumerable: true, value: new WatchedVector3(p.p[0], p.p[1], p.p[2], this) },
        scale: { configurable: true, enumerable: true, value: new WatchedVector3(p.s[0], p.s[1], p.s[2], this) },
      });
      this.layers = new WatchedLayers(this);
      const rotation = /** @type {THREE.Euler & {_owner?: PartMesh}} */ (this.rotation);
      const quaternion = /** @type {THREE.Quaternion & {_owner?: PartMesh}} */ (this.quaternion);
      if (isTurned(p)) rotation.set(p.r[0] * DEG, p.r[1] * DEG, p.r[2] * DEG, 'XYZ');
      rotation._owner = this;
      quaternion._owner = this;
      rotation._onChange(rotationEdited);
      quaternion._onChange(quaternionEdited);
      this.castShadow = true;
      this.receiveShadow = true;
      this.userData = userData;
      this.updateMatrix();
    }

    /** Takes the mesh out of its batch: three.js draws it from now on. */
    _leave() {
      const slot = this._slot;
      if (!slot) return;
      this._slot = null;
      slot.batch.remove(slot);
      if (this._geometry === cubes.batched) this._geometry = cubeFor(this.material);
    }

    add(...objects) {
      if (this._slot) this._leave();
      return super.add(...objects);
    }

    /** @param {boolean} [force] */
    updateMatrixWorld(force) {
      if (!this._slot) return super.updateMatrixWorld(force);
      // In its batch the mesh is as it was made: its matrix is current and it has no children.
      if (this.matrixWorldNeedsUpdate || force) {
        const parent = this._parent;
        if (parent === null) this.matrixWorld.copy(this.matrix);
        else this.matrixWorld.multiplyMatrices(parent.matrixWorld, this.matrix);
        this.matrixWorldNeedsUpdate = false;
      }
    }

    raycast(raycaster, intersects) {
      if (this._geometry !== cubes.batched) return super.raycast(raycaster, intersects);
      this._geometry = cubes.six; // the cube with its true bounds, without leaving the batch
      try {
        super.raycast(raycaster, intersects);
      } finally {
        this._geometry = cubes.batched;
      }
    }

    /**
     * A plain mesh like this one, drawn as itself.
     * @param {boolean} [recursive] @returns {any}
     */
    clone(recursive) {
      const copy = new THREE.Mesh(unitBox(), this.material).copy(this, recursive);
      if (copy.geometry === cubes.batched) copy.geometry = cubeFor(copy.material);
      return copy;
    }
  }

  // The fields three.js draws by; the first change to one takes the mesh out of its batch.
  PartMesh.prototype._onEdit = PartMesh.prototype._leave;
  PartMesh.prototype._slot = null; // also while three.js's constructors set the fields
  watchFields(PartMesh.prototype, PART_FIELDS);
  Object.defineProperties(PartMesh.prototype, {
    material: {
      configurable: true,
      /** @this {PartMesh} */
      get() {
        let m = this._material;
        if (m === undefined) {
          const list = partMaterials(this._c, this._t, this._w, this._h, this._d);
          // A face replaced in the list is a change as well.
          m = this._material = new Proxy(list, {
            set: (target, key, value) => {
              const was = target[key];
              target[key] = value;
              if (value !== was) {
                this._leave();
                if (isOwnCube(this._geometry)) this._geometry = cubeFor(target);
              }
              return true;
            },
          });
        }
        return m;
      },
      /** @this {PartMesh} */
      set(m) {
        if (m === this._material) return;
        this._leave();
        this._material = m;
        if (cubes && isOwnCube(this._geometry)) this._geometry = cubeFor(m);
      },
    },
  });

  // ==== Drawing parts in batches ===========================================

  /* The parts that no page has changed are drawn in batches: one InstancedMesh per texture
   * (untextured parts are one more) and per square cell of CELL studs in x and z that holds the
   * part's centre, all children of World.group, so that the batches are shown, hidden, moved
   * and taken out of a scene with the group. An instance carries the
   * part's matrix (scale, turn and place of its mesh), its colour, and its size, from which the
   * vertex shader gives each face its own picture repeat, once per stud as the face materials
   * do. A batch's bounding sphere holds every part it ever held since it was made, so frustum
   * culling (camera and shadow) drops whole cells and never a drawn part.
   *
   * The batches follow the part meshes: World.addPart appends the part's instance to its
   * batch; a mesh that leaves its batch (removePart, clear, or a change a page makes, see
   * PartMesh) has the batch's last instance moved into its slot. A change to a part material
   * (see watchMaterial) takes every mesh that uses it out of its batch when the group's
   * matrices are next brought up to date, before the next frame is drawn (WorldGroup);
   * emptied batches are released then too. */

  const CELL = 80; // studs: side of the square that one batch covers (the baseplate is 2 x 2)
  const FIRST_CAPACITY = 16; // instances of a new batch; doubled whenever it fills up

  const batchMaterials = new Map(); // texture name ('' for none) -> material shared by its batches

  // The face's picture repeat from the part's size: ±x faces (depth, height), ±y faces
  // (width, depth), ±z faces (width, height); the cube's normals tell the faces apart.
  const REPEAT_VERTEX = [
    '#ifdef USE_UV',
    '  vec2 faceRepeat = abs( normal.x ) > 0.5 ? partSize.zy : ( abs( normal.y ) > 0.5 ? partSize.xz : partSize.xy );',
    '  vUv = ( uvTransform * vec3( uv * faceRepeat, 1.0 ) ).xy;',
    '#endif',
  ].join('\n');

  function repeatPerStud(shader) {
    shader.vertexShader = shader.vertexShader
      .replace('#include <common>', '#include <common>\nattribute vec3 partSize;')
      .replace('#include <uv_vertex>', REPEAT_VERTEX);
  }

  /**
   * The material of the batches of one texture: white Lambert (the instance colour tints it)
   * with the part materials' polygon offset, and for a texture the picture repeated once by
   * the shader per stud of each face.
   */
  function batchMaterial(tex) {
    let mat = batchMaterials.get(tex);
    if (!mat) {
      mat = new THREE.MeshLambertMaterial({
        color: 0xffffff,
        map: tex ? tiledTexture(tex, 1, 1) : null,
        polygonOffset: true,
        polygonOffsetFactor: 1,
        polygonOffsetUnits: 1,
      });
      if (tex) {
        mat.onBeforeCompile = repeatPerStud;
        mat.customProgramCacheKey = () => 'part-batch';
      }
      batchMaterials.set(tex, mat);
    }
    return mat;
  }

  /** Instances that are never picked: picking goes through the meshes they draw. */
  class BatchMesh extends THREE.InstancedMesh {
    raycast() {}
  }

  /** One InstancedMesh of parts of one texture in one cell, with room for `capacity` parts. */
  class Batch {
    constructor(cells, cell, tex, capacity) {
      this.cells = cells; // the batches of its texture by cell, where it is entered under `cell`
      this.cell = cell;
      this.tex = tex;
      this.slots = []; // instance index -> slot record {batch, index, mesh}
      this.bounds = new THREE.Box3(); // of every part the batch held
      this._make(capacity);
    }

    _make(capacity) {
      const geometry = unitBox().clone(); // its own, so that releasing it frees nothing shared
      geometry.clearGroups();
      geometry.addGroup(0, geometry.index.count, 0); // one draw call for all faces
      geometry.setAttribute('partSize', new THREE.InstancedBufferAttribute(new Float32Array(capacity * 3), 3));
      geometry.boundingSphere = new THREE.Sphere();
      // A list of one material, like the face lists of the part meshes beside it.
      const mesh = new BatchMesh(geometry, [batchMaterial(this.tex)], capacity);
      mesh.instanceColor = new THREE.InstancedBufferAttribute(new Float32Array(capacity * 3), 3);
      mesh.count = 0;
      mesh.castShadow = true;
      mesh.receiveShadow = true;
      mesh.matrixAutoUpdate = false;
      this.mesh = mesh;
      this.capacity = capacity;
      this.bounds.getBoundingSphere(geometry.boundingSphere);
    }

    /** Moves the instances into a batch mesh of twice the room; the old one is released. */
    _grow(group) {
      const old = this.mesh;
      this._make(this.capacity * 2);
      const n = old.count;
      this.mesh.count = n;
      // Every array of a batch mesh is a Float32Array (see _make).
      /** @type {Float32Array} */ (this.mesh.instanceMatrix.array).set(
        /** @type {Float32Array} */ (old.instanceMatrix.array).subarray(0, n * 16));
      /** @type {Float32Array} */ (this.mesh.instanceColor.array).set(
        /** @type {Float32Array} */ (old.instanceColor.array).subarray(0, n * 3));
      /** @type {Float32Array} */ (this.mesh.geometry.attributes.partSize.array).set(
        /** @type {Float32Array} */ (old.geometry.attributes.partSize.array).subarray(0, n * 3));
      group.remove(old);
      group.add(this.mesh);
      old.geometry.dispose();
      old.dispose();
    }

    /**
     * Appends the instance of part record `p` with bounds `box` for `mesh`; `u` is its turned
     * axes (of `turnedBox`), or null when it is not turned.
     */
    add(group, p, u, box, mesh) {
      if (this.mesh.count === this.capacity) this._grow(group);
      const m = this.mesh;
      const i = m.count++;
      // The mesh's matrix: the part's axes scaled by its size, then its centre.
      const e = /** @type {Float32Array} */ (m.instanceMatrix.array);
      const o = i * 16;
      const w = p.s[0];
      const h = p.s[1];
      const d = p.s[2];
      if (u) {
        e[o] = u[0][0] * w; e[o + 1] = u[0][1] * w; e[o + 2] = u[0][2] * w; e[o + 3] = 0;
        e[o + 4] = u[1][0] * h; e[o + 5] = u[1][1] * h; e[o + 6] = u[1][2] * h; e[o + 7] = 0;
        e[o + 8] = u[2][0] * d; e[o + 9] = u[2][1] * d; e[o + 10] = u[2][2] * d; e[o + 11] = 0;
      } else {
        e[o] = w; e[o + 1] = 0; e[o + 2] = 0; e[o + 3] = 0;
        e[o + 4] = 0; e[o + 5] = h; e[o + 6] = 0; e[o + 7] = 0;
        e[o + 8] = 0; e[o + 9] = 0; e[o + 10] = d; e[o + 11] = 0;
      }
      e[o + 12] = p.p[0]; e[o + 13] = p.p[1]; e[o + 14] = p.p[2]; e[o + 15] = 1;
      const c = p.c;
      const colour = /** @type {Float32Array} */ (m.instanceColor.array);
      colour[i * 3] = ((c >> 16) & 255) / 255;
      colour[i * 3 + 1] = ((c >> 8) & 255) / 255;
      colour[i * 3 + 2] = (c & 255) / 255;
      const size = /** @type {Float32Array} */ (m.geometry.attributes.partSize.array);
      size[i * 3] = round3(w);
      size[i * 3 + 1] = round3(h);
      size[i * 3 + 2] = round3(d);
      this._changed();
      const lo = this.bounds.min; // starts empty: min +Infinity, max -Infinity
      const hi = this.bounds.max;
      let grew = false;
      if (box.minX < lo.x) { lo.x = box.minX; grew = true; }
      if (box.minY < lo.y) { lo.y = box.minY; grew = true; }
      if (box.minZ < lo.z) { lo.z = box.minZ; grew = true; }
      if (box.maxX > hi.x) { hi.x = box.maxX; grew = true; }
      if (box.maxY > hi.y) { hi.y = box.maxY; grew = true; }
      if (box.maxZ > hi.z) { hi.z = box.maxZ; grew = true; }
      if (grew) this.bounds.getBoundingSphere(m.geometry.boundingSphere);
      const slot = { batch: this, index: i, mesh };
      this.slots[i] = slot;
      return slot;
    }

    /** Drops the instance of `slot`; the last instance takes its place. */
    remove(slot) {
      const m = this.mesh;
      const last = --m.count;
      const i = slot.index;
      if (i !== last) {
        const mat = /** @type {Float32Array} */ (m.instanceMatrix.array);
        mat.copyWithin(i * 16, last * 16, last * 16 + 16);
        const colour = /** @type {Float32Array} */ (m.instanceColor.array);
        colour.copyWithin(i * 3, last * 3, last * 3 + 3);
        const size = /** @type {Float32Array} */ (m.geometry.attributes.partSize.array);
        size.copyWithin(i * 3, last * 3, last * 3 + 3);
        const moved = this.slots[last];
        moved.index = i;
        this.slots[i] = moved;
      }
      this.slots.length = last;
      this._changed();
    }

    _changed() {
      this.mesh.instanceMatrix.needsUpdate = true;
      this.mesh.instanceColor.needsUpdate = true;
      this.mesh.geometry.attributes.partSize.needsUpdate = true;
    }

    dispose() {
      this.mesh.geometry.dispose();
      this.mesh.dispose();
    }
  }

  // ==== World ==============================================================

  const BASEPLATE = Object.freeze({
    p: [0, -0.5, 0],
    s: [BASE_SIZE, 1, BASE_SIZE],
    r: [0, 0, 0],
    c: 0x3fae49,
    t: 'tile',
  });

  /** The axis-aligned box of a part's centre and size. */
  function straightBox(p) {
    const x = p.p[0];
    const y = p.p[1];
    const z = p.p[2];
    const w = p.s[0] / 2;
    const h = p.s[1] / 2;
    const d = p.s[2] / 2;
    return { minX: x - w, maxX: x + w, minY: y - h, maxY: y + h, minZ: z - d, maxZ: z + d };
  }

  const AXIS_EPS = 1e-6; // a turned axis this close to a world axis counts as that axis

  /** Whether every component of the three axes is within AXIS_EPS of 0 or of ±1. */
  function isQuarterTurn(u) {
    for (let i = 0; i < 3; i++) {
      for (let k = 0; k < 3; k++) {
        const v = abs(u[i][k]);
        if (v > AXIS_EPS && Math.abs(v - 1) > AXIS_EPS) return false;
      }
    }
    return true;
  }

  /**
   * The bounds of a quarter-turned box: its axes snapped onto the world axes, so the
   * extents are exact (width and depth swapped where the turn requires it).
   */
  function quarterBox(o) {
    const snapped = o.u.map((a) => a.map((v) => Math.round(v)));
    const box = { c: o.c, e: o.e, minX: 0, maxX: 0, minY: 0, maxY: 0, minZ: 0, maxZ: 0 };
    setBounds(box, snapped);
    return { minX: box.minX, maxX: box.maxX, minY: box.minY, maxY: box.maxY, minZ: box.minZ, maxZ: box.maxZ };
  }

  /**
   * World.group: its other children are updated as by any group, but a part mesh in a batch is
   * not even visited unless the group's world matrix changed (whatever changed it) or a page
   * set the mesh's matrixWorldNeedsUpdate: its position, turn and scale are as it was made (a
   * change takes it out of its batch), so its matrix and world matrix already are what
   * three.js would work out. The batches follow the group's world matrix as the parts do.
   */
  class WorldGroup extends THREE.Group {
    /** @param {World} world */
    constructor(world) {
      super();
      this._world = world;
      this._placed = new Float64Array(16).fill(NaN); // the world matrix the part meshes know
    }

    /** @param {boolean} [force] */
    updateMatrixWorld(force) {
      this._world._refreshBatches();
      if (this.matrixAutoUpdate) this.updateMatrix();
      if (this.matrixWorldNeedsUpdate || force) {
        if (this.parent === null) this.matrixWorld.copy(this.matrix);
        else this.matrixWorld.multiplyMatrices(this.parent.matrixWorld, this.matrix);
        this.matrixWorldNeedsUpdate = false;
        force = true;
      }
      // Also a world matrix that a page wrote itself, which the part meshes follow.
      let moved = false;
      const e = this.matrixWorld.elements;
      const placed = this._placed;
      for (let i = 0; i < 16; i++) {
        if (e[i] !== placed[i]) {
          placed[i] = e[i];
          moved = true;
        }
      }
      const children = this.children;
      for (let i = 0; i < children.length; i++) {
        const c = children[i];
        if (/** @type {{_slot?: object}} */ (c)._slot) {
          if (moved || c.matrixWorldNeedsUpdate) c.updateMatrixWorld(moved);
        } else {
          c.updateMatrixWorld(force || (moved && c instanceof BatchMesh));
        }
      }
    }
  }

  /**
   * The map's parts as meshes under one scene group, with the baseplate, and their
   * collision boxes: straight boxes in `solids`, turned boxes in `turned`. Parts that no page
   * has changed are drawn in batches, beside them in the group (see Batch).
   */
  class World {
    /**
     * @param {THREE.Scene} scene
     * @param {{showSpawn?: boolean}} [options]
     */
    constructor(scene, options) {
      this.scene = scene;
      this.group = new WorldGroup(this); // every mesh the world makes, and the batches
      this.showSpawn = !!(options && options.showSpawn);
      this.solids = []; // straight boxes: the baseplate first, then parts as added
      this.turned = []; // turned boxes, as added
      this.meshes = new Map(); // part id -> mesh
      this.map = null; // the record of the last load
      this.marker = null; // the spawn marker while shown
      this._batches = new Map(); // texture name -> cell number -> Batch
      this._seenEdits = lookEdits; // part-material changes already followed
      scene.add(this.group);
    }

    /**
     * Replaces the world by `map`.
     * @param {*} map any map value, or with `ready` a normalised record used as it is
     * @param {boolean} [ready] true when `map` is already normalised
     * @returns {object} the map record now in use
     */
    load(map, ready) {
      this.clear();
      this.map = ready ? map : normalizeMap(map);

      const box = straightBox(BASEPLATE);
      const base = new PartMesh(BASEPLATE, { kind: 'base', box });
      this.group.add(base);
      this._draw(BASEPLATE, base, null, box);
      this.solids.push(box);

      const parts = (this.map && this.map.parts) || [];
      for (let i = 0; i < parts.length; i++) this.addPart(parts[i]);

      if (this.showSpawn) {
        const marker = new THREE.Mesh(
          new THREE.CylinderGeometry(1.6, 1.6, 0.15, 32),
          new THREE.MeshBasicMaterial({ color: 0x00c853, transparent: true, opacity: 0.7 })
        );
        marker.castShadow = false;
        marker.receiveShadow = false;
        marker.userData = { kind: 'marker' };
        this.group.add(marker);
        this.marker = marker;
        this.moveSpawn();
      }
      return this.map;
    }

    /** Puts the spawn marker, when shown, at the map's current spawn point. */
    moveSpawn() {
      if (!this.marker) return;
      const s = (this.map && this.map.spawn) || [0, 0, 0];
      this.marker.position.set(s[0], s[1] + 0.08, s[2]);
    }

    /** Empties the world. The map record stays. */
    clear() {
      // The batches go first, so that the part meshes need not leave them one by one; they
      // keep the cube that three.js draws, should a page show them again.
      for (const cells of this._batches.values()) {
        for (const batch of cells.values()) {
          for (const slot of batch.slots) {
            slot.mesh._slot = null;
            slot.mesh._geometry = unitBox();
          }
          batch.dispose();
        }
      }
      this._batches.clear();
      // All children at once: removing them one by one searches the list for each.
      const children = this.group.children.slice();
      this.group.children.length = 0;
      for (const child of children) {
        child.parent = null;
        child.dispatchEvent({ type: 'removed' });
        // Part meshes share the cubes and cached materials; only the marker owns its own.
        if (child === this.marker || (child.userData && child.userData.kind === 'marker')) {
          const mesh = /** @type {THREE.Mesh<THREE.BufferGeometry, THREE.Material>} */ (child);
          mesh.geometry.dispose();
          mesh.material.dispose();
        }
      }
      this.solids = [];
      this.turned = [];
      this.meshes.clear();
      this.marker = null;
    }

    /**
     * Adds one part record (as normalised) to the world.
     * @returns {THREE.Mesh} the part's mesh
     */
    addPart(p) {
      let box;
      let turned = false;
      let axes = null;
      if (!isTurned(p)) {
        box = straightBox(p);
      } else {
        const o = turnedBox(p);
        axes = o.u;
        if (isQuarterTurn(o.u)) {
          box = quarterBox(o);
        } else {
          box = o;
          turned = true;
        }
      }
      const mesh = new PartMesh(p, { kind: 'part', id: p.id, box });
      this.group.add(mesh);
      (turned ? this.turned : this.solids).push(box);
      this.meshes.set(p.id, mesh);
      this._draw(p, mesh, axes, box);
      return mesh;
    }

    /** Puts a new part mesh's instance into the batch of its texture and cell. */
    _draw(p, mesh, axes, box) {
      // A part whose cached material a page has changed cannot be drawn by a batch.
      if (editedColours.has(p.c) && anyEdited(mesh.material)) {
        mesh._geometry = cubeFor(mesh.material);
        return;
      }
      const tex = p.t && textureImage(p.t) ? p.t : '';
      let cells = this._batches.get(tex);
      if (!cells) this._batches.set(tex, (cells = new Map()));
      // Cells far out may share a number, and so a batch, which only makes culling coarser.
      const cell = floor(p.p[0] / CELL) * 4096 + floor(p.p[2] / CELL);
      let batch = cells.get(cell);
      if (!batch) {
        batch = new Batch(cells, cell, tex, FIRST_CAPACITY);
        cells.set(cell, batch);
        this.group.add(batch.mesh);
      }
      mesh._slot = batch.add(this.group, p, axes, box, mesh);
    }

    /**
     * Before a frame is drawn: takes the meshes whose part materials a page changed out of
     * their batches, and releases emptied batches.
     */
    _refreshBatches() {
      const edits = this._seenEdits !== lookEdits;
      this._seenEdits = lookEdits;
      for (const cells of this._batches.values()) {
        for (const batch of cells.values()) {
          if (edits) {
            // Backwards: a mesh that leaves gets the last instance, already looked at.
            for (let i = batch.slots.length - 1; i >= 0; i--) {
              const mesh = batch.slots[i].mesh;
              if (editedColours.has(mesh._c) && anyEdited(mesh.material)) mesh._leave();
            }
          }
          if (batch.mesh.count === 0) {
            this.group.remove(batch.mesh);
            batch.dispose();
            cells.delete(batch.cell);
          }
        }
      }
    }

    /** Removes the part with this id, its mesh and its box; unknown ids are ignored. */
    removePart(id) {
      const mesh = this.meshes.get(id);
      if (!mesh) return;
      this.group.remove(mesh);
      this.meshes.delete(id);
      if (mesh instanceof PartMesh) mesh._leave();
      const box = mesh.userData.box;
      let i = this.solids.indexOf(box);
      if (i >= 0) {
        this.solids.splice(i, 1);
        return;
      }
      i = this.turned.indexOf(box);
      if (i >= 0) this.turned.splice(i, 1);
    }

    /**
     * Rebuilds a part after its record changed; its box moves to the end of its list.
     * @returns {THREE.Mesh} the new mesh
     */
    updatePart(p) {
      this.removePart(p.id);
      return this.addPart(p);
    }

    /** Coins no longer exist; kept for older games that still call it. */
    resetCoins() {}

    /** Coins no longer exist; kept for older games that still call it. */
    updateCoins() {}
  }

  // ==== Map records ========================================================

  const DEFAULT_COLOR = 0xa3a2a5;
  const MAX_FOLDERS = 1000;
  // Parts a map may have: ten times the largest built-in or measured map, loaded in about a
  // second; a map of millions would block the page for seconds and take gigabytes.
  const MAX_PARTS = 100000;
  const NAME_LIMIT = 40;
  const TEXTURE_LIMIT = 30;

  /** The value's own numeric conversion when finite, else `def`. Never throws. */
  function num(v, def) {
    if (typeof v === 'number') return v - v === 0 ? v : def; // the common case first: finite numbers
    if (v === undefined) return def;
    if (isRecord(v) && !Array.isArray(v)) return def;
    let n;
    try {
      n = Number(v);
    } catch (e) {
      return def; // symbols, lists holding objects without a primitive form
    }
    return Number.isFinite(n) ? n : def;
  }

  /** Text form of `v` cut to `limit` UTF-16 code units; `def` for nothing, false, 0 or ''. */
  function text(v, def, limit) {
    if (typeof v === 'string') return v === '' ? def : v.length > limit ? v.slice(0, limit) : v;
    if (v === undefined || v === null || v === false || v === 0 || v === '') return def;
    let s;
    try {
      s = String(v);
    } catch (e) {
      return def;
    }
    return s.length > limit ? s.slice(0, limit) : s;
  }

  /** A colour name of COLORS (exact case) or the low 24 bits of a number's integer part. */
  function colour(v) {
    if (typeof v === 'string' && hasOwn(COLORS, v)) return COLORS[v];
    // `&` truncates toward zero and wraps modulo 2^32 before masking.
    return num(v, DEFAULT_COLOR) & 0xffffff;
  }

  const triple = (v) => isArray(v) && v.length === 3;

  /** Angle in degrees reduced into (-360, 360), keeping its sign; never -0. */
  const angle = (v) => (num(v, 0) % 360) + 0;

  function normalizePart(e) {
    return {
      id: num(e.id, 0),
      n: text(e.n, 'Part', NAME_LIMIT),
      p: [num(e.p[0], 0), num(e.p[1], 0), num(e.p[2], 0)],
      s: [Math.max(0.001, num(e.s[0], 1)), Math.max(0.001, num(e.s[1], 1)), Math.max(0.001, num(e.s[2], 1))],
      r: triple(e.r) ? [angle(e.r[0]), angle(e.r[1]), angle(e.r[2])] : [0, 0, 0],
      c: colour(e.c),
      t: typeof e.t === 'string' ? e.t.slice(0, TEXTURE_LIMIT) : '',
      f: num(e.f, 0),
    };
  }

  function legacyPart(row) {
    const x = num(row[0], 0);
    const y = num(row[1], 0);
    const z = num(row[2], 0);
    const w = num(row[3], 0);
    const h = num(row[4], 0);
    const d = num(row[5], 0);
    return { id: 0, n: 'Part', p: [x, y + h / 2, z], s: [w, h, d], r: [0, 0, 0], c: colour(row[6]), t: 'tile', f: 0 };
  }

  const wholeId = (id) => isSafeInteger(id) && id >= 1;

  /**
   * Gives every folder and part an id of its own: the first holder of an id keeps it
   * (folders before parts), the others and the invalid ones get fresh ids counted up from
   * one past the largest valid id. References are left as they are.
   */
  function repairIds(folders, parts) {
    const all = folders.concat(parts);
    const valid = new Set();
    let next = 1;
    for (const o of all) {
      if (wholeId(o.id)) {
        valid.add(o.id);
        if (o.id >= next) next = o.id + 1;
      }
    }
    const held = new Set();
    let low = 1; // only used once counting upward has left the exact integers
    for (const o of all) {
      if (!wholeId(o.id) || held.has(o.id)) {
        if (next <= Number.MAX_SAFE_INTEGER) {
          o.id = next++;
        } else {
          while (valid.has(low) || held.has(low)) low++;
          o.id = low++;
        }
      }
      held.add(o.id);
    }
  }

  /** Points folders at existing folders only and breaks every cycle of parents once. */
  function repairFolders(folders) {
    const ids = new Set();
    const parent = new Map();
    for (const fo of folders) {
      ids.add(fo.id);
      parent.set(fo.id, fo.f);
    }
    for (const fo of folders) {
      if (!ids.has(fo.f) || fo.f === 0) {
        fo.f = 0;
        parent.set(fo.id, 0);
        continue;
      }
      let cur = fo.f;
      for (let steps = 0; cur !== 0 && steps < MAX_FOLDERS; steps++) {
        if (cur === fo.id) {
          fo.f = 0;
          parent.set(fo.id, 0);
          break;
        }
        cur = parent.has(cur) ? parent.get(cur) : 0;
      }
    }
    return ids;
  }

  /**
   * Turns any value into a clean version-2 map record {v, name, spawn, parts, folders}:
   * every field present, typed and bounded, ids unique, folder references valid and the
   * folder tree free of cycles. Accepts the legacy form with `bricks` rows. Never throws
   * and never changes its argument; the result shares nothing with it. Of a map with more
   * than MAX_PARTS parts only the first MAX_PARTS are kept, and a warning says so.
   * @param {*} m
   * @returns {{v: number, name: string, spawn: number[], parts: object[], folders: object[]}}
   */
  function normalizeMap(m) {
    const src = isRecord(m) ? m : {};
    const name = text(src.name, 'My game', NAME_LIMIT);
    const sp = src.spawn;
    const spawn = triple(sp) ? [num(sp[0], 0), num(sp[1], 0), num(sp[2], 0)] : [0, 0, 0];

    const folders = [];
    if (Array.isArray(src.folders)) {
      for (const e of src.folders) {
        if (folders.length >= MAX_FOLDERS) break;
        if (!isRecord(e)) continue;
        folders.push({ id: num(e.id, 0), n: text(e.n, 'Folder', NAME_LIMIT), f: num(e.f, 0) });
      }
    }

    const parts = [];
    let cut = false;
    if (Array.isArray(src.parts)) {
      for (const e of src.parts) {
        if (!(isRecord(e) && triple(e.p) && triple(e.s))) continue;
        if (parts.length === MAX_PARTS) {
          cut = true;
          break;
        }
        parts.push(normalizePart(e));
      }
    } else if (Array.isArray(src.bricks)) {
      for (const row of src.bricks) {
        if (!(Array.isArray(row) && row.length >= 7)) continue;
        if (parts.length === MAX_PARTS) {
          cut = true;
          break;
        }
        parts.push(legacyPart(row));
      }
    }
    if (cut) console.warn(`The map "${name}" has more than ${MAX_PARTS} parts; only the first ${MAX_PARTS} are shown.`);

    repairIds(folders, parts);
    const folderIds = repairFolders(folders);
    for (const p of parts) if (!folderIds.has(p.f) || p.f === 0) p.f = 0;

    return { v: 2, name, spawn, parts, folders };
  }

  // ==== Textures and materials =============================================

  /* Caches for the page's life. Meshes share what they hold, so nothing here is ever
   * released, also not when a world is cleared. Keys join their parts with '|'. */
  const images = new Map(); // texture name -> image element
  const texCache = new Map(); // 'name|rx|ry' -> repeating texture
  const matCache = new Map(); // 'colour|name|rx|ry' -> Lambert material

  function textureRegistry() {
    const t = global.TEXTURES;
    return isRecord(t) ? t : null;
  }

  /**
   * The names in the texture registry, in its key order; [] without a registry.
   * @returns {string[]}
   */
  function textureNames() {
    const t = textureRegistry();
    return t ? Object.keys(t) : [];
  }

  /** The page image of a texture name, made on first use; null when there is no picture. */
  function textureImage(name) {
    if (!name) return null;
    const cached = images.get(name);
    if (cached) return cached;
    const reg = textureRegistry();
    const url = reg && hasOwn(reg, name) ? reg[name] : null;
    if (!url || typeof url !== 'string') return null;
    const img = global.document.createElement('img');
    img.src = url; // decodes in the background
    images.set(name, img);
    return img;
  }

  /** A texture repeating picture `name` rx by ry times; null when there is no picture. */
  function tiledTexture(name, rx, ry) {
    const key = name + '|' + rx + '|' + ry;
    const cached = texCache.get(key);
    if (cached) return cached;
    const img = textureImage(name);
    if (!img) return null;
    const tex = new THREE.Texture(img);
    tex.wrapS = THREE.RepeatWrapping;
    tex.wrapT = THREE.RepeatWrapping;
    tex.magFilter = THREE.NearestFilter; // crisp pixels up close
    tex.anisotropy = 4;
    tex.repeat.set(rx, ry);
    if (img.complete && img.naturalWidth) tex.needsUpdate = true;
    else img.addEventListener('load', () => { tex.needsUpdate = true; }, { once: true });
    texCache.set(key, tex);
    return tex;
  }

  /** The shared Lambert material of a colour, texture and repeat. */
  function material(color, tex, rx, ry) {
    const key = color + '|' + tex + '|' + rx + '|' + ry;
    let mat = matCache.get(key);
    if (!mat) {
      mat = new THREE.MeshLambertMaterial({
        color: color,
        map: tex ? tiledTexture(tex, rx, ry) : null,
        polygonOffset: true,
        polygonOffsetFactor: 1,
        polygonOffsetUnits: 1,
      });
      // A page may change a shared material; the batches then stop drawing its parts.
      watchMaterial(mat, () => {
        editedColours.add(color);
        lookEdits++;
      });
      matCache.set(key, mat);
    }
    return mat;
  }

  const round3 = (v) => round(v * 1000) / 1000;

  /**
   * The six face materials of a part in box-geometry order (+x, -x, +y, -y, +z, -z), each
   * repeating its picture once per stud of the face.
   */
  function partMaterials(color, tex, w, h, d) {
    if (!tex || !textureImage(tex)) {
      const m = material(color, '', 0, 0);
      return [m, m, m, m, m, m];
    }
    w = round3(w);
    h = round3(h);
    d = round3(d);
    const side = material(color, tex, d, h);
    const flat = material(color, tex, w, d);
    const front = material(color, tex, w, h);
    return [side, side, flat, flat, front, front];
  }

  // ==== Turned-part geometry ===============================================

  /**
   * Whether a part record is turned: it has a rotation with a non-zero angle.
   * @param {{r?: number[]}} p
   * @returns {boolean}
   */
  function isTurned(p) {
    const r = p && p.r;
    return !!(r && (r[0] || r[1] || r[2]));
  }

  /**
   * The oriented box of a part: centre `c`, half sizes `e`, the part's axes in world
   * space `u` (the columns of Rx(a)·Ry(b)·Rz(c)) and the axis-aligned bounds around it.
   * @param {{p: number[], s: number[], r?: number[]}} p
   */
  function turnedBox(p) {
    const r = p.r || [0, 0, 0];
    const a = (r[0] || 0) * DEG;
    const b = (r[1] || 0) * DEG;
    const g = (r[2] || 0) * DEG;
    const ca = cos(a);
    const sa = sin(a);
    const cb = cos(b);
    const sb = sin(b);
    const cc = cos(g);
    const sc = sin(g);
    const u = [
      [cb * cc, ca * sc + sa * sb * cc, sa * sc - ca * sb * cc],
      [-cb * sc, ca * cc - sa * sb * sc, sa * cc + ca * sb * sc],
      [sb, -sa * cb, ca * cb],
    ];
    const c = [p.p[0], p.p[1], p.p[2]];
    const e = [p.s[0] / 2, p.s[1] / 2, p.s[2] / 2];
    const box = { c, e, u, minX: 0, maxX: 0, minY: 0, maxY: 0, minZ: 0, maxZ: 0 };
    setBounds(box, u);
    return box;
  }

  /** Sets the axis-aligned bounds of box {c, e} turned onto `axes`. */
  function setBounds(box, axes) {
    const c = box.c;
    const e = box.e;
    const ext = (k) => abs(axes[0][k]) * e[0] + abs(axes[1][k]) * e[1] + abs(axes[2][k]) * e[2];
    const x = ext(0);
    const y = ext(1);
    const z = ext(2);
    box.minX = c[0] - x;
    box.maxX = c[0] + x;
    box.minY = c[1] - y;
    box.maxY = c[1] + y;
    box.minZ = c[2] - z;
    box.maxZ = c[2] + z;
  }

  // ==== Player =============================================================

  const STEP_UP = LAYER + 0.05; // highest ledge walked up without jumping, studs
  const MAX_FALL = 80; // studs per second
  const FLOOR_NY = 0.55; // contact normals steeper than about 56.6 degrees are not floors
  const CEILING_FLAT = 0.05; // a nearly level underside stops the player even while falling
  const TURNED_ROUNDS = 3;
  const SLOPE_PROBE = 0.7; // how far below the feet a slope is looked for, studs

  const PARALLEL = 1e-4; // cross products shorter than this give no test axis

  // Scratch for pushOut: the candidate axis and the contact it returns.
  const _axis = [0, 0, 0];
  const _d = [0, 0, 0];
  const _contact = { n: [0, 0, 0], d: 0 };

  /**
   * Separating-axis test of an axis-aligned box (centre `c`, half sizes `e`) against the
   * turned box `o`. Axes in order: world x, y, z; the part's three axes; the normalised
   * cross products world axis × part axis (world x, y, z outer, part 0, 1, 2 inner).
   * Touching counts as apart; on equal overlaps the earlier axis wins.
   * @returns {{n: number[], d: number}|null} the way out (from the part toward the box)
   *   and its depth; the record is reused by the next call
   */
  function pushOut(c, e, o) {
    _d[0] = c[0] - o.c[0];
    _d[1] = c[1] - o.c[1];
    _d[2] = c[2] - o.c[2];
    const n = _contact.n;
    let best = Infinity;
    const u = o.u;
    for (let i = 0; i < 15; i++) {
      if (i < 3) {
        _axis[0] = i === 0 ? 1 : 0;
        _axis[1] = i === 1 ? 1 : 0;
        _axis[2] = i === 2 ? 1 : 0;
      } else if (i < 6) {
        const a = u[i - 3];
        _axis[0] = a[0];
        _axis[1] = a[1];
        _axis[2] = a[2];
      } else {
        const w = ((i - 6) / 3) | 0; // world axis
        const a = u[(i - 6) % 3];
        // world axis w × a
        if (w === 0) { _axis[0] = 0; _axis[1] = -a[2]; _axis[2] = a[1]; }
        else if (w === 1) { _axis[0] = a[2]; _axis[1] = 0; _axis[2] = -a[0]; }
        else { _axis[0] = -a[1]; _axis[1] = a[0]; _axis[2] = 0; }
        const len = Math.sqrt(_axis[0] * _axis[0] + _axis[1] * _axis[1] + _axis[2] * _axis[2]);
        if (!(len > PARALLEL)) continue;
        _axis[0] /= len;
        _axis[1] /= len;
        _axis[2] /= len;
      }
      const ax = _axis[0];
      const ay = _axis[1];
      const az = _axis[2];
      const r1 = e[0] * Math.abs(ax) + e[1] * Math.abs(ay) + e[2] * Math.abs(az);
      let r2 = 0;
      for (let j = 0; j < 3; j++) r2 += o.e[j] * Math.abs(ax * u[j][0] + ay * u[j][1] + az * u[j][2]);
      const dist = _d[0] * ax + _d[1] * ay + _d[2] * az;
      const overlap = r1 + r2 - Math.abs(dist);
      if (overlap <= 0) return null;
      if (overlap < best) {
        best = overlap;
        const s = dist >= 0 ? 1 : -1;
        n[0] = ax * s + 0; // + 0: never -0
        n[1] = ay * s + 0;
        n[2] = az * s + 0;
      }
    }
    _contact.d = best;
    return _contact;
  }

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
      // A plain scan: a page may change the list and its boxes in any way between two calls.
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
   * zoomed by the wheel. Its listeners stay until `dispose`.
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
      this._listeners = []; // [target, type, handler, options] of every listener installed

      this._listen();
    }

    /**
     * Removes every listener the camera installed and gives up a pointer lock it holds; the
     * camera then takes no more input. `update` still places the camera. Calling it again does
     * nothing.
     */
    dispose() {
      for (const [target, type, fn, options] of this._listeners) target.removeEventListener(type, fn, options);
      this._listeners = [];
      if (this.turning || this.shiftLock) this._unlock();
      this.turning = false;
      this.shiftLock = false;
      this._touchId = null;
    }

    _on(target, type, fn, options) {
      target.addEventListener(type, fn, options);
      this._listeners.push([target, type, fn, options]);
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

      this._on(canvas, 'mousedown', (e) => {
        if (e.button !== 2 || !this.enabled) return;
        this.turning = true;
        this._lock();
      });
      this._on(global, 'mouseup', (e) => {
        if (e.button !== 2 || !this.turning) return;
        this.turning = false;
        if (!this.shiftLock) this._unlock();
      });
      this._on(global, 'mousemove', (e) => {
        if (!this.enabled || !this._locked()) return;
        const s = this.invertY ? -1 : 1;
        this.yaw -= (e.movementX || 0) * 0.004 * this.sensitivity;
        this.pitch = clampPitch(this.pitch + (e.movementY || 0) * 0.003 * this.sensitivity * s);
      });
      this._on(global, 'keydown', (e) => {
        if (!this.enabled || e.repeat) return;
        if (e.code !== 'ShiftLeft' && e.code !== 'ShiftRight') return;
        if (e.target && /** @type {Element} */ (e.target).tagName === 'INPUT') return;
        this.shiftLock = !this.shiftLock;
        if (this.shiftLock) this._lock();
        else if (!this.turning) this._unlock();
      });
      if (doc) {
        // Whatever released the lock (the browser's own key, a focus change, or us)
        // ends both pointer-locked modes.
        this._on(doc, 'pointerlockchange', () => {
          if (this._locked()) return;
          this.shiftLock = false;
          this.turning = false;
        });
      }

      this._on(canvas, 'pointerdown', (e) => {
        if (e.pointerType !== 'touch' || !this.enabled || this._touchId !== null) return;
        this._touchId = e.pointerId;
        this._touchX = e.clientX;
        this._touchY = e.clientY;
      });
      this._on(canvas, 'pointermove', (e) => {
        if (e.pointerId !== this._touchId) return;
        this.yaw -= (e.clientX - this._touchX) * 0.006;
        this.pitch = clampPitch(this.pitch + (e.clientY - this._touchY) * 0.005);
        this._touchX = e.clientX;
        this._touchY = e.clientY;
      });
      const endTouch = (e) => {
        if (e.pointerId === this._touchId) this._touchId = null;
      };
      this._on(canvas, 'pointerup', endTouch);
      this._on(canvas, 'pointercancel', endTouch);

      // Non-passive, so that zooming does not also scroll the page.
      this._on(canvas, 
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

  // ==== Built-in figure ====================================================

  /**
   * A new built-in figure made of simple shapes, 4.675 high and 3 wide, facing +z.
   * @returns {{root: THREE.Group, legL: THREE.Group, legR: THREE.Group, armL: THREE.Group, armR: THREE.Group}}
   */
  function makeFigure() {
    const skin = new THREE.MeshLambertMaterial({ color: 0xffcd03 });
    const shirt = new THREE.MeshLambertMaterial({ color: 0xd01012 });
    const pants = new THREE.MeshLambertMaterial({ color: 0x0057a8 });
    const dark = new THREE.MeshLambertMaterial({ color: 0x1b1b1b });

    const piece = (parent, geometry, mat, x, y, z) => {
      const mesh = new THREE.Mesh(geometry, mat);
      mesh.position.set(x, y, z);
      mesh.castShadow = true;
      mesh.receiveShadow = false;
      parent.add(mesh);
      return mesh;
    };
    const joint = (parent, x, y, z) => {
      const g = new THREE.Group();
      g.position.set(x, y, z);
      parent.add(g);
      return g;
    };

    const root = new THREE.Group();
    const legL = joint(root, -0.5, 1.6, 0);
    const legR = joint(root, 0.5, 1.6, 0);
    for (const leg of [legL, legR]) piece(leg, new THREE.BoxGeometry(0.95, 1.6, 1), pants, 0, -0.8, 0);
    piece(root, new THREE.BoxGeometry(2, 0.3, 1), pants, 0, 1.75, 0);
    piece(root, new THREE.BoxGeometry(2, 1.5, 1), shirt, 0, 2.65, 0);
    const armL = joint(root, -1.25, 3.25, 0);
    const armR = joint(root, 1.25, 3.25, 0);
    for (const arm of [armL, armR]) {
      piece(arm, new THREE.BoxGeometry(0.5, 1.3, 0.6), shirt, 0, -0.55, 0);
      piece(arm, new THREE.CylinderGeometry(0.22, 0.22, 0.35, 12), skin, 0, -1.3, 0);
    }
    piece(root, new THREE.CylinderGeometry(0.55, 0.55, 0.95, 24), skin, 0, 3.95, 0);
    piece(root, new THREE.CylinderGeometry(0.3, 0.3, 0.25, 16), skin, 0, 4.55, 0);
    piece(root, new THREE.SphereGeometry(0.08, 8, 8), dark, -0.2, 4.07, 0.52);
    piece(root, new THREE.SphereGeometry(0.08, 8, 8), dark, 0.2, 4.07, 0.52);
    const smile = piece(root, new THREE.TorusGeometry(0.22, 0.035, 8, 16, Math.PI), dark, 0, 3.9, 0.52);
    smile.rotation.z = Math.PI; // the arc hangs downward

    return { root, legL, legR, armL, armR };
  }

  // ==== Crowds =============================================================

  /* The custom figures of one parse are drawn together, as a crowd: one InstancedMesh per
   * mesh of the model, holding that mesh of every figure shown, so thirty players cost ten
   * draw calls a pass and not three hundred. The crowd keeps a group of its InstancedMeshes
   * (CrowdGroup) in each scene that a figure hangs in, however deep; before the scene is drawn
   * it writes the world matrix of each mesh of each figure shown there (root and every parent
   * visible, up to the scene), and three.js culls the figures' own meshes (see FigureMesh).
   * A figure that a page changes leaves the crowd for good and is drawn as itself: a mesh
   * hidden, moved out of the figure, given another material, geometry, hook, layer, render
   * order or shadow flag, or a material of it changed (watchMaterial). A figure also leaves
   * when its materials are released (Multiplayer's disposeFigure). */
  class Crowd {
    /** @param {THREE.Object3D} model the parsed model scene, whose meshes give the look */
    constructor(model) {
      this.looks = []; // the model's meshes, in the order of traverse
      model.traverse((o) => {
        if (/** @type {THREE.Object3D & {isMesh?: boolean}} */ (o).isMesh) this.looks.push(o);
      });
      this.figures = new Map(); // figure root -> {root, meshes, materials, geometries}
      this.groups = new Map(); // scene -> the crowd's group in it
    }

    /**
     * Takes in a figure built from a copy of the model; `meshes` are the copy's in traverse order.
     * @param {{root: FigureRoot}} fig @param {FigureMesh[]} meshes
     */
    join(fig, meshes) {
      const root = fig.root;
      const rec = { root, meshes, materials: meshes.map((m) => m.material), geometries: meshes.map((m) => m.geometry) };
      for (const m of meshes) {
        const g = m.geometry;
        if (!g.boundingSphere) g.computeBoundingSphere();
        m._sphere = g.boundingSphere;
        g.boundingSphere = culledSphere();
        const mats = Array.isArray(m.material) ? m.material : [m.material];
        for (const mat of mats) if (mat) watchMaterial(mat, () => {});
      }
      this.figures.set(root, rec);
      root._crowd = this;
      const first = rec.materials[0] && (Array.isArray(rec.materials[0]) ? rec.materials[0][0] : rec.materials[0]);
      if (first) {
        first.addEventListener('dispose', () => {
          if (this.figures.get(root) === rec) this._release(rec);
        });
      }
    }

    /** Whether every mesh of the figure is still as the crowd draws it. */
    _intact(rec) {
      const root = rec.root;
      for (let j = 0; j < rec.meshes.length; j++) {
        const m = rec.meshes[j];
        const mat = m.material;
        if (!m.visible || mat !== rec.materials[j] || anyEdited(mat) || m.geometry !== rec.geometries[j]) return false;
        if (!m.castShadow || m.receiveShadow || !m.frustumCulled || m.renderOrder !== 0 || m.layers.mask !== 1) return false;
        if (m.onBeforeRender !== THREE.Object3D.prototype.onBeforeRender || m.onAfterRender !== THREE.Object3D.prototype.onAfterRender) return false;
        let o = m.parent;
        while (o && o !== root) {
          if (!o.visible) return false;
          o = o.parent;
        }
        if (o !== root) return false;
      }
      return true;
    }

    /** Lets a figure go: three.js draws its meshes from now on. */
    _release(rec) {
      this.figures.delete(rec.root);
      rec.root._crowd = null;
      for (let j = 0; j < rec.meshes.length; j++) {
        const m = rec.meshes[j];
        if (m._sphere) rec.geometries[j].boundingSphere = m._sphere;
        m._sphere = null;
      }
    }

    /** Makes sure the scene that `root` hangs in has the crowd's group. */
    _seen(root) {
      let top = root;
      while (top.parent) top = top.parent;
      if (!/** @type {THREE.Scene} */ (top).isScene) return;
      let group = this.groups.get(top);
      if (!group) {
        group = new CrowdGroup(this, top);
        this.groups.set(top, group);
      }
      if (group.parent !== top) {
        top.add(group);
        group.updateMatrixWorld(); // in time for this frame: the scene's walk has passed its end
      }
    }

    /** Writes the instances of every figure shown in `scene` into the scene's crowd group. */
    _update(group, scene) {
      const shown = [];
      for (const rec of this.figures.values()) {
        let o = rec.root;
        while (o.visible && o.parent) o = o.parent;
        if (o !== scene || !o.visible) continue;
        if (this._intact(rec)) shown.push(rec);
        else this._release(rec);
      }
      if (shown.length > group._capacity) this._grow(group, shown.length);
      const batches = group.children;
      for (let f = 0; f < shown.length; f++) {
        const rec = shown[f];
        rec.root.updateWorldMatrix(true, true); // this frame's pose, whatever the scene's order
        for (let j = 0; j < batches.length; j++) batches[j].instanceMatrix.array.set(rec.meshes[j].matrixWorld.elements, f * 16);
      }
      for (const b of batches) {
        b.count = shown.length;
        b.instanceMatrix.needsUpdate = true;
      }
    }

    /** Gives the scene's group room for at least `n` figures. */
    _grow(group, n) {
      const capacity = Math.max(8, group._capacity * 2, n);
      for (const old of group.children.slice()) {
        group.remove(old);
        old.dispose(); // its instance buffer; the model's geometry and material stay
      }
      for (const look of this.looks) {
        const m = new BatchMesh(look.geometry, look.material, capacity);
        m.count = 0;
        m.castShadow = true;
        m.receiveShadow = false;
        m.frustumCulled = false; // its instances are wherever the figures walk
        m.matrixAutoUpdate = false;
        group.add(m);
      }
      group._capacity = capacity;
    }
  }

  /** The group of a crowd's InstancedMeshes in one scene; fills them before the scene is drawn. */
  class CrowdGroup extends THREE.Group {
    /** @param {Crowd} crowd @param {THREE.Scene} scene */
    constructor(crowd, scene) {
      super();
      this._crowd = crowd;
      this._scene = scene;
      this._capacity = 0;
      this.matrixAutoUpdate = false;
    }

    /** @param {boolean} [force] */
    updateMatrixWorld(force) {
      super.updateMatrixWorld(force);
      this._crowd._update(this, this._scene);
    }
  }

  // ==== Character model copies =============================================

  /** Parses a glTF model document; resolves with the loaded scene, rejects with the error. */
  function parseModel(model) {
    return new Promise((resolve, reject) => {
      const json = JSON.stringify(model);
      new THREE.GLTFLoader().parse(json, '', (gltf) => resolve(gltf.scene), reject);
    });
  }

  /* The character model is parsed once per registry entry; every custom figure is a copy of
   * that parse. A copy has meshes, geometry objects and materials of its own, but its
   * geometries hold the parse's vertex data (the same attribute objects, so the GPU keeps one
   * buffer of each) and its materials the parse's pictures (the same textures, one upload).
   * Shared geometry data and pictures are marked `userData.shared` and must not be released
   * with a figure. A model with skinned meshes is parsed anew for each figure, since its
   * skeletons cannot be shared that simply. */
  let parsedModel = null; // {model, scene: Promise of the parsed scene}

  /** A copy of a geometry that holds the same vertex data. */
  function sharedGeometry(g) {
    const copy = new THREE.BufferGeometry();
    copy.name = g.name;
    copy.setIndex(g.index);
    for (const name of Object.keys(g.attributes)) copy.setAttribute(name, g.attributes[name]);
    for (const name of Object.keys(g.morphAttributes)) copy.morphAttributes[name] = g.morphAttributes[name];
    copy.morphTargetsRelative = g.morphTargetsRelative;
    for (const group of g.groups) copy.addGroup(group.start, group.count, group.materialIndex);
    if (g.boundingBox) copy.boundingBox = g.boundingBox.clone();
    if (g.boundingSphere) copy.boundingSphere = g.boundingSphere.clone();
    copy.drawRange.start = g.drawRange.start;
    copy.drawRange.count = g.drawRange.count;
    copy.userData = { shared: true };
    return copy;
  }

  /**
   * A mesh of a custom figure. While its figure is drawn by a crowd, its geometry's bounding
   * sphere is empty (culledSphere), so three.js culls it; picking and copying use its true
   * bounds, kept in `_sphere`.
   */
  class FigureMesh extends THREE.Mesh {
    constructor(geometry, material) {
      super(geometry, material);
      /** @type {THREE.Sphere|null} */
      this._sphere = null;
    }

    raycast(raycaster, intersects) {
      const sphere = this._sphere;
      const g = this.geometry;
      if (!sphere) return super.raycast(raycaster, intersects);
      const far = g.boundingSphere;
      g.boundingSphere = sphere;
      try {
        super.raycast(raycaster, intersects);
      } finally {
        g.boundingSphere = far;
      }
    }

    /**
     * A plain mesh like this one, drawn as itself.
     * @param {boolean} [recursive] @returns {any}
     */
    clone(recursive) {
      const copy = new THREE.Mesh().copy(this, recursive);
      if (this._sphere) {
        copy.geometry = sharedGeometry(this.geometry);
        copy.geometry.boundingSphere = this._sphere.clone();
      }
      return copy;
    }
  }

  /** A copy of a parsed model scene for one figure (see above), its meshes FigureMeshes. */
  function copyModel(scene) {
    const copy = scene.clone(true);
    const meshes = [];
    copy.traverse((o) => {
      if (o.isMesh) meshes.push(o);
    });
    const own = (m) => {
      if (!m) return m;
      for (const k of ['map', 'normalMap', 'emissiveMap', 'alphaMap', 'aoMap', 'metalnessMap', 'roughnessMap']) {
        const t = m[k];
        if (t) t.userData = Object.assign(t.userData || {}, { shared: true }); // r128 textures have none
      }
      return m.clone();
    };
    for (const o of meshes) {
      const material = Array.isArray(o.material) ? o.material.map(own) : own(o.material);
      const mesh = new FigureMesh(sharedGeometry(o.geometry), material);
      THREE.Object3D.prototype.copy.call(mesh, o, false);
      for (const child of o.children.slice()) mesh.add(child);
      const parent = o.parent;
      if (parent) {
        parent.children[parent.children.indexOf(o)] = mesh;
        mesh.parent = parent;
        o.parent = null;
      }
    }
    return copy;
  }

  /** The loaded scene for a new figure: a copy of the one parse of `model`, or a parse of its own. */
  function modelScene(model) {
    if (!parsedModel || parsedModel.model !== model) {
      const scene = parseModel(model);
      parsedModel = { model, scene };
      scene.catch(() => {
        if (parsedModel && parsedModel.scene === scene) parsedModel = null; // the next figure tries again
      });
    }
    const parsed = parsedModel;
    return parsed.scene.then((scene) => {
      let skinned = false;
      scene.traverse((o) => {
        if (o.isSkinnedMesh) skinned = true;
      });
      if (skinned) return parseModel(model).then((own) => ({ scene: own, crowd: null }));
      if (!parsed.crowd) parsed.crowd = new Crowd(scene);
      return { scene: copyModel(scene), crowd: parsed.crowd };
    });
  }

  // ==== Custom figures =====================================================

  /** The root of a custom figure; tells its crowd where it hangs whenever its matrices update. */
  class FigureRoot extends THREE.Group {
    constructor() {
      super();
      /** @type {Crowd|null} */
      this._crowd = null;
    }

    /** @param {boolean} [force] */
    updateMatrixWorld(force) {
      super.updateMatrixWorld(force);
      if (this._crowd) this._crowd._seen(this);
    }

    /**
     * A plain group like this one.
     * @param {boolean} [recursive] @returns {any}
     */
    clone(recursive) {
      return new THREE.Group().copy(this, recursive);
    }
  }

  const CHARACTER_TURN = 0; // radians about y given to the model; π for a model facing -z

  /**
   * Node-name prefixes (simplified names) of the limbs: [prefix, limb, main piece].
   * @type {Array<[string, 'armL' | 'armR' | 'legL' | 'legR', boolean]>}
   */
  const LIMB_PREFIXES = [
    ['leftarm', 'armL', true],
    ['lefthand', 'armL', false],
    ['rightarm', 'armR', true],
    ['righthand', 'armR', false],
    ['leftleg', 'legL', true],
    ['leftfoot', 'legL', false],
    ['rightleg', 'legR', true],
    ['rightfoot', 'legR', false],
  ];

  /** Lower case with every character outside a-z removed. */
  const simpleName = (name) => String(name || '').toLowerCase().replace(/[^a-z]/g, '');

  /** @typedef {THREE.MeshStandardMaterial | THREE.MeshBasicMaterial} LoadedMaterial */

  /**
   * A figure from a loaded model scene: limb nodes (found by name) are hung in joints
   * placed at the top of each limb's main piece; everything else goes in unchanged.
   * @param {THREE.Object3D} model the scene the glTF loader produced
   */
  function buildFigure(model) {
    model.updateMatrixWorld(true);
    const root = new FigureRoot();
    const inner = new THREE.Group();
    inner.rotation.y = CHARACTER_TURN;
    root.add(inner);

    const limbs = { armL: [], armR: [], legL: [], legR: [] };
    for (const node of model.children.slice()) {
      const name = simpleName(node.name);
      node.traverse((object) => {
        // The loader's materials: standard, or basic for unlit ones.
        const o = /** @type {THREE.Mesh<THREE.BufferGeometry, LoadedMaterial | LoadedMaterial[]>} */ (object);
        if (!o.isMesh) return;
        o.castShadow = true;
        const mats = Array.isArray(o.material) ? o.material : [o.material];
        for (const m of mats) {
          if (m && m.map) {
            m.map.magFilter = THREE.NearestFilter;
            m.map.minFilter = THREE.NearestFilter;
          }
        }
      });
      const limb = LIMB_PREFIXES.find((l) => name.startsWith(l[0]));
      if (limb) limbs[limb[1]].push({ node, main: limb[2] });
      else inner.add(node);
    }

    const joints = {};
    const bounds = new THREE.Box3();
    for (const key of ['armL', 'armR', 'legL', 'legR']) {
      const list = limbs[key];
      if (!list.length) continue;
      const main = (list.find((l) => l.main) || list[0]).node;
      bounds.setFromObject(main);
      const joint = new THREE.Group();
      joint.position.set(main.position.x, bounds.max.y, main.position.z);
      for (const l of list) {
        l.node.position.sub(joint.position);
        joint.add(l.node);
      }
      inner.add(joint);
      joints[key] = joint;
    }

    root.updateMatrixWorld(true);
    const height = bounds.setFromObject(root).max.y;
    const spare = new THREE.Group(); // posing a missing limb moves nothing visible
    return {
      root,
      legL: joints.legL || spare,
      legR: joints.legR || spare,
      armL: joints.armL || spare,
      armR: joints.armR || spare,
      height,
    };
  }

  /**
   * Makes a new custom figure from the registry's character model.
   * @returns {Promise<object|null>} the custom figure, or null without model or loader,
   *   or when the model fails to load (warned on the console)
   */
  function loadCustomFigure() {
    const models = global.MODELS;
    const model = isRecord(models) ? models.character : null;
    if (!model || typeof THREE.GLTFLoader !== 'function') return Promise.resolve(null);
    let loaded;
    try {
      loaded = modelScene(model);
    } catch (err) {
      loaded = Promise.reject(err);
    }
    return loaded
      .then(({ scene, crowd }) => {
        const meshes = [];
        scene.traverse((o) => {
          if (o.isMesh) meshes.push(o);
        });
        const fig = buildFigure(scene);
        if (crowd) crowd.join(fig, meshes);
        return fig;
      })
      .catch((err) => {
        console.warn('Could not load the character model:', err);
        return null;
      });
  }

  /**
   * A new figure: the custom one when the model can be made, else the built-in one.
   * @returns {Promise<object>}
   */
  function newFigure() {
    return loadCustomFigure().then((fig) => fig || makeFigure());
  }

  /**
   * Poses the four joints of a figure (rotation about x, radians).
   * @param {object} f figure record
   * @param {boolean} moving whether the character walks
   * @param {boolean} onGround whether it stands on something
   * @param {number} walk walk phase, radians
   */
  function animateFigure(f, moving, onGround, walk) {
    let legL = 0;
    let legR = 0;
    let armL = 0;
    let armR = 0;
    if (!onGround) {
      legL = 0.5;
      legR = -0.3;
      armL = -2.6;
      armR = -2.6;
    } else if (moving) {
      const s = Math.sin(walk) * 0.75;
      legL = s;
      legR = -s;
      armL = -s;
      armR = s;
    }
    f.legL.rotation.x = legL;
    f.legR.rotation.x = legR;
    f.armL.rotation.x = armL;
    f.armR.rotation.x = armR;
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
