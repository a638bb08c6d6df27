// The page globals the content scripts share, for the JSDoc check (tsconfig.check.json).
import type { GLTFLoader as ExampleGLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader';

declare module 'three' {
  /** examples/js/loaders/GLTFLoader.js, loaded after three.js where a page wants models. */
  export const GLTFLoader: typeof ExampleGLTFLoader;
}

declare global {
  /** The engine script's one global; multiplayer.js adds Engine.Multiplayer. */
  var Engine: any;
  /** Built-in maps by key, as content/maps/<key>.js records them. */
  var MAPS: Record<string, unknown> | undefined;
  /** Models by name, parsed glTF documents (content/models/models.js). */
  var MODELS: Record<string, unknown> | undefined;
  /** Textures by name, PNG data URLs (content/textures/textures.js). */
  var TEXTURES: Record<string, string> | undefined;
}
