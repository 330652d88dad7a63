// The shell's helpers and its routing of events, with the page's globals stubbed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const shellSource = readFileSync(new URL('../../src/web/static/app.js', import.meta.url), 'utf8');

// Runs app.js against stubs and gives its application object plus what it called.
function shellApp() {
  const calls = [];
  let root = null;
  const context = {
    console: { log() {}, warn() {}, error() {} },
    setTimeout() {}, setInterval() {},
    location: { protocol: 'http:', host: '127.0.0.1:1', hostname: '127.0.0.1', port: '1' },
    fetch: async () => { throw new Error('offline'); },
    WebSocket: class { constructor(url) { calls.push(['ws', url]); } },
    Vue: { reactive: (o) => o, createApp: (options) => { root = options; return { mount() {} }; } },
    DOMPurify: { addHook() {}, sanitize: (html) => html },
    alert() {}, confirm: () => false,
    document: { addEventListener() {}, querySelectorAll: () => [] },
    TarvenixViews: [{ id: 'chat', setup(app) { app.handleChatEvent = (p) => calls.push(['chat', p]); } },
      { id: 'dashboard', setup(app) { app.fetchDashboardStats = () => calls.push(['stats']); } }],
  };
  context.window = context;
  vm.runInNewContext(shellSource, context);
  const app = root.setup();
  calls.length = 0;
  return { app, calls };
}

const answer = (status, statusText, body) => ({ ok: status >= 200 && status < 300, status, statusText, text: async () => body });

test('readAnswer tells the failure text', async () => {
  const { app } = shellApp();
  const cases = [
    [answer(200, 'OK', '{"status":"saved"}'), { ok: true, status: 200, data: { status: 'saved' }, error: '200 OK' }],
    [answer(500, 'Internal Server Error', '{"error":"Disk full"}'), { ok: false, status: 500, data: { error: 'Disk full' }, error: 'Disk full' }],
    [answer(400, 'Bad Request', 'Failed to parse the request body'), { ok: false, status: 400, data: null, error: '400 Bad Request' }],
    [answer(502, 'Bad Gateway', '{"error":{"code":1}}'), { ok: false, status: 502, data: { error: { code: 1 } }, error: '502 Bad Gateway' }],
  ];
  for (const [response, want] of cases) assert.deepEqual(JSON.parse(JSON.stringify(await app.readAnswer(response))), want);
});

test('failureOf takes a refusal the server answered with 200 as a failure', () => {
  const { app } = shellApp();
  const read = (ok, data, error = ok ? '200 OK' : '500 Internal Server Error') => ({ ok, data, error });
  const cases = [
    [read(true, { status: 'Settings saved' }), null],
    [read(true, null), null],
    [read(true, { status: 'Failed to save memory' }), 'Failed to save memory'],
    [read(true, { status: 'Invalid agent name' }), 'Invalid agent name'],
    [read(true, { status: 'Errors fixed: 2' }), null],
    [read(true, { error: 'Disk full' }), 'Disk full'],
    [read(false, { error: 'Disk full', status: 'x' }, 'Disk full'), 'Disk full'],
    [read(false, { status: 'Agent not found' }), 'Agent not found'],
    [read(false, { error: '', status: '' }), '500 Internal Server Error'],
    [read(false, null), '500 Internal Server Error'],
  ];
  for (const [answer, want] of cases) assert.equal(app.failureOf(answer), want, JSON.stringify(answer));
});

test('numberOrNull leaves an empty field unset', () => {
  const { app } = shellApp();
  const cases = [['', null], ['   ', null], [null, null], [undefined, null], ['0', 0], [0, 0], ['3000', 3000], [' 2.5 ', 2.5], ['abc', null]];
  for (const [value, want] of cases) assert.equal(app.numberOrNull(value), want, JSON.stringify(value));
  assert.equal(app.SECRET_MASK, '\u2022'.repeat(8));
});

test('events go to the log, the chat or the statistics by their agent', () => {
  const cases = [
    [{ TaskStart: { agent: 'Alpha', task: 't' } }, 1, ['chat']],
    [{ TaskProgress: { agent: 'Alpha', chunk: 'x' } }, 0, ['chat']],
    [{ ApprovalNeeded: { agent: 'Alpha', context: 'c', id: '1' } }, 1, ['chat']],
    [{ TaskProgress: { agent: 'Beta', chunk: 'x' } }, 0, []],
    [{ TaskEnd: { agent: 'Beta', result: 'r' } }, 1, ['stats']],
    [{ ToolExecuted: { agent: 'Beta', tool: 'shell', input: {}, output: '' } }, 1, ['stats']],
    [{ Custom: { event_name: 'n', payload: {} } }, 1, []],
    [{ Unknown: {} }, 1, []],
  ];
  for (const [payload, logged, routed] of cases) {
    const { app, calls } = shellApp();
    app.routeEvent(payload);
    assert.equal(app.events.length, logged, JSON.stringify(payload));
    assert.deepEqual(calls.map((c) => c[0]), routed, JSON.stringify(payload));
    if (logged) assert.equal(app.events[0].payload, payload);
  }
});

test('a network failure of the agent list leaves only Alpha', async () => {
  const { app } = shellApp();
  await app.fetchAgents();
  assert.deepEqual([...app.agentsList], ['Alpha']);
  assert.equal(app.selectedAgentName, 'Alpha');
});
