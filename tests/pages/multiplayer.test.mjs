// Two browser pages as two players of one game on the development server: figures, name
// tags, roster, chat both ways, and the status line as the server comes and goes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { artifactPath } from '../support/browser.mjs';
import { setUp, openPage, netInfo, devLogins, waitOnline } from './fixture.mjs';

let env;
let players;
before(async () => {
  env = await setUp();
  const logins = devLogins();
  assert.ok(logins.length >= 2, 'two development logins');
  players = [];
  for (const [token, name] of logins.slice(0, 2)) {
    const sent = [];
    const opened = await openPage(env, {
      token,
      query: '?game=brick-park',
      beforeGoto: (p) => p.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload)))),
    });
    await waitOnline(opened.page);
    players.push({ ...opened, name, sent });
  }
});
after(async () => {
  await env?.stop();
});

const chatLines = (page) => page.$$eval('#chatLog div', (ds) => ds.map((d) => [d.textContent, d.className]));
const rosterLines = (page) => page.$$eval('#rosterList div', (ds) => ds.map((d) => d.textContent));

test('each sees the other: figure with name tag moving, " (you)" in the roster, the online text', async () => {
  const [a, b] = players;
  for (const [me, other] of [[a, b], [b, a]]) {
    await me.page.waitForFunction(() => net.others.size === 1 && [...net.others.values()][0].fig !== null);
    await me.page.waitForFunction(() => document.getElementById('rosterList').children.length === 2, null);
    const roster = await rosterLines(me.page);
    assert.deepEqual(roster.slice().sort(), [`${me.name} (you)`, other.name].sort());
    const { id } = await me.page.evaluate(() => net.me);
    assert.equal(await netInfo(me.page), `Online as ${me.name} (ID ${id}) · 1 other player here`);
    const tag = await me.page.evaluate(() => {
      const o = [...net.others.values()][0];
      const sprite = o.fig.root.children.find((c) => c.isSprite);
      return sprite && { inScene: R.scene.children.includes(o.fig.root), y: sprite.position.y };
    });
    assert.deepEqual(tag, { inScene: true, y: 6 });
  }

  // B walks; A's copy of B follows.
  const before = await a.page.evaluate(() => [...net.others.values()][0].pos.z);
  await b.page.bringToFront();
  await b.page.keyboard.down('KeyW');
  await b.page.waitForFunction((z) => player.pos.z < z - 3, before);
  await b.page.keyboard.up('KeyW');
  await b.page.waitForFunction(() => !player.moving);
  const walked = await b.page.evaluate(() => player.pos.z);
  await a.page.waitForFunction((z) => Math.abs([...net.others.values()][0].pos.z - z) < 0.1, walked);
  const after = await a.page.evaluate(() => [...net.others.values()][0].fig.root.position.z);
  assert.ok(after < before - 2, `moved from ${before} to ${after}`);

  await a.page.screenshot({ path: artifactPath('play-two-players.png') });
});

test('chat goes both ways, opens only with -, Escape in it does not pause', async () => {
  const [a, b] = players;
  await a.page.bringToFront();
  for (const shortcut of ['Control+Minus', 'Meta+Minus']) {
    await a.page.keyboard.press(shortcut); // the zoom shortcut types no minus
    assert.notEqual(await a.page.evaluate(() => document.activeElement.id), 'chatInput', shortcut);
  }
  await a.page.keyboard.press('-');
  assert.equal(await a.page.evaluate(() => document.activeElement.id), 'chatInput');
  assert.equal(await a.page.inputValue('#chatInput'), '', 'no minus typed');
  await a.page.keyboard.type('a-b <b>bold</b>');
  await a.page.keyboard.press('Enter');
  assert.equal(await a.page.evaluate(() => [document.activeElement.id, document.getElementById('chatInput').style.display].join()), ',none');
  for (const p of [a, b]) {
    await p.page.waitForFunction(() => [...document.querySelectorAll('#chatLog div')].some((d) => d.textContent.endsWith('<b>bold</b>')));
    const lines = await chatLines(p.page);
    assert.deepEqual(lines.at(-1), [`${a.name}: a-b <b>bold</b>`, '']);
    assert.equal(await p.page.$$eval('#chatLog b', (x) => x.length), 0, 'markup shown as text');
  }

  await b.page.bringToFront();
  await b.page.keyboard.press('-');
  await b.page.keyboard.type('   ');
  await b.page.keyboard.press('Enter');
  assert.equal(await b.page.inputValue('#chatInput'), '', 'a blank line is cleared');
  await b.page.keyboard.press('-');
  await b.page.keyboard.type('not sent');
  await b.page.keyboard.press('Escape');
  assert.equal(await b.page.evaluate(() => [paused, document.getElementById('chatInput').value].join()), 'false,not sent');
  await b.page.keyboard.press('Escape');
  assert.equal(await b.page.evaluate(() => paused), true);
  await b.page.keyboard.press('Escape');
  await b.page.keyboard.press('-');
  await b.page.fill('#chatInput', '  hello back ');
  await b.page.keyboard.press('Enter');
  await a.page.waitForFunction(() => document.getElementById('chatLog').lastChild.textContent.endsWith('hello back'));
  const seen = (await chatLines(a.page)).map((l) => l[0]);
  assert.ok(!seen.some((t) => t.includes('not sent')) && !seen.some((t) => t.endsWith(': ')), seen.join('|'));
  const chats = b.sent.filter((f) => f.includes('"type":"chat"'));
  assert.deepEqual(chats, ['{"type":"chat","text":"  hello back "}'], 'sent exactly as typed, blanks and all');
});

