#!/usr/bin/env node
// The launcher's icons.
//   node tools/icons/icons.mjs draw <source.png>      draws the source picture (1024 px)
//   node tools/icons/icons.mjs build <source.png> <dir> writes the icon set into <dir>:
//     16.png … 256.png (the seven sizes of the executable's icon group), icon.ico holding
//     all seven, and 32x32.png, 128x128.png, 128x128@2x.png for packaging.
//   node tools/icons/icons.mjs source <source.png> <file.cpp> writes the same seven
//     pictures as straight RGBA arrays in a C++ source, for systems where an executable
//     carries no icon resource (the launcher's windows take their icon from there).
import fs from 'node:fs';
import path from 'node:path';
import { decodePng, encodeRgbaPng } from './png.mjs';

export const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];
const SOURCE_SIZE = 1024;

// Signed distance to a rounded square centred at (0.5, 0.5); negative inside.
function roundedSquare(x, y, half, radius) {
  const qx = Math.abs(x - 0.5) - half + radius;
  const qy = Math.abs(y - 0.5) - half + radius;
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - radius;
}

// The colour (straight RGBA, 0..1) of one point of the picture: a red 2 x 2 brick seen
// from above, four studs with a shadow to the lower right.
function shade(x, y) {
  const body = roundedSquare(x, y, 0.43, 0.12);
  if (body > 0) return null;
  const light = 1 - 0.18 * y;  // light from the top
  let r = 0xd0 / 255 * light, g = 0x10 / 255 * light, b = 0x12 / 255 * light;
  if (body > -0.03) { r *= 0.72; g *= 0.72; b *= 0.72; }  // darker rim
  for (const [cx, cy] of [[0.31, 0.31], [0.69, 0.31], [0.31, 0.69], [0.69, 0.69]]) {
    const d = Math.hypot(x - cx, y - cy);
    const shadow = Math.hypot(x - cx - 0.025, y - cy - 0.03);
    if (d <= 0.125) {
      const top = 1.12 - 0.6 * (y - cy + 0.125);
      return [Math.min(1, 0xf0 / 255 * top), 0x2a / 255 * top, 0x2c / 255 * top, 1];
    }
    if (shadow <= 0.125) { r *= 0.6; g *= 0.6; b *= 0.6; }
  }
  return [r, g, b, 1];
}

/** Draws the source picture with 4 x 4 samples per pixel. */
export function drawSource(size = SOURCE_SIZE) {
  const data = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const c = shade((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size);
          if (c) { r += c[0]; g += c[1]; b += c[2]; a += 1; }
        }
      }
      const i = (py * size + px) * 4;
      if (a > 0) {
        data[i] = Math.round((r / a) * 255);
        data[i + 1] = Math.round((g / a) * 255);
        data[i + 2] = Math.round((b / a) * 255);
        data[i + 3] = Math.round((a / (n * n)) * 255);
      }
    }
  }
  return { width: size, height: size, data };
}

/** Scales a square picture down by area averaging in premultiplied alpha. */
export function resize(src, size) {
  const data = Buffer.alloc(size * size * 4);
  const scale = src.width / size;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const x0 = x * scale, x1 = (x + 1) * scale, y0 = y * scale, y1 = (y + 1) * scale;
      let r = 0, g = 0, b = 0, a = 0, area = 0;
      for (let sy = Math.floor(y0); sy < Math.ceil(y1); sy++) {
        const wy = Math.min(y1, sy + 1) - Math.max(y0, sy);
        for (let sx = Math.floor(x0); sx < Math.ceil(x1); sx++) {
          const w = wy * (Math.min(x1, sx + 1) - Math.max(x0, sx));
          const i = (sy * src.width + sx) * 4;
          const alpha = src.data[i + 3] / 255;
          r += src.data[i] * alpha * w;
          g += src.data[i + 1] * alpha * w;
          b += src.data[i + 2] * alpha * w;
          a += alpha * w;
          area += w;
        }
      }
      const i = (y * size + x) * 4;
      if (a > 0) {
        data[i] = Math.round(r / a);
        data[i + 1] = Math.round(g / a);
        data[i + 2] = Math.round(b / a);
        data[i + 3] = Math.round((a / area) * 255);
      }
    }
  }
  return { width: size, height: size, data };
}

/** An ICO file whose entries are PNG pictures, in the order given. */
export function encodeIco(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);  // icon
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, png }, k) => {
    const e = 6 + 16 * k;
    header[e] = size >= 256 ? 0 : size;
    header[e + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, e + 4);   // planes
    header.writeUInt16LE(32, e + 6);  // bits per pixel
    header.writeUInt32LE(png.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.png)]);
}

export function buildIcons(source, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const pngs = ICON_SIZES.map((size) => ({ size, png: encodeRgbaPng(resize(source, size)) }));
  for (const { size, png } of pngs) fs.writeFileSync(path.join(dir, `${size}.png`), png);
  fs.writeFileSync(path.join(dir, 'icon.ico'), encodeIco(pngs));
  fs.writeFileSync(path.join(dir, '32x32.png'), pngs.find((p) => p.size === 32).png);
  fs.writeFileSync(path.join(dir, '128x128.png'), pngs.find((p) => p.size === 128).png);
  fs.writeFileSync(path.join(dir, '128x128@2x.png'), pngs.find((p) => p.size === 256).png);
}

/** A C++ source defining studora::config::icon_pictures, one entry per icon size. */
export function iconSource(source) {
  const lines = ['// Drawn by tools/icons/icons.mjs from host/config/icons/source.png; do not edit.',
    '#include "config/icon_pictures.h"', '', 'namespace studora::config {', 'namespace {', ''];
  for (const size of ICON_SIZES) {
    const { data } = resize(source, size);
    lines.push(`const std::uint8_t pixels_${size}[] = {`);
    for (let i = 0; i < data.length; i += 32) lines.push(`  ${[...data.subarray(i, i + 32)].join(',')},`);
    lines.push('};', '');
  }
  lines.push('}  // namespace', '', 'const IconPicture icon_pictures[] = {');
  for (const size of ICON_SIZES) lines.push(`  {${size}, pixels_${size}},`);
  lines.push('};', `const std::size_t icon_picture_count = ${ICON_SIZES.length};`, '', '}  // namespace studora::config', '');
  return lines.join('\n');
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [command, a, b] = process.argv.slice(2);
  if (command === 'draw' && a) {
    fs.writeFileSync(a, encodeRgbaPng(drawSource()));
  } else if (command === 'build' && a && b) {
    buildIcons(decodePng(fs.readFileSync(a)), b);
  } else if (command === 'source' && a && b) {
    fs.mkdirSync(path.dirname(b), { recursive: true });
    fs.writeFileSync(b, iconSource(decodePng(fs.readFileSync(a))));
  } else {
    console.error('usage: icons.mjs draw <source.png> | build <source.png> <dir> | source <source.png> <file.cpp>');
    process.exit(2);
  }
}
