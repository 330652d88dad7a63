// Pure helpers of the dashboard, events, memory, heartbeat and doctor views, run outside a browser.
// A due time is read as local time: the zone is fixed to UTC+2 before any date is made.
process.env.TZ = 'Etc/GMT-2';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runView } from './run_view.mjs';

// Runs a view script as the page would and gives the members its setup adds; Vue's watchers
// (the events log following its newest entry) never fire here.
function viewApp(id) {
  const window = runView(id, { Vue: { watch() {}, nextTick() {} } });
  const view = window.TarvenixViews.find((v) => v.id === id);
  const app = {};
  view.setup(app);
  return app;
}

test('dashboard number formats', () => {
  const app = viewApp('dashboard');
  const uptimes = [
    [59, '59s'], [0, '0s'], [60, '1m 0s'], [3600, '1h 0m 0s'], [3725, '1h 2m 5s'],
    [86400, '1d 0h 0m 0s'], [90061, '1d 1h 1m 1s'], [undefined, '0s'], [null, '0s'], ['12', '0s'], [NaN, '0s'],
  ];
  for (const [seconds, want] of uptimes) assert.equal(app.formatUptime(seconds), want, String(seconds));
  const money = [[0.00012, '$0.0001'], [0, '$0.0000'], [undefined, '$0.0000'], [12.5, '$12.5000']];
  for (const [value, want] of money) assert.equal(app.formatMoney(value), want, String(value));
});

test('dashboard shows its fallbacks until the first answer', () => {
  const app = viewApp('dashboard');
  const tiles = Object.fromEntries(app.dashboardTiles().map((t) => [t.label, [t.value, t.caption]]));
  assert.deepEqual(tiles['🕒 UPTIME'], ['0s', 'Since last gateway restart']);
  assert.deepEqual(tiles['🌐 GATEWAY PORT'], [':3000', 'Listening on loopback binding']);
  assert.deepEqual(tiles['💾 RAM UTILIZATION'], ['45.0 MiB', 'System RAM: 16.0 GiB']);
  assert.deepEqual(tiles['⚡ CPU LOAD'], ['0.0%', 'System load average']);
  app.dashboardStats = { ...app.dashboardStats, total_agents: 3, cost_stats: undefined, ram_usage_mib: 12.34, cpu_load: 7.06 };
  const cards = Object.fromEntries(app.dashboardCards().map((c) => [c.label, [c.value, c.caption]]));
  assert.deepEqual(cards.Agents, [3, '3 enabled']);
  assert.deepEqual(cards.Enabled, ['3/3', 'active / total']);
  assert.deepEqual(cards.Spend, ['$0.0000', 'this month']);
  const after = Object.fromEntries(app.dashboardTiles().map((t) => [t.label, t.value]));
  assert.equal(after['💾 RAM UTILIZATION'], '12.3 MiB');
  assert.equal(after['⚡ CPU LOAD'], '7.1%');
});

test('event entries show their kind and fields', () => {
  const app = viewApp('events');
  const cases = [
    [{ TaskEnd: { agent: 'Alpha', result: 'done' } }, 'TaskEnd', '{\n  "agent": "Alpha",\n  "result": "done"\n}'],
    [{ Custom: { agent: 'Alpha', event_name: 'ping', payload: null } }, 'Custom',
      '{\n  "agent": "Alpha",\n  "event_name": "ping",\n  "payload": null\n}'],
    [{}, 'Unknown', ''],
    [null, 'Unknown', ''],
  ];
  for (const [payload, kind, text] of cases) {
    const entry = { id: 1, timestamp: 0, payload };
    assert.equal(app.formatEventType(entry), kind);
    assert.equal(app.formatEventPayload(entry), text);
  }
});

test('a due time is sent as the Unix time of the local moment picked', () => {
  const app = viewApp('heartbeat');
  // 09:00 at UTC+2 is 07:00 UTC.
  assert.equal(app.reminderDueSeconds('2025-01-01T09:00'), Date.UTC(2025, 0, 1, 7, 0) / 1000);
  const texts = [
    [{ response: 'All fine', error_message: 'x' }, 'All fine'],
    [{ response: '', error_message: 'timed out' }, 'Error: timed out'],
    [{ response: '', error_message: null }, 'No output response.'],
  ];
  for (const [run, want] of texts) assert.equal(app.heartbeatRunText(run), want);
});

test('doctor panels show their category under the active filter', () => {
  const app = viewApp('doctor');
  app.doctorReport = {
    items: [
      { category: 'Configuration', name: 'a', status: 'ok' },
      { category: 'Configuration', name: 'b', status: 'error' },
      { category: 'CLI Tools', name: 'git', status: 'warn' },
      { category: 'Elsewhere', name: 'odd', status: 'warn' },
    ],
    ok_count: 1, warn_count: 2, error_count: 1,
  };
  const shown = () => Object.fromEntries(app.doctorCategories.map((c) => [c, app.filteredDoctorItems(c).map((i) => i.name)]));
  const cases = [
    ['all', { Configuration: ['a', 'b'], 'CLI Tools': ['git'] }],
    ['ok', { Configuration: ['a'], 'CLI Tools': [] }],
    ['warn', { Configuration: [], 'CLI Tools': ['git'] }],
    ['error', { Configuration: ['b'], 'CLI Tools': [] }],
  ];
  for (const [filter, want] of cases) {
    app.activeDoctorFilter = filter;
    const got = shown();
    assert.deepEqual([got.Configuration, got['CLI Tools'], got['System Directories']],
      [want.Configuration, want['CLI Tools'], []], filter);
  }
  assert.equal(app.doctorCounters()[0].count, 4, 'an unknown category still counts in the total');
  const badges = [['ok', 'status-ok'], ['warn', 'status-warn'], ['error', 'status-error'], ['OK', 'status-error']];
  for (const [status, cls] of badges) assert.match(app.doctorStatusClass(status), new RegExp(cls), status);
});
