// The settings view and the LLM provider modal against the real daemon: saved settings
// survive a reload, providers are added, listed with their models and deleted, and no
// stored secret ever reaches the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { api, closeChecked, openPage, startDaemon, startFakeLlm, waitFor, waitForDialog } from './kit.mjs';

const SECRET_MASK = '••••••••';
const DAEMON_KEY = 'sk-daemon-settings-0d41aa';
const SEARCH_KEY = 'tvly-search-settings-93be';
const PROVIDER_KEY = 'sk-provider-settings-6f27';

// Stored keys in the global configuration, so every masked route has a secret to hide.
async function storeKeys(home) {
  const file = path.join(home, '.tarvenix', 'config.toml');
  const text = await fs.readFile(file, 'utf8');
  await fs.writeFile(file, text
    .replace('llm_api_key = ""', `llm_api_key = "${DAEMON_KEY}"`)
    .replace('search_api_key = ""', `search_api_key = "${SEARCH_KEY}"`));
}

const providerBody = (llm, name) => ({
  name, driver: 'ollama', base_url: llm.chatBase, model: 'test-model', temperature: 0.7, thinking: 0,
  max_tokens: null, api_key: PROVIDER_KEY, is_default: 1,
});

// A daemon with stored keys (and, unless `providers` is false, one provider profile), and a
// page that records the body of every API answer.
async function openSettings({ providers = true } = {}) {
  const llm = await startFakeLlm();
  const daemon = await startDaemon({ llm, prepare: storeKeys, provider: false });
  if (providers) {
    const seeded = await api(daemon.url, '/api/llm_providers', { method: 'POST', body: providerBody(llm, 'Seeded') });
    assert.deepEqual(seeded.data, { status: 'ok' });
  }
  const view = await openPage(null);
  const { page } = view;
  const answers = [];
  page.on('response', async (response) => {
    if (!new URL(response.url()).pathname.startsWith('/api/')) return;
    try { answers.push({ url: response.url(), body: await response.text() }); } catch { /* a reload dropped it */ }
  });
  await page.goto(daemon.url);
  const panel = page.locator('[data-view="settings"]');
  const modal = page.getByRole('dialog', { name: /LLM Provider$/ });
  const openView = async () => {
    await page.click('[data-nav="settings"]');
    await panel.getByRole('heading', { name: 'Configuration' }).waitFor();
  };
  return {
    llm, daemon, view, page, panel, modal, answers, openView,
    close: () => closeChecked({ view, daemon, llm }),
  };
}

const providerRow = (page, name) =>
  page.locator('[data-view="settings"]').getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) });

// Fills the modal's address before its key: leaving the key field asks the daemon for the
// models at that address, which must be the fake's.
async function fillProvider(modal, { name, baseUrl, key, maxTokens, temperature }) {
  if (name !== undefined) await modal.getByLabel('Unique Profile Name').fill(name);
  await modal.getByLabel('Driver / Type').selectOption('lmstudio');
  await modal.getByLabel('Base URL').fill(baseUrl);
  await modal.getByLabel('API Key').fill(key);
  await modal.getByLabel('API Key').blur();
  if (maxTokens !== undefined) await modal.getByLabel('Max Tokens (Optional)').fill(maxTokens);
  if (temperature !== undefined) await modal.getByLabel('Temperature').fill(temperature);
}

const saveProviderRequest = (page) =>
  page.waitForRequest((r) => r.url().endsWith('/api/llm_providers') && r.method() === 'POST');

