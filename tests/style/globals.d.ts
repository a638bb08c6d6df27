// The page globals the content scripts share, for the JSDoc check (tsconfig.check.json).
import type { GLTFLoader as ExampleGLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader';

declare module 'three' {
  /** examples/js/loaders/GLTFLoader.js, loaded after three.js where a page wants models. */
  export const GLTFLoader: typeof ExampleGLTFLoader;
}

/** A window of the launcher, as the host bridge offers it; every call answers later. */
interface HostWindow {
  close(): Promise<unknown>;
  isFullscreen(): Promise<boolean>;
  setFullscreen(on: boolean): Promise<unknown>;
  label(): Promise<string>;
  title(): Promise<string>;
  innerSize(): Promise<unknown>;
  outerSize(): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  isResizable(): Promise<boolean>;
}

declare global {
  /** The launcher's bridge (host/shell/bridge_script.cpp); absent in a plain browser. */
  var __HOST__:
    | {
        readonly window: { getCurrentWindow(): HostWindow };
        readonly app: { getName(): Promise<string>; getVersion(): Promise<string>; getIdentifier(): Promise<string> };
      }
    | undefined;
  /** The game and the launch token a launcher's play link gave the page, when it did. */
  var __GAME: unknown;
  var __LAUNCH_TOKEN: unknown;
  /** The engine script's one global; multiplayer.js adds Engine.Multiplayer. */
  var Engine: any;
  /** Built-in maps by key, as content/maps/<key>.js records them. */
  var MAPS: Record<string, unknown> | undefined;
  /** Models by name, parsed glTF documents (content/models/models.js). */
  var MODELS: Record<string, unknown> | undefined;
  /** Textures by name, PNG data URLs (content/textures/textures.js). */
  var TEXTURES: Record<string, string> | undefined;
}
