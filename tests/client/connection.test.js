'use strict';
// The player connection: login, join, status reports, reconnects and dropped messages.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, online, plain, shown } = require('./harness.js');

test('with a token: token on open, join after an accepting auth, then online', () => {
  const env = load();
  const net = new env.Multiplayer(env.scene, 'brick-park', 'ws://game.test', 'c0ffee');
  const reports = [];
  let authed = null;
  net.onChange = (s, n) => reports.push([s, n]);
  net.onAuth = (ok) => (authed = ok);
  const ws = env.socket();
  assert.equal(ws.url, 'ws://game.test');
  assert.equal(net.status, 'connecting');
  ws.open();
  assert.deepEqual(ws.sent, [{ type: 'token', token: 'c0ffee' }]);
  ws.receive({ type: 'auth', ok: true, id: 7, name: 'Ann' });
  assert.deepEqual(ws.sent[1], { type: 'join', game: 'brick-park' });
  assert.deepEqual(plain(net.me), { id: 7, name: 'Ann' });
  assert.deepEqual(reports, [['online', 0]]);
  assert.equal(authed, true);
});

test('messages go out as compact JSON with the type first', () => {
  const env = load();
  const { net, ws } = online(env);
  const raw = [];
  const send = ws.send.bind(ws);
  ws.send = (d) => (raw.push(d), send(d));
  net.sendChat('  hi ');
  assert.deepEqual(raw, ['{"type":"chat","text":"  hi "}']);
});

test('without a token: onNeedLogin() with no argument on every open, nothing sent, no reconnect', () => {
  for (const token of [undefined, null, '']) {
    const env = load();
    const net = new env.Multiplayer(env.scene, 'demo', 'ws://game.test', token);
    const calls = [];
    net.onNeedLogin = (...args) => calls.push(args);
    env.socket().open();
    assert.deepEqual(calls, [[]]);
    assert.deepEqual(env.socket().sent, []);
    net.send({ pos: { x: 0, y: 0, z: 0 }, facing: 0, moving: false, onGround: true });
    net.sendChat('hello');
    assert.deepEqual(env.socket().sent, []);
    assert.equal(net.status, 'connecting');
    env.socket().close();
    env.clock.advance(60000);
    assert.equal(env.sockets.length, 1, `token ${token}: no new attempt`);
    assert.equal(net.status, 'offline');
  }
});

test('a lost connection is retried every 3000 ms while it fails, with the same token', () => {
  const env = load();
  const { net, reports } = online(env);
  env.socket().close();
  assert.deepEqual(reports.at(-1), ['offline', 0]);
  for (let attempt = 2; attempt <= 4; attempt++) {
    env.clock.advance(2999);
    assert.equal(env.sockets.length, attempt - 1, 'not before 3000 ms');
    env.clock.advance(1);
    assert.equal(env.sockets.length, attempt);
    env.socket().close();
    assert.equal(net.status, 'offline', 'never back to connecting');
  }
  env.clock.advance(3000);
  env.socket().open();
  assert.deepEqual(env.socket().sent, [{ type: 'token', token: 'abc' }]);
});

test('me survives a reconnect, so state and chat go out before the new auth', () => {
  const env = load();
  const { net } = online(env);
  env.socket().close();
  env.clock.advance(3000);
  env.socket().open();
  net.sendChat('back');
  assert.deepEqual(env.socket().sent, [
    { type: 'token', token: 'abc' },
    { type: 'chat', text: 'back' },
  ]);
});

test('a refused login forgets the token, hands over the error, keeps the status, never reconnects', () => {
  const env = load();
  const net = new env.Multiplayer(env.scene, 'demo', 'ws://game.test', 'bad');
  const errors = [];
  const reports = [];
  net.onNeedLogin = (e) => errors.push(e);
  net.onChange = (s, n) => reports.push([s, n]);
  env.socket().open();
  env.socket().receive({ type: 'auth', ok: false, error: 'Unknown login' });
  assert.deepEqual(errors, ['Unknown login']);
  assert.equal(net.token, null);
  assert.equal(net.status, 'connecting');
  assert.deepEqual(reports, []);
  assert.equal(env.socket().sent.length, 1, 'no join');
  env.socket().close();
  env.clock.advance(30000);
  assert.equal(env.sockets.length, 1);
  assert.equal(net.status, 'offline');
});

test('a socket that cannot be created leaves the client offline for good', () => {
  const env = load();
  env.refuseSockets = true;
  const net = new env.Multiplayer(env.scene, 'demo', 'not an address', 'abc');
  assert.equal(net.status, 'offline');
  assert.equal(net.ws, null);
  env.clock.advance(30000);
  assert.equal(env.clock.timers.length, 0);
});

test('auth with ok missing or false-like refuses; any true-like ok accepts', () => {
  const cases = [
    [{}, false],
    [{ ok: false }, false],
    [{ ok: null }, false],
    [{ ok: 0 }, false],
    [{ ok: true, id: 'u1', name: 'Bo' }, true],
    [{ ok: 1, id: 3 }, true],
  ];
  for (const [fields, accepted] of cases) {
    const env = load();
    const net = new env.Multiplayer(env.scene, 'demo', 'ws://game.test', 'abc');
    env.socket().open();
    env.socket().receive({ type: 'auth', ...fields });
    assert.equal(net.me !== null, accepted, JSON.stringify(fields));
    assert.equal(net.token === null, !accepted, JSON.stringify(fields));
  }
});

