// Compiles the interface's templates to render functions when the program is built, so that
// the page runs Vue's runtime-only build and compiles nothing in the browser. The page's own
// scripts run here, in index.html's order, with stand-ins for the browser, until the shell
// hands its root component to Vue: what is compiled is the very markup the page would build.
// Usage: node compile_templates.mjs <static folder> <output file>
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { compile } from '@vue/compiler-dom';

const [staticDir, output] = process.argv.slice(2);

// Answers every use, so that the scripts' set-up runs without a page: a property, a call and
// a `new` give the stand-in again; it is never a promise.
const anything = new Proxy(function anything() {}, {
  get: (_, key) => {
    if (key === Symbol.toPrimitive) return () => '';
    if (key === 'then') return undefined;
    return anything;
  },
  apply: () => anything,
  construct: () => anything,
});

const handedOver = Symbol('root component handed over');
let root = null;
const page = vm.createContext({
  console: { log() {}, info() {}, warn() {}, error() {} },
  setTimeout() {}, setInterval() {},
  document: anything, location: anything, navigator: anything, localStorage: anything,
  fetch: anything, WebSocket: anything, DOMPurify: anything, marked: anything,
  alert: anything, confirm: anything, MutationObserver: anything, ResizeObserver: anything, Node: anything,
  requestAnimationFrame: anything,
  Vue: new Proxy({
    reactive: (value) => value,
    createApp: (options) => { root = options; throw handedOver; },
  }, { get: (own, key) => (key in own ? own[key] : anything) }),
});
page.window = page;

const scripts = [...readFileSync(path.join(staticDir, 'index.html'), 'utf8').matchAll(/<script src="([^"?]+)/g)]
  .map((match) => match[1])
  .filter((name) => name === 'kit.js' || name === 'app.js' || name.startsWith('views/'));
for (const name of scripts) {
  try {
    vm.runInContext(readFileSync(path.join(staticDir, name), 'utf8'), page, { filename: name });
  } catch (error) {
    if (error !== handedOver) throw error;
  }
}
if (root === null) throw new Error('app.js never created its root component');

// The root's layout and each component's markup, by the names the shell looks them up under.
const templates = { layout: root.template };
for (const [name, component] of Object.entries(root.components ?? {})) templates[name] = component.template;

const renders = [];
for (const [name, template] of Object.entries(templates)) {
  const errors = [];
  const { code } = compile(template, {
    mode: 'function', prefixIdentifiers: true, hoistStatic: true, cacheHandlers: true,
    onError: (error) => errors.push(error),
  });
  if (errors.length > 0) throw new Error(`${name}: ${errors.map((e) => e.message).join('; ')}`);
  // The generated code holds no multi-line literal, so its indentation can go.
  renders.push(`${JSON.stringify(name)}: (function (Vue) {\n${code.replace(/^[ \t]+/gm, '')}\n})(Vue),`);
}
writeFileSync(output, `// Generated from the interface's templates; do not edit.
'use strict';
window.TarvenixRenders = {
${renders.join('\n')}
};
`);
