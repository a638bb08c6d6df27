// Self-update end to end: a development build of the launcher, headless, finds a
// signed release on a local HTTPS website while its window is open, downloads it,
// and starts the installer (a script that records its arguments) once the window
// closes. The release is signed at test time with a throwaway key that the
// development build is told to trust; the website's name and port are mapped to the
// local server.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { haveLauncher, hexToken, startLauncher, within } from './shell_harness.mjs';

const root = process.env.STUDORA_ROOT ?? path.resolve('.');
const skip = haveLauncher() ? false : 'the fixture launcher is not built';
const link = `plinthwave://play/brick-park?token=${hexToken}`;
const close = '__HOST__.window.getCurrentWindow().close()';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` every 50 ms until it is true, at most `ms`.
async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

describe('self-update', { skip, timeout: 300000 }, () => {
  let dir;
  let site;  // the website: {port, root, stop()}
  let pubkey;

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-update-'));
    const sh = (command) => execFileSync('sh', ['-c', command], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    sh('openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem '
      + "-days 1 -subj '/CN=Studora Test CA' -addext basicConstraints=critical,CA:TRUE "
      + '-addext keyUsage=critical,keyCertSign 2>/dev/null');
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout site.key -out site.csr -subj '/CN=studora.example' 2>/dev/null");
    writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:studora.example\nextendedKeyUsage=serverAuth\n');
    sh('openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out site.pem -days 1 -extfile ext.cnf 2>/dev/null');
    sh('minisign -G -W -p release.pub -s release.key >/dev/null');
    pubkey = readFileSync(path.join(dir, 'release.pub')).toString('base64');

    const siteRoot = path.join(dir, 'site');
    mkdirSync(siteRoot);
    const server = spawn('node', [path.join(root, 'tests/host/update/https_server.mjs'), path.join(dir, 'site.pem'),
      path.join(dir, 'site.key'), siteRoot], { stdio: ['pipe', 'pipe', 'inherit'] });
    const port = await within(20000, new Promise((resolve) => {
      let out = '';
      server.stdout.setEncoding('utf8').on('data', (text) => {
        out += text;
        const match = /listening (\d+)/.exec(out);
        if (match) resolve(Number(match[1]));
      });
    }), 'the test website starting');
    site = { port, root: siteRoot, stop: () => { server.stdin.end(); server.kill(); } };
  });

  after(() => {
    site?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Publishes release 0.1.3 (a fake installer recording into `record`) with the
  // release tool, and answers its package as `packageRoute` says.
  function publish(record, packageRoute = {}) {
    const installer = `MZ=0\nprintf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\n`;
    writeFileSync(path.join(site.root, 'setup.exe'), installer);
    rmSync(path.join(site.root, 'launcher.json'), { force: true });
    rmSync(path.join(site.root, 'finished.log'), { force: true });
    rmSync(path.join(site.root, 'requests.log'), { force: true });
    execFileSync('node', [path.join(root, 'tools/release/release.mjs'), '--package', 'setup.exe', '--version', '0.1.3',
      '--key', path.join(dir, 'release.key'), '--url', 'https://studora.example/releases/setup.exe',
      '--platform', 'linux-x86_64', '--manifest', 'launcher.json'], { cwd: site.root, stdio: 'ignore' });
    writeFileSync(path.join(site.root, 'routes.json'), JSON.stringify({
      '/updates/launcher.json': { file: 'launcher.json' },
      '/releases/setup.exe': { file: 'setup.exe', ...packageRoute },
    }));
  }

  function launch(tmp) {
    mkdirSync(tmp, { recursive: true });
    return startLauncher({
      args: [link],
      env: {
        TMPDIR: tmp,
        STUDORA_DEV_CA: path.join(dir, 'ca.pem'),
        STUDORA_DEV_CONNECT_TO: `studora.example:443:127.0.0.1:${site.port}`,
        STUDORA_DEV_UPDATE_PUBKEY: pubkey,
      },
    });
  }

  const finished = () => {
    const file = path.join(site.root, 'finished.log');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  };

  it('installs a release downloaded while the window was open when the window closes', async () => {
    const record = path.join(dir, 'installed-1');
    publish(record);
    const launcher = await launch(path.join(dir, 'tmp-1'));
    try {
      await launcher.waitEvent('load');
      await until(() => finished().includes('/releases/setup.exe'), 60000, 'the package download');
      await sleep(3000);  // the last bytes in flight, verification and the hand-over
      launcher.eval(close).catch(() => {});
      const end = await within(30000, launcher.exited, 'the launcher ending after close()');
      assert.equal(end.code, 0);
      await until(() => existsSync(record), 10000, 'the installer starting');
      assert.deepEqual(readFileSync(record, 'utf8').split('\n').slice(0, -1), ['/P', '/UPDATE', '/R', '/ARGS', link]);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });

  it('installs nothing when the window closes before the download has finished', async () => {
    const record = path.join(dir, 'installed-2');
    // About ten seconds for the package: the window closes long before the end.
    publish(record, { chunkBytes: 1, chunkDelayMs: 150 });
    const launcher = await launch(path.join(dir, 'tmp-2'));
    try {
      await launcher.waitEvent('load');
      const requests = path.join(site.root, 'requests.log');
      await until(() => existsSync(requests) && readFileSync(requests, 'utf8').includes('/releases/setup.exe'),
        60000, 'the package request');
      launcher.eval(close).catch(() => {});
      const end = await within(30000, launcher.exited, 'the launcher ending after close()');
      assert.equal(end.code, 0);
      await sleep(1000);
      assert.equal(existsSync(record), false);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
  });
});
