// Pages of another origin in the game window: the bridge is there, but the host
// refuses every call, whatever the page claims about itself.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { startLauncher, haveLauncher, hexToken } from './shell_harness.mjs';

const skip = haveLauncher() ? false : 'the fixture launcher is not built';

// Each page calls the host at once and reports the outcome; the frame also tells its
// parent, which is all a page of another origin can do.
const report = `
  window.__seen = { game: typeof __GAME, token: typeof __LAUNCH_TOKEN, host: typeof __HOST__ };
  window.__call = 'pending';
  const tell = (text) => { window.__call = text; if (parent !== window) parent.postMessage(text, '*'); };
  if (typeof __HOST__ !== 'object') tell('no bridge');
  else __HOST__.window.getCurrentWindow().setFullscreen(true).then(() => tell('resolved'), (e) => tell('rejected ' + e.message));
`;
const pages = {
  '/foreign.html': `<!doctype html><title>other</title><script>${report}</script>`,
  // Claims to be the application page; the host does not ask the page.
  '/frame.html': `<!doctype html><script>history.replaceState(null, '', '#http://studora.localhost/'); ${report}</script>`,
};

describe('another origin in the game window', { skip, timeout: 240000 }, () => {
  let server;
  let origin;
  before(async () => {
    server = http.createServer((req, res) => {
      const body = pages[new URL(req.url, 'http://x').pathname];
      res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html' });
      res.end(body ?? 'missing');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
  });
  after(() => server.close());

  it('a navigation away: the page has the bridge but no launch globals, and every call is refused', async () => {
    const launcher = await startLauncher({ args: [`plinthwave://play/brick-park?token=${hexToken}`] });
    try {
      await launcher.waitEvent('load');
      await launcher.request('navigate', { url: `${origin}/foreign.html` });
      await launcher.until(`location.origin === '${origin}' && window.__call !== undefined && window.__call !== 'pending'`);
      assert.deepEqual(await launcher.eval('__seen'), { game: 'undefined', token: 'undefined', host: 'object' });
      assert.match(await launcher.eval('__call'), /^rejected not allowed/);
      assert.equal((await launcher.request('bounds')).bounds.windowState, 'normal', 'nothing happened');
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('a frame of another origin inside the game page is refused too', async () => {
    const launcher = await startLauncher({ args: [`plinthwave://play/brick-park?token=${hexToken}`] });
    try {
      await launcher.waitEvent('load');
      const page = `http://studora.localhost/games/play/index.html?frame=${encodeURIComponent(`${origin}/frame.html`)}`;
      await launcher.request('navigate', { url: page });
      const messages = await launcher.until('window.__messages && window.__messages.length > 0 && window.__messages');
      assert.equal(messages[0].origin, origin);
      assert.match(messages[0].data, /^rejected not allowed/);
      assert.equal((await launcher.request('bounds')).bounds.windowState, 'normal', 'nothing happened');
      // The page itself, meanwhile, is still allowed.
      assert.equal(await launcher.eval('__HOST__.window.getCurrentWindow().isFullscreen()'), false);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });
});
