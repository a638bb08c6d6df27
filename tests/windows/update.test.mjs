// The Windows launcher's self-update under Wine, end to end: installed by the real
// installer, started by a play link, it finds a signed release on the website over
// WinHTTP while its window is open (the website's name answered by a server on this
// machine whose certificate comes from a CA the prefix trusts), downloads and checks
// it, and when the window closes starts the real installer of the new release, which
// installs over the old one, keeps the user's data and starts the new launcher with
// the same link. The launcher is started as the shell starts a play link: by the
// command the installer registered. Another copy of the program runs all the while (a
// process holds it mapped as a running program is), so the update must move it aside;
// the next start deletes that copy. A
// tampered package, one signed with another key and one signed for another version
// install nothing.
//
// With STUDORA_WIN_UNICODE=1 the update runs once more as a user whose name holds
// letters of several scripts and a blank: the profile and the temporary folder lie in
// folders of that name, and the launcher is installed with /D= into a folder of its
// own there, where the update must find it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startRelayHelper, within } from './relay.mjs';
import { makeCertificates, tlsOptions } from './tls.mjs';
import {
  build, cross, endWinePrograms, hexToken, installRelay, localAppData, prefix, removeRelay, runWine, skipReason,
  startWine, tests, unicodeName, unicodeUser, userDir, wineEnv, winPath,
} from './wine.mjs';

const root = process.env.STUDORA_ROOT ?? path.resolve('.');
const shim = process.env.STUDORA_RESOLVE_SHIM ?? '';
const skip = skipReason() || (!existsSync(shim) && 'the resolver shim is not built')
  || (process.getuid?.() !== 0 && 'the website needs port 443 (run as root)');
const link = `plinthwave://play/brick-park?token=${hexToken}`;
const bridge = '__HOST__.window.getCurrentWindow()';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const unicode = process.env.STUDORA_WIN_UNICODE === '1';

async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

