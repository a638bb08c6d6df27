// The website and content over HTTP and HTTPS: media types, CORS, the CDN files, the update
// routes, refused paths, and start-up with broken data files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, symlinkSync, rmSync, copyFileSync, statSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startServer, serverBinary } from '../support/server.mjs';

const root = process.env.STUDORA_ROOT;
let dir;
let server;

// A request exactly as written, so that no client library tidies the path first.
function rawGet(port, target) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('end', () => resolve({ status: Number(text.split(' ')[1]), text }));
    socket.on('error', reject);
    socket.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`);
  });
}

function httpsGet(port, name, target, extra = {}) {
  return new Promise((resolve, reject) => {
    const request = https.request({
      host: '127.0.0.1', port, path: target, servername: name, ca: readFileSync(server.ca),
      headers: { host: name },
      ...extra,
    }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    request.end();
  });
}

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'studora-http-'));
  const content = path.join(dir, 'content');
  mkdirSync(path.join(content, 'games/play'), { recursive: true });
  mkdirSync(path.join(content, 'models'), { recursive: true });
  const files = {
    'index.html': '<!doctype html><title>home</title>',
    'games/play/index.html': '<!doctype html><title>play</title>',
    'games/play/play.js': 'void 0;',
    'games/play/style.css': 'body{}',
    'models/character.glb': 'glTF',
    'models/registry.json': '{}',
    'tile.png': '\x89PNG',
    'picture.JPG': 'jpeg',
    'data.bin': 'bytes',
  };
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(content, name), text);
  writeFileSync(path.join(dir, 'secret.txt'), 'outside');
  symlinkSync(path.join(dir, 'secret.txt'), path.join(content, 'link.txt'));
  mkdirSync(path.join(content, '.hidden'));
  writeFileSync(path.join(content, '.hidden/file.txt'), 'hidden');

  const releases = path.join(dir, 'releases');
  mkdirSync(releases);
  writeFileSync(path.join(releases, 'launcher.json'), '{"version":"9.9.9"}');
  writeFileSync(path.join(releases, 'Studora_9.9.9_x64-setup.exe'), 'MZ-installer');

  server = await startServer({ content, releases, publicUrl: 'ws://play.studora.example:3000' });
});
after(async () => {
  await server?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('content is served with its media type', async () => {
  const cases = [
    ['/index.html', 'text/html; charset=utf-8'],
    ['/games/play/', 'text/html; charset=utf-8'],
    ['/games/play/?game=brick-park', 'text/html; charset=utf-8'],
    ['/games/play/play.js', 'text/javascript; charset=utf-8'],
    ['/games/play/style.css', 'text/css; charset=utf-8'],
    ['/models/character.glb', 'model/gltf-binary'],
    ['/models/registry.json', 'application/json'],
    ['/tile.png', 'image/png'],
    ['/picture.JPG', 'image/jpeg'],
    ['/data.bin', 'application/octet-stream'],
  ];
  for (const [target, type] of cases) {
    const response = await fetch(server.url + target);
    assert.equal(response.status, 200, target);
    assert.equal(response.headers.get('content-type'), type, target);
    assert.equal(response.headers.get('x-content-type-options'), 'nosniff');
  }
  const head = await fetch(`${server.url}/games/play/play.js`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-length'), '7');
  // A page made here answers HEAD with the length of its GET, and no body.
  const page = Buffer.from(await (await fetch(`${server.url}/`)).arrayBuffer());
  const pageHead = await fetch(`${server.url}/`, { method: 'HEAD' });
  assert.equal(pageHead.status, 200);
  assert.equal(pageHead.headers.get('content-length'), String(page.length));
  assert.equal((await pageHead.arrayBuffer()).byteLength, 0);

  const folder = await fetch(`${server.url}/games/play?game=x`, { redirect: 'manual' });
  assert.equal(folder.status, 301);
  assert.equal(folder.headers.get('location'), '/games/play/?game=x');
  assert.equal((await fetch(`${server.url}/missing.js`)).status, 404);
  assert.equal((await fetch(`${server.url}/index.html`, { method: 'POST' })).status, 405);
});

test('paths that could leave the content folder are refused', async () => {
  const targets = [
    '/../secret.txt',
    '/games/../../secret.txt',
    '/%2e%2e/secret.txt',
    '/%2E%2E/secret.txt',
    '/games/%2e%2e%2f%2e%2e%2fsecret.txt',
    '/..%2fsecret.txt',
    '/..%5csecret.txt',
    '/%5c..%5csecret.txt',
    '/games/play/%00index.html',
    '/%2',
    '/%zz',
    '//etc/passwd',
    '/link.txt',
    '/.hidden/file.txt',
    '/%2ehidden/file.txt',
    '/updates/..%2f..%2fsecret.txt',
    '/npm/three@0.128.0/package.json',
    '/npm/three@0.128.0/build/../../../secret.txt',
  ];
  for (const target of targets) {
    const { status, text } = await rawGet(server.httpPort, target);
    assert.ok(status === 400 || status === 404, `${target} gave ${status}`);
    assert.ok(!text.includes('outside') && !text.includes('hidden\n'), target);
  }
});

test('/server.json names the game server and is readable by the launcher origin', async (t) => {
  const cases = [
    { origin: 'http://studora.localhost', allowed: true },
    { origin: 'https://studora.localhost', allowed: false },
    { origin: 'http://evil.example', allowed: false },
    { origin: null, allowed: false },
  ];
  for (const { origin, allowed } of cases) {
    await t.test(String(origin), async () => {
      const response = await fetch(`${server.url}/server.json?t=${Date.now()}`, { headers: origin ? { origin } : {} });
      assert.equal(response.status, 200);
      assert.equal(response.headers.get('content-type'), 'application/json');
      assert.equal(response.headers.get('access-control-allow-origin'), allowed ? origin : null);
      assert.deepEqual(await response.json(), { server: 'ws://play.studora.example:3000' });
    });
  }
  const preflight = await fetch(`${server.url}/server.json`, { method: 'OPTIONS', headers: { origin: 'http://studora.localhost' } });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get('access-control-allow-origin'), 'http://studora.localhost');
});

test('the home page lists the games with launcher play links', async () => {
  const html = await (await fetch(`${server.url}/`)).text();
  for (const [slug, title] of [['brick-park', 'Brick Park'], ['ramp-hill', 'Ramp Hill']]) {
    assert.ok(html.includes(`>${title}<`), title);
    assert.match(html, new RegExp(`href="plinthwave://play/${slug}\\?token=[0-9a-f]{32}">Play</a>`));
  }
});

test('the home page offers every development login, in the launcher and in a browser on this machine', async () => {
  const file = JSON.parse(readFileSync(path.join(root, 'server/dev-logins.json'), 'utf8'));
  const html = await (await fetch(`${server.url}/`)).text();
  const offered = [...html.matchAll(/<option value="([0-9a-f]{32})">([^<]*)<\/option>/g)].map(([, token, name]) => [token, name]);
  // Each login once, the one that play links carry first.
  assert.deepEqual(offered.map(([token]) => token).sort(), Object.keys(file).map((t) => t.toLowerCase()).sort());
  for (const [token, name] of offered) assert.equal(file[token], name);
  assert.equal(offered[0][1], 'Builder');
  assert.ok(new Set(offered.map(([, name]) => name)).size >= 2, 'two players can be two people');
  assert.ok(html.includes(`href="plinthwave://play/brick-park?token=${offered[0][0]}"`));
  assert.ok(html.includes(`href="/join/brick-park?login=${offered[0][0]}"`));

  // The join page stores the chosen login where the play page reads it, and goes on.
  const [ann] = offered.find(([, name]) => name === 'Ann');
  const join = await fetch(`${server.url}/join/brick-park?login=${ann}`);
  assert.equal(join.status, 200);
  assert.equal(join.headers.get('cache-control'), 'no-store');
  const page = await join.text();
  assert.ok(page.includes(`localStorage.setItem('studora-token', "${ann}");`), page);
  assert.ok(page.includes('location.replace("/games/play/?game=brick-park");'), page);
  assert.equal((await fetch(`${server.url}/join/brick-park?x=1&login=${ann.toUpperCase()}`)).status, 200);

  // Only a known login of a known game.
  for (const target of ['/join/brick-park', '/join/brick-park?login=', `/join/brick-park?login=${'1'.repeat(32)}`,
    `/join/brick-park?login=${ann}x`, `/join/nope?login=${ann}`, `/join/?login=${ann}`,
    `/join/brick-park?login=${ann.slice(0, 31)}%27`]) {
    assert.equal((await fetch(server.url + target)).status, 404, target);
  }
  assert.equal((await httpsGet(server.httpsPort, 'localhost', `/join/brick-park?login=${ann}`)).status, 404);
});

test('the development login is offered only by a server bound to loopback', async () => {
  const open = await startServer({ httpsPort: -1, host: '0.0.0.0' });
  try {
    const html = await (await fetch(`${open.url}/`)).text();
    assert.ok(html.includes('>Brick Park<'));
    assert.ok(!/[0-9a-f]{32}/.test(html), 'no token on a page the network can load');
    assert.ok(!html.includes('localStorage'), 'no login stored by the page');
    assert.match(html, /href="plinthwave:\/\/play\/brick-park">Play<\/a>/);
    assert.ok(!html.includes('<select'), 'no logins to choose from');
    const token = Object.keys(JSON.parse(readFileSync(path.join(root, 'server/dev-logins.json'), 'utf8')))[0];
    assert.equal((await fetch(`${open.url}/join/brick-park?login=${token}`)).status, 404);
  } finally {
    await open.stop();
  }
});

test('HTTPS serves the website and the CDN files with a certificate for every name', async () => {
  assert.ok(server.httpsPort > 0);
  assert.match(server.spki, /^[A-Za-z0-9+/]{43}=$/);
  const three = path.join(root, 'node_modules/three');
  const cdn = [
    ['/npm/three@0.128.0/build/three.min.js', 'build/three.min.js'],
    ['/npm/three@0.128.0/examples/js/loaders/GLTFLoader.js', 'examples/js/loaders/GLTFLoader.js'],
  ];
  for (const [target, file] of cdn) {
    const response = await httpsGet(server.httpsPort, 'cdn.jsdelivr.net', target);
    assert.equal(response.status, 200);
    assert.equal(response.headers['access-control-allow-origin'], '*');
    assert.match(response.headers['content-type'], /javascript/);
    assert.ok(response.body.equals(readFileSync(path.join(three, file))), `${target} is the npm copy byte for byte`);
  }

  const config = await httpsGet(server.httpsPort, 'studora.example', '/server.json', { headers: { origin: 'http://studora.localhost' } });
  assert.equal(JSON.parse(config.body).server, 'ws://play.studora.example:3000');
  assert.equal(config.headers['access-control-allow-origin'], 'http://studora.localhost');
  assert.equal((await httpsGet(server.httpsPort, 'localhost', '/')).status, 200);
  // The content tree is the plain port's alone.
  assert.equal((await httpsGet(server.httpsPort, 'studora.example', '/index.html')).status, 404);
});

test('the certificate is checked against the names it was made for', async () => {
  for (const name of ['studora.example', 'cdn.jsdelivr.net', 'localhost']) {
    const response = await httpsGet(server.httpsPort, name, '/server.json');
    assert.equal(response.status, 200, name);
  }
  await assert.rejects(httpsGet(server.httpsPort, 'other.example', '/server.json'), /altnames/);
});

test('the game protocol runs over TLS too', async () => {
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`wss://localhost:${server.httpsPort}`, { ca: readFileSync(server.ca) });
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const answer = new Promise((resolve) => ws.once('message', (data) => resolve(JSON.parse(data))));
  ws.send(JSON.stringify({ type: 'game', slug: 'ramp-hill' }));
  assert.equal((await answer).game.title, 'Ramp Hill');
  ws.close();
});

