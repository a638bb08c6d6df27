// An independent SipHash (128-bit output) written with BigInt over byte arrays, used to
// cross-check the C++ hash. Prints one case per line:
//   <c> <d> <k0 hex> <k1 hex> <message hex> <first half hex> <second half hex>
const MASK = (1n << 64n) - 1n;
const rotl = (x, b) => ((x << BigInt(b)) | (x >> BigInt(64 - b))) & MASK;

function siphash128(c, d, k0, k1, bytes) {
  const v = [
    k0 ^ 0x736f6d6570736575n,
    k1 ^ 0x646f72616e646f6dn ^ 0xeen,
    k0 ^ 0x6c7967656e657261n,
    k1 ^ 0x7465646279746573n,
  ];
  const round = () => {
    v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32);
    v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16) ^ v[2];
    v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21) ^ v[0];
    v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32);
  };
  // Pad to a multiple of eight with zeros, the length's low byte last.
  const padded = new Uint8Array(Math.floor(bytes.length / 8) * 8 + 8);
  padded.set(bytes);
  padded[padded.length - 1] = bytes.length & 0xff;
  const view = new DataView(padded.buffer);
  for (let i = 0; i < padded.length; i += 8) {
    const m = view.getBigUint64(i, true);
    v[3] ^= m;
    for (let r = 0; r < c; r++) round();
    v[0] ^= m;
  }
  v[2] ^= 0xeen;
  for (let r = 0; r < d; r++) round();
  const first = v[0] ^ v[1] ^ v[2] ^ v[3];
  v[1] ^= 0xddn;
  for (let r = 0; r < d; r++) round();
  const second = v[0] ^ v[1] ^ v[2] ^ v[3];
  return [first, second];
}

// A small xorshift generator, so that the cases are the same on every run.
let state = 0x2545f491n;
const next = () => {
  state ^= (state << 13n) & 0xffffffffn; state ^= state >> 17n; state ^= (state << 5n) & 0xffffffffn;
  return Number(state & 0xffn);
};
const hex64 = (x) => x.toString(16).padStart(16, '0');
const lines = [];
for (const [c, d] of [[1, 3], [2, 4]]) {
  for (let len = 0; len <= 40; len++) {
    const bytes = Uint8Array.from({ length: len }, next);
    let k0 = 0n, k1 = 0n;
    for (let i = 0; i < 8; i++) { k0 = (k0 << 8n) | BigInt(next()); k1 = (k1 << 8n) | BigInt(next()); }
    if (len % 3 === 0) k0 = 0n;  // the bundle's first key is 0
    const [h1, h2] = siphash128(c, d, k0, k1, bytes);
    const msg = Buffer.from(bytes).toString('hex') || '-';
    lines.push(`${c} ${d} ${hex64(k0)} ${hex64(k1)} ${msg} ${hex64(h1)} ${hex64(h2)}`);
  }
}
process.stdout.write(lines.join('\n') + '\n');
