// NATS for the tests: a nats-server with node logins on a free loopback port, and a bare client
// of the NATS text protocol that can say anything on the bus (a rogue node, a stranger).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const natsBinary = ['/usr/sbin/nats-server', '/usr/bin/nats-server', '/usr/local/bin/nats-server'].find((f) => existsSync(f));

export function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (probe.address());
      probe.close(() => resolve(port));
    });
  });
}

// The configuration the README shows (with plain passwords), for `nodes` node logins, each of
// which may publish under its own name only, and one login of another role ("guest") that may
// use NATS but not the game subjects. Node passwords are written to files of their own (mode
// 0600), as a node reads them.
export function natsConfig(nodes, { maxPayload = '1MB' } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'studora-nats-'));
  const logins = [];
  for (let i = 1; i <= nodes; i += 1) {
    const user = `node-${i}`;
    const password = `secret-${i}-${Math.random().toString(36).slice(2)}`;
    const passwordFile = path.join(dir, `${user}.password`);
    writeFileSync(passwordFile, `${password}\n`, { mode: 0o600 });
    logins.push({ user, password, passwordFile });
  }
  const guest = { user: 'guest', password: `guest-${Math.random().toString(36).slice(2)}` };
  const node = (user) => `{ publish: ["studora.game.*.${user}", "studora.nodes.${user}"], subscribe: "studora.>" }`;
  const none = '{ publish: { deny: "studora.>" }, subscribe: { deny: "studora.>" } }';
  const users = [
    ...logins.map((l) => `    { user: "${l.user}", password: "${l.password}", permissions: ${node(l.user)} }`),
    `    { user: "${guest.user}", password: "${guest.password}", permissions: $OTHER }`,
  ];
  const file = path.join(dir, 'nats.conf');
  writeFileSync(file, [`OTHER = ${none}`, `max_payload: ${maxPayload}`,
    'authorization {', '  users = [', users.join(',\n'), '  ]', '}', ''].join('\n'), { mode: 0o600 });
  return { file, logins, guest };
}

export async function startNats(port, configFile) {
  const args = ['-a', '127.0.0.1', '-p', String(port)];
  if (configFile) args.push('-c', configFile);
  const child = spawn(natsBinary, args, { stdio: 'ignore' });
  const deadline = Date.now() + 10000;
  for (;;) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (up) break;
    if (Date.now() > deadline || child.exitCode !== null) throw new Error('nats-server did not start');
    await sleep(50);
  }
  return {
    pid: child.pid,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGKILL');
    }),
  };
}

// A client of the NATS protocol. `open` resolves once the server has answered the login (with
// `ok` false and the server's error when it refused it); `errors` collects every -ERR line.
export class NatsClient {
  /** @param {net.Socket} socket */
  constructor(socket) {
    this.socket = socket;
    this.socket.on('error', () => {});
    this.buffer = Buffer.alloc(0);
    /** @type {string[]} */
    this.errors = [];
    /** @type {{subject: string, data: string}[]} */
    this.messages = [];
    /** @type {((value: boolean) => void)[]} */
    this.pongs = [];
    /** @type {(() => void) | undefined} */
    this.onInfo = undefined;
    this.ok = false;
    this.socket.on('data', (chunk) => this.read(chunk));
    this.closed = new Promise((resolve) => this.socket.on('close', () => resolve(false)));
  }

  /**
   * @param {number} port
   * @param {{user?: string, pass?: string}} [login]
   */
  static async open(port, login = {}) {
    const client = new NatsClient(net.connect(port, '127.0.0.1'));
    await new Promise((resolve) => { client.onInfo = () => resolve(undefined); });
    const connect = { verbose: false, pedantic: false, protocol: 1, name: 'test', ...login };
    client.socket.write(`CONNECT ${JSON.stringify(connect)}\r\n`);
    client.ok = await Promise.race([client.ping(), client.closed]);
    return client;
  }

  read(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      const end = this.buffer.indexOf('\r\n');
      if (end < 0) return;
      const line = this.buffer.subarray(0, end).toString();
      if (line.startsWith('MSG ')) {
        const parts = line.split(' ');
        const size = Number(parts[parts.length - 1]);
        if (this.buffer.length < end + 2 + size + 2) return;
        this.messages.push({ subject: parts[1], data: this.buffer.subarray(end + 2, end + 2 + size).toString() });
        this.buffer = this.buffer.subarray(end + 2 + size + 2);
        continue;
      }
      this.buffer = this.buffer.subarray(end + 2);
      if (line.startsWith('INFO ')) this.onInfo?.();
      else if (line === 'PING') this.socket.write('PONG\r\n');
      else if (line === 'PONG') this.pongs.shift()?.(true);
      else if (line.startsWith('-ERR')) this.errors.push(line);
    }
  }

  /** Resolves true once the server has handled everything sent before it. @returns {Promise<boolean>} */
  ping() {
    return new Promise((resolve) => {
      this.pongs.push(resolve);
      this.socket.write('PING\r\n');
    });
  }

  subscribe(subject, sid = 1) { this.socket.write(`SUB ${subject} ${sid}\r\n`); }

  publish(subject, data) {
    const payload = Buffer.from(typeof data === 'string' ? data : JSON.stringify(data));
    return this.socket.write(Buffer.concat([Buffer.from(`PUB ${subject} ${payload.length}\r\n`), payload, Buffer.from('\r\n')]));
  }

  // Resolves once what was written has left this process.
  drain() {
    return this.socket.writableNeedDrain ? new Promise((resolve) => this.socket.once('drain', resolve)) : Promise.resolve();
  }

  close() { this.socket.destroy(); }
}
