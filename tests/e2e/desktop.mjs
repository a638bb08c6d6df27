// A private X desktop for the windowed tests: Xvfb on a display number the server picks
// itself, a window manager (openbox) that draws real frames and honours size hints, and
// the X tools that read back what the desktop sees. stop() ends both servers.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { decodePng } from '../../tools/icons/png.mjs';

const run = promisify(execFile);
const tools = ['Xvfb', 'openbox', 'xprop', 'xwininfo', 'xdotool', 'import'];

// The desktop tools that are not installed (bash scripts/setup.sh installs them).
export async function missingDesktopTools() {
  const missing = [];
  for (const tool of tools) {
    try {
      await run('sh', ['-c', `command -v ${tool}`]);
    } catch {
      missing.push(tool);
    }
  }
  return missing;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function startDesktop({ width = 1600, height = 1000 } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'studora-desktop-'));
  // -displayfd: the server takes the first free display number and writes it on fd 3.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    xvfb.stdio[3].setEncoding('utf8').on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', () => reject(new Error('Xvfb ended at start')));
  });
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display, HOME: dir, XDG_CONFIG_HOME: dir, XDG_CACHE_HOME: dir };
  const wm = spawn('openbox', [], { env, stdio: 'ignore' });

  const x = async (tool, args) => (await run(tool, args, { env, maxBuffer: 64 * 1024 * 1024 })).stdout;
  const desktop = {
    display,
    x,

    // Visible top-level windows whose class is `name` (the window manager's frames and
    // unmapped helper windows are left out).
    async windowsOfClass(name) {
      const out = await x('xdotool', ['search', '--onlyvisible', '--class', `^${name}$`]).catch(() => '');
      return out.split('\n').filter(Boolean).map(Number);
    },

    // Every visible top-level client window (one with a class), by the name the tree
    // shows it with.
    async clientWindows() {
      const tree = await x('xwininfo', ['-root', '-tree']);
      const all = tree.split('\n').map((line) => /^\s+(0x[0-9a-f]+) "([^"]*)": \("([^"]*)" "([^"]*)"\)/.exec(line))
        .filter(Boolean)
        .map(([, id, title, instance, klass]) => ({ id: Number(id), title, instance, klass }));
      const shown = [];
      for (const w of all) {
        if (/Map State: IsViewable/.test(await x('xwininfo', ['-id', String(w.id)]))) shown.push(w);
      }
      return shown;
    },

    // One property as xprop prints it after its name, or null when it is not set.
    async property(id, name, format = '') {
      const target = id === 'root' ? ['-root'] : ['-id', String(id)];
      const out = await x('xprop', [...target, '-notype', ...(format ? ['-f', name, format] : []), name]);
      const m = /^[^\s(:=]+(?:\([^)]*\))?\s*[:=]\s*([\s\S]*)$/.exec(out.trim());
      return m && !/not found|no such atom/.test(m[1]) ? m[1].trim() : null;
    },

    // The texts of a text property (WM_CLASS gives two).
    async texts(id, name) {
      const value = await desktop.property(id, name);
      return value === null ? null : [...value.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
    },

    // The pictures of _NET_WM_ICON: [{size, pixels (ARGB numbers)}].
    async icons(id) {
      const value = await desktop.property(id, '_NET_WM_ICON', '32c');
      if (value === null) return [];
      const numbers = value.split(',').map((n) => Number(n.trim()));
      const pictures = [];
      for (let at = 0; at + 2 <= numbers.length;) {
        const [w, h] = [numbers[at], numbers[at + 1]];
        pictures.push({ width: w, height: h, pixels: numbers.slice(at + 2, at + 2 + w * h) });
        at += 2 + w * h;
      }
      return pictures;
    },

    // WM_NORMAL_HINTS as xprop reads them: {min: [w, h], max: [w, h]} where set.
    async sizeHints(id) {
      const out = await x('xprop', ['-id', String(id), 'WM_NORMAL_HINTS']);
      const pair = (label) => {
        const m = new RegExp(`${label} size: (\\d+) by (\\d+)`).exec(out);
        return m ? [Number(m[1]), Number(m[2])] : null;
      };
      return { min: pair('minimum'), max: pair('maximum') };
    },

    // The window's client area on the screen.
    async geometry(id) {
      const out = await x('xwininfo', ['-id', String(id)]);
      const get = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)[1]);
      return { x: get('Absolute upper-left X'), y: get('Absolute upper-left Y'), width: get('Width'), height: get('Height') };
    },

    // The whole screen as {width, height, data (RGBA)}; also written to `file` when given.
    async screenshot(file) {
      const target = file ?? path.join(dir, 'screen.png');
      await x('import', ['-window', 'root', '-depth', '8', `PNG24:${target}`]);
      return decodePng(readFileSync(target));
    },

    async stop() {
      wm.kill('SIGKILL');
      xvfb.kill('SIGTERM');
      await Promise.race([new Promise((resolve) => xvfb.once('exit', resolve)), sleep(5000)]);
      if (xvfb.exitCode === null && xvfb.signalCode === null) xvfb.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };

  // Ready once the window manager has announced itself on the root window.
  const deadline = Date.now() + 20000;
  while (!(await desktop.property('root', '_NET_SUPPORTING_WM_CHECK').catch(() => null))) {
    if (Date.now() > deadline || wm.exitCode !== null) {
      await desktop.stop();
      throw new Error('the window manager did not start');
    }
    await sleep(100);
  }
  return desktop;
}

// The part of an RGBA picture inside `rect`.
export function crop(picture, { x, y, width, height }) {
  const data = Buffer.alloc(width * height * 4);
  for (let row = 0; row < height; row++) {
    picture.data.copy(data, row * width * 4, ((y + row) * picture.width + x) * 4, ((y + row) * picture.width + x + width) * 4);
  }
  return { width, height, data };
}

// The share of pixels of two pictures of one size whose colours differ by at most
// `tolerance` in every channel.
export function sameShare(a, b, tolerance = 8) {
  if (a.width !== b.width || a.height !== b.height) return 0;
  let same = 0;
  for (let i = 0; i < a.width * a.height; i++) {
    let close = true;
    for (let c = 0; c < 3; c++) close &&= Math.abs(a.data[i * 4 + c] - b.data[i * 4 + c]) <= tolerance;
    if (close) same++;
  }
  return same / (a.width * a.height);
}

// Polls `read` until `test` holds for what it gives; returns that value, or throws
// with the last one.
export async function eventually(read, test, ms = 15000, what = 'a condition') {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await read();
    if (test(last)) return last;
    if (Date.now() > deadline) throw new Error(`never held: ${what}; last ${JSON.stringify(last)}`);
    await sleep(100);
  }
}
