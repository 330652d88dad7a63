// The doctor view against the daemon: diagnostics on demand, the filters, and the repair of a
// damaged home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { openPage, waitFor, api, daemonPerFile } from './kit.mjs';

const CATEGORIES = ['System Directories', 'Static UI Files', 'Configuration', 'Services & Bindings', 'CLI Tools'];
const PERSONA_CHECK = 'Persona directory (~/.tarvenix/persona)';

const rig = daemonPerFile();

const panel = (page, category) => page.locator(`[data-category="${category}"]`);
const shownPanels = (page) => page.locator('[data-category]').evaluateAll((els) => els.map((e) => e.dataset.category));
const item = (page, name) => page.locator('[data-test="doctor-item"]').filter({
  has: page.locator('[data-test="item-name"]', { hasText: new RegExp(`^${name.replace(/[()~.]/g, '\\$&')}$`) }),
});

// Holds every diagnostics request until the returned function is called.
async function holdDiagnostics(page) {
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  const passed = [];
  await page.route('**/api/doctor', (r) => { passed.push(held.then(() => r.continue())); });
  return async () => {
    letGo();
    await Promise.all(passed);
    await page.unroute('**/api/doctor');
  };
}

test('diagnostics run when the view opens and their rows filter by status', async () => {
  await fs.rm(path.join(rig.daemon.home, '.tarvenix', 'persona'), { recursive: true, force: true });
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    const doctorCalls = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/doctor')) doctorCalls.push(r.method()); });
    await page.locator('nav button[data-nav="dashboard"]').waitFor();
    assert.deepEqual(doctorCalls, [], 'nothing is diagnosed at load');

    const release = await holdDiagnostics(page);
    await page.locator('nav button[data-nav="doctor"]').click();
    await page.getByText('Running Diagnostics...').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Running...' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Repair System' }).isDisabled(), true);
    await release();
    await panel(page, 'System Directories').waitFor();

    const report = (await api(rig.daemon.url, '/api/doctor')).data;
    const counters = { all: report.items.length, ok: report.ok_count, warn: report.warn_count, error: report.error_count };
    for (const [filter, count] of Object.entries(counters)) {
      assert.equal(await page.locator(`[data-filter="${filter}"] [data-test="count"]`).innerText(), String(count), filter);
    }
    const missing = item(page, PERSONA_CHECK);
    assert.equal((await missing.locator('[data-test="item-status"]').innerText()).trim(), 'error');
    assert.match(await missing.locator('[data-test="item-status"]').getAttribute('class'), /status-error/);
    assert.match(await missing.innerText(), /💡 Note: .+/);

    // Each filter shows only the panels that keep rows, in the fixed order, with their counts.
    for (const filter of ['all', 'ok', 'warn', 'error']) {
      await page.locator(`[data-filter="${filter}"]`).click();
      const kept = report.items.filter((i) => filter === 'all' || i.status === filter);
      const want = CATEGORIES.filter((c) => kept.some((i) => i.category === c));
      await waitFor(async () => JSON.stringify(await shownPanels(page)) === JSON.stringify(want), { what: `panels for ${filter}` });
      for (const category of want) {
        const count = kept.filter((i) => i.category === category).length;
        assert.equal((await panel(page, category).locator('[data-test="check-count"]').textContent()).trim(), `${count} checks`);
        assert.equal(await panel(page, category).locator('[data-test="doctor-item"]').count(), count);
      }
      assert.match(await page.locator(`[data-filter="${filter}"]`).getAttribute('class'), /filter-active/);
    }

    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);

    // A failed run keeps the report shown, and the filter stays.
    await page.route('**/api/doctor', (r) => r.fulfill({ status: 500, body: '' }));
    const refused = page.waitForResponse((r) => r.url().endsWith('/api/doctor'));
    await page.getByRole('button', { name: 'Run Diagnostics' }).click();
    await refused;
    await item(page, PERSONA_CHECK).waitFor();
    assert.match(await page.locator('[data-filter="error"]').getAttribute('class'), /filter-active/);
    await page.unroute('**/api/doctor');
  } finally {
    await browser.close();
  }
});

test('the repair asks first, mends the home and runs the diagnostics again', async () => {
  const persona = path.join(rig.daemon.home, '.tarvenix', 'persona');
  await fs.rm(persona, { recursive: true, force: true });
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    await page.locator('nav button[data-nav="doctor"]').click();
    const missing = item(page, PERSONA_CHECK);
    await missing.waitFor();

    const fixes = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/doctor/fix')) fixes.push(r.method()); });
    browser.onDialog((dialog) => dialog.dismiss());
    await page.getByRole('button', { name: 'Repair System' }).click();
    await waitFor(() => browser.dialogs.length === 1, { what: 'the question' });
    assert.match(browser.dialogs[0].message, /^Are you sure you want to run repair\? This will safely restore default config/);
    assert.deepEqual(fixes, []);

    browser.onDialog((dialog) => dialog.accept());
    const release = await holdDiagnostics(page);
    await page.getByRole('button', { name: 'Repair System' }).click();
    await waitFor(() => browser.dialogs.length === 3, { what: 'the success alert' });
    assert.equal(browser.dialogs[2].message, 'System repaired successfully! Diagnostics will refresh now.');
    await page.getByText('Running Diagnostics...').waitFor();
    await release();
    await waitFor(async () => (await missing.locator('[data-test="item-status"]').innerText()).trim() === 'ok', { what: 'the mended row' });
    assert.equal((await fs.stat(persona)).isDirectory(), true);
    assert.deepEqual(fixes, ['POST']);
  } finally {
    await browser.close();
  }
});

test('a repair that fails is shown as a failure, then diagnosed again', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    await page.locator('nav button[data-nav="doctor"]').click();
    await panel(page, 'Configuration').waitFor();
    browser.onDialog((dialog) => dialog.accept());
    const cases = [
      [(r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"Failed to perform system repair: disk full"}' }),
        'Repair warning: Failed to perform system repair: disk full'],
      [(r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"no space"}' }), 'Repair warning: no space'],
      [(r) => r.fulfill({ status: 502, body: '' }), 'Repair warning: 502 Bad Gateway'],
      [(r) => r.abort('connectionrefused'), 'Network error: failed to trigger system repair.'],
    ];
    for (const [fake, alert] of cases) {
      await page.route('**/api/doctor/fix', fake);
      const rerun = page.waitForResponse((r) => r.url().endsWith('/api/doctor') && r.status() === 200);
      const before = browser.dialogs.length;
      await page.getByRole('button', { name: 'Repair System' }).click();
      await waitFor(() => browser.dialogs.length === before + 2, { what: 'the alert' });
      assert.equal(browser.dialogs.at(-1).message, alert);
      await rerun;
      await page.getByRole('button', { name: 'Repair System' }).waitFor();
      await page.unroute('**/api/doctor/fix');
    }
  } finally {
    await browser.close();
  }
});