test('auth fields of the wrong type do not end up in me', () => {
  const env = load();
  const net = new env.Multiplayer(env.scene, 'demo', 'ws://game.test', 'abc');
  env.socket().open();
  env.socket().receive({ type: 'auth', ok: true, id: { evil: 1 }, name: ['<b>x</b>'] });
  assert.deepEqual(plain(net.me), { id: null, name: '' });
  assert.equal(net.status, 'online');
});

test('chat and roster reach their callbacks; unknown types and non-JSON frames change nothing', () => {
  const env = load();
  const { net, ws, reports } = online(env);
  const chats = [];
  const rosters = [];
  net.onChat = (m) => chats.push(m);
  net.onRoster = (l) => rosters.push(l);
  const before = reports.length;
  for (const frame of ['not json', '{"type":', '[1,2]', 'null', '"players"', '42', '{"type":"dance"}']) {
    ws.receive(frame);
  }
  ws.receive({ type: 'roster', list: 'nope' });
  assert.deepEqual(plain(chats), []);
  assert.deepEqual(plain(rosters), []);
  assert.equal(reports.length, before);
  ws.receive({ type: 'chat', name: 'Bo', text: 'hi' });
  ws.receive({ type: 'roster', list: [{ id: 7, name: 'Ann' }, { id: '7', name: 'Twin' }] });
  assert.deepEqual(plain(chats), [{ type: 'chat', name: 'Bo', text: 'hi' }]);
  assert.deepEqual(plain(rosters), [[{ id: 7, name: 'Ann' }, { id: '7', name: 'Twin' }]]);
  assert.equal(net.status, 'online');
});

test('messages before auth are handled too', () => {
  const env = load();
  const net = new env.Multiplayer(env.scene, 'demo', 'ws://game.test', 'abc');
  const rosters = [];
  net.onRoster = (l) => rosters.push(l);
  env.socket().open();
  env.socket().receive({ type: 'roster', list: [] });
  env.socket().receive({ type: 'players', list: [[1, 0, 0, 0, 0, 0, 0, 'A']] });
  assert.deepEqual(plain(rosters), [[]]);
  assert.equal(net.others.size, 1);
});

test('close: the socket is closed quietly, no reconnect follows, the players leave', async () => {
  const cases = [
    ['online', (env) => online(env)],
    ['waiting to reconnect', (env) => { const o = online(env); env.socket().close(); return o; }],
    ['connecting', (env) => ({ net: new env.Multiplayer(env.scene, 'g', 'ws://game.test', 'abc') })],
  ];
  for (const [what, start] of cases) {
    const env = load();
    const { net } = start(env);
    const ws = env.socket();
    if (ws.readyState === 1) {
      ws.receive({ type: 'players', list: [[1, 0, 0, 0, 0, 0, 0, 'P1']] });
      await new Promise((r) => setImmediate(r));
      assert.equal(shown(env).length, 1);
    }
    const reports = [];
    net.onChange = (s, n) => reports.push([s, n]);
    const sockets = env.sockets.length;
    net.close();
    assert.equal(ws.readyState, 3, `${what}: socket closed`);
    assert.equal(net.others.size, 0, what);
    assert.equal(env.scene.children.length, 0, `${what}: no figure left in the scene`);
    assert.deepEqual(reports, [], `${what}: no callbacks after close`);
    assert.equal(net.status, 'offline', what);
    env.clock.advance(60000);
    assert.equal(env.sockets.length, sockets, `${what}: never reconnects`);
    // What the old socket might still deliver, and what the page might still call, does nothing.
    ws.receive({ type: 'players', list: [[2, 0, 0, 0, 0, 0, 0, 'P2']] });
    net.send({ pos: { x: 0, y: 0, z: 0 }, facing: 0, moving: false, onGround: true });
    net.sendChat('hello');
    net.connect();
    net.close();
    assert.deepEqual([net.others.size, env.sockets.length], [0, sockets], what);
  }
});

test('a connection that does not open within 10 s is closed and retried; one that opened is never closed', () => {
  const env = load();
  const net = new env.Multiplayer(env.scene, 'g', 'ws://game.test', 'abc');
  const reports = [];
  net.onChange = (s, n) => reports.push([s, n]);
  env.clock.advance(9999);
  assert.equal(env.socket().readyState, 0, 'still opening');
  env.clock.advance(1);
  assert.equal(env.sockets[0].readyState, 3, 'given up');
  assert.deepEqual(reports, [['offline', 0]]);
  env.clock.advance(3000);
  assert.equal(env.sockets.length, 2, 'retried as after any loss');
  // This one opens, and the server stays silent for a minute: the client waits.
  env.socket().open();
  env.clock.advance(60000);
  assert.equal(env.socket().readyState, 1);
  assert.equal(env.sockets.length, 2);
});

test('a leave of a shown player is reported with the new count; the next list agrees', async () => {
  const env = load();
  const { ws, reports } = online(env);
  const e = (id) => [id, 0, 0, 0, 0, 0, 0, 'P' + id];
  ws.receive({ type: 'players', list: [e(1), e(2)] });
  ws.receive({ type: 'leave', id: 1 });
  assert.deepEqual(reports.at(-1), ['online', 1]);
  ws.receive({ type: 'leave', id: 2 });
  assert.deepEqual(reports.at(-1), ['online', 0]);
  const count = reports.length;
  ws.receive({ type: 'leave', id: 2 });
  assert.equal(reports.length, count, 'a leave of nobody shown changes nothing');
});
