// The character model: a glTF 2.0 document of ten nodes (legs, arms, torso, a head of a
// cylinder between two flat cones, and hands), each with its own mesh, material and opaque
// white picture, everything embedded as data URIs.

import { whitePng } from './png.mjs';

const HALF_TURN_Z = [0, 0, 1, 0]; // quaternion x, y, z, w
const SEGMENTS = 24; // around the head's cylinder and cones

/** A box from (x0, y0, z0) to (x1, y1, z1): four vertices per face, outward normals. */
function box(x0, x1, y0, y1, z0, z1) {
  const faces = [
    // normal, then corners counter-clockwise seen from outside
    [[1, 0, 0], [[x1, y0, z1], [x1, y0, z0], [x1, y1, z0], [x1, y1, z1]]],
    [[-1, 0, 0], [[x0, y0, z0], [x0, y0, z1], [x0, y1, z1], [x0, y1, z0]]],
    [[0, 1, 0], [[x0, y1, z1], [x1, y1, z1], [x1, y1, z0], [x0, y1, z0]]],
    [[0, -1, 0], [[x0, y0, z0], [x1, y0, z0], [x1, y0, z1], [x0, y0, z1]]],
    [[0, 0, 1], [[x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]]],
    [[0, 0, -1], [[x1, y0, z0], [x0, y0, z0], [x0, y1, z0], [x1, y1, z0]]],
  ];
  const mesh = { pos: [], nrm: [], uv: [], idx: [] };
  const corners = [[0, 1], [1, 1], [1, 0], [0, 0]];
  for (const [n, quad] of faces) {
    const base = mesh.pos.length / 3;
    quad.forEach((v, i) => {
      mesh.pos.push(...v);
      mesh.nrm.push(...n);
      mesh.uv.push(...corners[i]);
    });
    mesh.idx.push(base, base + 1, base + 2, base, base + 2, base + 3);
  }
  return mesh;
}

const ring = (i) => {
  const a = (i / SEGMENTS) * Math.PI * 2;
  return [Math.cos(a), Math.sin(a)];
};

/** A disc of radius r at height y facing up (+1) or down (-1). */
function disc(mesh, r, y, facing) {
  const centre = mesh.pos.length / 3;
  mesh.pos.push(0, y, 0);
  mesh.nrm.push(0, facing, 0);
  mesh.uv.push(0.5, 0.5);
  for (let i = 0; i <= SEGMENTS; i++) {
    const [c, s] = ring(i);
    mesh.pos.push(r * c, y, r * s);
    mesh.nrm.push(0, facing, 0);
    mesh.uv.push(0.5 + c / 2, 0.5 + s / 2);
  }
  for (let i = 0; i < SEGMENTS; i++) {
    const a = centre + 1 + i;
    if (facing > 0) mesh.idx.push(centre, a + 1, a);
    else mesh.idx.push(centre, a, a + 1);
  }
}

/** An upright cylinder of radius r from y0 to y1, with caps. */
function cylinder(r, y0, y1) {
  const mesh = { pos: [], nrm: [], uv: [], idx: [] };
  for (let i = 0; i <= SEGMENTS; i++) {
    const [c, s] = ring(i);
    mesh.pos.push(r * c, y0, r * s, r * c, y1, r * s);
    mesh.nrm.push(c, 0, s, c, 0, s);
    mesh.uv.push(i / SEGMENTS, 1, i / SEGMENTS, 0);
  }
  for (let i = 0; i < SEGMENTS; i++) {
    const a = i * 2;
    mesh.idx.push(a, a + 1, a + 3, a, a + 3, a + 2);
  }
  disc(mesh, r, y1, 1);
  disc(mesh, r, y0, -1);
  return mesh;
}

/** A flat cone of radius r standing on y = 0 with its tip at y = h, closed below. */
function cone(r, h) {
  const mesh = { pos: [], nrm: [], uv: [], idx: [] };
  const slant = Math.hypot(r, h);
  for (let i = 0; i <= SEGMENTS; i++) {
    const [c, s] = ring(i);
    const nx = (c * h) / slant;
    const ny = r / slant;
    const nz = (s * h) / slant;
    mesh.pos.push(r * c, 0, r * s, 0, h, 0);
    mesh.nrm.push(nx, ny, nz, nx, ny, nz);
    mesh.uv.push(0.5 + c / 2, 0.5 + s / 2, 0.5, 0.5);
  }
  for (let i = 0; i < SEGMENTS; i++) {
    const a = i * 2;
    mesh.idx.push(a, a + 1, a + 2);
  }
  disc(mesh, r, 0, -1);
  return mesh;
}

