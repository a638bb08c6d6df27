// A WebSocket test client that queues what the server sends, so a test can wait for the next
// message of a kind without racing the socket.
import WebSocket from 'ws';

export const TOKENS = {
  builder: '00000000000000000000000000000000',
  ann: '578ae7a0d3e21557fca314a2b9aa500f',
  ben: '0e8340e9ce0a662e5e12e099e79a6ff7',
  cleo: '9a6dd87413f135fa58ce4a938e223e56',
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Client {
  // `options` go to the ws package, such as {localAddress: '127.0.0.2'} for another source address.
  constructor(url, options) {
    this.ws = new WebSocket(url, options);
    this.messages = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => this.ws.on('close', (code) => resolve(code)));
    this.ws.on('error', () => {});
    this.ws.on('message', (data, binary) => {
      let message;
      try { message = JSON.parse(data.toString()); } catch { message = { unparsed: data.toString(), binary }; }
      this.messages.push(message);
      if (message.type === 'roster') this.roster = message.list;
      this.waiters = this.waiters.filter((w) => !w.check());
    });
  }

  static async open(url, options) {
    const client = new Client(url, options);
    await new Promise((resolve, reject) => {
      client.ws.once('open', resolve);
      client.ws.once('error', reject);
    });
    return client;
  }

  send(value) { this.ws.send(typeof value === 'string' ? value : JSON.stringify(value)); }

  // Resolves with the first queued message that `match` accepts, removing it and every message
  // before it; rejects after `ms`.
  next(match = () => true, ms = 3000) {
    const predicate = typeof match === 'string' ? (m) => m.type === match : match;
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const at = this.messages.findIndex(predicate);
          if (at < 0) return false;
          const [found] = this.messages.splice(0, at + 1).slice(-1);
          clearTimeout(timer);
          resolve(found);
          return true;
        },
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no matching message within ${ms} ms; got ${JSON.stringify(this.messages).slice(0, 500)}`));
      }, ms);
      if (!waiter.check()) this.waiters.push(waiter);
    });
  }

  // Messages that arrive within `ms` and match.
  async collect(match, ms) {
    await sleep(ms);
    const found = this.messages.filter(match);
    this.messages = [];
    return found;
  }

  // Resolves once the latest roster satisfies `match` (which may already be so); rejects after `ms`.
  async rosterWhere(match, ms = 3000) {
    const end = Date.now() + ms;
    while (!(this.roster && match(this.roster))) {
      if (Date.now() > end) throw new Error(`no such roster within ${ms} ms; the latest: ${JSON.stringify(this.roster).slice(0, 300)}`);
      await sleep(20);
    }
    return this.roster;
  }

  close() { this.ws.close(); return this.closed; }
}

// Opens a player connection, logs in and joins; resolves with the client and its auth answer.
export async function player(url, token, game = 'brick-park', options = undefined) {
  const client = await Client.open(url, options);
  client.send({ type: 'token', token });
  const auth = await client.next('auth');
  if (!auth.ok) throw new Error(`login refused: ${auth.error}`);
  client.send({ type: 'join', game });
  await client.next((m) => m.type === 'roster' && m.list.some((e) => e.id === auth.id));
  client.joinNotice = await client.next((m) => m.type === 'chat' && m.system);
  client.id = auth.id;
  client.name = auth.name;
  return client;
}
