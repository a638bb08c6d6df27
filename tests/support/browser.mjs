// Headless Chromium for the page tests and benchmarks: Debian's browser with the flags that the
// tests need, and the CDN's three.js addresses answered from the npm copy, so that the pages'
// integrity checks run against the very bytes that the CDN serves.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = process.env.STUDORA_ROOT || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const THREE_DIR = path.join(ROOT, 'node_modules/three');
export const ARTIFACTS = path.join(ROOT, 'test-artifacts');

export const CHROMIUM = process.env.STUDORA_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--use-angle=swiftshader',
  '--enable-unsafe-swiftshader',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

const CDN_PREFIX = 'https://cdn.jsdelivr.net/npm/three@0.128.0/';

/** Launches headless Chromium; the caller closes it (see `withBrowser`). */
export function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
}

/**
 * Answers https://cdn.jsdelivr.net/npm/three@0.128.0/<file> from node_modules/three/<file>
 * with the CORS header that a crossorigin script needs; anything else on the CDN is a 404.
 * `tamper` (optional) changes the bytes, to show that the integrity check refuses them.
 * @param {{ route: import('playwright-core').Page['route'] }} target a page or browser context
 * @param {{ tamper?: (body: Buffer) => Buffer }} [options]
 */
export async function routeCdn(target, { tamper } = {}) {
  await target.route('https://cdn.jsdelivr.net/**', async (route) => {
    const url = route.request().url();
    const headers = { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/javascript' };
    const rel = url.startsWith(CDN_PREFIX) ? decodeURIComponent(url.slice(CDN_PREFIX.length).split('?')[0]) : null;
    const file = rel && path.resolve(THREE_DIR, rel);
    if (!file || !file.startsWith(THREE_DIR + path.sep) || !fs.existsSync(file)) {
      await route.fulfill({ status: 404, headers, body: 'not found' });
      return;
    }
    /** @type {Buffer} */
    let body = fs.readFileSync(file);
    if (tamper) body = tamper(body);
    await route.fulfill({ status: 200, headers, body });
  });
}

/** A new browser context with the CDN routed; options go to browser.newContext. */
export async function newContext(browser, options = {}, cdn = {}) {
  const context = await browser.newContext({ viewport: { width: 960, height: 600 }, ...options });
  await routeCdn(context, cdn);
  return context;
}

/** Collects uncaught page errors and console errors, for tests that want a clean page. */
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  return errors;
}

/** Runs `fn(browser)` and always closes the browser afterwards. */
export async function withBrowser(fn, extraArgs) {
  const browser = await launch(extraArgs);
  try {
    return await fn(browser);
  } finally {
    await browser.close();
  }
}

export function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

/** The origin the engine's own browser tests serve their page from. */
export const ENGINE_ORIGIN = 'http://engine.test';

/** The scripts an engine page loads, by the path it asks for, from the source tree. */
export const ENGINE_FILES = {
  '/three.js': 'node_modules/three/build/three.js',
  '/GLTFLoader.js': 'node_modules/three/examples/js/loaders/GLTFLoader.js',
  '/textures.js': 'content/textures/textures.js',
  '/models.js': 'content/models/models.js',
  '/engine.js': 'content/engine/engine.js',
};

/**
 * Answers the engine origin in `context`: its root with the page `html()` makes, the
 * scripts of `files` from the source tree, anything else with a 404.
 * @param {import('playwright-core').BrowserContext} context
 * @param {() => string} html
 * @param {Record<string, string>} [files]
 */
export async function serveEnginePage(context, html, files = ENGINE_FILES) {
  await context.route(`${ENGINE_ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/') return route.fulfill({ status: 200, contentType: 'text/html', body: html() });
    const rel = files[url.pathname];
    if (!rel) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ status: 200, contentType: 'application/javascript', body: fs.readFileSync(path.join(ROOT, rel)) });
  });
}