test('saved settings are kept across a reload', async () => {
  const s = await openSettings();
  try {
    const { page, panel, daemon } = s;
    await s.openView();
    await panel.getByLabel('Search Engine').selectOption('brave');
    await panel.getByLabel('Require operator approval for actions').uncheck();
    await panel.getByLabel('Additional Blocked Shell Commands').fill('drop table, npm publish');
    await panel.getByLabel('Enable Proactive Heartbeat').check();
    await panel.getByLabel('Check Interval').fill('every 15 minutes');
    await panel.getByLabel('Jitter (Seconds)').fill('12');
    await panel.getByLabel('Timezone Context').selectOption('utc');
    await panel.getByLabel('Cost per Million Tokens (USD)').fill('0.0125');
    await panel.getByLabel('Daily Limit (USD)').fill('5');
    await panel.getByLabel('Daily Limit (USD)').fill('');
    await panel.getByLabel('Monthly Limit (USD)').fill('40.5');
    await panel.getByLabel('Warning Threshold (%)').fill('80');
    await panel.getByLabel('Track Spend Per Agent').check();
    await panel.getByLabel('Gateway Port').fill(String(daemon.port));
    await panel.getByLabel('Enable Streaming Output').uncheck();

    const posted = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await panel.getByRole('button', { name: 'Save Settings' }).click();
    const body = (await posted).postDataJSON();
    assert.equal(body.daily_limit_usd, null, 'an emptied number field is sent as null');
    assert.equal(body.cost_per_million_tokens, 0.0125);
    assert.equal(body.warn_at_percent, 80);
    assert.equal(body.search_api_key, SECRET_MASK);
    assert.equal(body.llm_api_key, SECRET_MASK);
    await page.getByText('⚠️ Settings changed. Restart gateway to apply updates.').waitFor();

    const stored = await fs.readFile(path.join(daemon.home, '.tarvenix', 'config.toml'), 'utf8');
    for (const key of ['search_api_key', 'llm_api_key']) {
      assert.match(stored, new RegExp(`^${key} = "vault:`, 'm'), `the mask kept the stored ${key}`);
    }

    await page.reload();
    await s.openView();
    const kept = [
      ['Search Engine', 'brave'], ['Additional Blocked Shell Commands', 'drop table, npm publish'],
      ['Check Interval', 'every 15 minutes'], ['Jitter (Seconds)', '12'], ['Timezone Context', 'utc'],
      ['Cost per Million Tokens (USD)', '0.0125'], ['Daily Limit (USD)', ''], ['Monthly Limit (USD)', '40.5'],
      ['Warning Threshold (%)', '80'], ['Gateway Port', String(daemon.port)], ['Search API Key', SECRET_MASK],
    ];
    await waitFor(async () => (await panel.getByLabel('Search Engine').inputValue()) === 'brave', { what: 'the settings' });
    for (const [label, want] of kept) assert.equal(await panel.getByLabel(label).inputValue(), want, label);
    const switches = [
      ['Require operator approval for actions', false], ['Enable Proactive Heartbeat', true],
      ['Track Spend Per Agent', true], ['Enable Streaming Output', false],
    ];
    for (const [label, want] of switches) assert.equal(await panel.getByLabel(label).isChecked(), want, label);
  } finally {
    await s.close();
  }
});

