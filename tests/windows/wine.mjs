// The Windows build and the Wine prefix as the node tests of this folder use them:
// where the cross-built programs are, the environment of a Wine process, the relay
// put where the launcher looks for Edge, and launchers started and ended.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { within } from './relay.mjs';

export const build = process.env.STUDORA_WIN_BUILD ?? '';
export const cross = path.join(build, 'cross');
export const prefix = path.join(build, 'wineprefix');
export const tests = path.join(cross, 'windows-tests');
export const realLauncher = path.join(cross, 'packaging', 'launcher', 'studora-launcher.exe');
export const fixtureLauncher = path.join(tests, 'studora-launcher-fixture.exe');
export const relayProgram = path.join(tests, 'studora_edge_relay.exe');
export const hexToken = '00ff00AAbb11cc22dd33ee44ff556677';

// Why the tests cannot run here, or false.
export function skipReason() {
  if (!build) return 'STUDORA_WIN_BUILD is not set';
  for (const file of [realLauncher, fixtureLauncher, relayProgram]) {
    if (!existsSync(file)) return `missing ${file}: the windows.build test did not succeed`;
  }
  if (!existsSync(path.join(prefix, '.studora-ready'))) return 'the Wine prefix is not made (windows.prefix)';
  return false;
}

// The environment of a Wine process of the test prefix: no display (the prefix draws
// with Wine's null driver), no Mono or Gecko prompts.
export function wineEnv(extra = {}) {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree=;mshtml=', ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// A Unix path as Wine's drive Z: sees it.
export const winPath = (unix) => `Z:${unix.replaceAll('/', '\\')}`;

// The prefix's user folder (C:\users\<name>).
export function userDir() {
  const users = path.join(prefix, 'drive_c', 'users');
  const name = readdirSync(users).find((n) => n !== 'Public' && existsSync(path.join(users, n, 'AppData', 'Local')));
  return path.join(users, name);
}

export const localAppData = () => path.join(userDir(), 'AppData', 'Local');

// Where the launcher looks for Edge first.
export const edgeFolder = () => path.join(prefix, 'drive_c', 'Program Files (x86)', 'Microsoft', 'Edge', 'Application');

// Puts the relay where Edge would be, talking to the helper on `port`.
export function installRelay(port) {
  mkdirSync(edgeFolder(), { recursive: true });
  copyFileSync(relayProgram, path.join(edgeFolder(), 'msedge.exe'));
  writeFileSync(path.join(edgeFolder(), 'relay-address.txt'), `127.0.0.1:${port}\n`);
}

// Takes it away again: the other Windows tests expect a prefix without a browser.
export function removeRelay() {
  rmSync(path.join(prefix, 'drive_c', 'Program Files (x86)', 'Microsoft'), { recursive: true, force: true });
}

// A user whose name holds letters of three scripts and a blank.
export const unicodeName = 'Łukasz Ünal 测试';

const shellFolders = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders';

// A value of the prefix's registry as `reg query` prints it: { type, data }, or null.
function registryValue(key, name) {
  try {
    const line = runWine('reg', ['query', key, '/v', name]).split(/\r?\n/).find((l) => l.trim().startsWith(`${name} `));
    const match = line?.match(/^\s*.+?\s{2,}(REG_\w+)\s{2,}(.*)$/);
    return match ? { type: match[1], data: match[2] } : null;
  } catch {
    return null;
  }
}

const setRegistryValue = (key, name, type, data) => runWine('reg', ['add', key, '/v', name, '/t', type, '/d', data, '/f']);

// Until restore(), the prefix's user has the folders of a user named unicodeName: the
// local application data and temporary folders lie under C:\users\<unicodeName>, as
// the shell and the environment name them, and `programs` are installed in its
// AppData\Local\Programs\Studora. Returns the installed programs' paths.
export function unicodeUser(programs) {
  const home = path.join(prefix, 'drive_c', 'users', unicodeName);
  const winHome = `C:\\users\\${unicodeName}`;
  rmSync(home, { recursive: true, force: true });
  mkdirSync(path.join(home, 'AppData', 'Local', 'Temp'), { recursive: true });
  const folder = path.join(home, 'AppData', 'Local', 'Programs', 'Studora');
  mkdirSync(folder, { recursive: true });
  const installed = programs.map((program) => {
    const to = path.join(folder, path.basename(program));
    copyFileSync(program, to);
    return to;
  });
  const changed = [
    [shellFolders, 'Local AppData', 'REG_EXPAND_SZ', `${winHome}\\AppData\\Local`],
    ['HKCU\\Environment', 'TEMP', 'REG_SZ', `${winHome}\\AppData\\Local\\Temp`],
    ['HKCU\\Environment', 'TMP', 'REG_SZ', `${winHome}\\AppData\\Local\\Temp`],
  ];
  const saved = changed.map(([key, name]) => [key, name, registryValue(key, name)]);
  for (const [key, name, type, data] of changed) setRegistryValue(key, name, type, data);
  return {
    installed,
    restore() {
      for (const [key, name, old] of saved) {
        if (old) setRegistryValue(key, name, old.type, old.data);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Starts a Windows program under Wine; resolves `exited` with its exit status.
export function startWine(exe, args = [], env = {}) {
  const child = spawn('wine', [exe, ...args], { env: wineEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.setEncoding('utf8').on('data', (text) => { output += text; });
  child.stderr.setEncoding('utf8').on('data', (text) => { output += text; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    get output() { return output; },
    // Ends it, if still running, and waits for it.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return within(30000, exited, `${exe} ending`);
    },
  };
}

// Runs a Windows program to its end and returns its output.
export function runWine(exe, args = [], env = {}) {
  return execFileSync('wine', [exe, ...args], { env: wineEnv(env), encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Ends every program still running in the prefix (one that a run cut short left
// behind would hold its files open) and waits for the prefix's server to go.
export function endWinePrograms() {
  try {
    execFileSync('wineserver', ['-k'], { env: wineEnv(), stdio: 'ignore', timeout: 30000 });
  } catch {
    // No server was running.
  }
  try {
    execFileSync('wineserver', ['-w'], { env: wineEnv(), stdio: 'ignore', timeout: 30000 });
  } catch {
    // Gone already.
  }
}

// Processes whose command line mentions `text`.
export function processesMentioning(text) {
  try {
    return execFileSync('pgrep', ['-af', text], { encoding: 'utf8' }).split('\n')
      .filter((line) => line && !line.includes('pgrep'));
  } catch {
    return [];
  }
}

// Waits until no process mentions `text` (3 s at most); returns those left.
export async function leftovers(text, ms = 3000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const left = processesMentioning(text);
    if (left.length === 0 || Date.now() > deadline) return left;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
