// Minimal PNG writer for the generated content. The image data is stored in uncompressed
// deflate blocks, so the bytes depend on nothing but the pixels (no zlib build or CPU
// specific output), and the committed files regenerate identically everywhere.

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

/** CRC-32 of a byte sequence, as PNG chunks use it. */
export function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (const x of bytes) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

/** A zlib stream holding `data` in stored (uncompressed) deflate blocks. */
export function zlibStored(data) {
  const out = [Buffer.from([0x78, 0x01])];
  let pos = 0;
  do {
    const len = Math.min(65535, data.length - pos);
    const head = Buffer.alloc(5);
    head[0] = pos + len >= data.length ? 1 : 0;
    head.writeUInt16LE(len, 1);
    head.writeUInt16LE(~len & 0xffff, 3);
    out.push(head, data.subarray(pos, pos + len));
    pos += len;
  } while (pos < data.length);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(adler32(data));
  out.push(tail);
  return Buffer.concat(out);
}

/** One PNG chunk: length, type, data and the CRC of type and data. */
export function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/**
 * Encodes a PNG.
 * @param {number} width
 * @param {number} height
 * @param {number} colorType 0 grey, 2 RGB, 6 RGBA
 * @param {number} bitDepth
 * @param {Buffer[]} rows packed scan lines without the filter byte
 * @param {(raw: Buffer) => Buffer} [compress] the zlib stream of the filtered rows; stored
 *   blocks by default, so that the bytes depend on the pixels alone
 */
export function encodePng(width, height, colorType, bitDepth, rows, compress = zlibStored) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = bitDepth;
  ihdr[9] = colorType;
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // no interlace
  const raw = Buffer.concat(rows.map((r) => Buffer.concat([Buffer.from([0]), r])));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', compress(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** An RGB picture (8 bits a channel) from a function of the pixel giving 0xRRGGBB. */
export function rgbPng(width, height, pixel) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(width * 3);
    for (let x = 0; x < width; x++) {
      const c = pixel(x, y);
      row[x * 3] = (c >> 16) & 0xff;
      row[x * 3 + 1] = (c >> 8) & 0xff;
      row[x * 3 + 2] = c & 0xff;
    }
    rows.push(row);
  }
  return encodePng(width, height, 2, 8, rows);
}

/** A picture in which every pixel is opaque white (1-bit grey, the smallest form). */
export function whitePng(width, height) {
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.alloc(Math.ceil(width / 8), 0xff));
  return encodePng(width, height, 0, 1, rows);
}
