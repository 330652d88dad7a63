// The shell's helpers and its routing of events, with the page's globals stubbed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shellApp } from './shell_app.mjs';

const answer = (status, statusText, body) => ({ ok: status >= 200 && status < 300, status, statusText, text: async () => body });

test('readAnswer tells the failure text', async () => {
  const { app } = shellApp();
  const cases = [
    [answer(200, 'OK', '{"status":"saved"}'), { ok: true, status: 200, statusText: 'OK', data: { status: 'saved' }, error: 'saved' }],
    [answer(500, 'Internal Server Error', '{"error":"Disk full"}'), { ok: false, status: 500, statusText: 'Internal Server Error', data: { error: 'Disk full' }, error: 'Disk full' }],
    [answer(404, 'Not Found', '{"status":"Agent not found"}'), { ok: false, status: 404, statusText: 'Not Found', data: { status: 'Agent not found' }, error: 'Agent not found' }],
    [answer(500, 'Internal Server Error', '{"error":"","status":""}'), { ok: false, status: 500, statusText: 'Internal Server Error', data: { error: '', status: '' }, error: '500 Internal Server Error' }],
    // The framework refuses in plain text; its words name what was wrong.
    [answer(400, 'Bad Request', 'Failed to parse the request body\n'), { ok: false, status: 400, statusText: 'Bad Request', data: null, error: 'Failed to parse the request body' }],
    [answer(422, 'Unprocessable Entity', '"gateway_port: out of range"'), { ok: false, status: 422, statusText: 'Unprocessable Entity', data: 'gateway_port: out of range', error: 'gateway_port: out of range' }],
    [answer(503, 'Service Unavailable', ' \n'), { ok: false, status: 503, statusText: 'Service Unavailable', data: null, error: '503 Service Unavailable' }],
    [answer(502, 'Bad Gateway', '{"error":{"code":1}}'), { ok: false, status: 502, statusText: 'Bad Gateway', data: { error: { code: 1 } }, error: '502 Bad Gateway' }],
  ];
  for (const [response, want] of cases) assert.deepEqual(JSON.parse(JSON.stringify(await app.readAnswer(response))), want);
});

test('failureOf takes a refusal the server answered with 200 as a failure', async () => {
  const { app } = shellApp();
  const failed = (body) => answer(500, 'Internal Server Error', body);
  const cases = [
    [answer(200, 'OK', '{"status":"Settings saved"}'), null],
    [answer(200, 'OK', ''), null],
    [answer(200, 'OK', '{"status":"Failed to save memory"}'), 'Failed to save memory'],
    [answer(200, 'OK', '{"status":"Invalid agent name"}'), 'Invalid agent name'],
    [answer(200, 'OK', '{"status":"Errors fixed: 2"}'), null],
    [answer(200, 'OK', '{"error":"Disk full"}'), 'Disk full'],
    [failed('{"error":"Disk full","status":"x"}'), 'Disk full'],
    [failed('{"status":"Agent not found"}'), 'Agent not found'],
    [failed('{"error":"","status":""}'), '500 Internal Server Error'],
    [failed('not json'), 'not json'],
    [failed(''), '500 Internal Server Error'],
  ];
  for (const [response, want] of cases) {
    const read = await app.readAnswer(response);
    assert.equal(app.failureOf(read), want, JSON.stringify(read.data));
  }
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

test('a request that never reaches the daemon is said on the page until one does', async () => {
  let reachable = false;
  const { app } = shellApp({
    fetch: async () => {
      if (!reachable) throw new TypeError('Failed to fetch');
      return answer(200, 'OK', '{"agents":["Beta"]}');
    },
  });
  await assert.rejects(app.request('/api/skills'), { message: 'Failed to fetch' });
  assert.equal(app.requestNotice, 'The daemon could not be reached.');
  await assert.rejects(app.postJson('/api/skills', { id: 's' }), TypeError);
  assert.equal(app.requestNotice, 'The daemon could not be reached.');
  reachable = true;
  assert.deepEqual(JSON.parse(JSON.stringify((await app.request('/api/agents')).data)), { agents: ['Beta'] });
  assert.equal(app.requestNotice, '');
});
