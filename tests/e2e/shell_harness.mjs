// Runs a development build of the launcher under test: a private data folder (so a
// private browser profile), headless, and the test channel through which the test
// evaluates script in the launcher's window and hears its events. Every wait is
// bounded; stop() leaves no launcher and no browser process behind.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const build = process.env.STUDORA_BUILD ?? path.resolve('build/ci');
export const fixtureLauncher = path.join(build, 'tests/e2e/studora-launcher-fixture');
export const realLauncher = path.join(build, 'host/studora-launcher');
export const hexToken = '00ff00AAbb11cc22dd33ee44ff556677';

// Rejects when `promise` has not settled within `ms`.
export function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Process lines that mention `text` (the profile folder names the browser's processes).
export function processesMentioning(text) {
  try {
    return execFileSync('pgrep', ['-af', text], { encoding: 'utf8' })
      .split('\n')
      .filter((line) => line && !line.includes('pgrep'));
  } catch {
    return [];  // pgrep exits 1 when nothing matches
  }
}

/**
 * Starts `binary` with `args`. `dataHome` may be shared by several launchers.
 * @param {{ binary?: string, args?: string[], env?: Record<string, string>, dataHome?: string,
 *           channel?: boolean }} [options]
 */
export async function startLauncher({ binary = fixtureLauncher, args = [], env = {}, dataHome, channel = true } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-'));
  const data = dataHome ?? path.join(dir, 'data');
  const events = [];
  const waiters = [];
  const replies = new Map();
  let socket = null;
  let nextId = 1;

  let server = null;
  const connected = new Promise((resolve) => {
    server = net.createServer((conn) => {
      socket = conn;
      let buffer = '';
      conn.setEncoding('utf8');
      conn.on('data', (chunk) => {
        buffer += chunk;
        for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
          const message = JSON.parse(buffer.slice(0, end));
          buffer = buffer.slice(end + 1);
          if (message.event) {
            events.push(message);
            for (const waiter of [...waiters]) waiter();
          } else if (replies.has(message.id)) {
            replies.get(message.id)(message);
            replies.delete(message.id);
          }
        }
      });
      conn.on('error', () => {});
      resolve();
    });
  });
  const socketPath = path.join(dir, 'channel.sock');
  if (channel) await new Promise((resolve) => server.listen(socketPath, resolve));

  /** @type {NodeJS.ProcessEnv} */
  const childEnv = { ...process.env, XDG_DATA_HOME: data, ...env };
  if (!env.DISPLAY) delete childEnv.DISPLAY;
  // The launcher's channel to later starts lies in the data folder then, so only the
  // launchers that share a data folder share a channel.
  if (!env.XDG_RUNTIME_DIR) delete childEnv.XDG_RUNTIME_DIR;
  delete childEnv.WAYLAND_DISPLAY;
  if (channel) childEnv.STUDORA_TEST_CHANNEL = socketPath;
  const spawnedAt = Date.now();
  const child = spawn(binary, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const launcher = {
    child,
    spawnedAt,
    data,
    events,
    exited,
    get stderr() { return stderr; },
    get stdout() { return stdout; },

    // Waits for an event matching `test` (an event name or a predicate).
    waitEvent(test, ms = 60000) {
      const match = typeof test === 'string' ? (e) => e.event === test : test;
      return within(ms, new Promise((resolve, reject) => {
        const check = () => {
          const found = events.find(match);
          if (found) {
            waiters.splice(waiters.indexOf(check), 1);
            resolve(found);
          }
        };
        waiters.push(check);
        exited.then(() => { if (!events.find(match)) reject(new Error(`launcher ended before ${String(test)}: ${stderr}`)); });
        check();
      }), `event ${String(test)}`);
    },

    // Sends a request over the channel; resolves with its value, rejects with its error.
    async request(op, fields = {}, ms = 30000) {
      await within(60000, connected, 'the launcher connecting to the test channel');
      const id = nextId++;
      const reply = new Promise((resolve) => replies.set(id, resolve));
      socket.write(JSON.stringify({ id, op, ...fields }) + '\n');
      const message = await within(ms, reply, `${op} ${fields.expression ?? ''}`);
      if (!message.ok) throw new Error(message.error);
      return message.value;
    },

    eval(expression, ms) { return launcher.request('eval', { expression }, ms); },

    // Polls `expression` until it gives a truthy value; returns that value.
    async until(expression, ms = 30000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const value = await launcher.eval(expression).catch(() => undefined);
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`never true: ${expression}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },

    // Ends the launcher (SIGTERM, then SIGKILL) if still running, and checks that no
    // browser process of its profile is left. Returns how it ended. With `sweep` false
    // the check is left out: another launcher on the same data folder still runs.
    stop({ sweep = true } = {}) {
      launcher.stopping ??= launcher.stopOnce(sweep);
      return launcher.stopping;
    },

    async stopOnce(sweep) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await within(20000, exited, 'launcher ending on SIGTERM').catch(() => child.kill('SIGKILL'));
      }
      const end = await exited;
      server.close();
      socket?.destroy();
      const left = sweep ? await leftovers(data) : [];
      if (!dataHome) rmSync(dir, { recursive: true, force: true });
      else rmSync(socketPath, { force: true });
      return { ...end, left };
    },
  };
  return launcher;
}

// Browser processes of a data folder still running a moment after the launcher ended
// (the browser's helpers take a few milliseconds to notice).
export async function leftovers(data, ms = 3000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const left = processesMentioning(data);
    if (left.length === 0) return left;
    if (Date.now() > deadline) {
      // A leak: report it, and end those processes so that the next test starts clean.
      for (const line of left) {
        try { process.kill(Number(line.split(' ')[0]), 'SIGKILL'); } catch { /* gone */ }
      }
      return left;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export function haveLauncher(binary = fixtureLauncher) {
  return existsSync(binary);
}
