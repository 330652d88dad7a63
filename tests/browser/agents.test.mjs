// The agents view: the onboarding wizard, directives, the per-agent configuration form and
// decommissioning, against the real daemon, checked on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { api, closeChecked, openPage, startDaemon, startFakeLlm, waitFor, waitForDialog } from './kit.mjs';

const SECRET_MASK = '••••••••';
const DAEMON_KEY = 'sk-daemon-agents-51c9e2';

const personaDir = (daemon, agent) => path.join(daemon.home, '.tarvenix', 'persona', agent);
const readAgentFile = (daemon, agent, file) => fs.readFile(path.join(personaDir(daemon, agent), file), 'utf8');

// A daemon whose global configuration holds a key, with the kit's provider profile "Fake"
// (so the compulsory provider modal stays shut), and a page on the agents view.
async function openAgentsView({ agents = [] } = {}) {
  const llm = await startFakeLlm();
  const daemon = await startDaemon({
    llm,
    provider: true,
    prepare: async (home) => {
      const file = path.join(home, '.tarvenix', 'config.toml');
      const text = await fs.readFile(file, 'utf8');
      await fs.writeFile(file, text.replace('llm_api_key = ""', `llm_api_key = "${DAEMON_KEY}"`));
    },
  });
  for (const name of agents) {
    const config = { llm_provider: 'Fake', llm_api_key: '', llm_model: 'test-model', search_provider: 'duckduckgo', search_api_key: '' };
    const made = await api(daemon.url, '/api/agents', { method: 'POST', body: { name, role: 'r', tone: 't', config } });
    assert.equal(made.data.status, `Agent '${name}' onboarded successfully`);
  }
  const view = await openPage(daemon.url);
  const { page } = view;
  await page.click('[data-nav="agents"]');
  const panel = page.locator('[data-view="agents"]');
  await panel.getByRole('heading', { name: 'Agent Profile: Alpha' }).waitFor();
  return {
    llm, daemon, view, page, panel,
    close: () => closeChecked({ view, daemon, llm }),
  };
}

const agentButton = (panel, name) => panel.getByRole('button', { name: new RegExp(`^🤖 ${name}`) });

