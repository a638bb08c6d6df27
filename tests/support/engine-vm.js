'use strict';
/* Loads three.js r128 and the engine script into one Node `vm` context with a small
 * window/document stand-in, so engine code runs in Node as it does on a page.
 *
 *   const { loadEngine, plain } = require('../support/engine-vm.js');
 *   const ctx = loadEngine({ textures: true, maps: ['demo'] });
 *   ctx.Engine.normalizeMap(ctx.MAPS.demo);
 *
 * Options (all optional):
 *   root          repository root; default $STUDORA_ROOT or two folders above this file
 *   textures      true: run content/textures/textures.js; an object: use it as TEXTURES;
 *                 default: no TEXTURES registry at all
 *   models        true: run content/models/models.js; an object: use it as MODELS;
 *                 default: no MODELS registry
 *   maps          list of built-in map keys whose scripts (content/maps/<key>.js) run, in order;
 *                 or an object used as MAPS; default: no MAPS registry
 *   gltf          true: load THREE.GLTFLoader (examples/js/loaders/GLTFLoader.js)
 *   engine        false: stop after three.js and the registries (default true)
 *   internals     list of names private to the engine script (functions, caches) to expose
 *                 to the test as `ctx.internals.<name>`, e.g. ['pushOut', 'matCache']
 *   scripts       more script paths (relative to root) run after the engine, in order
 *   globals       extra properties put on the window before any script runs
 *                 (e.g. WebSocket, fetch, __HOST__, THREE overrides go through `before`)
 *   before        function(window) called after three.js loaded, before the engine runs;
 *                 the place to stub THREE.WebGLRenderer and the like
 *   console       console object for the page (default: Node's console)
 *   innerWidth, innerHeight, devicePixelRatio   window size; default 1280, 720, 1
 *   touch         true: navigator.maxTouchPoints = 5 and 'ontouchstart' in window
 *
 * The returned context is the page's window (also its global object). Beside the page's
 * own globals (Engine, THREE, MAPS, ...) it carries test helpers:
 *   fire(target, type, init) -> event   dispatch a synthetic event; it bubbles from an
 *                                       element to document and window; returns the event
 *                                       (check event.defaultPrevented)
 *   key(type, code, init)     -> event   fire a keyboard event ('keydown' / 'keyup') on window
 *   resize(width, height)                change the window size and fire 'resize'
 *   settle()                  -> promise wait until pending timers and image loads have run
 *   runFile(path)                        run one more script file (relative to root)
 *   evaluate(text)                       run script text in the page and return its value
 *
 * Images: an <img> whose src is a data URI of a PNG fires 'load' asynchronously with
 * naturalWidth/naturalHeight from the PNG header; any other src fires 'error'.
 * Canvas: getContext('2d') gives a context whose drawing calls do nothing; measureText
 * answers a width of 0.6 em per character. getContext('webgl') gives null.
 */
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const defaultRoot = process.env.STUDORA_ROOT || path.resolve(__dirname, '..', '..');

/** Deep copy of a value from the page realm into this realm (arrays and plain objects). */
function plain(v) {
  if (Array.isArray(v)) return Array.from(v, (x) => plain(x)); // a list of this realm
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v)) out[k] = plain(v[k]);
    return out;
  }
  return v;
}

class ShimEvent {
  constructor(type, init) {
    this.type = type;
    this.bubbles = true;
    this.cancelable = true;
    this.defaultPrevented = false;
    this.target = null;
    this.currentTarget = null;
    this.timeStamp = performance.now();
    this._stopped = false;
    this._passive = false; // set while a passive listener runs
    if (init) Object.assign(this, init);
  }
  // A listener registered as passive cannot cancel the event, as in a browser.
  preventDefault() { if (this.cancelable && !this._passive) this.defaultPrevented = true; }
  stopPropagation() { this._stopped = true; }
  stopImmediatePropagation() { this._stopped = true; this._stoppedNow = true; }
}

