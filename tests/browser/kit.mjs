// What every browser test uses: a fake model service, the daemon under test in a temporary
// home, and a headless Chromium page that may reach nothing but 127.0.0.1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { shellApp } from '../ui/shell_app.mjs';

// The sidebar's entries as the shell (app.js) declares them, in its order: { id, label }. A
// view added there is what the tests that visit every view visit.
export const NAV_ITEMS = Array.from(shellApp().app.navItems, ({ id, label }) => ({ id, label }));

const LOOPBACK = '127.0.0.1';
const PLANNING_MARKER = 'Create a step-by-step plan for the following objective:';
// Everything but loopback goes to a proxy on a closed port, so a request that leaves
// 127.0.0.1 fails in the browser itself; no request waits on the test process to be let through.
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--proxy-server=http://127.0.0.1:9'];

// Daemons still running when the test process ends are killed with it.
const running = new Set();
process.on('exit', () => { for (const child of running) child.kill('SIGKILL'); });

const tempDir = (prefix) => fs.mkdtemp(path.join(os.tmpdir(), prefix));

async function readBody(request) {
  const parts = [];
  for await (const part of request) parts.push(part);
  return Buffer.concat(parts).toString('utf8');
}

function sendJson(response, status, value) {
  const body = JSON.stringify(value);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  response.end(body);
}

function sendNotFound(response) {
  response.writeHead(404, { 'Content-Type': 'text/plain' });
  response.end('not found');
}

// Starts `server` on a free port of 127.0.0.1; resolves with its address.
async function listenOnLoopback(server) {
  server.listen(0, LOOPBACK);
  await once(server, 'listening');
  return `http://${LOOPBACK}:${server.address().port}`;
}

// A port of 127.0.0.1 this test process holds, where every connection is closed at once: the
// chat services a saved channel would call, so that no service of the machine answers there.
const closedServer = net.createServer((socket) => socket.destroy());
export const CLOSED_URL = await listenOnLoopback(closedServer);
closedServer.unref();

const completionChunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

// A fake model service on 127.0.0.1 speaking the chat-completions API the daemon is
// configured with (provider "ollama" at `chatBase`). A planning request is answered with the
// scripted plan (default: no steps); every other prompt with the scripted answer, streamed
// piece by piece when the request asks for a stream. `hold(n)` stops every stream after its
// first n pieces until `release()`, so a test can look at a half-streamed answer.
export async function startFakeLlm() {
  let plan = '[]';
  let pieces = ['Hello ', 'from the fake'];
  let models = ['test-model'];
  let error = null;
  let heldAfter = null;
  let releaseHeld = null;
  let held = null;
  const requests = [];

  const streamAnswer = async (response) => {
    response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    response.write(completionChunk({ role: 'assistant' }));
    for (let i = 0; i < pieces.length; i += 1) {
      if (i === heldAfter && held) await held;
      response.write(completionChunk({ content: pieces[i] }));
    }
    response.write(completionChunk({}, 'stop'));
    response.end('data: [DONE]\n\n');
  };

  const server = http.createServer(async (request, response) => {
    const text = await readBody(request);
    let body;
    try { body = JSON.parse(text); } catch { body = null; }
    const messages = Array.isArray(body?.messages) ? body.messages : [];
    const prompt = messages.map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');
    const url = new URL(request.url, `http://${LOOPBACK}`);
    requests.push({ method: request.method, path: url.pathname, body, prompt });

    if (error) {
      response.writeHead(error.status, { 'Content-Type': 'text/plain' });
      response.end(error.body);
    } else if (request.method === 'GET' && url.pathname.endsWith('/models')) {
      sendJson(response, 200, { object: 'list', data: models.map((id) => ({ id, object: 'model' })) });
    } else if (request.method === 'GET' && url.pathname.endsWith('/api/tags')) {
      sendJson(response, 200, { models: models.map((name) => ({ name })) });
    } else if (url.pathname.endsWith('/embeddings')) {
      sendJson(response, 200, { object: 'list', data: [{ object: 'embedding', index: 0, embedding: [0.25, -0.5, 1.0] }] });
    } else if (url.pathname.endsWith('/chat/completions')) {
      const planning = prompt.includes(PLANNING_MARKER);
      if (!planning && body?.stream === true) {
        await streamAnswer(response);
      } else {
        const content = planning ? plan : pieces.join('');
        sendJson(response, 200, { id: 'chatcmpl-1', choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] });
      }
    } else {
      sendNotFound(response);
    }
  });
  const url = await listenOnLoopback(server);

  return {
    url,
    chatBase: `${url}/v1`,
    requests,
    // The final answer: one text, or the pieces of its stream.
    setAnswer(answer) { pieces = Array.isArray(answer) ? answer : [answer]; },
    // The planning reply: a list of steps ({ description, tool_to_use, tool_input, expected_outcome }) or raw text.
    setPlan(steps) { plan = typeof steps === 'string' ? steps : JSON.stringify(steps); },
    setModels(ids) { models = ids; },
    // Every route answers `status` with `body` until clearError().
    setError(status, body = 'model failure') { error = { status, body }; },
    clearError() { error = null; },
    hold(afterPieces) {
      heldAfter = afterPieces;
      held = new Promise((resolve) => { releaseHeld = resolve; });
    },
    release() {
      releaseHeld?.();
      held = null;
      heldAfter = null;
    },
    // The prompts of final-answer requests (planning requests left out).
    answerPrompts() { return requests.filter((r) => r.prompt && !r.prompt.includes(PLANNING_MARKER)).map((r) => r.prompt); },
    async stop() {
      this.release();
      server.closeAllConnections();
      server.close();
    },
  };
}

