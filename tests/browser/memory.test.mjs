// The memory view against the daemon's real memory files: list, inject, delete one, wipe,
// switching agents, and refused or failed requests shown as failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { openPage, waitFor, daemonPerFile } from './kit.mjs';

const ALPHA_FIRST = 'aaaa1111-0000-4000-8000-000000000001';
const ALPHA_SECOND = 'bbbb2222-0000-4000-8000-000000000002';

const entry = (id, content, lastUpdated) =>
  ({ id, content, embedding: [], metadata: {}, created_at: lastUpdated, last_updated: lastUpdated });

const rig = daemonPerFile({
  prepare: async (home) => {
    const base = path.join(home, '.tarvenix');
    const data = path.join(base, 'data');
    await fs.mkdir(data, { recursive: true });
    for (const agent of ['Beta', 'Gamma']) await fs.mkdir(path.join(base, 'persona', agent), { recursive: true });
    await writeMemory(data, 'Alpha', [
      entry(ALPHA_FIRST, 'The operator drinks <b>tea</b>\nnot coffee', 1700000000),
      entry(ALPHA_SECOND, 'Backups run at night', 1700000100),
    ]);
    await writeMemory(data, 'Beta', [entry('cccc3333-0000-4000-8000-000000000003', 'Beta knows Rust', 1700000200)]);
    // A file the store cannot read: the routes refuse to change it.
    await fs.writeFile(path.join(data, 'memory_Gamma.json'), 'not json at all');
  },
});

const writeMemory = (data, agent, entries) =>
  fs.writeFile(path.join(data, `memory_${agent}.json`), JSON.stringify(entries, null, 2));

