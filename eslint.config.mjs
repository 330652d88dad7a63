// ESLint for the browser interface's scripts, the tests that drive them and the page benchmark
// (the ui.lint test). The recommended rules; the code's own style is left to it.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['build*/', 'node_modules/', '.deps/'] },
  js.configs.recommended,
  {
    // Classic scripts sharing the page's libraries; appearance.js also serves node's tests.
    files: ['src/web/static/**/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: { ...globals.browser, Vue: 'readonly', marked: 'readonly', DOMPurify: 'readonly', TarvenixKit: 'readonly', module: 'readonly' },
    },
  },
  {
    // Node modules (tests, benchmarks, build steps); the functions they hand to page.evaluate
    // run in the page.
    files: ['tests/**/*.mjs', 'bench/**/*.mjs', 'src/web/*.mjs'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
];