class Target {
  constructor() { this._listeners = new Map(); }
  addEventListener(type, fn, opts) {
    if (!fn) return;
    const list = this._listeners.get(type) || [];
    if (list.some((l) => l.fn === fn)) return;
    const o = opts && typeof opts === 'object' ? opts : {};
    list.push({ fn, once: !!o.once, passive: !!o.passive });
    this._listeners.set(type, list);
  }
  removeEventListener(type, fn) {
    const list = this._listeners.get(type);
    if (!list) return;
    const i = list.findIndex((l) => l.fn === fn);
    if (i >= 0) list.splice(i, 1);
  }
  _parent() { return null; }
  _invoke(ev) {
    ev.currentTarget = this;
    const list = (this._listeners.get(ev.type) || []).slice();
    for (const l of list) {
      if (l.once) this.removeEventListener(ev.type, l.fn);
      ev._passive = l.passive;
      if (typeof l.fn === 'function') l.fn.call(this, ev);
      else if (l.fn && typeof l.fn.handleEvent === 'function') l.fn.handleEvent(ev);
      ev._passive = false;
      if (ev._stoppedNow) return;
    }
    const prop = this['on' + ev.type];
    if (typeof prop === 'function') prop.call(this, ev);
  }
  dispatchEvent(ev) {
    if (!ev.target) ev.target = this;
    let node = this;
    while (node) {
      node._invoke(ev);
      if (!ev.bubbles || ev._stopped) break;
      node = node._parent();
    }
    return !ev.defaultPrevented;
  }
}

class Style {
  setProperty(k, v) { this[k] = v; }
  removeProperty(k) { delete this[k]; }
  getPropertyValue(k) { return this[k] === undefined ? '' : this[k]; }
}

class ClassList {
  constructor(el) { this._el = el; }
  _get() { return this._el.className ? this._el.className.split(/\s+/).filter(Boolean) : []; }
  _set(list) { this._el.className = list.join(' '); }
  add(...names) { const l = this._get(); for (const n of names) if (!l.includes(n)) l.push(n); this._set(l); }
  remove(...names) { this._set(this._get().filter((n) => !names.includes(n))); }
  contains(n) { return this._get().includes(n); }
  toggle(n, force) {
    const has = this.contains(n);
    const want = force === undefined ? !has : !!force;
    if (want && !has) this.add(n);
    if (!want && has) this.remove(n);
    return want;
  }
}

function pngSize(src) {
  const m = /^data:image\/png;base64,(.*)$/s.exec(src);
  if (!m) return null;
  const buf = Buffer.from(m[1], 'base64');
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (buf.length < 24 || sig.some((b, i) => buf[i] !== b) || buf.toString('latin1', 12, 16) !== 'IHDR') return null;
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

function context2d(canvas) {
  const base = {
    canvas,
    font: '10px sans-serif',
    fillStyle: '#000',
    strokeStyle: '#000',
    lineWidth: 1,
    textAlign: 'start',
    textBaseline: 'alphabetic',
    globalAlpha: 1,
    measureText(text) {
      const size = parseFloat(/(\d+(?:\.\d+)?)px/.exec(this.font || '') ? /(\d+(?:\.\d+)?)px/.exec(this.font)[1] : '10');
      return { width: String(text).length * size * 0.6, actualBoundingBoxAscent: size * 0.8, actualBoundingBoxDescent: size * 0.2 };
    },
    getImageData(x, y, w, h) { return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }; },
    createImageData(w, h) { return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }; },
    createLinearGradient() { return { addColorStop() {} }; },
    createRadialGradient() { return { addColorStop() {} }; },
  };
  return new Proxy(base, {
    get(t, k) { return k in t ? t[k] : () => {}; },
  });
}

