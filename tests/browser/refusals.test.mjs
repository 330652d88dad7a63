// A refused answer is shown in the server's own words, whichever member carries them
// (`status` or `error`) or in plain text, never as a bare status line; a request that never
// reaches the daemon says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, openPage, waitFor, waitForDialog, daemonPerFile } from './kit.mjs';

const rig = daemonPerFile({}, async ({ daemon }) => {
  const saved = await api(daemon.url, '/api/channels', {
    method: 'POST',
    body: { id: 'tg_ops', name: 'Ops', channel_type: 'telegram', assigned_agent: null, api_token: 'telegram-token', config_json: '{}' },
  });
  assert.deepEqual(saved.data, { status: 'ok' });
});

const open = async (page, id) => {
  await page.click(`[data-nav="${id}"]`);
  return page.locator(`section[data-view="${id}"]`);
};

// Each refusal: the route answered, what the operator does, and what the page then shows.
const CASES = [
  {
    what: 'a chat message', route: '**/api/chat', status: 400, text: 'Agent name cannot be empty',
    act: async (page) => {
      await open(page, 'chat');
      await waitFor(async () => (await page.locator('.chat-session-select').inputValue()) === 'web_default', { what: 'the session' });
      await page.locator('.chat-input').fill('hello');
      await page.locator('.chat-input').press('Enter');
    },
    shows: (view, text) => view.page.locator('.chat-assistant .chat-bubble', { hasText: `⚠️ Error: ${text}` }).waitFor(),
  },
  {
    what: 'a profile save', route: '**/api/user_profile', status: 500, text: 'Failed to save profile: disk full',
    act: async (page) => (await open(page, 'profile')).getByRole('button', { name: 'Save Profile' }).click(),
    shows: (view, text) => waitForDialog(view, `Error saving profile: ${text}`),
  },
  {
    what: 'a credential delete', route: '**/api/credentials/*', status: 500, text: 'Failed to delete credential: locked',
    act: async (page) => {
      const card = (await open(page, 'credentials')).locator('[data-credential]').filter({ hasText: 'LLM Provider Key: Fake' });
      await card.getByTitle('Delete').click();
    },
    shows: (view, text) => waitForDialog(view, text),
  },
  {
    what: 'a channel delete', route: '**/api/channels/*', status: 500, text: 'Failed to delete channel: locked',
    act: async (page) => (await open(page, 'channels')).locator('[data-channel="tg_ops"]').getByRole('button', { name: 'Delete' }).click(),
    shows: (view, text) => waitForDialog(view, `Error deleting channel: ${text}`),
  },
];

test('every view shows the reason a refused answer gives in its status', async () => {
  const view = await openPage(rig.daemon.url);
  view.onDialog((dialog) => (dialog.type() === 'alert' || dialog.type() === 'confirm' ? dialog.accept() : dialog.dismiss()));
  try {
    for (const c of CASES) {
      const refuse = (route) => (route.request().method() === 'GET' ? route.fallback()
        : route.fulfill({ status: c.status, contentType: 'application/json', body: JSON.stringify({ status: c.text }) }));
      await view.page.route(c.route, refuse);
      await c.act(view.page);
      await c.shows(view, c.text);
      await view.page.unroute(c.route, refuse);
    }
    assert.deepEqual(view.outside, []);
  } finally {
    await view.close();
  }
});

