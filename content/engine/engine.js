/* Studora engine: the brick world, its player, figures, input and camera.
 * One classic script on three.js r128 (the page global THREE, and THREE.GLTFLoader when present).
 * It attaches one page global, Engine, at the end.
 */
(function (global) {
  'use strict';

  // ==== Constants ==========================================================

  // ==== Map records ========================================================

  // ==== Renderer, textures and materials ===================================

  // ==== Turned-part geometry ===============================================

  // ==== World ==============================================================

  // ==== Character figures ==================================================

  // ==== Player =============================================================

  class Player { constructor() {} }

  // ==== Movement input =====================================================

  const keys = {};
  function moveInput() { return { x: 0, z: 0 }; }
  function touchControls() { return { x: 0, y: 0, jump: false }; }

  // ==== Follow camera ======================================================

  class FollowCam { constructor() {} }

  // ==== Exports ============================================================

  global.Engine = {
    LAYER: LAYER,
    BASE_SIZE: BASE_SIZE,
    COLORS: COLORS,
    DEG: DEG,
    createRenderer: createRenderer,
    World: World,
    normalizeMap: normalizeMap,
    textureNames: textureNames,
    isTurned: isTurned,
    turnedBox: turnedBox,
    Player: Player,
    FollowCam: FollowCam,
    keys: keys,
    moveInput: moveInput,
    touchControls: touchControls,
    makeFigure: makeFigure,
    newFigure: newFigure,
    animateFigure: animateFigure,
  };
})(typeof window !== 'undefined' ? window : globalThis);
