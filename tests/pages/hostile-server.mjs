// A game server that a test scripts: it answers the game lookup, accepts every login, sends
// chat lines back, and sends whatever the test tells it to, hostile or honest. It can also
// leave WebSocket handshakes unanswered, as a server that has stopped half-way does.
//
//   const server = await startHostileServer();
//   server.silent = 2;                 // the next two handshakes are never answered
//   server.onLogin = (peer) => peer.send({ type: 'players', list: [] });
//   ... server.url (ws://127.0.0.1:<port>), server.peers (the open player connections)
//   await server.stop();
import http from 'node:http';
import { WebSocketServer } from 'ws';

/**
 * @typedef {{ send: (msg: object | string) => void, every: (ms: number, fn: () => void) => void,
 *   ws: import('ws').WebSocket }} Peer
 */

export async function startHostileServer() {
  const wss = new WebSocketServer({ noServer: true });
  const held = new Set();
  const timers = new Set();
  const server = {
    url: '',
    /** handshakes still to leave unanswered */
    silent: 0,
    /** handshakes that were left unanswered so far */
    heldCount: 0,
    /** @type {object | string} the lookup's answer */
    lookup: { ok: false },
    /** @type {{ id: number, name: string }} who every login is */
    me: { id: 7, name: 'Tester' },
    /** @type {(peer: Peer) => void} runs after every accepted login */
    onLogin: () => {},
    /** @type {Set<Peer>} */
    peers: new Set(),
    /** Stops every repeating sender of every peer. */
    quiet() {
      for (const t of timers) clearInterval(t);
      timers.clear();
    },
    async stop() {
      server.quiet();
      for (const s of held) s.destroy();
      for (const c of wss.clients) c.terminate();
      await new Promise((r) => httpServer.close(r));
    },
  };
  const httpServer = http.createServer((req, res) => res.writeHead(404).end());
  httpServer.on('upgrade', (req, socket, head) => {
    if (server.silent > 0) {
      server.silent--;
      server.heldCount++;
      held.add(socket); // read, and never answered
      socket.on('close', () => held.delete(socket));
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      /** @type {Peer} */
      const peer = {
        ws,
        send: (msg) => ws.readyState === ws.OPEN && ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)),
        every: (ms, fn) => {
          const t = setInterval(fn, ms);
          timers.add(t);
          ws.on('close', () => (clearInterval(t), timers.delete(t)));
        },
      };
      ws.on('message', (data) => {
        let msg;
        try {
          msg = JSON.parse(String(data));
        } catch {
          return;
        }
        if (msg.type === 'game') {
          peer.send(server.lookup);
        } else if (msg.type === 'token') {
          server.peers.add(peer);
          ws.on('close', () => server.peers.delete(peer));
          peer.send({ type: 'auth', ok: true, ...server.me });
          server.onLogin(peer);
        } else if (msg.type === 'chat') {
          peer.send({ type: 'chat', id: server.me.id, name: server.me.name, text: String(msg.text) });
        }
      });
    });
  });
  await new Promise((r) => httpServer.listen(0, '127.0.0.1', r));
  server.url = `ws://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (httpServer.address()).port}`;
  return server;
}
