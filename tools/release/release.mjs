#!/usr/bin/env node
// Publishes a launcher release: signs the package with the publisher's minisign
// secret key (the trusted comment names the version, so a manifest cannot pass one
// release's package off as another) and writes or updates the update manifest
// (platform form) with the package's address and the Base64 signature string.
//
//   node tools/release/release.mjs --package dist/Studora-0.1.3-setup.exe \
//     --version 0.1.3 --notes "What changed" --key ~/.minisign/studora.key \
//     --url https://studora.example/releases/Studora-0.1.3-setup.exe \
//     [--manifest launcher.json] [--platform windows-x86_64-nsis] [--pub-date 2026-01-01T00:00:00Z]
//
// minisign asks for the key's password on the terminal when the key has one.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { parseArgs } from 'node:util';

const usage = 'usage: release.mjs --package FILE --version VERSION --key SECRET_KEY --url ADDRESS ' +
  '[--notes TEXT] [--manifest FILE] [--platform KEY] [--pub-date RFC3339] [--legacy]';

function die(text) {
  process.stderr.write(`release: ${text}\n`);
  process.exit(1);
}

let args;
try {
  args = parseArgs({
    options: {
      package: { type: 'string' },
      version: { type: 'string' },
      notes: { type: 'string', default: '' },
      key: { type: 'string' },
      url: { type: 'string' },
      manifest: { type: 'string', default: 'launcher.json' },
      platform: { type: 'string', default: 'windows-x86_64-nsis' },
      'pub-date': { type: 'string' },
      legacy: { type: 'boolean', default: false },
    },
  }).values;
} catch (e) {
  die(`${e.message}\n${usage}`);
}
for (const name of ['package', 'version', 'key', 'url']) {
  if (!args[name]) die(`--${name} is required\n${usage}`);
}
const version = args.version.replace(/^v+/, '');
if (!/^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$/.test(version)) {
  die(`"${args.version}" is not a semantic version`);
}
let url;
try {
  url = new URL(args.url);
} catch {
  die(`"${args.url}" is not a URL`);
}
if (url.protocol !== 'https:') process.stderr.write(`release: warning: ${args.url} does not use https\n`);
if (!existsSync(args.package)) die(`no such package: ${args.package}`);

// Sign into a private temporary folder so no stray signature is left beside the package.
const work = mkdtempSync(join(tmpdir(), 'studora-release-'));
let signature;
try {
  const sigFile = join(work, 'package.minisig');
  const comment = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${basename(args.package)}\tversion:${version}`;
  const minisign = ['-S', '-s', args.key, '-m', args.package, '-x', sigFile, '-t', comment];
  if (args.legacy) minisign.push('-l');
  const run = spawnSync('minisign', minisign, { stdio: ['inherit', 'ignore', 'inherit'] });
  if (run.error) die(`cannot run minisign: ${run.error.message}`);
  if (run.status !== 0) die(`minisign failed with status ${run.status}`);
  signature = readFileSync(sigFile).toString('base64');
} finally {
  rmSync(work, { recursive: true, force: true });
}

// A manifest of the same version gains or replaces one platform; a new version starts afresh.
let manifest = {};
if (existsSync(args.manifest)) {
  try {
    manifest = JSON.parse(readFileSync(args.manifest, 'utf8'));
  } catch (e) {
    die(`${args.manifest} is not JSON: ${e.message}`);
  }
}
const sameRelease = manifest && manifest.version === version && typeof manifest.platforms === 'object';
const next = {
  version,
  notes: args.notes || (sameRelease ? manifest.notes ?? '' : ''),
  pub_date: args['pub-date'] ?? (sameRelease ? manifest.pub_date : undefined) ?? new Date().toISOString().replace(/\.\d{3}Z$/, 'Z'),
  platforms: sameRelease ? { ...manifest.platforms } : {},
};
next.platforms[args.platform] = { url: url.href, signature };

const tmp = `${args.manifest}.tmp`;
writeFileSync(tmp, JSON.stringify(next, null, 2) + '\n');
renameSync(tmp, args.manifest);
process.stdout.write(`release: ${args.manifest}: version ${version}, platform ${args.platform}\n`);
