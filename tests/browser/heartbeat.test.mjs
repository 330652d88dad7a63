// The heartbeats view against the daemon: forced runs and their records, reminders added and
// completed, the 10-second refresh, and failures shown with the server's reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, waitFor, api, daemonPerFile } from './kit.mjs';

const rig = daemonPerFile();

async function openHeartbeats() {
  const browser = await openPage(rig.daemon.url);
  await browser.page.locator('nav button[data-nav="heartbeat"]').click();
  await browser.page.locator('[data-test="force-run"] [data-agent="Alpha"]').waitFor();
  return browser;
}

const runs = (page) => page.locator('[data-test="heartbeat-run"]');

// Waits for the next dialog and gives its text.
async function nextDialog(browser, count) {
  await waitFor(() => browser.dialogs.length === count + 1, { timeout: 60000, what: 'an alert' });
  return browser.dialogs.at(-1).message;
}

test('a forced run alerts its outcome and shows its record in the history', async () => {
  const browser = await openHeartbeats();
  try {
    const { page } = browser;
    await page.getByText('No heartbeat execution logs found.').waitFor();
    const trigger = page.locator('[data-test="force-run"] [data-agent="Alpha"] button');
    const cases = [
      { script: () => rig.llm.setAnswer('HEARTBEAT_OK'),
        alert: 'Heartbeat check completed for Alpha. No action required (status: HEARTBEAT_OK).',
        badges: ['Success', 'OK'], response: 'HEARTBEAT_OK' },
      { script: () => rig.llm.setAnswer('Disk <b>almost</b> full'),
        alert: 'Heartbeat check completed for Alpha.\nAction required: Disk <b>almost</b> full',
        badges: ['Success', 'Action Taken'], response: 'Disk <b>almost</b> full' },
      { script: () => rig.llm.setError(500, 'model down'),
        alert: /^Heartbeat run failed for Alpha: .+/, badges: ['Failed', 'OK'], response: /^Error: .+/ },
    ];
    for (const [index, { script, alert, badges, response }] of cases.entries()) {
      script();
      // The run is held at the route so its button can be seen busy.
      let letGo;
      const held = new Promise((resolve) => { letGo = resolve; });
      await page.route('**/api/heartbeat/run', async (r) => { await held; await r.continue(); });
      const before = browser.dialogs.length;
      await trigger.click();
      await waitFor(async () => (await trigger.textContent()).trim() === '⏳ Trigger' && await trigger.isDisabled(), { what: 'a busy button' });
      letGo();
      const message = await nextDialog(browser, before);
      if (alert instanceof RegExp) assert.match(message, alert); else assert.equal(message, alert);
      await waitFor(async () => (await runs(page).count()) === index + 1, { what: 'the new record' });
      // Runs of one second may list in any order: the new one is found by its response.
      const record = runs(page).filter({ has: page.locator('[data-test="heartbeat-response"]', { hasText: response }) });
      assert.equal(await record.count(), 1);
      for (const badge of badges) assert.equal(await record.getByText(badge, { exact: true }).count(), 1, badge);
      const shown = await record.locator('[data-test="heartbeat-response"]').innerText();
      if (response instanceof RegExp) assert.match(shown, response); else assert.equal(shown, response);
      assert.match(await record.innerText(), /🤖 Alpha/);
      assert.match(await record.innerText(), /\(\d+ms\)/);
      await waitFor(async () => (await trigger.textContent()).trim() === 'Trigger' && await trigger.isEnabled(), { what: 'the button back' });
      await page.unroute('**/api/heartbeat/run');
      rig.llm.clearError();
    }
    assert.equal(await page.locator('[data-test="heartbeat-history"] b').count(), 0, 'a model answer is never markup');
    assert.deepEqual(browser.outside, []);
  } finally {
    await browser.close();
  }
});

test('a forced run the server refuses is a failure alert', async () => {
  const browser = await openHeartbeats();
  try {
    const { page } = browser;
    const trigger = page.locator('[data-test="force-run"] [data-agent="Alpha"] button');
    const cases = [
      [(r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"status":"Heartbeat failed: lock held"}' }),
        'Heartbeat request failed: Heartbeat failed: lock held'],
      [(r) => r.fulfill({ status: 502, body: 'gateway' }), 'Heartbeat request failed: gateway'],
      [(r) => r.abort('connectionrefused'), 'Network error: failed to trigger heartbeat.'],
    ];
    for (const [fake, alert] of cases) {
      await page.route('**/api/heartbeat/run', fake);
      const before = browser.dialogs.length;
      await trigger.click();
      assert.equal(await nextDialog(browser, before), alert);
      await waitFor(() => trigger.isEnabled(), { what: 'the button back' });
      await page.unroute('**/api/heartbeat/run');
    }
  } finally {
    await browser.close();
  }
});

