// One launcher per user: starts while a launcher of the user runs hand their command
// line to it over the user's channel and end, and the running launcher shows what they
// asked for in its one window. Headless first, then windowed on an X desktop with a
// window manager, where the window list and the active window are read back. Hostile
// peers on the channel, a channel folder that is not the user's alone, and a launcher
// that hangs are here too. STUDORA_SCREENSHOTS=<folder> keeps the desktop's pictures.
import assert from 'node:assert/strict';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { eventually, missingDesktopTools, startDesktop } from './desktop.mjs';
import { haveLauncher, hexToken, processesMentioning, startLauncher, within } from './shell_harness.mjs';

const skip = haveLauncher() ? false : 'the fixture launcher is not built';
const link = (game, token = hexToken) => `plinthwave://play/${game}?token=${token}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isRoot = process.getuid?.() === 0;

// The browsers (main processes, not their helpers) running on a data folder.
const browsers = (data) => processesMentioning(data).filter((line) => /--user-data-dir=/.test(line) && !line.includes('--type='));

// A shared data folder, as one user's launchers have.
function userData() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-user-'));
  return { dir, data: path.join(dir, 'data'), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

const socketOf = (data) => path.join(data, 'studora', 'instance', 'launcher.sock');

// A later start of the same user; resolves once it has ended, with how and how fast.
async function handOn(data, args, env = {}) {
  const start = await startLauncher({ dataHome: data, args, env, channel: false });
  const end = await within(30000, start.exited, `the start with ${args.join(' ') || 'no arguments'} ending`);
  await start.stop({ sweep: false });
  return { ...end, ms: Date.now() - start.spawnedAt, stderr: start.stderr };
}

// Starts `count` launchers of one user at the same moment; resolves with the one that
// runs on once the others have ended.
async function burst(data, argsList, env = {}) {
  const starts = await Promise.all(argsList.map((args) => startLauncher({ dataHome: data, args, env })));
  const ended = await within(60000, Promise.all(starts.map((s) => Promise.race([s.exited, s.waitEvent('ready').then(() => null)]))),
    'every start of the burst settling');
  const running = starts.filter((_, i) => ended[i] === null);
  const gone = starts.filter((_, i) => ended[i] !== null);
  for (const start of gone) await start.stop({ sweep: false });
  return { running, gone: gone.map((s, i) => ({ code: ended[starts.indexOf(s)].code, stderr: s.stderr, i })) };
}

// Writes `bytes` on the channel and reads what comes back until the end (or `ms`).
function raw(data, bytes, ms = 3000) {
  return new Promise((resolve) => {
    const socket = net.connect(socketOf(data));
    const chunks = [];
    const timer = setTimeout(() => socket.destroy(), ms);
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks).toString('latin1'));
    });
    socket.on('connect', () => { if (bytes.length) socket.write(bytes); });
  });
}

describe('one launcher per user, headless', { skip, timeout: 600000 }, () => {
  it('a second start with the same link, with no link and with another game goes to the running launcher', async () => {
    const user = userData();
    const first = await startLauncher({ dataHome: user.data, args: [link('brick-park')] });
    try {
      await first.waitEvent('load');
      assert.deepEqual(await first.eval('__seen'), { game: 'brick-park', token: hexToken, host: 'object' });
      await first.eval("window.__mark = 'kept'");

      // Same game and token, then no link at all: the window stays as it is.
      for (const args of [[link('brick-park')], [], ['plinthwave://play/demo']]) {
        const end = await handOn(user.data, args);
        assert.deepEqual([end.code, end.signal, end.stderr], [0, null, ''], JSON.stringify(args));
        assert.equal(await first.eval('window.__mark'), 'kept', `${JSON.stringify(args)} left the page alone`);
      }

      // Another game: the game page afresh, its first script seeing the new globals.
      const end = await handOn(user.data, [link('demo', '0A1b')]);
      assert.equal(end.code, 0);
      await first.until("window.__seen?.game === 'demo'");
      assert.deepEqual(await first.eval('[__seen, __GAME, __LAUNCH_TOKEN, window.__mark, location.pathname]'),
        [{ game: 'demo', token: '0A1b', host: 'object' }, 'demo', '0A1b', null, '/games/play/index.html']);
      // The same token for another game is another start too.
      await first.eval("window.__mark = 'kept'");
      assert.equal((await handOn(user.data, [link('brick-park', '0A1b')])).code, 0);
      await first.until("window.__seen?.game === 'brick-park'");
      assert.equal(await first.eval('window.__mark ?? null'), null);

      // A reload keeps the latest globals; one window, one browser throughout.
      await first.request('reload');
      await first.until("window.__seen?.token === '0A1b' && document.readyState === 'complete'");
      assert.equal(first.events.filter((e) => e.event === 'window').length, 1);
      assert.equal(browsers(user.data).length, 1, browsers(user.data).join('\n'));
      assert.equal(first.child.exitCode, null);
    } finally {
      assert.deepEqual((await first.stop()).left, []);
      user.remove();
    }
  });

  it('a link while the home window is open: it becomes the game window, the one window of the run', async () => {
    const user = userData();
    const first = await startLauncher({ dataHome: user.data });
    try {
      await first.waitEvent('load');
      assert.equal((await handOn(user.data, [link('brick-park')])).code, 0);
      const inGame = (expression) => first.request('eval', { expression, label: 'game' });
      await eventually(() => inGame("window.__seen?.game ?? ''").catch(() => ''), (g) => g === 'brick-park', 30000, 'the game page');
      await eventually(() => inGame('[innerWidth, innerHeight]'), ([w, h]) => w === 1280 && h === 720, 20000, 'the game size');
      assert.deepEqual(await inGame('[__seen.game, __seen.token, __GAME, __LAUNCH_TOKEN]'), ['brick-park', hexToken, 'brick-park', hexToken]);
      await assert.rejects(first.request('eval', { expression: '1', label: 'home' }), /no window is open/);
      assert.deepEqual(first.events.filter((e) => e.event === 'window').map((e) => e.label), ['home']);
      assert.deepEqual(first.events.filter((e) => e.event === 'closed'), []);
      assert.equal(first.child.exitCode, null, 'the run goes on with the game window');
      assert.equal(browsers(user.data).length, 1);
      // That window is the run's one: closing it ends the run.
      first.eval('__HOST__.window.getCurrentWindow().close()').catch(() => {});
      assert.equal((await within(30000, first.exited, 'the run ending')).code, 0);
    } finally {
      assert.deepEqual((await first.stop()).left, []);
      user.remove();
    }
  });

  it('five starts at the same moment: one browser, one window, the others end with status 0', async () => {
    const user = userData();
    const { running, gone } = await burst(user.data, [[link('a1')], [link('a2')], [], [link('a4')], [link('a5', '55')]]);
    try {
      assert.equal(running.length, 1, `still running: ${running.length}`);
      assert.deepEqual(gone.map((g) => g.code), [0, 0, 0, 0], gone.map((g) => g.stderr).join('\n'));
      const [one] = running;
      await one.waitEvent('load');
      // Every hand-over is acted on before its start ends: the window shows one of them.
      await one.until("document.readyState === 'complete'");
      const shown = await one.eval("typeof __seen === 'object' ? __seen.game : 'home'");
      assert.ok(['a1', 'a2', 'a4', 'a5', 'home'].includes(shown), shown);
      const opened = one.events.filter((e) => e.event === 'window').length;
      const closed = one.events.filter((e) => e.event === 'closed').length;
      assert.equal(opened - closed, 1, JSON.stringify(one.events));
      assert.equal(browsers(user.data).length, 1, browsers(user.data).join('\n'));
    } finally {
      for (const start of running) assert.deepEqual((await start.stop()).left, []);
      user.remove();
    }
  });

  it('hostile messages on the channel change nothing and crash nothing', async () => {
    const user = userData();
    const first = await startLauncher({ dataHome: user.data, args: [link('brick-park')] });
    try {
      await first.waitEvent('load');
      await first.eval("window.__mark = 'kept'");
      const message = (args) => JSON.stringify({ args }) + '\n';
      // Each is read as a start without a link at most: held, then the window in front.
      const cases = [
        ['too long', 'x'.repeat(200 * 1024) + '\n', /^(held\ndone\n)?$/],
        ['binary', Buffer.from([0, 0xff, 0xfe, 0x80, 10, 0, 1]), /^held\ndone\n$/],
        ['a link with a bad token', message(['x', 'plinthwave://play/evil?token=zz%27;alert(1)//']), /^held\ndone\n$/],
        ['no line end', '{"args": [', /^held\ndone\n$/],
        ['nothing', '', /^$/],
      ];
      for (const [name, bytes, answer] of cases) assert.match(await raw(user.data, bytes), answer, name);
      // A flood: many peers at once, some silent, some with garbage.
      await Promise.all(Array.from({ length: 200 }, (_, i) => raw(user.data, i % 3 ? `${'\u0001'.repeat(i)}\n` : '', 5000)));

      assert.equal(first.child.exitCode, null, 'the launcher runs on');
      assert.deepEqual(await first.eval('[__seen.game, __seen.token, __GAME, window.__mark]'), ['brick-park', hexToken, 'brick-park', 'kept']);
      assert.equal(first.events.filter((e) => e.event === 'window').length, 1);
      assert.equal(browsers(user.data).length, 1);
      // And a real start is still taken.
      assert.equal((await handOn(user.data, [link('demo')])).code, 0);
      await first.until("window.__seen?.game === 'demo'");
    } finally {
      assert.deepEqual((await first.stop()).left, []);
      user.remove();
    }
  });

  it('a start right after the last window closed runs as the user\'s launcher, on the same profile', async () => {
    const user = userData();
    const first = await startLauncher({ dataHome: user.data, args: [link('brick-park')] });
    let second;
    try {
      await first.waitEvent('load');
      await first.eval("localStorage.setItem('camera-settings', 'kept'); 1");
      first.eval('__HOST__.window.getCurrentWindow().close()').catch(() => {});
      await first.waitEvent('closed');
      // The first is still ending (its browser closing) when the next Play click comes.
      second = await startLauncher({ dataHome: user.data, args: [link('demo')] });
      await second.waitEvent('load', 30000);
      assert.equal((await within(30000, first.exited, 'the first ending')).code, 0);
      assert.equal(await second.eval('__seen.game'), 'demo');
      assert.equal(await second.eval("localStorage.getItem('camera-settings')"), 'kept', 'the same profile');
      assert.equal(processesMentioning(path.join(user.data, 'studora', 'profile-2')).length, 0);
      // And it holds the channel: the next start comes to it.
      assert.equal((await handOn(user.data, [link('brick-park')])).code, 0);
      await second.until("window.__seen?.game === 'brick-park'");
      assert.equal(browsers(user.data).length, 1);
    } finally {
      if (second) await second.stop({ sweep: false });
      assert.deepEqual((await first.stop()).left, []);
      user.remove();
    }
  });

  const folders = [
    ['open to other users', (folder) => chmodSync(folder, 0o755)],
    ...(isRoot ? [['of another user', (folder) => chownSync(folder, 65534, 65534)]] : []),
  ];
  for (const [name, spoil] of folders) {
    it(`a channel folder ${name} is refused: each start runs by itself`, async () => {
      const user = userData();
      const folder = path.dirname(socketOf(user.data));
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      spoil(folder);
      const first = await startLauncher({ dataHome: user.data, args: [link('brick-park')] });
      let second;
      try {
        await first.waitEvent('load');
        assert.equal(existsSync(socketOf(user.data)), false, 'no socket in that folder');
        second = await startLauncher({ dataHome: user.data, args: [link('demo')] });
        await second.waitEvent('load');
        assert.equal(await second.eval('__seen.game'), 'demo');
        assert.equal(await first.eval('__seen.game'), 'brick-park');
        assert.equal(browsers(user.data).length, 2);
        assert.equal(processesMentioning(path.join(user.data, 'studora', 'profile-2')).length > 0, true);
      } finally {
        if (second) await second.stop({ sweep: false });
        assert.deepEqual((await first.stop()).left, []);
        user.remove();
      }
    });
  }

  it('a launcher that hangs is not waited on: the new start runs on a profile of its own', async () => {
    const user = userData();
    const first = await startLauncher({ dataHome: user.data });
    let second;
    try {
      await first.waitEvent('load');
      process.kill(first.child.pid, 'SIGSTOP');
      second = await startLauncher({ dataHome: user.data, args: [link('brick-park')] });
      await second.waitEvent('load', 30000);
      assert.ok(Date.now() - second.spawnedAt < 20000, 'not waited on for long');
      assert.equal(await second.eval('__seen.game'), 'brick-park');
      assert.ok(processesMentioning(path.join(user.data, 'studora', 'profile-2')).length > 0, 'on profile-2');
      // The hung one wakes up and runs on; closing the second leaves it running.
      process.kill(first.child.pid, 'SIGCONT');
      second.eval('__HOST__.window.getCurrentWindow().close()').catch(() => {});
      assert.equal((await within(30000, second.exited, 'the second launcher ending')).code, 0);
      assert.equal(await first.eval('1 + 1'), 2);
    } finally {
      try { process.kill(first.child.pid, 'SIGCONT'); } catch { /* gone */ }
      if (second) await second.stop({ sweep: false });
      assert.deepEqual((await first.stop()).left, []);
      user.remove();
    }
  });
});

const missing = skip ? [] : await missingDesktopTools();
const desktopSkip = skip || (missing.length ? `not installed: ${missing.join(', ')} (bash scripts/setup.sh installs them)` : false);
const keep = process.env.STUDORA_SCREENSHOTS;
if (keep) mkdirSync(keep, { recursive: true });

describe('one launcher per user, on a desktop', { skip: desktopSkip, timeout: 600000 }, () => {
  let desktop;
  before(async () => { desktop = await startDesktop(); });
  after(async () => { await desktop?.stop(); });

  const env = () => ({ DISPLAY: desktop.display });
  const active = async () => Number(/0x[0-9a-f]+/.exec(await desktop.property('root', '_NET_ACTIVE_WINDOW') ?? '')?.[0] ?? 0);
  const viewable = async (id) => /Map State: IsViewable/.test(await desktop.x('xwininfo', ['-id', String(id)]));
  const oneWindow = () => eventually(() => desktop.windowsOfClass('Studora'), (ids) => ids.length === 1, 30000, 'one window of class Studora')
    .then(([id]) => id);
  // The desktop shows one client window, that one, and it is the active one.
  async function inFront(id, what) {
    await eventually(async () => [await active(), await viewable(id)], ([a, v]) => a === id && v, 15000, `${what}: the window active and shown`);
    const clients = await desktop.clientWindows();
    assert.deepEqual(clients.map((w) => w.klass), ['Studora'], `${what}: ${JSON.stringify(clients)}`);
    if (keep) await desktop.screenshot(path.join(keep, `one-launcher-${what.replaceAll(' ', '-')}.png`));
  }

  it('a second start brings the one window to the front, restored when minimised, with the game it asks for', async () => {
    const user = userData();
    const first = await startLauncher({ dataHome: user.data, args: [link('brick-park')], env: env() });
    try {
      await first.waitEvent('load');
      const id = await oneWindow();
      await first.eval("window.__mark = 'kept'");
      const cases = [
        ['the same link', [link('brick-park')], 'brick-park', true],
        ['no link', [], 'brick-park', true],
        ['another game', [link('demo', 'dd')], 'demo', false],
      ];
      for (const [what, args, game, kept] of cases) {
        await desktop.x('xdotool', ['windowminimize', '--sync', String(id)]);
        await eventually(() => viewable(id), (v) => !v, 10000, `${what}: minimised`);
        assert.equal((await handOn(user.data, args, env())).code, 0, what);
        await inFront(id, what);
        await first.until(`window.__seen?.game === '${game}'`);
        assert.equal(await first.eval('window.__mark ?? null'), kept ? 'kept' : null, what);
        await first.eval("window.__mark = 'kept'");
        assert.equal(await oneWindow(), id, `${what}: the same window`);
      }
      assert.equal(browsers(user.data).length, 1);
    } finally {
      assert.deepEqual((await first.stop()).left, []);
      user.remove();
    }
  });

  it('the home window becomes the game window; five starts at once give one window in front', async () => {
    const user = userData();
    const first = await startLauncher({ dataHome: user.data, env: env() });
    try {
      await first.waitEvent('load');
      const home = await oneWindow();
      await eventually(() => desktop.sizeHints(home), (h) => h.max !== null, 15000, 'the home window held at its size');
      assert.equal((await handOn(user.data, [link('brick-park')], env())).code, 0);
      await first.until("window.__seen?.game === 'brick-park'");
      await first.until('innerWidth === 1280 && innerHeight === 720', 20000);
      const game = await oneWindow();
      await inFront(game, 'home to game');
      // A game window: the user may resize it, and only the page is inside its frame.
      await eventually(() => desktop.sizeHints(game), (h) => h.max === null, 15000, 'resizable');
      assert.match(await desktop.property(game, '_NET_WM_ALLOWED_ACTIONS'), /_NET_WM_ACTION_RESIZE/);
      const { width, height } = await desktop.geometry(game);
      assert.deepEqual([width, height], [1280, 720]);
    } finally {
      assert.deepEqual((await first.stop()).left, []);
      user.remove();
    }

    const burstUser = userData();
    const { running, gone } = await burst(burstUser.data, [[link('b1')], [], [link('b3')], [link('b4')], [link('b5')]], env());
    try {
      assert.equal(running.length, 1);
      assert.deepEqual(gone.map((g) => g.code), [0, 0, 0, 0]);
      await running[0].waitEvent('load');
      await sleep(1000);  // a home window replaced by a game window closes
      await inFront(await oneWindow(), 'after a burst');
      assert.equal(browsers(burstUser.data).length, 1);
    } finally {
      for (const start of running) assert.deepEqual((await start.stop()).left, []);
      burstUser.remove();
    }
  });
});
