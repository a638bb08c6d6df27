// The Linux side of the Edge relay (target/edge_relay.cpp): runs Debian's Chromium for
// each relay that connects, with the switches the Windows launcher gave "Edge", and
// carries the DevTools pipe between the two. Chromium also opens a DevTools port on
// loopback, through which a test reads the launcher's pages as a second client of
// its own, without the launcher knowing.
//
// Headless unless DISPLAY is set. A relay that goes away (the launcher ended its
// job) takes its browser with it; a browser that ends has its status sent to the
// relay, which ends with it.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import WebSocket from 'ws';

const chromium = process.env.STUDORA_CHROMIUM ?? '/usr/bin/chromium';
const isRoot = process.getuid?.() === 0;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Rejects when `promise` has not settled within `ms`.
export function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Chromium's switches for the switches the launcher gave: the pipe on fds 3 and 4,
// a DevTools port for the test, and off screen drawing without a display, where an
// app window's first document is opened as the first page instead (a headless
// browser has no window frame to leave out).
export function browserArguments(args, { pipe = true, display = process.env.DISPLAY } = {}) {
  const out = display ? [...args] : args.map((a) => (a.startsWith('--app=') ? a.slice('--app='.length) : a));
  if (pipe) out.push('--remote-debugging-pipe');
  out.push('--remote-debugging-port=0');
  if (isRoot && !out.includes('--no-sandbox')) out.push('--no-sandbox');
  if (!display) {
    out.push('--headless=new', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-gpu-compositing');
  }
  return out;
}

// One relay and its browser.
class RelaySession {
  constructor(socket, header, refuse) {
    this.socket = socket;
    this.args = header.args;
    this.profile = (header.args.find((a) => a.startsWith('--user-data-dir=')) ?? '').slice('--user-data-dir='.length);
    this.startedAt = Date.now();
    // The port file of an earlier run would name a port that is gone.
    if (this.profile) rmSync(path.join(this.profile, 'DevToolsActivePort'), { force: true });
    const args = browserArguments(header.args, { pipe: header.pipe });
    this.child = spawn(chromium, args, {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
      detached: true,  // its own process group, ended as one
    });
    this.pid = this.child.pid;
    this.browserExited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.relayGone = new Promise((resolve) => socket.on('close', resolve));
    const toBrowser = this.child.stdio[3];
    const fromBrowser = this.child.stdio[4];
    toBrowser?.on('error', () => {});
    fromBrowser?.on('error', () => {});
    const toLauncher = (bytes) => {
      const size = Buffer.alloc(4);
      size.writeUInt32LE(bytes.length);
      socket.write(Buffer.concat([size, bytes]));
    };
    if (!refuse) {
      socket.on('data', (bytes) => toBrowser?.write(bytes));
    } else {
      // Commands of the refused method get an error in the browser's stead.
      let pending = Buffer.alloc(0);
      socket.on('data', (bytes) => {
        pending = Buffer.concat([pending, bytes]);
        for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
          const message = pending.subarray(0, end + 1);
          pending = pending.subarray(end + 1);
          const command = JSON.parse(message.subarray(0, end).toString('utf8'));
          if (command.method !== refuse) {
            toBrowser?.write(message);
            continue;
          }
          const error = { id: command.id, error: { code: -32000, message: `${refuse} refused by the test` } };
          if (command.sessionId) error.sessionId = command.sessionId;
          toLauncher(Buffer.concat([Buffer.from(JSON.stringify(error)), Buffer.alloc(1)]));
        }
      });
    }
    // The launcher closed its end of the pipe: so does the browser's.
    socket.on('end', () => toBrowser?.end());
    fromBrowser?.on('data', toLauncher);
    this.browserExited.then(({ code, signal }) => {
      const end = Buffer.alloc(8);
      end.writeUInt32LE(0xffffffff, 0);
      end.writeInt32LE(code ?? 128 + (signal === 'SIGKILL' ? 9 : 15), 4);
      if (!socket.destroyed) socket.end(end);
    });
    socket.on('close', () => this.kill());
    socket.on('error', () => {});
  }

  // Ends the browser and every process it started.
  kill(signal = 'SIGKILL') {
    try { process.kill(-this.pid, signal); } catch { /* gone */ }
  }

  // The browser's DevTools address, once it has written it into the profile.
  async devtoolsUrl(ms = 60000) {
    const file = path.join(this.profile, 'DevToolsActivePort');
    const deadline = Date.now() + ms;
    for (;;) {
      // The file is left from an earlier run until this browser rewrites it.
      if (existsSync(file)) {
        const [port, route] = readFileSync(file, 'utf8').split('\n');
        if (port && route) {
          try {
            await connectable(Number(port));
            return `ws://127.0.0.1:${port}${route}`;
          } catch { /* an old file, or not yet listening */ }
        }
      }
      if (Date.now() > deadline) throw new Error(`no DevTools port in ${file}`);
      await sleep(100);
    }
  }

  // A DevTools client of the test's own on this browser.
  async client() {
    const url = await this.devtoolsUrl();
    return DevtoolsClient.connect(url);
  }
}