// A fake update server on 127.0.0.1 offering `version` (newer than any build) at its own
// address; `requests` lists the paths asked for.
export async function startFakeUpdateServer({ version = '99.0.0', changelog = 'Fixes' } = {}) {
  const requests = [];
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, `http://${LOOPBACK}`);
    requests.push(pathname);
    if (pathname === '/api/update_check.php') {
      sendJson(response, 200, { version, download_url: `${url}/files/tarvenix`, changelog });
    } else {
      sendNotFound(response);
    }
  });
  const url = await listenOnLoopback(server);
  return {
    url,
    requests,
    async stop() {
      server.closeAllConnections();
      server.close();
    },
  };
}

async function freePort() {
  const probe = net.createServer();
  probe.listen(0, LOOPBACK);
  await once(probe, 'listening');
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

const tomlString = (text) => JSON.stringify(String(text));

function configText({ llm, port, password, requireApproval, extra }) {
  return [
    'llm_provider = "ollama"',
    'llm_api_key = ""',
    'llm_model = "test-model"',
    `llm_base_url = ${tomlString(llm ? llm.chatBase : `http://${LOOPBACK}:9/v1`)}`,
    'streaming = true',
    'search_provider = "duckduckgo"',
    'search_api_key = ""',
    `require_approval = ${requireApproval ? 'true' : 'false'}`,
    'gateway_bind_any = false',
    `gateway_port = ${port}`,
    ...(password ? [`web_password = ${tomlString(password)}`] : []),
    ...(extra ? [extra] : []),
    '',
  ].join('\n');
}

function daemonEnvironment(home) {
  const env = { ...process.env, HOME: home, NO_COLOR: '1', no_proxy: `${LOOPBACK},localhost`, NO_PROXY: `${LOOPBACK},localhost` };
  for (const name of ['USERPROFILE', 'http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[name];
  // A channel a test saves must never reach the real chat platforms.
  env.TARVENIX_TELEGRAM_API_URL ??= CLOSED_URL;
  env.TARVENIX_WHATSAPP_API_URL ??= CLOSED_URL;
  return env;
}

const LISTENING = /Web interface listening on http:\/\/[^:\s]+:(\d+)\n/;

// Runs TARVENIX_BINARY as the daemon in a fresh temporary HOME whose configuration uses the
// fake model `llm` on a free port of 127.0.0.1 (plus `password` as the web password and the
// TOML lines `extra`). `prepare(home)` may write files before the start. Unless `provider` is
// false, a model provider profile "Fake" for `llm` is saved as the default (without any
// profile the page opens with the settings view's "add your first provider" dialog). Resolves once
// the web server listens, with { url, port, home, output(), stop(), restart() }; restart
// keeps the home and the port.
export async function startDaemon({ llm, password, prepare, requireApproval = true, extra, provider = true } = {}) {
  const binary = process.env.TARVENIX_BINARY;
  if (!binary) throw new Error('TARVENIX_BINARY must name the built tarvenix program');
  const home = await tempDir('tarvenix-home-');
  const port = await freePort();
  await fs.mkdir(path.join(home, '.tarvenix'), { recursive: true });
  await fs.writeFile(path.join(home, '.tarvenix', 'config.toml'), configText({ llm, port, password, requireApproval, extra }));
  if (prepare) await prepare(home);

  let child = null;
  let output = '';
  const launch = async () => {
    output = '';
    child = spawn(binary, [], { cwd: home, env: daemonEnvironment(home), stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    const exited = once(child, 'exit').then(() => running.delete(child));
    child.exited = exited;
    const listening = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the daemon did not start listening:\n${output}`)), 30000);
      const look = () => {
        if (LISTENING.test(output)) { clearTimeout(timer); resolve(); }
      };
      child.stdout.on('data', (data) => { output += data; look(); });
      child.stderr.on('data', (data) => { output += data; });
      exited.then(() => { clearTimeout(timer); reject(new Error(`the daemon ended before listening:\n${output}`)); });
    });
    await listening;
  };
  const halt = async () => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGINT');
    const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await child.exited;
    clearTimeout(killer);
  };

  await launch();
  const url = `http://${LOOPBACK}:${port}`;
  // The page asks for a model provider profile before anything else while none exists.
  if (llm && provider) {
    const saved = await api(url, '/api/llm_providers', {
      method: 'POST',
      password,
      body: { name: 'Fake', driver: 'ollama', base_url: llm.chatBase, model: 'test-model', temperature: 0, thinking: 0, api_key: '', is_default: 1 },
    });
    if (saved.status !== 200) throw new Error(`saving the model provider failed: ${saved.status} ${JSON.stringify(saved.data)}`);
  }
  return {
    url,
    port,
    home,
    output: () => output,
    async restart() { await halt(); await launch(); },
    async stop() {
      await halt();
      await fs.rm(home, { recursive: true, force: true });
    },
  };
}

// The fake model and the daemon of one test file (`options` as for startDaemon, the model
// given): started before the file's tests, then `ready(rig)` when given, stopped after them.
// Read `rig.llm` and `rig.daemon` inside tests and hooks.
export function daemonPerFile(options = {}, ready = null) {
  const rig = { llm: null, daemon: null };
  before(async () => {
    rig.llm = await startFakeLlm();
    rig.daemon = await startDaemon({ ...options, llm: rig.llm });
    if (ready) await ready(rig);
  });
  after(async () => {
    await rig.daemon?.stop();
    await rig.llm?.stop();
  });
  return rig;
}

const isLoopback = (address) => {
  try {
    return new URL(address).hostname === LOOPBACK;
  } catch {
    return false;
  }
};

// Waits until the page has shown a dialog with exactly `message`.
export const waitForDialog = (view, message) =>
  waitFor(() => view.dialogs.find((d) => d.message === message), { what: `the dialog "${message}"` });

// Ends what a test started for itself (its page, daemon and fake model), once the page is seen
// to have stayed on 127.0.0.1 without a page error.
export async function closeChecked({ view, daemon, llm }) {
  assert.deepEqual(view.outside, [], 'the page reached past 127.0.0.1');
  assert.deepEqual(view.errors.filter((e) => e.startsWith('page error')), []);
  await view.close();
  await daemon.stop();
  await llm.stop();
}

// One headless Chromium a test file, started by its first page and ended after its tests; each
// page gets a context of its own, as fresh as a new profile and far cheaper to make.
let browserStarted = null;
const sharedBrowser = () => {
  browserStarted ??= chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  return browserStarted;
};
after(async () => { if (browserStarted) await (await browserStarted).close(); });

// A headless Chromium page in a fresh context on `url`. Every request that leaves 127.0.0.1
// fails and its address is recorded in `outside`; page errors and console errors gather in
// `errors`; dialogs are recorded in `dialogs` ({ type, message }) and answered by the handler
// given to onDialog (it receives playwright's Dialog and must accept or dismiss it); without
// one alerts are accepted and confirmations and prompts dismissed. With `password`, the
// browser answers the web password's challenge. Resolves after the first load.
export async function openPage(url, { password, viewport = { width: 1280, height: 800 }, wait = 'load' } = {}) {
  const context = await (await sharedBrowser()).newContext({
    viewport,
    // The scan line's endless animation would keep every test page repainting.
    reducedMotion: 'reduce',
    ...(password ? { httpCredentials: { username: 'operator', password } } : {}),
  });
  const outside = [];
  const errors = [];
  const dialogs = [];
  let dialogHandler = null;

  context.on('request', (request) => {
    const address = request.url();
    if (/^(https?|wss?):/.test(address) && !isLoopback(address)) outside.push(address);
  });
  const page = await context.newPage();
  page.on('websocket', (socket) => { if (!isLoopback(socket.url())) outside.push(socket.url()); });
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  // The browser's own favicon request is answered 404, as the page names no icon.
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) errors.push(message.text());
  });
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (dialogHandler) return dialogHandler(dialog);
    return dialog.type() === 'alert' ? dialog.accept() : dialog.dismiss();
  });

  if (url) await page.goto(url, { waitUntil: wait });
  return {
    page,
    context,
    outside,
    errors,
    dialogs,
    onDialog(handler) { dialogHandler = handler; },
    async close() { await context.close(); },
  };
}

// Polls `probe` until it returns a truthy value (which it resolves with), at most `timeout` ms.
export async function waitFor(probe, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// A JSON request to the daemon's API from the test itself: { status, data }.
export async function api(daemonUrl, route, { method = 'GET', body, password } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (password) headers.Authorization = `Basic ${Buffer.from(`operator:${password}`).toString('base64')}`;
  const response = await fetch(new URL(route, daemonUrl), { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await response.text();
  let data;
  try { data = JSON.parse(text); } catch { data = text; }
  return { status: response.status, data };
}