test('the update routes serve the releases folder', async () => {
  const manifest = await httpsGet(server.httpsPort, 'studora.example', '/updates/launcher.json');
  assert.equal(manifest.status, 200);
  assert.deepEqual(JSON.parse(manifest.body), { version: '9.9.9' });
  const pkg = await httpsGet(server.httpsPort, 'studora.example', '/updates/Studora_9.9.9_x64-setup.exe');
  assert.equal(pkg.body.toString(), 'MZ-installer');
  assert.equal((await httpsGet(server.httpsPort, 'studora.example', '/updates/missing.exe')).status, 404);

  const bare = await startServer({ httpsPort: 0 });
  try {
    const none = await httpsGet(bare.httpsPort, 'studora.example', '/updates/launcher.json');
    assert.equal(none.status, 204);
    assert.equal(none.headers['content-length'], undefined);
  } finally {
    await bare.stop();
  }
});

test('a broken data file stops the start with its name', async (t) => {
  const good = (name) => path.join(root, 'server', name);
  const cases = [
    ['a game file that is not JSON', 'games', 'broken.json', '{"slug": "x",'],
    ['a game without a slug', 'games', 'noslug.json', '{"title": "X", "map": {"bricks": []}}'],
    ['a game with a bad slug', 'games', 'badslug.json', '{"slug": "../x", "title": "X", "map": {"bricks": []}}'],
    ['a game without a map', 'games', 'nomap.json', '{"slug": "x", "title": "X"}'],
    ['a slug used twice', 'games', 'twice.json', '{"slug": "brick-park", "title": "X", "map": {"parts": []}}'],
    ['a logins file that is not JSON', 'logins', 'logins.json', '{"00": '],
    ['a login with a short token', 'logins', 'logins.json', '{"abc": "Ann"}'],
    ['a login without a name', 'logins', 'logins.json', '{"0123456789abcdef0123456789abcdef": ""}'],
  ];
  for (const [name, kind, file, text] of cases) {
    await t.test(name, () => {
      const caseDir = mkdtempSync(path.join(dir, 'case-'));
      const games = path.join(caseDir, 'games');
      mkdirSync(games);
      copyFileSync(path.join(good('games'), 'brick-park.json'), path.join(games, 'brick-park.json'));
      let logins = good('dev-logins.json');
      const target = kind === 'games' ? path.join(games, file) : (logins = path.join(caseDir, file));
      writeFileSync(target, text);
      const run = spawnSync(serverBinary(), ['--port', '0', '--no-https', '--games', games, '--logins', logins],
        { encoding: 'utf8', timeout: 10000 });
      assert.equal(run.status, 1, run.stderr);
      assert.equal(run.stdout, '', 'no ready line');
      assert.ok(run.stderr.includes(file), `names ${file}: ${run.stderr}`);
      if (kind === 'logins') assert.ok(!run.stderr.includes('0123456789abcdef'), 'never prints a token');
    });
  }
});

