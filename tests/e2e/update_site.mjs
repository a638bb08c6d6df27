// The local website of the self-update tests: an HTTPS server (the updater tests'
// own) with a certificate of a test CA for studora.example, a throwaway minisign key
// that the development launcher is told to trust, and the release tool to publish a
// signed release on it. The website's name and port are mapped to the local server.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startLauncher, within } from './shell_harness.mjs';

const root = process.env.STUDORA_ROOT ?? path.resolve('.');
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` every 50 ms until it is true, at most `ms`.
export async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

export async function startUpdateSite() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-e2e-update-'));
  const sh = (command) => execFileSync('sh', ['-c', command], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  sh('openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem '
    + "-days 1 -subj '/CN=Studora Test CA' -addext basicConstraints=critical,CA:TRUE "
    + '-addext keyUsage=critical,keyCertSign 2>/dev/null');
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout site.key -out site.csr -subj '/CN=studora.example' 2>/dev/null");
  writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:studora.example\nextendedKeyUsage=serverAuth\n');
  sh('openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out site.pem -days 1 -extfile ext.cnf 2>/dev/null');
  sh('minisign -G -W -p release.pub -s release.key >/dev/null');
  const pubkey = readFileSync(path.join(dir, 'release.pub')).toString('base64');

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

  const logOf = (name) => {
    const file = path.join(siteRoot, name);
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  };
  const site = {
    dir,
    port,
    root: siteRoot,
    stop() {
      server.stdin.end();
      server.kill();
      rmSync(dir, { recursive: true, force: true });
    },
    // The paths of the requests made, of the answers sent whole and of those the
    // client went away from before their end, one a line.
    requested: () => logOf('requests.log'),
    finished: () => logOf('finished.log'),
    aborted: () => logOf('aborted.log'),

    // Publishes `bytes` as release 0.1.3 with the release tool and answers its
    // manifest and package at the website's addresses; `routes` may replace either.
    publish(bytes, routes = {}) {
      writeFileSync(path.join(siteRoot, 'setup.exe'), bytes);
      for (const name of ['launcher.json', 'finished.log', 'requests.log', 'aborted.log']) {
        rmSync(path.join(siteRoot, name), { force: true });
      }
      execFileSync('node', [path.join(root, 'tools/release/release.mjs'), '--package', 'setup.exe', '--version', '0.1.3',
        '--key', path.join(dir, 'release.key'), '--url', 'https://studora.example/releases/setup.exe',
        '--platform', 'linux-x86_64', '--manifest', 'launcher.json'], { cwd: siteRoot, stdio: 'ignore' });
      writeFileSync(path.join(siteRoot, 'routes.json'), JSON.stringify({
        '/updates/launcher.json': { file: 'launcher.json' },
        '/releases/setup.exe': { file: 'setup.exe' },
        ...routes,
      }));
    },

    // Starts the development launcher on a play link, its temporary folder `tmp`,
    // asking this website for updates.
    launch(link, tmp, env = {}) {
      mkdirSync(tmp, { recursive: true });
      return startLauncher({
        args: [link],
        env: {
          TMPDIR: tmp,
          STUDORA_DEV_CA: path.join(dir, 'ca.pem'),
          STUDORA_DEV_CONNECT_TO: `studora.example:443:127.0.0.1:${port}`,
          STUDORA_DEV_UPDATE_PUBKEY: pubkey,
          ...env,
        },
      });
    },
  };
  return site;
}

// A fake installer: a shell script that begins with "MZ" (a harmless assignment) and
// writes its arguments, one a line, to `record`.
export function fakeInstaller(record) {
  return `MZ=0\nprintf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\n`;
}
