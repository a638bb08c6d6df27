// A minimal game relay on Node's ws package, written only to compare against: logins from the
// same file, join, states relayed as players lists 20 times a second (every other player of the
// game), roster, leave and chat. Prints {"ready":true,"http":port} when listening.
//   node bench/server/ws-relay.mjs [--port N] [--logins file]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { WebSocketServer } from 'ws';

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const root = process.env.STUDORA_ROOT || process.cwd();
const logins = JSON.parse(readFileSync(arg('--logins', path.join(root, 'server/dev-logins.json')), 'utf8'));

const rooms = new Map();  // slug -> Set of players
let nextId = 1;

function broadcast(room, text) {
  for (const p of room) p.ws.send(text);
}
function roster(room) {
  broadcast(room, JSON.stringify({ type: 'roster', list: [...room].map((p) => ({ id: p.id, name: p.name })) }));
}
function leave(p) {
  const slug = p.game;
  const room = rooms.get(slug);
  if (!room) return;
  room.delete(p);
  p.game = null;
  if (room.size === 0) return rooms.delete(slug);
  broadcast(room, JSON.stringify({ type: 'leave', id: p.id }));
  roster(room);
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(arg('--port', 0)), maxPayload: 16 * 1024 });
wss.on('connection', (ws) => {
  const p = { ws, id: 0, name: '', game: null, s: null };
  ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(data); } catch { return; }
    if (!m || typeof m !== 'object') return;
    if (m.type === 'token' && !p.id) {
      const name = typeof m.token === 'string' ? logins[m.token.toLowerCase()] : undefined;
      if (!name) return ws.send(JSON.stringify({ type: 'auth', ok: false, error: 'Unknown login' }));
      p.id = nextId++;
      p.name = name;
      ws.send(JSON.stringify({ type: 'auth', ok: true, id: p.id, name }));
    } else if (!p.id) {
      // nothing before the login
    } else if (m.type === 'join' && typeof m.game === 'string') {
      leave(p);
      p.game = m.game;
      if (!rooms.has(m.game)) rooms.set(m.game, new Set());
      rooms.get(m.game).add(p);
      roster(rooms.get(m.game));
    } else if (m.type === 'state' && p.game && Array.isArray(m.s) && m.s.length === 6 && m.s.every(Number.isFinite)) {
      p.s = m.s;
    } else if (m.type === 'chat' && p.game && typeof m.text === 'string') {
      broadcast(rooms.get(p.game), JSON.stringify({ type: 'chat', id: p.id, name: p.name, text: m.text.trim().slice(0, 120) }));
    }
  });
  ws.on('close', () => leave(p));
});

setInterval(() => {
  for (const room of rooms.values()) {
    if (room.size < 2) continue;
    const entries = [];
    for (const p of room) if (p.s) entries.push([p, [p.id, ...p.s, p.name]]);
    for (const p of room) {
      p.ws.send(JSON.stringify({ type: 'players', list: entries.filter(([q]) => q !== p).map(([, e]) => e) }));
    }
  }
}, 50);

wss.on('listening', () => console.log(JSON.stringify({ ready: true, http: wss.address().port })));
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