describe(`self-update on Windows${unicode ? ` (user ${unicodeName})` : ''}`, { skip, timeout: 900000 }, () => {
  let dir;
  let helper;
  let site;          // { address, routes, finished, close }
  let installed;     // the installed launcher
  let launch;        // a play link -> the program and arguments the shell starts for it
  let user;          // the user of that name, until restored
  // The user's local application data, where the profile and the temporary folder are.
  const appData = () => (unicode ? path.join(prefix, 'drive_c', 'users', unicodeName, 'AppData', 'Local') : localAppData());
  const keys = {};   // name -> { key, pub (Base64 of the public key file) }

  const installedVersion = () => {
    try {
      const out = execFileSync('wine', ['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Studora',
        '/v', 'DisplayVersion'], { env: wineEnv(), encoding: 'utf8' });
      return /DisplayVersion\s+REG_SZ\s+(\S+)/.exec(out)?.[1];
    } catch {
      return undefined;
    }
  };

  // Read from an export (UTF-16): `reg query` prints through the console's code page,
  // which has no room for every letter of a path.
  const registeredCommand = () => {
    const file = path.join(dir, 'command.reg');
    rmSync(file, { force: true });
    execFileSync('wine', ['reg', 'export', 'HKCU\\Software\\Classes\\plinthwave\\shell\\open\\command', winPath(file), '/y'],
      { env: wineEnv(), stdio: 'ignore' });
    const line = readFileSync(file).toString('utf16le').split(/\r?\n/).find((l) => l.startsWith('@='));
    return line && JSON.parse(line.slice(2));
  };

  // A file of the prefix as its programs name it.
  const windowsPath = (file) => `C:\\${path.relative(path.join(prefix, 'drive_c'), file).replaceAll('/', '\\')}`;

  // The copies of the launcher an update moved aside because they were running.
  const movedAside = () => readdirSync(path.dirname(installed)).filter((name) => name.startsWith('studora-launcher.exe.old-'));

  // The folders the launcher writes an installer into before it starts it.
  const updaterFolders = () => [path.join(userDir(), 'Temp'), path.join(appData(), 'Temp')]
    .filter((folder) => existsSync(folder))
    .flatMap((folder) => readdirSync(folder).filter((name) => /^Studora-.*-updater-/.test(name)).map((name) => path.join(folder, name)));

  before(async () => {
    // A launcher or installer that an earlier run left running would hold the installed
    // program, and the first install would fail.
    endWinePrograms();
    dir = mkdtempSync(path.join(os.tmpdir(), 'studora-win-update-'));
    const certs = makeCertificates(path.join(build, 'tls'));
    runWine(path.join(tests, 'studora_trust_root.exe'), [winPath(path.join(certs, 'ca.pem'))]);
    for (const name of ['publisher', 'stranger']) {
      execFileSync('minisign', ['-G', '-W', '-p', `${name}.pub`, '-s', `${name}.key`], { cwd: dir, stdio: 'ignore' });
      keys[name] = { key: path.join(dir, `${name}.key`), pub: readFileSync(path.join(dir, `${name}.pub`)).toString('base64') };
    }

    // The website on a loopback address of its own, at the https port, as the
    // launcher's compiled-in endpoint has no port.
    const routes = new Map();
    const finished = [];
    const server = https.createServer(tlsOptions(certs, 'site'), (req, res) => {
      const route = routes.get(new URL(req.url, 'https://x').pathname);
      if (!route) return res.writeHead(404).end();
      res.on('finish', () => finished.push(req.url));
      if (route.status === 204) return res.writeHead(204).end();
      res.writeHead(200, { 'Content-Length': route.body.length });
      res.end(route.body);
    });
    for (let attempt = 0; ; attempt++) {
      const address = `127.${77 + (attempt % 50)}.${Math.floor(Math.random() * 250) + 1}.${Math.floor(Math.random() * 250) + 1}`;
      try {
        await new Promise((resolve, reject) => { server.once('error', reject); server.listen(443, address, resolve); });
        site = { address, routes, finished, close: () => { server.closeAllConnections(); server.close(); } };
        break;
      } catch (error) {
        if (attempt > 20) throw error;
      }
    }

    helper = await startRelayHelper();
    installRelay(helper.port);

    // The release the tests start from, installed by its own installer: in the default
    // folder, or for the user of many scripts into one of its own chosen with /D=,
    // which takes the rest of the line, blanks and all, unquoted.
    const first = path.join(cross, 'packaging', 'Studora-0.1.2-installer.exe');
    if (unicode) {
      user = unicodeUser([]);
      installed = path.join(prefix, 'drive_c', 'users', unicodeName, 'Spiele', 'Studora', 'studora-launcher.exe');
      runWine(path.join(tests, 'studora_fake.exe'), [], {
        STUDORA_FAKE_MODE: 'run', STUDORA_RUN: `"${winPath(first)}" /S /D=${windowsPath(path.dirname(installed))}`,
      });
    } else {
      runWine(first, ['/S']);
      installed = path.join(localAppData(), 'Programs', 'Studora', 'studora-launcher.exe');
    }
    assert.ok(existsSync(installed), 'the launcher is installed');
    assert.equal(installedVersion(), '0.1.2');
    // Play links work before the launcher has ever run: the shell starts the command
    // the installer registered, with the link in place of %1.
    const command = registeredCommand();
    assert.equal(command, `"${windowsPath(installed)}" "%1"`);
    launch = (playLink) => [...command.replace('%1', playLink).matchAll(/"([^"]*)"/g)].map((m) => m[1]);

    // The next release: the real installer script, one version up.
    execFileSync('makensis', ['-V2', `-DLAUNCHER=${path.join(cross, 'packaging', 'launcher', 'studora-launcher.exe')}`,
      '-DVERSION=0.1.3', `-DOUTFILE=${path.join(dir, 'Studora-0.1.3-installer.exe')}`,
      path.join(root, 'packaging', 'installer.nsi')], { stdio: ['ignore', 'ignore', 'inherit'] });
  });

  after(async () => {
    site?.close();
    await helper?.close();
    if (!skip) {
      // What a failed test started (the installer, the launcher it started again).
      endWinePrograms();
      removeRelay();
      const uninstaller = path.join(path.dirname(installed), 'uninstall.exe');
      if (existsSync(uninstaller)) await within(60000, startWine(uninstaller, ['/S']).exited, 'the uninstaller');
      rmSync(path.join(appData(), 'Studora'), { recursive: true, force: true });
      user?.restore();
    }
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Signs the package as `version` with `key` and answers the manifest (announcing
  // `announced`) and the package (with one byte changed when `tamper`).
  function publish({ key = 'publisher', version = '0.1.3', announced = version, tamper = false } = {}) {
    const name = 'Studora-0.1.3-installer.exe';
    const manifest = path.join(dir, 'launcher.json');
    rmSync(manifest, { force: true });
    execFileSync('node', [path.join(root, 'tools/release/release.mjs'), '--package', name, '--version', version,
      '--key', keys[key].key, '--url', `https://studora.example/releases/${name}`, '--manifest', manifest],
    { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
    const release = JSON.parse(readFileSync(manifest, 'utf8'));
    release.version = announced;
    const bytes = Buffer.from(readFileSync(path.join(dir, name)));
    if (tamper) bytes[bytes.length - 100] ^= 0xff;
    site.routes.set('/updates/launcher.json', { body: Buffer.from(JSON.stringify(release)) });
    site.routes.set(`/releases/${name}`, { body: bytes });
    site.finished.length = 0;
    for (const folder of updaterFolders()) rmSync(folder, { recursive: true, force: true });
    return `/releases/${name}`;
  }

  // Starts the installed launcher on the play link, trusting the publisher's key.
  async function start() {
    const [program, ...args] = launch(link);
    const launcher = startWine(program, args, {
      LD_PRELOAD: shim,
      STUDORA_TEST_HOSTS: `studora.example=${site.address}`,
      STUDORA_DEV_UPDATE_PUBKEY: keys.publisher.pub,
    });
    const session = await helper.waitSession(helper.sessions.length + 1)
      .catch((error) => { throw new Error(`${error.message}; launcher output: ${launcher.output}`); });
    const client = await session.client();
    const page = await client.page();
    await page.until("document.readyState === 'complete'");
    return { launcher, session, client, page };
  }

  // Waits until the package has gone out whole and the launcher has had time to check
  // it, runs `lastly` in the page, then closes the window; the launcher must end with
  // status 0.
  async function playUntilDownloadedThenClose(run, packagePath, lastly = '0') {
    await until(() => site.finished.includes(packagePath), 120000, 'the package download');
    await sleep(3000);
    await run.page.eval(lastly);
    run.page.eval(`${bridge}.close()`).catch(() => {});
    const end = await within(60000, run.launcher.exited, 'the launcher ending after close()');
    assert.equal(end.code, 0, run.launcher.output);
  }

  // Refusals do not depend on the folders' names: the plain run has them.
  for (const [name, release] of unicode ? [] : [
    ['a tampered package', { tamper: true }],
    ['a package signed with another key', { key: 'stranger' }],
    ['a package signed for another version', { version: '0.1.4', announced: '0.1.3' }],
  ]) {
    it(`${name} installs nothing`, async () => {
      const packagePath = publish(release);
      const run = await start();
      try {
        const sessions = helper.sessions.length;
        await playUntilDownloadedThenClose(run, packagePath);
        await sleep(5000);
        assert.deepEqual(updaterFolders(), [], 'an installer was written');
        assert.equal(helper.sessions.length, sessions, 'a launcher was started again');
        assert.equal(installedVersion(), '0.1.2');
      } finally {
        await run.launcher.stop();
      }
    });
  }

  it('a signed release is downloaded during play, installed over the old one at close while another copy of the program runs, and the new launcher comes back on the same link', async () => {
    const packagePath = publish();
    const run = await start();
    let holder;
    let again;
    const record = path.join(dir, 'holder.txt');
    try {
      await until(() => site.finished.includes(packagePath), 120000, 'the package download');
      // The new launcher finds nothing newer.
      site.routes.set('/updates/launcher.json', { status: 204 });
      // Another copy of the program runs while the update installs (a second launcher of
      // the user would hand its link to the running one; a hung one, or one of another
      // session, runs beside it): a process holds the program mapped as a running copy does.
      rmSync(record, { force: true });
      holder = startWine(path.join(tests, 'studora_fake.exe'), [], {
        STUDORA_FAKE_MODE: 'map', STUDORA_MAP: windowsPath(installed), STUDORA_RECORD: winPath(record),
      });
      await until(() => existsSync(record), 60000, 'the program held by another process');
      const sessions = helper.sessions.length;
      // Stored by the page just before the player leaves.
      const kept = `from 0.1.2 at ${Date.now()}`;
      await playUntilDownloadedThenClose(run, packagePath, `localStorage.setItem('kept', '${kept}')`);

      // The installer runs, then starts the installed launcher with the link.
      const session = await helper.waitSession(sessions + 1, 180000);
      const client = await session.client();
      again = await client.page();
      await again.until("document.readyState === 'complete'");
      assert.equal(installedVersion(), '0.1.3');
      assert.equal(updaterFolders().length, 1, 'the installer was written to a folder of its own');
      if (unicode) assert.ok(updaterFolders()[0].startsWith(path.join(appData(), 'Temp')), 'not in the user\'s temporary folder');
      assert.deepEqual(await again.eval('[__GAME, __LAUNCH_TOKEN]'), ['brick-park', hexToken]);
      assert.equal(session.profile, run.session.profile);
      const profile = `${unicode ? `/users/${unicodeName}` : ''}/AppData/Local/Studora/profile`;
      assert.ok(session.profile.endsWith(profile), `the profile ${session.profile} is not in the user's folder`);
      assert.equal(await again.eval("localStorage.getItem('kept')"), kept, 'the user data was kept');
      assert.equal(registeredCommand(), `"${windowsPath(installed)}" "%1"`, 'the installed launcher ran');
      assert.equal(holder.child.exitCode, null, 'the other copy was ended by the update');
      assert.equal(movedAside().length, 1, 'the running program was not moved aside');
      again.eval(`${bridge}.close()`).catch(() => {});
      await within(60000, session.relayGone, 'the new launcher ending');
      await within(30000, session.browserExited, "the new launcher's browser ending");
      await holder.stop();

      // The next start deletes the copy that was moved aside.
      const last = await start();
      try {
        await until(() => movedAside().length === 0, 30000, 'the moved-aside launcher deleted by the next start');
        last.page.eval(`${bridge}.close()`).catch(() => {});
        await within(60000, last.launcher.exited, 'the last launcher ending');
      } finally {
        await last.launcher.stop();
      }
    } finally {
      await run.launcher.stop();
      await holder?.stop();
    }
  });
});
