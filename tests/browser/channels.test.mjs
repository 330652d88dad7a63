// The channels view: channels are created, edited and deleted in the page, an edit keeps the
// config members the form does not know, and the stored secrets stay stored and hidden.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, api, waitFor, daemonPerFile, CLOSED_URL } from './kit.mjs';

const MASK = '••••••••';
const SECRETS = { token: 'wa-access-token-51c2', verify: 'verify-token-88d0', app: 'app-secret-1e6b' };

// The channel services are never reached; a started channel task gets a closed loopback port.
process.env.TARVENIX_TELEGRAM_API_URL = CLOSED_URL;
process.env.TARVENIX_WHATSAPP_API_URL = CLOSED_URL;

const rig = daemonPerFile();

const listed = async () => (await api(rig.daemon.url, '/api/channels')).data;
const channel = async (id) => (await listed()).find((c) => c.id === id);

async function assertNoSecrets(page, step) {
  const markup = await page.content();
  const values = await page.locator('input, textarea').evaluateAll((fields) => fields.map((f) => f.value).join('\n'));
  for (const secret of Object.values(SECRETS)) {
    assert.ok(!markup.includes(secret) && !values.includes(secret), `${step}: ${secret} is in the page`);
  }
}

test('with no channel the view says there is none, and stops saying it once there is one', async () => {
  const { page, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="channels"]');
    const none = page.locator('section[data-view="channels"]').getByText('No channel integrations configured.');
    await none.waitFor();
    const saved = await api(rig.daemon.url, '/api/channels', {
      method: 'POST',
      body: { id: 'tg_first', name: 'First', channel_type: 'telegram', assigned_agent: null, api_token: 'first-token', config_json: '{}' },
    });
    assert.deepEqual(saved.data, { status: 'ok' });
    await page.click('[data-nav="channels"]');
    await page.locator('[data-channel="tg_first"]').waitFor();
    assert.equal(await none.count(), 0);
    await api(rig.daemon.url, '/api/channels/tg_first', { method: 'DELETE' });
  } finally {
    await close();
  }
});

test('a WhatsApp channel edited in the page keeps unknown config members and its secrets', async () => {
  const prepared = await api(rig.daemon.url, '/api/channels', {
    method: 'POST',
    body: {
      id: 'wa_support', name: 'Support line', channel_type: 'whatsapp', assigned_agent: null, api_token: SECRETS.token,
      config_json: JSON.stringify({ phone_number_id: '1098', verify_token: SECRETS.verify, app_secret: SECRETS.app, webhook_note: 'keep me', retries: 3 }),
    },
  });
  assert.deepEqual(prepared.data, { status: 'ok' });

  const { page, outside, errors, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="channels"]');
    const card = page.locator('[data-channel="wa_support"]');
    await card.getByText('Phone ID: 1098').waitFor();
    await card.getByText('Unassigned').waitFor();
    await card.getByText('WHATSAPP', { exact: true }).waitFor();

    await card.getByRole('button', { name: 'Edit' }).click();
    const dialog = page.locator('[data-dialog="channel"]');
    await dialog.getByText('Edit Channel Integration').waitFor();
    assert.ok(await dialog.getByLabel('Unique Channel ID *').isDisabled());
    for (const label of ['WhatsApp System Access Token *', 'Verify Token', 'App Secret']) {
      const field = dialog.getByLabel(label);
      assert.deepEqual([await field.getAttribute('type'), await field.inputValue()], ['password', MASK], label);
    }
    await dialog.getByLabel('Friendly Name *').fill('Support line EU');
    await dialog.getByLabel('Allowed Senders').fill('4915550001\n4915550002, 4915550003');
    await dialog.getByLabel('Assign Agent (Optional)').selectOption('Alpha');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await card.getByText('Support line EU').waitFor();
    await card.getByText('Alpha', { exact: true }).waitFor();
    await assertNoSecrets(page, 'after the edit');

    const stored = await channel('wa_support');
    assert.equal(stored.assigned_agent, 'Alpha');
    assert.equal(stored.api_token, MASK);
    assert.deepEqual(JSON.parse(stored.config_json), {
      phone_number_id: '1098', verify_token: MASK, app_secret: MASK, webhook_note: 'keep me', retries: 3,
      allowed_senders: ['4915550001', '4915550002', '4915550003'],
    });
    // The verify token sent back as the mask is still the one stored first.
    const verify = await fetch(`${rig.daemon.url}/api/webhook/whatsapp?hub.mode=subscribe&hub.challenge=c42&hub.verify_token=${SECRETS.verify}`);
    assert.deepEqual([verify.status, await verify.text()], [200, 'c42']);

    assert.deepEqual(outside, []);
    assert.deepEqual(errors.filter((e) => e.startsWith('page error')), []);
  } finally {
    await close();
  }
});

test('a Telegram channel is created and deleted; an agent answering another channel is not offered', async () => {
  const { page, onDialog, dialogs, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="channels"]');
    const dialog = page.locator('[data-dialog="channel"]');
    const offered = () => dialog.getByLabel('Assign Agent (Optional)').locator('option').allTextContents();
    await page.locator('[data-channel="wa_support"]').getByRole('button', { name: 'Edit' }).click();
    await waitFor(async () => (await offered()).includes('Alpha'), { what: 'Alpha offered for its own channel' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: '+ Add Channel' }).click();
    await dialog.getByText('Add Channel Integration').waitFor();
    assert.deepEqual(await offered(), ['None'], 'Alpha answers wa_support');

    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await waitFor(() => dialogs.length === 1, { what: 'the required-fields alert' });
    assert.equal(dialogs[0].message, 'ID and Friendly Name are required.');

    await dialog.getByLabel('Unique Channel ID *').fill(' tg_ops ');
    await dialog.getByLabel('Friendly Name *').fill('Ops <i>bot</i>');
    await dialog.getByLabel('Telegram Bot Token *').fill('123456:telegram-token');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    const card = page.locator('[data-channel="tg_ops"]');
    await card.getByText('Ops <i>bot</i>', { exact: true }).waitFor();
    await card.getByText('TELEGRAM', { exact: true }).waitFor();
    const created = await channel('tg_ops');
    assert.deepEqual([created.name, created.config_json, created.assigned_agent], ['Ops <i>bot</i>', '{}', null]);
    assert.ok(!(await page.content()).includes('telegram-token'));

    onDialog((d) => d.accept());
    await card.getByRole('button', { name: 'Delete' }).click();
    await card.waitFor({ state: 'detached' });
    assert.equal(await channel('tg_ops'), undefined);
    assert.equal(dialogs.at(-1).message, 'Are you sure you want to delete this channel integration?');
  } finally {
    await close();
  }
});