test('the first provider is compulsory, lists its models, is edited with its stored key and is deleted', async () => {
  const s = await openSettings({ providers: false });
  try {
    const { page, panel, modal, llm, view } = s;
    llm.setModels(['m-1', 'm-2', 'm-3', 'm-4', 'm-5', 'm-6', 'm-7']);

    await modal.getByRole('heading', { name: 'Add LLM Provider' }).waitFor();
    assert.equal(await modal.getByText('Core LLM Profile Required:').count(), 1);
    assert.equal(await modal.getByRole('button', { name: 'Close' }).count(), 0);
    assert.equal(await modal.getByRole('button', { name: 'Cancel' }).count(), 0);
    const makeDefault = modal.getByLabel('Set as Default Provider');
    assert.equal(await makeDefault.isChecked(), true);
    assert.equal(await makeDefault.isDisabled(), true);

    await modal.getByLabel('Unique Profile Name').fill('FakeLab');
    const lmstudioModels = page.waitForRequest((r) => r.url().endsWith('/api/models'));
    await modal.getByLabel('Driver / Type').selectOption('lmstudio');
    assert.equal(await modal.getByLabel('Base URL').inputValue(), 'http://localhost:1234/v1');
    assert.equal((await lmstudioModels).postDataJSON().llm_base_url, 'http://localhost:1234/v1');

    await fillProvider(modal, { baseUrl: llm.chatBase, key: PROVIDER_KEY, maxTokens: '', temperature: '' });
    const choice = modal.getByLabel('Available models');
    await choice.waitFor();
    assert.deepEqual(await choice.locator('option').allTextContents(), ['Or choose...', 'm-1', 'm-2', 'm-3', 'm-4', 'm-5', 'm-6', 'm-7']);
    const quick = modal.locator('[data-quick-model]');
    assert.deepEqual(await quick.allTextContents(), ['m-1', 'm-2', 'm-3', 'm-4', 'm-5']);
    await quick.filter({ hasText: 'm-3' }).click();
    assert.equal(await modal.getByLabel('Model Name').inputValue(), 'm-3');
    assert.equal(await quick.filter({ hasText: 'm-3' }).getAttribute('aria-pressed'), 'true');

    const saved = saveProviderRequest(page);
    await modal.getByRole('button', { name: 'Save Provider' }).click();
    const body = (await saved).postDataJSON();
    assert.deepEqual(body, {
      name: 'FakeLab', driver: 'lmstudio', base_url: llm.chatBase, model: 'm-3', temperature: 0.7, thinking: 0,
      max_tokens: null, api_key: PROVIDER_KEY, is_default: 1,
    });
    await modal.waitFor({ state: 'hidden' });

    await s.openView();
    const row = providerRow(page, 'FakeLab');
    await row.getByText('DEFAULT', { exact: true }).waitFor();

    // Editing sends the mask, which the daemon swaps for the stored key at the same address.
    const editModels = page.waitForRequest((r) => r.url().endsWith('/api/models'));
    await row.getByRole('button', { name: 'Edit' }).click();
    await modal.getByRole('heading', { name: 'Edit LLM Provider' }).waitFor();
    assert.deepEqual((await editModels).postDataJSON(),
      { llm_base_url: llm.chatBase, llm_api_key: SECRET_MASK, provider_name: 'FakeLab' });
    await modal.getByLabel('Available models').waitFor();
    assert.equal(await modal.getByLabel('API Key').inputValue(), SECRET_MASK);
    assert.equal(await modal.getByLabel('Unique Profile Name').isDisabled(), true);
    assert.equal(await modal.getByLabel('Set as Default Provider').isDisabled(), true, 'the default stays the default');
    await modal.getByRole('button', { name: 'Cancel' }).click();
    await modal.waitFor({ state: 'hidden' });

    view.onDialog((d) => d.accept());
    await row.getByRole('button', { name: 'Delete' }).click();
    await waitForDialog(view, "Are you sure you want to delete LLM provider 'FakeLab'?");
    await panel.getByText('No LLM provider profiles configured. Add one to map to agents!').waitFor();
    await modal.getByText('Core LLM Profile Required:').waitFor();
    assert.deepEqual((await api(s.daemon.url, '/api/llm_providers')).data, []);
  } finally {
    await s.close();
  }
});

test('number fields of the provider modal are sent as the daemon reads them', async () => {
  const s = await openSettings();
  const cases = [
    { maxTokens: '', temperature: '', want: { max_tokens: null, temperature: 0.7 } },
    { maxTokens: '2048', temperature: '1.3', want: { max_tokens: 2048, temperature: 1.3 } },
    { maxTokens: '0', temperature: '0', want: { max_tokens: 0, temperature: 0 } },
  ];
  try {
    const { page, panel, modal, llm } = s;
    await s.openView();
    for (const [i, c] of cases.entries()) {
      await panel.getByRole('button', { name: '+ Add Provider' }).click();
      await fillProvider(modal, { name: `P${i}`, baseUrl: llm.chatBase, key: PROVIDER_KEY, maxTokens: c.maxTokens, temperature: c.temperature });
      const saved = saveProviderRequest(page);
      await modal.getByRole('button', { name: 'Save Provider' }).click();
      const body = (await saved).postDataJSON();
      assert.deepEqual({ max_tokens: body.max_tokens, temperature: body.temperature }, c.want, JSON.stringify(c));
      await providerRow(page, `P${i}`).waitFor();
    }
  } finally {
    await s.close();
  }
});