async function memoryFile(agent) {
  try {
    return JSON.parse(await fs.readFile(path.join(rig.daemon.home, '.tarvenix', 'data', `memory_${agent}.json`), 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw error;
  }
}

const entries = (page) => page.locator('[data-test="memory-entry"]');

async function openMemory() {
  const browser = await openPage(rig.daemon.url);
  await browser.page.locator('nav button[data-nav="memory"]').click();
  return browser;
}

async function selectAgent(page, name) {
  await page.locator('[data-test="memory-agent"] option', { hasText: name }).waitFor({ state: 'attached' });
  await page.locator('[data-test="memory-agent"]').selectOption(name);
}

test('an agent\'s memories list, inject, delete and wipe against its file', async () => {
  const browser = await openMemory();
  try {
    const { page } = browser;
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/memory')) posts.push(r.postData()); });

    await waitFor(async () => (await entries(page).count()) === 2, { what: 'the prepared entries' });
    const first = entries(page).filter({ hasText: 'ID: aaaa1111 // Updated: ' });
    // Server text is text: the markup shows as written, line breaks kept.
    assert.equal(await first.locator('[data-test="memory-content"]').innerText(), 'The operator drinks <b>tea</b>\nnot coffee');
    assert.equal(await first.locator('b').count(), 0);
    const label = await first.locator('[data-test="memory-label"]').innerText();
    assert.equal(label, `ID: aaaa1111 // Updated: ${await page.evaluate(() => new Date(1700000000 * 1000).toLocaleString())}`);

    // Only white space sends nothing; a real fact is sent with its spaces.
    await page.getByPlaceholder('Teach the agent a new fact...').fill('   \n ');
    await page.getByRole('button', { name: 'Inject' }).click();
    await page.getByPlaceholder('Teach the agent a new fact...').fill('  Likes long walks  ');
    await page.getByRole('button', { name: 'Inject' }).click();
    await waitFor(async () => (await entries(page).count()) === 3, { what: 'the injected entry' });
    assert.deepEqual(posts, [JSON.stringify({ content: '  Likes long walks  ' })]);
    assert.equal(await page.getByPlaceholder('Teach the agent a new fact...').inputValue(), '');
    assert.deepEqual((await memoryFile('Alpha')).map((e) => e.content).sort(),
      ['  Likes long walks  ', 'Backups run at night', 'The operator drinks <b>tea</b>\nnot coffee']);

    // Deleting one entry asks nothing.
    await first.getByRole('button', { name: '✕' }).click();
    await waitFor(async () => (await entries(page).count()) === 2, { what: 'the entry to go' });
    assert.deepEqual(browser.dialogs, []);
    assert.equal((await memoryFile('Alpha')).some((e) => e.id === ALPHA_FIRST), false);

    // Switching agents lists the other agent at once.
    await selectAgent(page, 'Beta');
    await entries(page).filter({ hasText: 'Beta knows Rust' }).waitFor();
    assert.equal(await entries(page).count(), 1);

    // A wipe asks first; a refusal keeps the file.
    browser.onDialog((dialog) => dialog.dismiss());
    await page.getByRole('button', { name: 'Wipe All' }).click();
    await waitFor(() => browser.dialogs.length === 1, { what: 'the question' });
    assert.deepEqual(browser.dialogs[0], { type: 'confirm', message: 'Are you sure you want to completely wipe Beta\'s memory?' });
    assert.equal((await memoryFile('Beta')).length, 1);
    browser.onDialog((dialog) => dialog.accept());
    await page.getByRole('button', { name: 'Wipe All' }).click();
    await page.getByText('Memory banks empty...').waitFor();
    assert.deepEqual(await memoryFile('Beta'), []);
    assert.equal((await memoryFile('Alpha')).length, 2, 'the other agent keeps its memory');
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test('a refused or failed injection is an alert with the reason and keeps the text', async () => {
  const browser = await openMemory();
  try {
    const { page } = browser;
    await selectAgent(page, 'Gamma');
    const field = page.getByPlaceholder('Teach the agent a new fact...');
    const memoryRoute = '**/api/agents/Gamma/memory';
    const cases = [
      // The real server: the broken file is refused with a 200 answer that carries no id.
      { fake: null, alert: /^Failed to inject memory: Failed to initialize memory adapter: .+/ },
      { fake: (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk full"}' }),
        alert: /^Server error when injecting memory\. disk full$/ },
      { fake: (r) => r.fulfill({ status: 503, body: '' }), alert: /^Server error when injecting memory\. 503 Service Unavailable$/ },
      { fake: (r) => r.abort('connectionrefused'), alert: /^Network error: Failed to add memory\.$/ },
    ];
    for (const { fake, alert } of cases) {
      if (fake) await page.route(memoryRoute, (r) => (r.request().method() === 'POST' ? fake(r) : r.continue()));
      const before = browser.dialogs.length;
      await field.fill('a fact for Gamma');
      await page.getByRole('button', { name: 'Inject' }).click();
      await waitFor(() => browser.dialogs.length === before + 1, { what: `the alert for ${alert}` });
      assert.match(browser.dialogs.at(-1).message, alert);
      assert.equal(await field.inputValue(), 'a fact for Gamma');
      if (fake) await page.unroute(memoryRoute);
    }
    assert.equal(await fs.readFile(path.join(rig.daemon.home, '.tarvenix', 'data', 'memory_Gamma.json'), 'utf8'), 'not json at all');
  } finally {
    await browser.close();
  }
});

test('a failed list or delete keeps the entries shown and says why', async () => {
  const browser = await openMemory();
  try {
    const { page } = browser;
    await waitFor(async () => (await entries(page).count()) === 2, { what: 'Alpha\'s entries' });
    // A failed list of another agent leaves the previous agent's entries on screen.
    await page.route('**/api/agents/Beta/memory', (r) => r.fulfill({ status: 500, body: '' }));
    const listed = page.waitForResponse('**/api/agents/Beta/memory');
    await selectAgent(page, 'Beta');
    await listed;
    assert.equal(await entries(page).count(), 2);
    await page.unroute('**/api/agents/Beta/memory');

    await selectAgent(page, 'Alpha');
    await page.route('**/api/agents/Alpha/memory/*', (r) =>
      r.fulfill({ status: 200, contentType: 'application/json', body: '{"status":"Failed to delete memory: file is locked"}' }));
    await entries(page).first().getByRole('button', { name: '✕' }).click();
    await waitFor(() => browser.dialogs.length === 1, { what: 'the alert' });
    assert.deepEqual(browser.dialogs[0], { type: 'alert', message: 'Failed to delete memory: file is locked' });
    assert.equal(await entries(page).count(), 2);
    assert.equal((await memoryFile('Alpha')).length, 2);
  } finally {
    await browser.close();
  }
});
