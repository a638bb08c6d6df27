// Checks the JSDoc of the pages' inline scripts with TypeScript, which reads no HTML.
// Each page is checked on its own, as the browser runs it: its inline scripts become one
// script file in which everything outside them is blanked to spaces (so that a finding's
// line and column are those of the HTML file), checked together with the local scripts
// the page loads (three.js comes from its types). Findings name the HTML file.
//   node tests/style/typecheck-pages.mjs [work folder]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const work = process.argv[2]
  ? path.resolve(process.argv[2])
  : fs.mkdtempSync(path.join(os.tmpdir(), 'studora-typecheck-'));
const tsc = path.join(root, 'node_modules/typescript/bin/tsc');

/** @param {string} dir @returns {string[]} the .html files under `dir`, sorted */
function htmlFiles(dir) {
  return fs
    .readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .filter((name) => name.endsWith('.html'))
    .map((name) => path.join(dir, name))
    .sort();
}

/**
 * The page's inline scripts in place and everything else blanked, and the local files of
 * its `<script src>` elements.
 * @param {string} html
 * @param {string} page path of the page
 * @returns {{ code: string, sources: string[], inline: number }}
 */
function splitPage(html, page) {
  const keep = new Uint8Array(html.length);
  /** @type {string[]} */
  const sources = [];
  let inline = 0;
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script\s*>/gi)) {
    const attrs = m[1] || '';
    const src = /\ssrc\s*=\s*["']([^"']*)["']/i.exec(attrs);
    if (src) {
      if (!/^[a-z][a-z0-9+.-]*:/i.test(src[1])) sources.push(path.resolve(path.dirname(page), src[1]));
      continue;
    }
    const type = /\stype\s*=\s*["']([^"']*)["']/i.exec(attrs);
    if (type && !/^(text|application)\/javascript$/i.test(type[1])) continue;
    const start = (m.index ?? 0) + m[0].indexOf('>') + 1;
    keep.fill(1, start, start + m[2].length);
    inline++;
  }
  let code = '';
  for (let i = 0; i < html.length; i++) code += keep[i] || html[i] === '\n' ? html[i] : ' ';
  return { code, sources, inline };
}

let failed = false;
let checked = 0;
for (const page of htmlFiles(path.join(root, 'content'))) {
  const { code, sources, inline } = splitPage(fs.readFileSync(page, 'utf8'), page);
  if (!inline) continue;
  const rel = path.relative(root, page);
  const dir = path.join(work, path.dirname(rel));
  fs.mkdirSync(dir, { recursive: true });
  const script = path.join(dir, `${path.basename(rel)}.js`);
  fs.writeFileSync(script, code);
  const missing = sources.filter((file) => !fs.existsSync(file));
  if (missing.length) {
    console.error(`${rel}: the page loads missing scripts: ${missing.map((f) => path.relative(root, f)).join(', ')}`);
    failed = true;
    continue;
  }
  const config = path.join(dir, `${path.basename(rel)}.tsconfig.json`);
  fs.writeFileSync(
    config,
    JSON.stringify({
      extends: path.join(root, 'tsconfig.check.json'),
      compilerOptions: { types: ['three'], typeRoots: [path.join(root, 'node_modules/@types')] },
      files: [path.join(root, 'tests/style/globals.d.ts'), ...sources, script],
      include: [],
    })
  );
  checked++;
  try {
    execFileSync(process.execPath, [tsc, '-p', config, '--pretty', 'false'], { cwd: root, encoding: 'utf8' });
  } catch (err) {
    const out = `${err.stdout || ''}${err.stderr || ''}` || String(err);
    console.error(out.split(path.relative(root, script)).join(rel).trimEnd());
    failed = true;
  }
}
if (!checked && !failed) {
  console.error('no page with inline scripts found under content/');
  failed = true;
}
if (failed) process.exit(1);
console.log(`${checked} page(s) checked`);