test('SIGTERM and SIGINT end the server cleanly', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const running = await startServer({ httpsPort: -1 });
    running.process.kill(signal);
    assert.deepEqual(await running.exited, { code: 0, signal: null });
  }
});

test('the development certificate is made once, kept, and made again when damaged', async () => {
  const state = mkdtempSync(path.join(dir, 'state-'));
  // Started together on an empty folder, the servers still agree on one CA.
  const first = await Promise.all([0, 1, 2].map(() => startServer({ state })));
  const hashes = new Set(first.map((s) => s.spki));
  await Promise.all(first.map((s) => s.stop()));
  assert.equal(hashes.size, 1);
  const [spki] = hashes;
  assert.equal(first[0].ca, path.join(state, 'ca.pem'));
  assert.equal(statSync(path.join(state, 'server-key.pem')).mode & 0o777, 0o600);
  assert.equal(statSync(path.join(state, 'ca-key.pem')).mode & 0o777, 0o600);

  const leaf = readFileSync(path.join(state, 'server.pem'), 'utf8');
  const again = await startServer({ state });
  assert.equal(again.spki, spki);
  await again.stop();
  assert.equal(readFileSync(path.join(state, 'server.pem'), 'utf8'), leaf, 'kept while it fits');

  writeFileSync(path.join(state, 'server.pem'), 'garbage');
  const mended = await startServer({ state });
  assert.equal(mended.spki, spki, 'a new leaf under the same CA');
  const response = await new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port: mended.httpsPort, path: '/server.json', servername: 'studora.example',
      ca: readFileSync(mended.ca) }, resolve).on('error', reject);
  });
  assert.equal(response.statusCode, 200);
  response.resume();
  await mended.stop();
});