test('choosing a driver moves a model nobody chose to what that driver serves', async () => {
  const s = await openSettings();
  // What each driver's server lists, by the address the modal asks at.
  const LISTED = {
    'http://localhost:11434/v1': ['llama3.2', 'qwen3'], 'https://generativelanguage.googleapis.com/v1beta/models': [],
    'https://api.groq.com/openai/v1': ['mixtral'],
  };
  // [model typed first (none: left as it is), driver chosen, the model then]
  const cases = [
    [null, 'ollama', 'llama3.2'],             // gpt-4o was the previous driver's default
    [null, 'gemini', 'gemini-2.5-flash'],     // a model placed by the modal follows again; none listed
    [null, 'openai', 'gpt-4o'],
    ['my-own-model', 'groq', 'my-own-model'], // the operator's own choice stays
  ];
  try {
    const { page, panel, modal } = s;
    await page.route('**/api/models', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ models: LISTED[route.request().postDataJSON().llm_base_url] ?? [] }),
    }));
    await s.openView();
    await panel.getByRole('button', { name: '+ Add Provider' }).click();
    assert.equal(await modal.getByLabel('Model Name').inputValue(), 'gpt-4o');
    for (const [typed, driver, want] of cases) {
      if (typed !== null) await modal.getByLabel('Model Name').fill(typed);
      const listed = page.waitForResponse((r) => r.url().endsWith('/api/models'));
      await modal.getByLabel('Driver / Type').selectOption(driver);
      await listed;
      await waitFor(async () => (await modal.getByLabel('Model Name').inputValue()) === want,
        { what: `${want} after choosing ${driver}` });
    }
  } finally {
    await s.close();
  }
});

test('the gateway port field takes only ports 1 to 65535', async () => {
  const s = await openSettings();
  try {
    const { page, panel } = s;
    await s.openView();
    const port = panel.getByLabel('Gateway Port');
    assert.deepEqual([await port.getAttribute('min'), await port.getAttribute('max')], ['1', '65535']);
    let sent = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/settings') && r.method() === 'POST') sent += 1; });
    for (const value of ['70000', '0']) {
      await port.fill(value);
      await panel.getByRole('button', { name: 'Save Settings' }).click();
      assert.equal(await port.evaluate((field) => field.validity.valid), false, value);
    }
    await port.fill('65535');
    const saved = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await panel.getByRole('button', { name: 'Save Settings' }).click();
    assert.equal((await saved).postDataJSON().gateway_port, 65535);
    assert.equal(sent, 1, 'only the port in range was sent');
  } finally {
    await s.close();
  }
});

test('refused saves are shown with the reason and change nothing', async () => {
  const s = await openSettings();
  const cases = [
    {
      what: 'a new provider cannot take the mask as its key',
      act: async ({ panel, modal, llm }) => {
        await panel.getByRole('button', { name: '+ Add Provider' }).click();
        await fillProvider(modal, { name: 'Masked', baseUrl: llm.chatBase, key: SECRET_MASK });
        await modal.getByRole('button', { name: 'Save Provider' }).click();
      },
      want: 'Error saving provider: Cannot save masked value for new provider key',
      after: async ({ modal }) => { assert.equal(await modal.isVisible(), true, 'the modal stays open'); },
    },
    {
      what: 'a profile needs a name: a nameless one could not be deleted',
      act: async ({ modal }) => {
        await modal.getByLabel('Unique Profile Name').fill('   ');
        await modal.getByRole('button', { name: 'Save Provider' }).click();
      },
      want: 'Profile Name is required.',
      after: async ({ modal }) => { await modal.getByLabel('Unique Profile Name').fill('Masked'); },
    },
    {
      what: 'a refusal in plain text is shown in its words, which name the field',
      act: async ({ modal }) => {
        await modal.getByLabel('API Key').fill('sk-fresh');
        await modal.getByLabel('Max Tokens (Optional)').fill('99999999999');
        await modal.getByRole('button', { name: 'Save Provider' }).click();
      },
      want: /^Error saving provider: Failed to deserialize the JSON body into the target type: max_tokens: invalid value: integer `99999999999`/,
      after: async ({ modal, page }) => {
        await modal.getByRole('button', { name: 'Cancel' }).click();
        await modal.waitFor({ state: 'hidden' });
        assert.equal(await page.getByText('Masked', { exact: true }).count(), 0);
      },
    },
    {
      what: 'settings out of range',
      act: async ({ panel }) => {
        await panel.getByLabel('Warning Threshold (%)').fill('300');
        await panel.getByRole('button', { name: 'Save Settings' }).click();
      },
      want: /^Failed to save settings: Failed to deserialize the JSON body into the target type: warn_at_percent: invalid value: integer `300`/,
      after: async ({ page }) => { assert.equal(await page.getByText('Restart Gateway').count(), 0); },
    },
  ];
  try {
    await s.openView();
    for (const c of cases) {
      s.view.dialogs.length = 0;
      await c.act(s);
      const shows = (message) => (c.want instanceof RegExp ? c.want.test(message) : message === c.want);
      await waitFor(() => s.view.dialogs.some((d) => shows(d.message)), { what: `the dialog of ${c.what}` });
      assert.equal(s.view.dialogs.length, 1, c.what);
      await c.after(s);
    }
    const names = (await api(s.daemon.url, '/api/llm_providers')).data.map((p) => p.name);
    assert.deepEqual(names, ['Seeded']);
  } finally {
    await s.close();
  }
});

