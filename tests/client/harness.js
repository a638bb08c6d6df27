'use strict';
// Loads content/engine/multiplayer.js in a fresh vm context with three.js from npm, a fake
// WebSocket, a hand-driven clock for setTimeout and performance.now, and an Engine stub
// whose figures resolve when the test says so.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const THREE = require('three');

const ROOT = process.env.STUDORA_ROOT || path.resolve(__dirname, '../..');
const SOURCE = fs.readFileSync(path.join(ROOT, 'content/engine/multiplayer.js'), 'utf8');

class Clock {
  constructor() {
    this.t = 1000;
    this.timers = [];
  }
  setTimeout(fn, ms) {
    this.timers.push({ at: this.t + ms, fn });
    return this.timers.length;
  }
  /** Moves the clock forward, running every timer that falls due, in time order. */
  advance(ms) {
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.t = next.at;
      next.fn();
    }
    this.t = end;
  }
}

function makeSocketClass(env) {
  return class FakeWebSocket {
    constructor(url) {
      if (env.refuseSockets) throw new SyntaxError('bad address');
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.onopen = this.onmessage = this.onclose = null;
      env.sockets.push(this);
    }
    send(data) {
      if (this.readyState !== 1) throw new Error('send on a socket that is not open');
      this.sent.push(JSON.parse(data));
    }
    // Test side: what the server or the network does.
    open() {
      this.readyState = 1;
      if (this.onopen) this.onopen({});
    }
    receive(msg) {
      const data = typeof msg === 'string' ? msg : JSON.stringify(msg);
      if (this.onmessage) this.onmessage({ data });
    }
    close() {
      this.readyState = 3;
      if (this.onclose) this.onclose({ code: 1006 });
    }
  };
}

function makeCanvas(env) {
  const calls = [];
  env.canvases.push(calls);
  return {
    width: 0,
    height: 0,
    getContext() {
      return new Proxy(
        { calls },
        {
          get: (o, k) => (k in o ? o[k] : (...args) => calls.push([k, ...args])),
          set: (o, k, v) => (calls.push([k, v]), true),
        },
      );
    },
  };
}

function makeFigure() {
  const part = () => new THREE.Group();
  const fig = { root: new THREE.Group(), legL: part(), legR: part(), armL: part(), armR: part() };
  const mesh = new THREE.Mesh(new THREE.BoxGeometry(1, 1, 1), new THREE.MeshLambertMaterial());
  fig.root.add(mesh, fig.legL, fig.legR, fig.armL, fig.armR);
  return fig;
}

/**
 * @returns a fresh environment: {Multiplayer, scene, clock, sockets, figures, poses, ...}.
 * With `figures: 'manual'`, every Engine.newFigure() waits in env.pending until the test
 * calls env.resolveFigure(i); otherwise figures are ready on the next microtask.
 */
function load({ figures = 'auto' } = {}) {
  const env = {
    clock: new Clock(),
    sockets: [],
    canvases: [],
    pending: [],
    poses: [],
    refuseSockets: false,
    scene: new THREE.Scene(),
  };
  const Engine = {
    makeFigure,
    newFigure() {
      if (figures === 'auto') return Promise.resolve(makeFigure());
      return new Promise((resolve) => env.pending.push(resolve));
    },
    animateFigure(fig, moving, onGround, walk) {
      env.poses.push({ fig, moving, onGround, walk });
    },
  };
  const sandbox = {
    THREE,
    Engine,
    WebSocket: makeSocketClass(env),
    performance: { now: () => env.clock.t },
    setTimeout: (fn, ms) => env.clock.setTimeout(fn, ms),
    document: { createElement: () => makeCanvas(env) },
    console,
  };
  vm.createContext(sandbox);
  vm.runInContext(SOURCE, sandbox, { filename: 'multiplayer.js' });
  env.Multiplayer = Engine.Multiplayer;
  env.Engine = Engine;
  env.resolveFigure = (i) => env.pending[i](makeFigure());
  env.socket = () => env.sockets[env.sockets.length - 1];
  return env;
}

/** A client on an open, logged-in connection; `reports` collects onChange calls. */
function online(env, { token = 'abc', id = 7, name = 'Ann' } = {}) {
  const net = new env.Multiplayer(env.scene, 'brick-park', 'ws://game.test', token);
  const reports = [];
  net.onChange = (status, others) => reports.push([status, others]);
  env.socket().open();
  env.socket().receive({ type: 'auth', ok: true, id, name });
  return { net, reports, ws: env.socket() };
}

/** Lets pending promise callbacks (figure loading) run. */
const settle = () => new Promise((r) => setImmediate(r));

/** The figure roots currently in the scene. */
const shown = (env) => env.scene.children.filter((c) => c.type === 'Group');

/** A copy in this realm, so that deepStrictEqual can compare values made inside the vm context. */
const plain = (v) => JSON.parse(JSON.stringify(v));

module.exports = { load, online, settle, shown, plain, THREE };
