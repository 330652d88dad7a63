// The dashboard on a prepared home: the figures it shows, its timer, and a failed refresh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { api, openPage, waitFor, daemonPerFile } from './kit.mjs';

const memories = (count) => JSON.stringify(Array.from({ length: count }, (_, i) => ({
  id: `0000000${i}-0000-4000-8000-000000000000`, content: `fact ${i}`, embedding: [], metadata: {},
  created_at: 1700000000, last_updated: 1700000000,
})));

const rig = daemonPerFile({
  prepare: async (home) => {
    const base = path.join(home, '.tarvenix');
    await fs.mkdir(path.join(base, 'data'), { recursive: true });
    await fs.mkdir(path.join(base, 'persona', 'Beta'), { recursive: true });
    const global = await fs.readFile(path.join(base, 'config.toml'), 'utf8');
    // Beta's chats use the stored profile BetaLab; Alpha's the default profile, whose model
    // is not the one the configuration names.
    await fs.writeFile(path.join(base, 'persona', 'Beta', 'config.toml'),
      global.replace('llm_provider = "ollama"', 'llm_provider = "BetaLab"').replace('llm_model = "test-model"', 'llm_model = "gemma4"'));
    await fs.writeFile(path.join(base, 'config.toml'), global.replace('llm_model = "test-model"', 'llm_model = "gemma4"'));
    await fs.writeFile(path.join(base, 'data', 'memory_Alpha.json'), memories(2));
    await fs.writeFile(path.join(base, 'data', 'memory_Beta.json'), memories(3));
  },
}, async ({ daemon, llm }) => {
  const saved = await api(daemon.url, '/api/llm_providers', {
    method: 'POST',
    body: { name: 'BetaLab', driver: 'ollama', base_url: llm.chatBase, model: 'beta-<i>model</i>', temperature: 0, thinking: 0, api_key: '', is_default: 0 },
  });
  assert.equal(saved.status, 200);
});

const card = (page, label) => page.locator(`[data-stat="${label}"]`);
const tile = (page, label) => page.locator(`[data-metric="${label}"]`);
const agentRow = (page, name) =>
  page.locator('[data-test="agent-row"]').filter({ has: page.locator('[data-test="agent-name"]', { hasText: new RegExp(`^${name}$`) }) });
const text = (locator) => locator.innerText().then((t) => t.trim());

async function waitForText(locator, want, what) {
  await waitFor(async () => (await text(locator)) === want, { what: `${what} to read ${want}` });
}

