// The JavaScript lint, beside the JSDoc type check: ESLint's recommended rules, which
// catch faults the type check does not (duplicate keys, unreachable code, constant
// conditions, unused variables, misspelt globals in the content and tools). Run by the
// test style.lint:
//   node node_modules/eslint/bin/eslint.js .
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['build/**', 'node_modules/**'] },
  js.configs.recommended,
  {
    languageOptions: {
      ecmaVersion: 2022,
      globals: { ...globals.node },
    },
    rules: {
      // A caught error that is not read is the common way to say "any failure".
      'no-unused-vars': ['error', { caughtErrors: 'none' }],
      // `this._x = this._x` declares a field that an accessor keeps, for the JSDoc check.
      'no-self-assign': ['error', { props: false }],
    },
  },
  {
    // Classic scripts of the pages: the browser's globals, three.js and what the
    // launcher's bridge and the engine put on the window.
    files: ['content/**/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: { ...globals.browser, THREE: 'readonly', Engine: 'writable', Multiplayer: 'writable' },
    },
  },
  {
    // Tests and benchmarks hand functions to pages (page.evaluate), which read the page's
    // own globals: names they use are the page's, not this file's.
    files: ['tests/**', 'bench/**'],
    languageOptions: { globals: { ...globals.browser } },
    rules: { 'no-undef': 'off' },
  },
];