// Each form, filled so that it sends: the view, what the operator does, and what the page
// says when the request never reaches the daemon.
const UNREACHED = [
  {
    what: 'the settings', view: 'settings', shows: 'Failed to save settings: The daemon could not be reached.',
    act: (view) => view.getByRole('button', { name: 'Save Settings' }).click(),
  },
  {
    what: 'a provider', view: 'settings', shows: 'Error saving provider: The daemon could not be reached.',
    act: async (view, page) => {
      await view.getByRole('button', { name: '+ Add Provider' }).click();
      const dialog = page.locator('[data-dialog="provider"]');
      await dialog.getByLabel('Unique Profile Name').fill('Unsent');
      await dialog.getByRole('button', { name: 'Save Provider' }).click();
    },
  },
  {
    what: 'a channel', view: 'channels', shows: 'Error saving channel: The daemon could not be reached.',
    act: async (view, page) => {
      await view.getByRole('button', { name: '+ Add Channel' }).click();
      const dialog = page.locator('[data-dialog="channel"]');
      await dialog.getByLabel('Unique Channel ID *').fill('tg_unsent');
      await dialog.getByLabel('Friendly Name *').fill('Unsent');
      await dialog.getByLabel('Telegram Bot Token *').fill('123456:unsent');
      await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    },
  },
  {
    what: 'a credential', view: 'credentials', shows: 'The daemon could not be reached.',
    act: async (view, page) => {
      await view.getByRole('button', { name: '+ Add Credential' }).click();
      const dialog = page.locator('[data-dialog="credential"]');
      await dialog.getByLabel('Credential Name').fill('unsent');
      await dialog.getByLabel('Credential Value').fill('value');
      await dialog.getByRole('button', { name: 'Save Credential' }).click();
    },
  },
  {
    what: 'the profile', view: 'profile', shows: 'Error saving profile: The daemon could not be reached.',
    act: (view) => view.getByRole('button', { name: 'Save Profile' }).click(),
  },
  {
    what: 'a script tool', view: 'tools', shows: 'The daemon could not be reached.',
    act: async (view, page) => {
      await view.getByRole('button', { name: '+ Import Script Tool' }).click();
      const dialog = page.locator('[data-dialog="tool"]');
      await dialog.getByLabel('Tool ID').fill('unsent');
      await dialog.getByLabel('Tool Name').fill('Unsent');
      await dialog.getByRole('button', { name: 'Import Tool' }).click();
    },
  },
];

test('every form says so when its request cannot reach the daemon', async () => {
  const view = await openPage(rig.daemon.url);
  try {
    const { page } = view;
    // Every request but a read fails as it would with the daemon down.
    await page.route('**/api/**', (route) => (route.request().method() === 'GET' ? route.fallback() : route.abort('connectionrefused')));
    for (const c of UNREACHED) {
      view.dialogs.length = 0;
      const section = await open(page, c.view);
      await c.act(section, page);
      await waitForDialog(view, c.shows);
      await page.keyboard.press('Escape');
    }
    // The chat says it in the conversation.
    await open(page, 'chat');
    await waitFor(async () => (await page.locator('.chat-session-select').inputValue()) === 'web_default', { what: 'the session' });
    await page.locator('.chat-input').fill('hello');
    await page.locator('.chat-input').press('Enter');
    await page.locator('.chat-assistant .chat-bubble', { hasText: '⚠️ Error: The daemon could not be reached.' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Execute' }).isDisabled(), true, 'nothing typed, nothing waiting');
    assert.equal(await page.getByText('PROCESSING REQUEST...').count(), 0);
  } finally {
    await view.close();
  }
});

// The page says it at once, in a notice over every view, and takes it back when a later
// request gets through.
test('a read that cannot reach the daemon is said on the page until one does', async () => {
  const view = await openPage(rig.daemon.url);
  try {
    const { page } = view;
    const notice = page.locator('[data-request-notice]');
    const unreachable = (route) => route.abort('connectionrefused');
    await page.route('**/api/**', unreachable);
    await open(page, 'skills');
    await notice.filter({ hasText: '⚠️ The daemon could not be reached.' }).waitFor();
    assert.equal(await notice.getAttribute('role'), 'alert');
    await open(page, 'tools');
    assert.equal(await notice.count(), 1, 'one notice, however many requests failed');
    await page.unroute('**/api/**', unreachable);
    await open(page, 'skills');
    await notice.waitFor({ state: 'detached' });
  } finally {
    await view.close();
  }
});
