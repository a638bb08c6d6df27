// Every asset of the game's bundle that its pages load, with the media type the
// launcher serves it with.
export const bundleAssets = [
  ['/index.html', 'text/html'],
  ['/games/play/index.html', 'text/html'],
  ['/games/demo/index.html', 'text/html'],
  ['/engine/engine.js', 'text/javascript'],
  ['/engine/multiplayer.js', 'text/javascript'],
  ['/maps/demo.js', 'text/javascript'],
  ['/maps/brick-park.js', 'text/javascript'],
  ['/models/models.js', 'text/javascript'],
  ['/models/Character.gltf', 'text/html'],
  ['/textures/textures.js', 'text/javascript'],
  ['/textures/tile.png', 'image/png'],
];