function connectable(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(); });
    socket.on('error', reject);
  });
}

// Starts the helper on a loopback port. `sessions` lists every relay that connected,
// in order; waitSession(n) resolves with the n-th (counting from 1). Setting
// `refuse` to a DevTools method makes the relays that connect afterwards answer the
// launcher's commands of that method with an error instead of passing them on.
export async function startRelayHelper() {
  const sessions = [];
  const waiters = [];
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    let header = Buffer.alloc(0);
    const onData = (bytes) => {
      header = Buffer.concat([header, bytes]);
      const end = header.indexOf(0x0a);
      if (end < 0) return;
      socket.off('data', onData);
      socket.pause();
      const session = new RelaySession(socket, JSON.parse(header.subarray(0, end).toString('utf8')), helper.refuse);
      const rest = header.subarray(end + 1);
      if (rest.length > 0) socket.emit('data', rest);
      socket.resume();
      sessions.push(session);
      for (const wake of waiters.splice(0)) wake();
    };
    socket.on('data', onData);
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const helper = {
    port: server.address().port,
    refuse: undefined,
    sessions,
    async waitSession(n, ms = 120000) {
      await within(ms, (async () => {
        while (sessions.length < n) await new Promise((resolve) => waiters.push(resolve));
      })(), `relay connection ${n}`);
      return sessions[n - 1];
    },
    async close() {
      for (const session of sessions) session.kill();
      await new Promise((resolve) => server.close(resolve));
    },
  };
  return helper;
}

// A small DevTools client: commands with answers, events by name, flat sessions.
export class DevtoolsClient {
  static async connect(url) {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
    await within(30000, new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }),
      `connecting to ${url}`);
    return new DevtoolsClient(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.closed = new Promise((resolve) => ws.on('close', resolve));
    ws.on('error', () => {});
    ws.on('message', (data) => {
      const message = JSON.parse(data.toString('utf8'));
      if (message.id !== undefined) {
        const waiter = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (!waiter) return;
        if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter.resolve(message.result);
      } else {
        for (const listener of this.listeners) listener(message);
      }
    });
    this.closed.then(() => {
      for (const waiter of this.pending.values()) waiter.reject(new Error(`${waiter.method}: the browser closed`));
      this.pending.clear();
    });
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }), (error) => {
        if (error) { this.pending.delete(id); reject(error); }
      });
    });
  }

  // The launcher's window whose page address satisfies `test`, once there is one.
  async page(test = (url) => url.startsWith('http://studora.localhost/'), ms = 60000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const { targetInfos } = await this.send('Target.getTargets');
      const target = targetInfos.find((t) => t.type === 'page' && test(t.url));
      if (target) {
        const { sessionId } = await this.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
        return new PageView(this, sessionId, target.targetId);
      }
      if (Date.now() > deadline) throw new Error(`no such page among ${targetInfos.map((t) => t.url).join(', ')}`);
      await sleep(100);
    }
  }

  close() { this.ws.close(); }
}

// A page seen through the test's own session.
class PageView {
  constructor(client, sessionId, targetId) {
    this.client = client;
    this.sessionId = sessionId;
    this.targetId = targetId;
  }

  // Evaluates `expression` in the page's main world, awaiting a promise; the value,
  // or a rejection with the page's exception.
  async eval(expression) {
    const answer = await this.client.send('Runtime.evaluate',
      { expression, awaitPromise: true, returnByValue: true }, this.sessionId);
    if (answer.exceptionDetails) {
      throw new Error(answer.exceptionDetails.exception?.description ?? answer.exceptionDetails.text);
    }
    return answer.result.value;
  }

  // Polls `expression` until it is truthy; returns its value.
  async until(expression, ms = 60000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const value = await this.eval(expression).catch(() => undefined);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`never true: ${expression}`);
      await sleep(100);
    }
  }

  navigate(url) { return this.client.send('Page.navigate', { url }, this.sessionId); }
}