const NODES = [
  { name: 'RightLeg', t: [0.5, 0.75, 0], mesh: () => box(-0.5, 0.5, -0.75, 1.25, -0.5, 0.5), px: 128 },
  { name: 'LeftLeg', t: [-0.5, 0.75, 0], mesh: () => box(-0.5, 0.5, -0.75, 1.25, -0.5, 0.5), px: 128 },
  { name: 'LeftArm', t: [-1.5, 2.75, 0], mesh: () => box(-0.5, 0.5, -0.6875, 1.25, -0.5, 0.5), px: 128 },
  { name: 'RightArm', t: [1.5, 2.75, 0], mesh: () => box(-0.5, 0.5, -0.6875, 1.25, -0.5, 0.5), px: 128 },
  { name: 'Torso', t: [0, 2.75, 0], mesh: () => box(-1, 1, -0.75, 1.25, -0.5, 0.5), px: 128 },
  { name: 'HeadUpperCone', t: [0, 5.15625, 0], mesh: () => cone(0.625, 0.0625), px: 64 },
  { name: 'HeadLowerCone', t: [0, 4.03125, 0], q: HALF_TURN_Z, mesh: () => cone(0.625, 0.0625), px: 64 },
  { name: 'HeadCylinder', t: [0, 4.03125, 0], mesh: () => cylinder(0.625, 0, 1.125), px: 64 },
  { name: 'RightHand', t: [1.5, 2.25, 0], q: HALF_TURN_Z, mesh: () => box(-0.5, 0.5, 0.1875, 0.25, -0.5, 0.5), px: 64 },
  { name: 'LeftHand', t: [-1.5, 2.25, 0], q: HALF_TURN_Z, mesh: () => box(-0.5, 0.5, 0.1875, 0.25, -0.5, 0.5), px: 64 },
];

const FLOAT = 5126;
const USHORT = 5123;
const ARRAY_BUFFER = 34962;
const ELEMENT_ARRAY_BUFFER = 34963;

/** Builds the character document. */
export function characterGltf() {
  const chunks = [];
  let length = 0;
  const bufferViews = [];
  const accessors = [];

  function view(bytes, target) {
    const pad = (4 - (length % 4)) % 4;
    if (pad) {
      chunks.push(Buffer.alloc(pad));
      length += pad;
    }
    bufferViews.push({ buffer: 0, byteOffset: length, byteLength: bytes.length, target });
    chunks.push(bytes);
    length += bytes.length;
    return bufferViews.length - 1;
  }

  function floats(values, size, withBounds) {
    const buf = Buffer.alloc(values.length * 4);
    values.forEach((v, i) => buf.writeFloatLE(v, i * 4));
    const acc = { bufferView: view(buf, ARRAY_BUFFER), componentType: FLOAT, count: values.length / size, type: size === 3 ? 'VEC3' : 'VEC2' };
    if (withBounds) {
      const min = [Infinity, Infinity, Infinity];
      const max = [-Infinity, -Infinity, -Infinity];
      for (let i = 0; i < values.length; i += 3) {
        for (let k = 0; k < 3; k++) {
          const v = Math.fround(values[i + k]) + 0;
          if (v < min[k]) min[k] = v;
          if (v > max[k]) max[k] = v;
        }
      }
      acc.min = min;
      acc.max = max;
    }
    accessors.push(acc);
    return accessors.length - 1;
  }

  function indices(values) {
    const buf = Buffer.alloc(values.length * 2);
    values.forEach((v, i) => buf.writeUInt16LE(v, i * 2));
    accessors.push({ bufferView: view(buf, ELEMENT_ARRAY_BUFFER), componentType: USHORT, count: values.length, type: 'SCALAR' });
    return accessors.length - 1;
  }

  const nodes = [];
  const meshes = [];
  const materials = [];
  const textures = [];
  const images = [];
  NODES.forEach((def, i) => {
    const m = def.mesh();
    const attributes = { POSITION: floats(m.pos, 3, true), NORMAL: floats(m.nrm, 3, false), TEXCOORD_0: floats(m.uv, 2, false) };
    meshes.push({ name: def.name, primitives: [{ mode: 4, attributes, indices: indices(m.idx), material: i }] });
    images.push({ name: def.name, mimeType: 'image/png', uri: 'data:image/png;base64,' + whitePng(def.px, def.px).toString('base64') });
    textures.push({ sampler: 0, source: i, name: def.name });
    materials.push({
      name: def.name,
      pbrMetallicRoughness: { metallicFactor: 0, roughnessFactor: 1, baseColorTexture: { index: i } },
      alphaMode: 'MASK',
      alphaCutoff: 0.05,
      doubleSided: true,
    });
    const node = { name: def.name, mesh: i, translation: def.t };
    if (def.q) node.rotation = def.q;
    nodes.push(node);
  });
  const buffer = Buffer.concat(chunks);

  return {
    asset: { version: '2.0', generator: 'Blockbench 5.2.2 glTF exporter' },
    scene: 0,
    scenes: [{ name: 'blockbench_export', nodes: nodes.map((_, i) => i) }],
    nodes,
    bufferViews,
    buffers: [{ byteLength: buffer.length, uri: 'data:application/octet-stream;base64,' + buffer.toString('base64') }],
    accessors,
    materials,
    textures,
    samplers: [{ magFilter: 9728, minFilter: 9728, wrapS: 33071, wrapT: 33071 }],
    images,
    meshes,
  };
}
