// Start-up of the Windows launcher under Wine with the Edge relay: from starting the
// launcher (the fixture pages, on a play link) to the game page's first rendered
// frame, against the same relay and Chromium started alone on the same page from a
// local static server, with the launcher's switches. Both sides pay for Wine and the
// relay; the difference is the launcher's own work. Prints the medians and their
// ratio. Rounds: STUDORA_BENCH_ROUNDS (default 5). Never fails on time.
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startRelayHelper, within } from '../../tests/windows/relay.mjs';
import {
  edgeFolder, fixtureLauncher, installRelay, localAppData, removeRelay, skipReason, startWine, winPath,
} from '../../tests/windows/wine.mjs';

const skip = skipReason();
if (skip) {
  console.log(`SKIPPED: ${skip}`);
  process.exit(77);
}
const rounds = Number(process.env.STUDORA_BENCH_ROUNDS ?? 5);
const root = process.env.STUDORA_ROOT ?? process.cwd();
const pages = path.join(root, 'tests/fixtures/shell-pages');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const helper = await startRelayHelper();
installRelay(helper.port);

let reportFrame = () => {};
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/first-frame') {
    reportFrame(Number(url.searchParams.get('t')));
    return res.end();
  }
  const file = path.join(pages, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
  let body;
  try {
    body = readFileSync(file);
  } catch {
    return res.writeHead(404).end();
  }
  res.writeHead(200, { 'Content-Type': file.endsWith('.html') ? 'text/html' : 'application/octet-stream' });
  res.end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const pageUrl = `http://127.0.0.1:${server.address().port}/games/play/index.html`;

async function launcherRound() {
  const started = Date.now();
  const launcher = startWine(fixtureLauncher, ['plinthwave://play/bench?token=ab']);
  try {
    const session = await helper.waitSession(helper.sessions.length + 1);
    const client = await session.client();
    const page = await client.page();
    const frame = await page.until('window.__firstFrame', 120000);
    await client.send('Target.closeTarget', { targetId: page.targetId });
    await within(60000, launcher.exited, 'the launcher ending');
    return { ms: frame - started, browserMs: session.startedAt - started };
  } finally {
    await launcher.stop();
  }
}

async function relayRound() {
  const frame = new Promise((resolve) => { reportFrame = resolve; });
  const profile = path.join(localAppData(), 'StudoraBench', 'browser');
  mkdirSync(profile, { recursive: true });
  const started = Date.now();
  // The launcher's own switches, the page given directly.
  const relay = startWine(path.join(edgeFolder(), 'msedge.exe'), [
    `--user-data-dir=${winPath(profile)}`, '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    '--password-store=basic', '--hide-crash-restore-bubble', '--disable-features=LocalNetworkAccessChecks',
    '--window-size=1280,720', pageUrl]);
  try {
    const t = await within(120000, frame, 'the first frame of the bare browser');
    const session = helper.sessions.at(-1);
    session.kill();
    await within(60000, relay.exited, 'the relay ending');
    return { ms: t - started, browserMs: session.startedAt - started };
  } finally {
    await relay.stop();
  }
}

try {
  // One unmeasured start per side: a new profile costs more than a user's start.
  console.log(`first start on a new profile: launcher ${(await launcherRound()).ms.toFixed(0)} ms, `
    + `relay alone ${(await relayRound()).ms.toFixed(0)} ms`);
  const launcherRounds = [];
  const relayRounds = [];
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? ['launcher', 'relay'] : ['relay', 'launcher'];
    for (const side of order) {
      if (side === 'launcher') launcherRounds.push(await launcherRound());
      else relayRounds.push(await relayRound());
    }
    console.log(`round ${round + 1}: launcher ${launcherRounds.at(-1).ms.toFixed(0)} ms, `
      + `relay alone ${relayRounds.at(-1).ms.toFixed(0)} ms`);
  }
  const launcherMedian = median(launcherRounds.map((r) => r.ms));
  const relayMedian = median(relayRounds.map((r) => r.ms));
  // Where the time goes: until the browser is started (for the launcher, its
  // registration, the profile and the relay's start), and from there to the frame.
  console.log(`start to browser started, median: launcher ${median(launcherRounds.map((r) => r.browserMs)).toFixed(0)} ms, `
    + `relay alone ${median(relayRounds.map((r) => r.browserMs)).toFixed(0)} ms`);
  console.log(`start to first frame under Wine, median of ${rounds}: launcher ${launcherMedian.toFixed(0)} ms, `
    + `relay alone ${relayMedian.toFixed(0)} ms`);
  console.log(`ratio launcher / relay alone: ${(launcherMedian / relayMedian).toFixed(3)}`);
} finally {
  server.close();
  await helper.close();
  removeRelay();
}