test('a reminder is scheduled with its local due time, then completed', async () => {
  const browser = await openHeartbeats();
  try {
    const { page } = browser;
    const schedule = page.getByRole('button', { name: 'Schedule Reminder' });
    const content = page.getByPlaceholder('e.g. Check client server health status');
    const due = page.locator('[data-test="reminder-due"]');
    await page.getByText('No pending reminders.').waitFor();
    assert.equal(await schedule.isDisabled(), true);
    await content.fill('   ');
    await due.fill('2030-01-02T09:30');
    assert.equal(await schedule.isDisabled(), true, 'blank content');
    await content.fill('  Check the <i>backups</i>  ');
    await due.fill('');
    assert.equal(await schedule.isDisabled(), true, 'no due time');
    await due.fill('2030-01-02T09:30');
    await schedule.click();

    await page.locator('[data-test="reminder"]').waitFor();
    assert.equal(await content.inputValue(), '');
    assert.equal(await due.inputValue(), '');
    assert.equal((await page.locator('[data-test="reminder-count"]').innerText()).trim(), '1');
    assert.equal(await page.locator('[data-test="reminder-text"]').innerText(), 'Check the <i>backups</i>');
    const stored = (await api(rig.daemon.url, '/api/reminders')).data;
    assert.equal(stored.length, 1);
    // Sent untrimmed, due at the browser's local 09:30 (this process shares its time zone).
    assert.deepEqual([stored[0].agent_name, stored[0].content, stored[0].due_at],
      ['Alpha', '  Check the <i>backups</i>  ', new Date(2030, 0, 2, 9, 30).getTime() / 1000]);
    assert.match(await page.locator('[data-test="reminder"]').innerText(), /^Alpha \/\/ /);

    await page.getByTitle('Complete Reminder').click();
    await page.getByText('No pending reminders.').waitFor();
    assert.deepEqual((await api(rig.daemon.url, '/api/reminders')).data, []);
    assert.deepEqual(browser.dialogs, [], 'completing asks nothing');
  } finally {
    await browser.close();
  }
});

test('reminders and history refresh every 10 s, whatever view is shown', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    // Made behind the page's back while the dashboard is shown.
    const made = await api(rig.daemon.url, '/api/reminders', { method: 'POST', body: { agent_name: 'Alpha', content: 'made elsewhere', due_at: 1900000000 } });
    assert.equal(made.status, 200);
    await page.locator('[data-test="reminder-text"]', { hasText: 'made elsewhere' }).waitFor({ state: 'attached', timeout: 15000 });
    assert.equal(await page.locator('section[data-view="dashboard"]').isVisible(), true);
    const id = (await api(rig.daemon.url, '/api/reminders')).data[0].id;
    assert.equal((await api(rig.daemon.url, `/api/reminders/${id}`, { method: 'DELETE' })).status, 200);
    await page.locator('[data-test="reminder-text"]', { hasText: 'made elsewhere' }).waitFor({ state: 'detached', timeout: 15000 });
  } finally {
    await browser.close();
  }
});

test('a refused reminder is an alert with the reason and keeps the form', async () => {
  const browser = await openHeartbeats();
  try {
    const { page } = browser;
    const content = page.getByPlaceholder('e.g. Check client server health status');
    const cases = [
      [(r) => r.fulfill({ status: 400, contentType: 'application/json', body: '{"status":"Agent name is invalid"}' }),
        'Failed to create reminder: Agent name is invalid'],
      [(r) => r.fulfill({ status: 503, body: '' }), 'Failed to create reminder: 503 Service Unavailable'],
      [(r) => r.abort('connectionrefused'), 'Network error: failed to schedule reminder.'],
    ];
    for (const [fake, alert] of cases) {
      await page.route('**/api/reminders', (r) => (r.request().method() === 'POST' ? fake(r) : r.continue()));
      await content.fill('refused');
      await page.locator('[data-test="reminder-due"]').fill('2030-01-02T09:30');
      const before = browser.dialogs.length;
      await page.getByRole('button', { name: 'Schedule Reminder' }).click();
      assert.equal(await nextDialog(browser, before), alert);
      assert.equal(await content.inputValue(), 'refused');
      await page.unroute('**/api/reminders');
    }
    assert.deepEqual((await api(rig.daemon.url, '/api/reminders')).data, []);
  } finally {
    await browser.close();
  }
});
