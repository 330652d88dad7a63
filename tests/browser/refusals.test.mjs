// A refused answer is shown in the server's own words, whichever member carries them
// (`status` or `error`), never as a bare status line.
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
