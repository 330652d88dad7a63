// Runs the shell (app.js) with the page's globals stubbed, so that tests use its real helpers.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const shellSource = readFileSync(new URL('../../src/web/static/app.js', import.meta.url), 'utf8');

// The shell's application object, with a chat and a dashboard view that record their calls,
// and what it called after start-up. Its requests go to `fetch`; by default none is answered.
export function shellApp({ fetch = async () => { throw new Error('offline'); } } = {}) {
  const calls = [];
  let root = null;
  const context = {
    console: { log() {}, warn() {}, error() {} },
    setTimeout() {}, setInterval() {}, queueMicrotask: (run) => run(),
    location: { protocol: 'http:', host: '127.0.0.1:1', hostname: '127.0.0.1', port: '1' },
    fetch,
    WebSocket: class { constructor(url) { calls.push(['ws', url]); } },
    Vue: { reactive: (o) => o, createApp: (options) => { root = options; return { mount() {} }; } },
    DOMPurify: { addHook() {}, sanitize: (html) => html },
    alert() {}, confirm: () => false,
    document: { addEventListener() {}, querySelectorAll: () => [] },
    TarvenixKit: { watchDialogs() {} },
    TarvenixViews: [{ id: 'chat', setup(app) { app.handleChatEvent = (p) => calls.push(['chat', p]); } },
      { id: 'dashboard', setup(app) { app.fetchDashboardStats = () => calls.push(['stats']); } }],
  };
  context.window = context;
  vm.runInNewContext(shellSource, context);
  const app = root.setup();
  calls.length = 0;
  return { app, calls };
}