/** Builds a fresh page context. See the options at the top of this file. */
function loadEngine(options) {
  const opts = options || {};
  const root = opts.root || defaultRoot;
  const timers = new Set();

  // The window and document stand-ins gain their members below, so they are open objects.
  /** @type {any} */
  const win = new Target();
  /** @type {any} */
  const doc = new Target();

  class Element extends Target {
    constructor(tag) {
      super();
      this.tagName = String(tag).toUpperCase();
      this.nodeName = this.tagName;
      this.nodeType = 1;
      this.style = new Style();
      this.classList = new ClassList(this);
      this.className = '';
      this.id = '';
      this.childNodes = [];
      this.parentNode = null;
      this.attributes = {};
      this.dataset = {};
      this.value = '';
      this.disabled = false;
      this.hidden = false;
      this.innerHTML = '';
      this._text = '';
      this.clientWidth = 0;
      this.clientHeight = 0;
      this._captures = new Set();
    }
    get ownerDocument() { return doc; }
    get children() { return this.childNodes.filter((c) => c.nodeType === 1); }
    get parentElement() { return this.parentNode && this.parentNode.nodeType === 1 ? this.parentNode : null; }
    get firstChild() { return this.childNodes[0] || null; }
    get lastChild() { return this.childNodes[this.childNodes.length - 1] || null; }
    get isConnected() { let n = this; while (n && n !== doc) n = n.parentNode; return n === doc; }
    get textContent() { return this._text + this.childNodes.map((c) => c.textContent).join(''); }
    set textContent(v) { this.childNodes.forEach((c) => { c.parentNode = null; }); this.childNodes = []; this._text = String(v); this.innerHTML = ''; }
    get innerText() { return this.textContent; }
    set innerText(v) { this.textContent = v; }
    _parent() { return this.parentNode || null; }
    appendChild(c) {
      if (c.parentNode) c.parentNode.removeChild(c);
      this.childNodes.push(c);
      c.parentNode = this;
      return c;
    }
    append(...cs) { for (const c of cs) this.appendChild(typeof c === 'string' ? doc.createTextNode(c) : c); }
    prepend(...cs) { for (const c of cs.reverse()) this.insertBefore(typeof c === 'string' ? doc.createTextNode(c) : c, this.firstChild); }
    insertBefore(c, ref) {
      if (c.parentNode) c.parentNode.removeChild(c);
      const i = ref ? this.childNodes.indexOf(ref) : -1;
      if (i < 0) this.childNodes.push(c); else this.childNodes.splice(i, 0, c);
      c.parentNode = this;
      return c;
    }
    removeChild(c) {
      const i = this.childNodes.indexOf(c);
      if (i >= 0) this.childNodes.splice(i, 1);
      c.parentNode = null;
      return c;
    }
    replaceChildren(...cs) { this.textContent = ''; this.append(...cs); }
    remove() { if (this.parentNode) this.parentNode.removeChild(this); }
    contains(n) { while (n) { if (n === this) return true; n = n.parentNode; } return false; }
    setAttribute(k, v) { this.attributes[k] = String(v); if (k === 'id') this.id = String(v); if (k === 'class') this.className = String(v); }
    getAttribute(k) { return k in this.attributes ? this.attributes[k] : null; }
    hasAttribute(k) { return k in this.attributes; }
    removeAttribute(k) { delete this.attributes[k]; }
    getBoundingClientRect() {
      const w = this.clientWidth || win.innerWidth;
      const h = this.clientHeight || win.innerHeight;
      return { left: 0, top: 0, x: 0, y: 0, width: w, height: h, right: w, bottom: h };
    }
    setPointerCapture(id) { this._captures.add(id); }
    releasePointerCapture(id) { this._captures.delete(id); }
    hasPointerCapture(id) { return this._captures.has(id); }
    requestPointerLock() {
      doc.pointerLockElement = this;
      const t = setTimeout(() => { timers.delete(t); doc.dispatchEvent(new ShimEvent('pointerlockchange')); }, 0);
      timers.add(t);
    }
    requestFullscreen() { doc.fullscreenElement = this; return Promise.resolve(); }
    focus() { doc.activeElement = this; }
    blur() { if (doc.activeElement === this) doc.activeElement = doc.body; }
    click() { this.dispatchEvent(new ShimEvent('click')); }
    querySelector(sel) { return find(this, sel, true); }
    querySelectorAll(sel) { return find(this, sel, false); }
    getElementsByTagName(tag) { return find(this, tag, false); }
  }

  class TextNode {
    constructor(text) { this.nodeType = 3; this.data = String(text); this.parentNode = null; }
    get textContent() { return this.data; }
    set textContent(v) { this.data = String(v); }
    remove() { if (this.parentNode) this.parentNode.removeChild(this); }
  }

  class Canvas extends Element {
    constructor() { super('canvas'); this.width = 300; this.height = 150; this._ctx = null; }
    getContext(kind) {
      if (kind !== '2d') return null;
      if (!this._ctx) this._ctx = context2d(this);
      return this._ctx;
    }
    toDataURL() { return 'data:image/png;base64,'; }
  }

  class Img extends Element {
    constructor() {
      super('img');
      this._src = '';
      this.complete = true;
      this.naturalWidth = 0;
      this.naturalHeight = 0;
      this.width = 0;
      this.height = 0;
      this.crossOrigin = null;
    }
    get src() { return this._src; }
    set src(v) {
      this._src = String(v);
      this.complete = false;
      this.naturalWidth = 0;
      this.naturalHeight = 0;
      const size = pngSize(this._src);
      const t = setTimeout(() => {
        timers.delete(t);
        this.complete = true;
        if (size) {
          this.naturalWidth = this.width = size.width;
          this.naturalHeight = this.height = size.height;
          this.dispatchEvent(new ShimEvent('load', { bubbles: false }));
        } else {
          this.dispatchEvent(new ShimEvent('error', { bubbles: false }));
        }
      }, 0);
      timers.add(t);
    }
    decode() { return Promise.resolve(); }
  }

  function matches(el, sel) {
    if (el.nodeType !== 1) return false;
    if (sel.startsWith('#')) return el.id === sel.slice(1);
    if (sel.startsWith('.')) return el.classList.contains(sel.slice(1));
    return el.tagName === sel.toUpperCase();
  }
  function find(from, sel, first) {
    const out = [];
    const walk = (n) => {
      for (const c of n.childNodes || []) {
        if (matches(c, sel)) { out.push(c); if (first) return true; }
        if (walk(c)) return true;
      }
      return false;
    };
    walk(from);
    return first ? out[0] || null : out;
  }

  const make = (tag) => {
    const t = String(tag).toLowerCase();
    if (t === 'canvas') return new Canvas();
    if (t === 'img') return new Img();
    return new Element(t);
  };

  const html = new Element('html');
  const head = new Element('head');
  const body = new Element('body');
  html.appendChild(head);
  html.appendChild(body);
  html.parentNode = doc;
  Object.assign(doc, {
    nodeType: 9,
    documentElement: html,
    head,
    body,
    childNodes: [html],
    activeElement: body,
    pointerLockElement: null,
    fullscreenElement: null,
    visibilityState: 'visible',
    hidden: false,
    readyState: 'complete',
    title: '',
    createElement: make,
    createElementNS: (ns, tag) => make(tag),
    createTextNode: (text) => new TextNode(text),
    createDocumentFragment: () => new Element('#fragment'),
    getElementById: (id) => find(html, '#' + id, true),
    querySelector: (sel) => find(doc, sel, true),
    querySelectorAll: (sel) => find(doc, sel, false),
    getElementsByTagName: (tag) => find(doc, tag, false),
    exitPointerLock() {
      doc.pointerLockElement = null;
      const t = setTimeout(() => { timers.delete(t); doc.dispatchEvent(new ShimEvent('pointerlockchange')); }, 0);
      timers.add(t);
    },
    exitFullscreen() { doc.fullscreenElement = null; return Promise.resolve(); },
    hasFocus: () => true,
  });
  doc._parent = () => win;

  const storage = () => {
    const data = new Map();
    return {
      getItem: (k) => (data.has(String(k)) ? data.get(String(k)) : null),
      setItem: (k, v) => { data.set(String(k), String(v)); },
      removeItem: (k) => { data.delete(String(k)); },
      clear: () => data.clear(),
      key: (i) => [...data.keys()][i] ?? null,
      get length() { return data.size; },
    };
  };

  Object.assign(win, {
    document: doc,
    navigator: { userAgent: 'Mozilla/5.0 (Node engine test)', maxTouchPoints: opts.touch ? 5 : 0, language: 'en' },
    location: { href: 'http://studora.localhost/', origin: 'http://studora.localhost', protocol: 'http:', host: 'studora.localhost', hostname: 'studora.localhost', pathname: '/', search: '', hash: '' },
    innerWidth: opts.innerWidth || 1280,
    innerHeight: opts.innerHeight || 720,
    devicePixelRatio: opts.devicePixelRatio || 1,
    console: opts.console || console,
    performance,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    queueMicrotask,
    atob,
    btoa,
    TextDecoder,
    TextEncoder,
    URL,
    URLSearchParams,
    Event: ShimEvent,
    localStorage: storage(),
    sessionStorage: storage(),
    requestAnimationFrame: () => 0,
    cancelAnimationFrame: () => {},
    matchMedia: (q) => ({ matches: false, media: String(q), addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }),
    getComputedStyle: (el) => el.style,
    focus() {},
    close() {},
  });
  // Bare calls such as addEventListener(...) in page scripts have no receiver.
  for (const m of ['addEventListener', 'removeEventListener', 'dispatchEvent']) win[m] = win[m].bind(win);
  if (opts.touch) win.ontouchstart = null;
  if (opts.globals) Object.assign(win, opts.globals);

  // Helpers for tests.
  win.fire = (target, type, init) => {
    const ev = new ShimEvent(type, init);
    target.dispatchEvent(ev);
    return ev;
  };
  win.key = (type, code, init) => win.fire(win, type, Object.assign({ code, key: code, repeat: false }, init));
  win.resize = (w, h) => {
    win.innerWidth = w;
    win.innerHeight = h;
    return win.fire(win, 'resize', { bubbles: false });
  };
  win.settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    while (timers.size) await new Promise((r) => setTimeout(r, 1));
    await new Promise((r) => setImmediate(r));
  };

  const ctx = vm.createContext(win);
  win.window = ctx;
  win.self = ctx;

  const run = (rel) => {
    const file = path.resolve(root, rel);
    vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  };
  win.runFile = run;
  win.evaluate = (text) => vm.runInContext(String(text), ctx);

  run('node_modules/three/build/three.js');
  if (opts.gltf) run('node_modules/three/examples/js/loaders/GLTFLoader.js');

  if (opts.textures === true) run('content/textures/textures.js');
  else if (opts.textures) win.TEXTURES = opts.textures;
  if (opts.models === true) run('content/models/models.js');
  else if (opts.models) win.MODELS = opts.models;
  if (Array.isArray(opts.maps)) for (const key of opts.maps) run(`content/maps/${key}.js`);
  else if (opts.maps) win.MAPS = opts.maps;

  if (typeof opts.before === 'function') opts.before(ctx);
  if (opts.engine !== false) {
    const file = path.resolve(root, 'content/engine/engine.js');
    let src = fs.readFileSync(file, 'utf8');
    if (Array.isArray(opts.internals) && opts.internals.length) {
      const marker = 'global.Engine = {';
      if (!src.includes(marker)) throw new Error('engine.js: no export object to expose internals beside');
      const names = opts.internals.map((n) => `${JSON.stringify(n)}: typeof ${n} === 'undefined' ? undefined : ${n}`);
      src = src.replace(marker, `global.__internals = { ${names.join(', ')} };\n  ${marker}`);
    }
    vm.runInContext(src, ctx, { filename: file });
    win.internals = win.__internals;
  }
  for (const s of opts.scripts || []) run(s);
  return ctx;
}

module.exports = { loadEngine, plain, ShimEvent };