test('the wizard onboards an agent whose persona folder and config land on disk', async () => {
  const s = await openAgentsView();
  try {
    const { page, panel, daemon, view } = s;
    await panel.getByRole('button', { name: '+ Onboard Agent' }).click();
    const wizard = page.getByRole('dialog', { name: 'Agent Onboarding Journey' });
    await wizard.getByRole('heading', { name: 'Step 1: Identity & Core Soul' }).waitFor();

    const next = wizard.getByRole('button', { name: 'Next' });
    for (const blank of ['', '   ']) {
      await wizard.getByLabel('Agent Name').fill(blank);
      assert.equal(await next.isDisabled(), true, `Next with the name ${JSON.stringify(blank)}`);
    }
    await wizard.getByLabel('Agent Name').fill('  Researcher ');
    await wizard.getByLabel('Core Role').fill('Specialised web analysis core');
    await wizard.getByLabel('Personality / Tone').fill('Dry, exact & brief');
    await next.click();

    await wizard.getByRole('heading', { name: 'Step 2: Language Model Configuration' }).waitFor();
    await wizard.getByLabel('Select LLM Provider Profile').selectOption({ label: 'Fake (ollama / test-model)' });
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/agents') && r.method() === 'POST');
    await wizard.getByRole('button', { name: 'Complete Onboarding' }).click();

    const body = (await posted).postDataJSON();
    assert.equal(body.name, 'Researcher');
    assert.deepEqual(Object.keys(body.config).sort(), ['assigned_channel', 'llm_api_key', 'llm_base_url', 'llm_model',
      'llm_provider', 'llm_reasoning_effort', 'search_api_key', 'search_provider']);
    assert.equal(body.config.llm_api_key, SECRET_MASK, 'the stored key travels as the mask');

    await waitForDialog(view, "Agent 'Researcher' onboarded successfully");
    await wizard.waitFor({ state: 'hidden' });
    await panel.getByRole('heading', { name: 'Agent Profile: Researcher' }).waitFor();
    assert.equal(await agentButton(panel, 'Researcher').getAttribute('aria-pressed'), 'true');

    const files = (await fs.readdir(personaDir(daemon, 'Researcher'))).sort();
    assert.deepEqual(files, ['AGENTS.md', 'HEARTBEAT.md', 'IDENTITY.md', 'MEMORY.md', 'SOUL.md', 'TOOLS.md', 'USER.md', 'config.toml']);
    assert.match(await readAgentFile(daemon, 'Researcher', 'IDENTITY.md'), /Role: Specialised web analysis core/);
    assert.match(await readAgentFile(daemon, 'Researcher', 'SOUL.md'), /Tone: Dry, exact & brief/);
    const config = await readAgentFile(daemon, 'Researcher', 'config.toml');
    assert.match(config, /^llm_provider = "Fake"$/m);
    assert.match(config, /^llm_api_key = "vault:/m, 'the mask stood for the daemon key, stored enciphered');

    // "+ NEW" leaves the wizard for the settings view's provider modal.
    await panel.getByRole('button', { name: '+ Onboard Agent' }).click();
    assert.equal(await wizard.getByLabel('Agent Name').inputValue(), '', 'the wizard opens cleared');
    await wizard.getByLabel('Agent Name').fill('Second');
    await next.click();
    await wizard.getByRole('button', { name: '+ NEW' }).click();
    await page.getByRole('dialog', { name: 'Add LLM Provider' }).waitFor();
    assert.equal(await wizard.count(), 0);
    assert.equal(await page.locator('[data-view="settings"]').isVisible(), true);
  } finally {
    await s.close();
  }
});

test('a directive is saved to its file and stays in the editor', async () => {
  const s = await openAgentsView();
  try {
    const { panel, daemon, view } = s;
    const editor = panel.getByLabel('Directive text');
    for (const content of ['# Agent Soul\n\nTone: calm and precise.\n', '']) {
      view.dialogs.length = 0;
      await panel.getByRole('button', { name: '📄 SOUL.md' }).click();
      await panel.getByText('// Directive: Alpha/SOUL.md').waitFor();
      await editor.fill(content);
      await panel.getByRole('button', { name: 'Save Directive' }).click();
      await waitForDialog(view, 'Directive saved successfully!');
      assert.equal(await readAgentFile(daemon, 'Alpha', 'SOUL.md'), content);

      await panel.getByRole('button', { name: '📄 USER.md' }).click();
      await panel.getByRole('button', { name: '📄 SOUL.md' }).click();
      assert.equal(await editor.inputValue(), content, 'the saved text is what the editor shows again');
    }
  } finally {
    await s.close();
  }
});

test("an agent's configuration is saved, shows the restart banner and is read back", async () => {
  const s = await openAgentsView();
  try {
    const { page, panel, daemon, view } = s;
    const openForm = async () => {
      await panel.getByRole('button', { name: '⚙️ LLM Configuration' }).click();
      await panel.getByText('// Config: Alpha/config.toml').waitFor();
    };
    await openForm();
    await panel.getByLabel('Select LLM Provider Profile').selectOption('Fake');
    await panel.getByLabel('Enable Proactive Heartbeat').check();
    await panel.getByLabel('Check Interval').fill('1h');
    await panel.getByLabel('Jitter (Seconds)').fill('45');
    await panel.getByLabel('Active Hours Start').fill('07:30');
    await panel.getByLabel('Timezone').selectOption('utc');
    await panel.getByLabel('Run on Weekends').uncheck();
    await panel.getByRole('button', { name: 'Save LLM Config' }).click();

    await waitForDialog(view, 'Agent LLM config saved! Gateway reload required to apply core changes.');
    await page.getByText('⚠️ Settings changed. Restart gateway to apply updates.').waitFor();

    const config = await readAgentFile(daemon, 'Alpha', 'config.toml');
    for (const line of ['llm_provider = "Fake"', 'enabled = true', 'interval = "1h"', 'jitter_seconds = 45',
      'active_hours_start = "07:30"', 'timezone = "utc"', 'weekends = false']) {
      assert.ok(config.split('\n').includes(line), `config.toml lacks ${line}:\n${config}`);
    }
    assert.match(config, /^llm_api_key = "vault:/m, 'the masked key was kept, not emptied');

    await page.reload();
    await page.click('[data-nav="agents"]');
    await panel.getByRole('heading', { name: 'Agent Profile: Alpha' }).waitFor();
    await openForm();
    await waitFor(async () => (await panel.getByLabel('Check Interval').count()) === 1, { what: 'the heartbeat fields' });
    assert.equal(await panel.getByLabel('Check Interval').inputValue(), '1h');
    assert.equal(await panel.getByLabel('Jitter (Seconds)').inputValue(), '45');
    assert.equal(await panel.getByLabel('Timezone').inputValue(), 'utc');
    assert.equal(await panel.getByLabel('Run on Weekends').isChecked(), false);
    assert.equal(await panel.getByLabel('Select LLM Provider Profile').inputValue(), 'Fake');
  } finally {
    await s.close();
  }
});

test('a failed save or onboarding is shown as a failure with its reason', async () => {
  const s = await openAgentsView();
  const json = (status, value) => ({ status, contentType: 'application/json', body: JSON.stringify(value) });
  const cases = [
    {
      what: 'directive, error status with an error member',
      route: '**/api/agents/Alpha/persona/SOUL.md',
      answer: json(500, { error: 'disk full' }),
      act: async ({ panel }) => {
        await panel.getByRole('button', { name: '📄 SOUL.md' }).click();
        await panel.getByRole('button', { name: 'Save Directive' }).click();
      },
      want: 'Failed to save directive. disk full',
    },
    {
      what: 'configuration, a refusal answered with status 200',
      route: '**/api/agents/Alpha/config',
      answer: json(200, { status: "Error: Channel 'tg' is already assigned to agent 'Scout'." }),
      act: async ({ panel }) => {
        await panel.getByRole('button', { name: '⚙️ LLM Configuration' }).click();
        await panel.getByRole('button', { name: 'Save LLM Config' }).click();
      },
      want: "Failed to save LLM config. Error: Channel 'tg' is already assigned to agent 'Scout'.",
    },
    {
      what: 'onboarding, an answer that is not JSON',
      route: '**/api/agents',
      answer: { status: 503, contentType: 'text/plain', body: 'busy' },
      act: async ({ page, panel }) => {
        await panel.getByRole('button', { name: '+ Onboard Agent' }).click();
        const wizard = page.getByRole('dialog', { name: 'Agent Onboarding Journey' });
        await wizard.getByLabel('Agent Name').fill('Ghost');
        await wizard.getByRole('button', { name: 'Next' }).click();
        await wizard.getByRole('button', { name: 'Complete Onboarding' }).click();
      },
      want: 'Server error during agent onboarding. busy',
      after: async ({ page, daemon }) => {
        assert.equal(await page.getByRole('dialog', { name: 'Agent Onboarding Journey' }).isVisible(), true);
        await assert.rejects(fs.stat(personaDir(daemon, 'Ghost')));
      },
    },
    {
      what: 'onboarding, a refusal answered with status 200',
      route: '**/api/agents',
      answer: json(200, { status: "Agent 'Ghost' already exists" }),
      act: async ({ page }) => {
        await page.getByRole('dialog', { name: 'Agent Onboarding Journey' }).getByRole('button', { name: 'Complete Onboarding' }).click();
      },
      want: "Agent 'Ghost' already exists",
      after: async ({ page }) => {
        assert.equal(await page.getByRole('dialog', { name: 'Agent Onboarding Journey' }).isVisible(), true, 'the wizard keeps what was entered');
      },
    },
  ];
  try {
    for (const c of cases) {
      s.view.dialogs.length = 0;
      await s.page.route(c.route, (route) => (route.request().method() === 'POST' ? route.fulfill(c.answer) : route.fallback()));
      await c.act(s);
      await waitForDialog(s.view, c.want);
      assert.deepEqual(s.view.dialogs.map((d) => d.message), [c.want], c.what);
      assert.equal(await s.page.getByText('Restart Gateway').count(), 0, `${c.what}: no restart banner`);
      await c.after?.(s);
      await s.page.unroute(c.route);
    }
  } finally {
    await s.close();
  }
});

test('decommissioning asks first, removes the agent and falls back to the first one', async () => {
  const s = await openAgentsView({ agents: ['Scout'] });
  try {
    const { panel, daemon, view } = s;
    assert.equal(await agentButton(panel, 'Alpha').getByText('Core', { exact: true }).count(), 1);
    assert.equal(await agentButton(panel, 'Scout').getByText('Core', { exact: true }).count(), 0);
    assert.equal(await panel.getByRole('button', { name: 'Decommission Agent' }).count(), 0, 'Alpha cannot be decommissioned');

    const question = 'Are you sure you want to completely decommission Scout? All directive files will be deleted.';
    for (const agree of [false, true]) {
      view.dialogs.length = 0;
      view.onDialog((d) => (d.type() === 'confirm' ? (agree ? d.accept() : d.dismiss()) : d.accept()));
      await agentButton(panel, 'Scout').click();
      await panel.getByRole('heading', { name: 'Agent Profile: Scout' }).waitFor();
      await panel.getByRole('button', { name: 'Decommission Agent' }).click();
      await waitForDialog(view, question);
      if (!agree) {
        await fs.stat(personaDir(daemon, 'Scout'));
        assert.equal(await agentButton(panel, 'Scout').count(), 1);
      }
    }
    await waitForDialog(view, "Agent 'Scout' decommissioned successfully");
    await panel.getByRole('heading', { name: 'Agent Profile: Alpha' }).waitFor();
    await waitFor(async () => (await agentButton(panel, 'Scout').count()) === 0, { what: 'Scout to leave the list' });
    await assert.rejects(fs.stat(personaDir(daemon, 'Scout')));
  } finally {
    await s.close();
  }
});
