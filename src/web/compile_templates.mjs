// Compiles the interface's templates to render functions when the program is built, so that
// the page runs Vue's runtime-only build and compiles nothing in the browser. The page's own
// scripts run here, in the page's order, with stand-ins for the browser, until the shell
// hands its root component to Vue: what is compiled is the very markup the page would build.
// Then Vue, the page's scripts and the render functions become the page's one script,
// minified: as separate files the page waited for them in waves of six connections, and
// parsed their comments and indentation.
// Usage: node compile_templates.mjs <static folder> <Vue runtime file> <page script file>
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { compile } from '@vue/compiler-dom';
import { transformSync } from 'esbuild';

const [staticDir, vueRuntime, output] = process.argv.slice(2);

// The page's scripts in the order they run: the shell (app.js) last, once every view has
// declared itself; the render functions go in just before it.
const PAGE_SCRIPTS = [
  'appearance.js', 'kit.js', 'views/dashboard.js', 'views/chat.js', 'views/events.js', 'views/memory.js',
  'views/agents.js', 'views/heartbeat.js', 'views/doctor.js', 'views/skills.js', 'views/credentials.js',
  'views/tools.js', 'views/channels.js', 'views/appearance.js', 'views/profile.js', 'views/settings.js', 'app.js',
];
const sourceOf = (name) => readFileSync(path.join(staticDir, name), 'utf8');
// A script of the folder left out of the list would be carried but never run.
const unlisted = readdirSync(staticDir, { recursive: true })
  .filter((name) => name.endsWith('.js') && !PAGE_SCRIPTS.includes(name.split(path.sep).join('/')));
if (unlisted.length > 0) throw new Error(`scripts not in the page's list: ${unlisted.join(', ')}`);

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
  setTimeout() {}, setInterval() {}, queueMicrotask: (run) => run(),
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

for (const name of PAGE_SCRIPTS.filter((n) => n === 'kit.js' || n === 'app.js' || n.startsWith('views/'))) {
  try {
    vm.runInContext(sourceOf(name), page, { filename: name });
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
const rendersScript = `window.TarvenixRenders = {
${renders.join('\n')}
};
`;

// Every script is strict, so one directive at the top keeps them so; each still starts on a
// statement of its own. Top-level names stay as they are (no format is set): the scripts
// meet through them.
const parts = [readFileSync(vueRuntime, 'utf8'), ...PAGE_SCRIPTS.slice(0, -1).map(sourceOf), rendersScript, sourceOf('app.js')];
const { code } = transformSync(`'use strict';\n${parts.join('\n;\n')}`, {
  loader: 'js', minify: true, charset: 'utf8', legalComments: 'inline',
  banner: "// Generated from Vue's runtime and the interface's scripts and templates; do not edit.",
});
writeFileSync(output, code);
