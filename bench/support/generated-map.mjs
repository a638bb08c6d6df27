// A deterministic large map for the benchmarks: random bricks and plates of mixed sizes over the
// baseplate, stacked higher as the count grows, in the named colours and a few numeric ones,
// half of them textured with "tile" and every eleventh turned 45 degrees about y (a few also
// about x), so that it has straight, quarter-turned and turned parts.

const COLOURS = ['red', 'orange', 'yellow', 'lime', 'green', 'teal', 'blue', 'purple', 'white', 'black', 0x8b5a2b, 0x777777];
const WIDTHS = [1, 2, 2, 3, 4, 6, 8];
const HEIGHTS = [0.4, 1.2, 1.2, 2.4];

/** Xorshift32: the same numbers on every run and machine. */
export function random(seed = 0x2545f491) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 4294967296;
  };
}

/**
 * A version-2 map record of `count` parts.
 * @param {number} count
 * @param {number} [seed]
 */
export function generatedMap(count, seed) {
  const rnd = random(seed);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const span = 150; // studs, inside the 160-stud baseplate
  const layers = Math.max(4, Math.round(count / 400)); // about the same ground density at any count
  const parts = [];
  for (let i = 0; i < count; i++) {
    const w = pick(WIDTHS);
    const h = pick(HEIGHTS);
    const d = pick(WIDTHS);
    const x = Math.round((rnd() - 0.5) * span);
    const z = Math.round((rnd() - 0.5) * span);
    const y = Math.floor(rnd() * layers) * 1.2 + h / 2;
    let r = [0, 0, 0];
    if (i % 11 === 10) r = i % 33 === 32 ? [45, 45, 0] : [0, 45, 0];
    else if (i % 7 === 3) r = [0, 90, 0];
    parts.push({ id: i + 1, n: 'Brick ' + i, p: [x, y, z], s: [w, h, d], r, c: pick(COLOURS), t: rnd() < 0.5 ? 'tile' : '', f: 0 });
  }
  // The spawn stays clear, so that the player stands on the baseplate in every run.
  for (const p of parts) if (Math.abs(p.p[0]) < 8 && Math.abs(p.p[2]) < 8) p.p[0] += p.p[0] < 0 ? -16 : 16;
  return { v: 2, name: 'Generated ' + count, spawn: [0, 0, 0], parts, folders: [] };
}