test('the ninth line pushes out the first', async () => {
  const [a, b] = players;
  for (let i = 1; i <= 9; i++) {
    const p = i % 2 ? a : b;
    await p.page.bringToFront();
    await p.page.keyboard.press('-');
    await p.page.fill('#chatInput', `line ${i}`);
    await p.page.keyboard.press('Enter');
    await a.page.waitForFunction((t) => document.getElementById('chatLog').lastChild.textContent.endsWith(t), `line ${i}`);
    await a.page.waitForTimeout(600); // stay within the server's chat rate
  }
  const lines = (await chatLines(a.page)).map((l) => l[0].replace(/^.*: /, ''));
  assert.deepEqual(lines, ['line 2', 'line 3', 'line 4', 'line 5', 'line 6', 'line 7', 'line 8', 'line 9']);
});

test('names and notices from the server enter the page as text only', async () => {
  // A third page whose connection gets extra messages injected into the real server's stream.
  const [token] = devLogins()[2] || devLogins()[0];
  const evil = '<img src=x onerror="window.pwned=1">';
  let inject;
  const c = await openPage(env, {
    token,
    query: '?game=brick-park',
    beforeGoto: (page) =>
      page.routeWebSocket(/.*/, (ws) => {
        ws.connectToServer();
        inject = (msg) => ws.send(JSON.stringify(msg));
      }),
  });
  try {
    await waitOnline(c.page);
    await c.page.waitForFunction(() => document.getElementById('rosterList').children.length === 3);
    inject({ type: 'chat', name: evil, text: evil });
    inject({ type: 'chat', system: true, text: '<i>notice</i>' });
    await c.page.waitForFunction(() => document.getElementById('netInfo').textContent.endsWith(' · 2 other players here'));
    const myId = await c.page.evaluate(() => net.me.id);
    inject({ type: 'roster', list: [{ id: String(myId), name: evil }, { name: 5 }, null, 'junk', { id: myId, name: 'Me' }] });
    inject({ type: 'players', list: [['x', 0, 0, 0, 0, 0, 0, evil]] });
    await c.page.waitForFunction(() => document.getElementById('chatLog').lastChild.textContent === '<i>notice</i>');
    const lines = await chatLines(c.page);
    assert.deepEqual(lines.slice(-2), [[`${evil}: ${evil}`, ''], ['<i>notice</i>', 'sys']]);
    assert.deepEqual(await rosterLines(c.page), [evil, '5', 'Me (you)'], 'an id of another type is not mine');
    await c.page.waitForTimeout(300);
    assert.equal(await c.page.evaluate(() => [window.pwned, document.querySelectorAll('img, i').length].join()), ',0');
  } finally {
    await c.context.close();
  }
});

test('the status line counts a player who left out, also when nobody is left', async () => {
  // Two more pages in a game of their own: when one leaves, the other is alone there.
  const pages = [];
  for (const [token] of devLogins().slice(2, 4)) {
    pages.push(await openPage(env, { token, query: '?game=ramp-hill' }));
  }
  try {
    for (const p of pages) {
      await p.page.waitForFunction(() => document.getElementById('netInfo').textContent.endsWith(' · 1 other player here'));
    }
    await pages[1].context.close();
    await pages[0].page.waitForFunction(() => document.getElementById('netInfo').textContent.endsWith(' · 0 other players here'));
    await pages[0].page.waitForTimeout(300);
    assert.match(await netInfo(pages[0].page), / · 0 other players here$/, 'and it stays so');
    assert.equal(await pages[0].page.evaluate(() => net.others.size), 0);
  } finally {
    for (const p of pages) await p.context.close();
  }
});

test('the status line: offline when the server stops', async () => {
  const [a, b] = players;
  await env.server.stop();
  for (const p of [a, b]) {
    await p.page.waitForFunction(() => document.getElementById('netInfo').textContent === 'Offline – the server is not running');
    assert.equal(await p.page.evaluate(() => net.others.size), 0);
    assert.ok((await chatLines(p.page)).length > 0, 'the chat log is kept');
  }
});