test('the dashboard shows the agents and figures of the home', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    await waitFor(async () => (await page.locator('[data-test="agent-row"]').count()) === 2, { what: 'two agent rows' });
    const cards = [
      ['Agents', '2', '2 enabled'], ['Enabled', '2/2', 'active / total'], ['Sessions', '2', 'across all agents'],
      ['Memories', '5', 'stored rows'], ['Spend', '$0.0000', 'this month'],
    ];
    for (const [label, value, caption] of cards) {
      assert.equal(await text(card(page, label).locator('[data-test="value"]')), value, label);
      assert.equal(await text(card(page, label).locator('[data-test="caption"]')), caption, label);
    }
    assert.equal(await text(page.locator('[data-test="agents-badge"]')), '2');

    // The models the chats ask for, not the configurations' gemma4.
    const rows = [['Alpha', 'ollama // test-model', '🧠 2 memories'], ['Beta', 'BetaLab // beta-<i>model</i>', '🧠 3 memories']];
    for (const [name, model, memoryBadge] of rows) {
      const row = agentRow(page, name);
      assert.equal(await text(row.locator('[data-test="agent-model"]')), model, name);
      assert.equal(await text(row.locator('[data-test="agent-memories"]')), memoryBadge, name);
      assert.equal(await text(row.locator('[data-test="agent-sessions"]')), '📂 1 sessions', name);
    }
    assert.equal(await page.locator('[data-test="agents-section"] i').count(), 0, 'server text is never markup');

    assert.equal(await text(tile(page, '🌐 GATEWAY PORT').locator('[data-test="value"]')), `:${rig.daemon.port}`);
    // The daemon of the tests binds loopback alone.
    assert.equal(await text(tile(page, '🌐 GATEWAY PORT').locator('[data-test="caption"]')), 'Listening on loopback binding');
    assert.match(await text(tile(page, '🕒 UPTIME').locator('[data-test="value"]')), /^(\d+m )?\d+s$/);
    assert.match(await text(tile(page, '💾 RAM UTILIZATION').locator('[data-test="value"]')), /^\d+\.\d MiB$/);
    assert.match(await text(tile(page, '💾 RAM UTILIZATION').locator('[data-test="caption"]')), /^System RAM: \d+\.\d GiB$/);
    assert.match(await text(tile(page, '⚡ CPU LOAD').locator('[data-test="value"]')), /^\d+\.\d%$/);

    assert.deepEqual(await page.locator('[data-test="channel"]').allInnerTexts().then((l) => l.map((t) => t.replace(/\s+/g, ' ').trim())),
      ['Web Console Active', 'CLI Console Active']);
    // Green for exactly "OK", red for anything else.
    const components = page.locator('[data-test="component"]');
    assert.ok(await components.count() >= 1);
    for (const component of await components.all()) {
      const status = await text(component.locator('[data-test="component-status"]'));
      const cls = await component.locator('[data-test="component-status"]').getAttribute('class');
      assert.match(cls, status === 'OK' ? /status-ok/ : /status-bad/, status);
    }
    assert.equal(await text(page.locator('[data-test="component"]', { hasText: 'gateway' }).locator('[data-test="component-status"]')), 'OK');

    assert.equal(await text(page.locator('[data-test="daily"]')), '$0.0000');
    assert.equal(await text(page.locator('[data-test="queries"]')), '0');
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test('the dashboard refreshes on its timer while nothing is clicked, and a failed refresh keeps the last figures', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    await waitForText(card(page, 'Memories').locator('[data-test="value"]'), '5', 'the memories card');
    const base = path.join(rig.daemon.home, '.tarvenix');
    await fs.mkdir(path.join(base, 'persona', 'Gamma'), { recursive: true });
    await fs.writeFile(path.join(base, 'data', 'memory_Gamma.json'), memories(4));
    await waitForText(card(page, 'Memories').locator('[data-test="value"]'), '9', 'the memories card');
    await agentRow(page, 'Gamma').waitFor();
    assert.equal(await text(page.locator('[data-test="agents-badge"]')), '3');

    // A refused refresh leaves the last good answer on screen.
    await page.route('**/api/dashboard/stats', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"busy"}' }));
    await fs.rm(path.join(base, 'persona', 'Gamma'), { recursive: true });
    await page.waitForResponse((r) => r.url().endsWith('/api/dashboard/stats') && r.status() === 500);
    await page.waitForResponse((r) => r.url().endsWith('/api/dashboard/stats') && r.status() === 500);
    assert.equal(await text(card(page, 'Agents').locator('[data-test="value"]')), '3');
    assert.equal(await page.locator('[data-test="agent-row"]').count(), 3);
    await page.unroute('**/api/dashboard/stats');
    await waitForText(card(page, 'Agents').locator('[data-test="value"]'), '2', 'the agents card');
  } finally {
    await browser.close();
  }
});

test('"Open chat" opens the chat view for that agent', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    await agentRow(page, 'Beta').getByRole('button', { name: 'Open chat' }).click();
    await page.locator('section[data-view="chat"]').waitFor({ state: 'visible' });
    assert.equal(await page.locator('section[data-view="dashboard"]').isVisible(), false);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test('the gateway tile names the binding the settings give', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    const caption = tile(page, '🌐 GATEWAY PORT').locator('[data-test="caption"]');
    await waitForText(caption, 'Listening on loopback binding', 'the gateway caption');
    await page.click('[data-nav="settings"]');
    const settings = page.locator('[data-view="settings"]');
    await settings.getByLabel('Allow Network Devices to Access (Bind 0.0.0.0)').check();
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await settings.getByRole('button', { name: 'Save Settings' }).click();
    assert.equal((await saved).status(), 200);
    await page.click('[data-nav="dashboard"]');
    await waitForText(caption, 'Listening on all interfaces (0.0.0.0)', 'the gateway caption');
  } finally {
    await browser.close();
  }
});