test('no stored secret reaches the page: only the mask', async () => {
  const s = await openSettings();
  try {
    const { page, panel, modal } = s;
    await page.click('[data-nav="agents"]');
    const agents = page.locator('[data-view="agents"]');
    await agents.getByRole('button', { name: '⚙️ LLM Configuration' }).click();
    await agents.getByText('// Config: Alpha/config.toml').waitFor();
    await waitFor(() => s.answers.some((a) => a.url.endsWith('/api/agents/Alpha/config')), { what: 'the agent config answer' });
    await agents.getByRole('button', { name: '+ Onboard Agent' }).click();
    const wizard = page.getByRole('dialog', { name: 'Agent Onboarding Journey' });
    await wizard.getByRole('button', { name: 'Close' }).click();
    await wizard.waitFor({ state: 'hidden' });

    await s.openView();
    const models = page.waitForResponse((r) => r.url().endsWith('/api/models'));
    await providerRow(page, 'Seeded').getByRole('button', { name: 'Edit' }).click();
    await modal.getByLabel('Available models').waitFor();
    await models;

    const values = await page.$$eval('input, textarea, select', (fields) => fields.map((f) => f.value));
    const seen = [
      ['page markup', await page.content()],
      ['field values', values.join('\n')],
      ...s.answers.map((a) => [`answer of ${a.url}`, a.body]),
    ];
    for (const secret of [DAEMON_KEY, SEARCH_KEY, PROVIDER_KEY]) {
      for (const [where, text] of seen) assert.equal(text.includes(secret), false, `${secret} in ${where}`);
    }
    assert.equal(await panel.getByLabel('Search API Key').inputValue(), SECRET_MASK);
    assert.equal(await modal.getByLabel('API Key').inputValue(), SECRET_MASK);
    for (const route of ['/api/settings', '/api/llm_providers', '/api/agents/Alpha/config']) {
      const answer = s.answers.find((a) => new URL(a.url).pathname === route);
      assert.ok(answer?.body.includes(SECRET_MASK), `${route} shows the mask`);
    }
  } finally {
    await s.close();
  }
});

test('on a narrow screen the provider table says that it scrolls sideways', async () => {
  const s = await openSettings();
  try {
    const hint = s.panel.getByText('Scroll the table sideways to see every column.');
    await s.openView();
    await providerRow(s.page, 'Seeded').waitFor();
    assert.equal(await hint.count(), 0, 'the table fits a wide screen');
    await s.page.setViewportSize({ width: 390, height: 844 });
    await hint.waitFor();
    const box = await s.panel.locator('table').evaluate((table) => ({ scrolls: table.parentElement.scrollWidth > table.parentElement.clientWidth }));
    assert.equal(box.scrolls, true);
    await s.page.setViewportSize({ width: 1280, height: 800 });
    await hint.waitFor({ state: 'detached' });
  } finally {
    await s.close();
  }
});
