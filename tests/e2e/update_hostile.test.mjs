// The development launcher against a hostile update website: a manifest nested far
// too deep, a manifest or a package that never ends, and signed archives that unpack
// to far more than they hold or carry a Windows device name. With each, the game
// window keeps drawing frames while the answer is taken in and refused, and closing
// the window ends the launcher with status 0: no crash, no installer started, and
// nothing left in its temporary folder.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import { haveLauncher, hexToken, within } from './shell_harness.mjs';
import { fakeInstaller, sleep, startUpdateSite, until } from './update_site.mjs';

const skip = haveLauncher() ? false : 'the fixture launcher is not built';
const link = `plinthwave://play/brick-park?token=${hexToken}`;
const close = '__HOST__.window.getCurrentWindow().close()';
const MiB = 1 << 20;
// The development build's package limit for these runs, far below the configured one.
const packageLimit = 8 * MiB;

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xFFFFFFFF;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}

// A ZIP archive of `entries` ({name, content}), each deflated, its headers true.
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, content } of entries) {
    const data = zlib.deflateRawSync(content, { level: 9 });
    const nameBytes = Buffer.from(name, 'utf8');
    const fields = (header) => {
      header.writeUInt16LE(0x0800, 6);  // UTF-8 names
      header.writeUInt16LE(8, 8);  // deflated
      header.writeUInt16LE(0x21, 12);  // 1980-01-01
      header.writeUInt32LE(crc32(content), 14);
      header.writeUInt32LE(data.length, 18);
      header.writeUInt32LE(content.length, 22);
      header.writeUInt16LE(nameBytes.length, 26);
    };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    fields(local);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    const shifted = Buffer.alloc(30);
    fields(shifted);
    shifted.copy(central, 8, 6, 30);  // the same fields, two bytes further on
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

describe('self-update from a hostile website', { skip, timeout: 480000 }, () => {
  let site;

  before(async () => { site = await startUpdateSite(); });
  after(() => site?.stop());

  // Frames the page draws within half a second.
  const frames = (launcher) => launcher.eval(`new Promise((resolve) => {
    let count = 0;
    const start = performance.now();
    const tick = () => (performance.now() - start < 500 ? (count++, requestAnimationFrame(tick)) : resolve(count));
    requestAnimationFrame(tick);
  })`);

  // Runs the launcher while the website answers as `publish` set it up, waits for
  // `answered` (the launcher is done with the hostile answer), checks that the page
  // still draws, closes the window and checks how the launcher ended.
  async function survives(name, answered, what) {
    const record = path.join(site.dir, `installed-${name}`);
    const tmp = path.join(site.dir, `tmp-${name}`);
    const launcher = await site.launch(link, tmp, { STUDORA_DEV_UPDATE_MAX_PACKAGE_BYTES: String(packageLimit) });
    try {
      await launcher.waitEvent('load');
      await until(answered, 90000, what);
      await sleep(2000);  // the launcher's handling of what arrived last
      assert.ok(await frames(launcher) > 0, `${name}: the page stopped drawing`);
      launcher.eval(close).catch(() => {});
      const end = await within(30000, launcher.exited, `${name}: the launcher ending after close()`);
      assert.deepEqual(end, { code: 0, signal: null }, `${name}: ${launcher.stderr}`);
      await sleep(500);
      assert.equal(existsSync(record), false, `${name}: an installer was started`);
      assert.deepEqual(readdirSync(tmp), [], `${name}: files left in the temporary folder`);
    } finally {
      assert.deepEqual((await launcher.stop()).left, []);
    }
    return record;
  }

  it('a manifest nested 200,000 deep', async () => {
    site.publish('MZ=0\n', { '/updates/launcher.json': { body: '['.repeat(200000) + ']'.repeat(200000) } });
    await survives('deep', () => site.finished().includes('/updates/launcher.json'), 'the manifest answer');
  });

  it('a manifest that never ends', async () => {
    site.publish('MZ=0\n', { '/updates/launcher.json': { body: ' ', endless: 256 * MiB } });
    await survives('endless-manifest', () => site.aborted().includes('/updates/launcher.json'),
      'the launcher leaving the manifest answer');
  });

  it('a package that never ends', async () => {
    site.publish('MZ=0\n', { '/releases/setup.exe': { file: 'setup.exe', endless: 256 * MiB } });
    await survives('endless-package', () => site.aborted().includes('/releases/setup.exe'),
      'the launcher leaving the package answer');
  });

  it('a signed archive that unpacks to far more than the limit', async () => {
    const record = path.join(site.dir, 'installed-bomb');
    site.publish(zip([{ name: 'setup.exe', content: Buffer.concat([Buffer.from(fakeInstaller(record)), Buffer.alloc(64 * MiB)]) }]));
    await survives('bomb', () => site.finished().includes('/releases/setup.exe'), 'the package download');
  });

  it('a signed archive with a Windows device name', async () => {
    const record = path.join(site.dir, 'installed-device');
    site.publish(zip([{ name: 'setup.exe', content: Buffer.from(fakeInstaller(record)) },
      { name: 'nul.exe', content: Buffer.from('x') }]));
    await survives('device', () => site.finished().includes('/releases/setup.exe'), 'the package download');
  });
});
