// The credentials view: a secret is added, edited without retyping it and deleted, and its
// clear value never reaches the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, api, waitFor, daemonPerFile } from './kit.mjs';

const MASK = '••••••••';
const SECRET = 'ghp-clear-value-7f3a91';

const rig = daemonPerFile({ requireApproval: false });

// The secret in neither the markup nor any field's current value.
async function assertNoClearValue(page, step) {
  assert.ok(!(await page.content()).includes(SECRET), `${step}: markup holds the secret`);
  const values = await page.locator('input, textarea').evaluateAll((fields) => fields.map((f) => f.value));
  assert.ok(!values.some((v) => v.includes(SECRET)), `${step}: a field holds the secret`);
}

// The provider profile every test daemon holds keeps its key as a credential too.
const storedCredential = async (name) => (await api(rig.daemon.url, '/api/credentials')).data.credentials.find((c) => c.name === name);

test('a credential is added, edited without retyping its value, and deleted', async () => {
  const { page, outside, errors, onDialog, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="credentials"]');
    const view = page.locator('section[data-view="credentials"]');
    await view.getByText('LLM Provider Key: Fake').waitFor();

    await view.getByRole('button', { name: '+ Add Credential' }).click();
    const dialog = page.locator('[data-dialog="credential"]');
    await dialog.getByText('Add Credential', { exact: true }).waitFor();
    assert.equal(await dialog.getByLabel('Credential Value').getAttribute('type'), 'password');
    await dialog.getByLabel('Credential Name').fill('  github_token ');
    await dialog.getByLabel('Credential Value').fill(SECRET);
    await dialog.getByLabel('Description').fill('CI <b>access</b>');
    await dialog.getByRole('button', { name: 'Save Credential' }).click();
    await dialog.waitFor({ state: 'detached' });

    const card = view.locator('[data-credential]').filter({ hasText: 'GITHUB_TOKEN' });
    await card.getByText('GITHUB_TOKEN', { exact: true }).waitFor();
    await card.getByText(`🔑 Key: ${MASK}`).waitFor();
    await card.getByText('👥 Permitted: *').waitFor();
    await card.getByText('CI <b>access</b>', { exact: true }).waitFor();  // shown as text, not markup
    await assertNoClearValue(page, 'after adding');
    const added = await storedCredential('GITHUB_TOKEN');
    assert.match(added.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    await card.getByTitle('Edit').click();
    await dialog.getByText('Edit Credential', { exact: true }).waitFor();
    assert.equal(await dialog.getByLabel('Credential Value').inputValue(), MASK);
    assert.ok(await dialog.getByLabel('Credential Name').isDisabled());
    await assertNoClearValue(page, 'while editing');
    await dialog.getByLabel('Description').fill('CI access, read only');
    await dialog.getByRole('button', { name: 'Save Credential' }).click();
    await dialog.waitFor({ state: 'detached' });
    await card.getByText('CI access, read only').waitFor();
    await assertNoClearValue(page, 'after editing');
    const edited = await storedCredential('GITHUB_TOKEN');
    assert.deepEqual([edited.id, edited.name, edited.created_at], [added.id, added.name, added.created_at]);

    // The vault still holds the value typed first: an agent that reads it hands it to its model.
    rig.llm.setPlan([{ description: 'read the token', tool_to_use: 'retrieve_credential', tool_input: { name: 'GITHUB_TOKEN' }, expected_outcome: 'the token' }]);
    const sent = await api(rig.daemon.url, '/api/chat', { method: 'POST', body: { message: 'Which token?', agent: 'Alpha', session_id: 'credential_check' } });
    assert.equal(sent.status, 200);
    await waitFor(() => rig.llm.answerPrompts().some((p) => p.includes(SECRET)), { what: 'the stored secret in the final prompt' });
    await assertNoClearValue(page, 'after the agent read it');

    onDialog((dialog) => dialog.accept());
    await card.getByTitle('Delete').click();
    await card.waitFor({ state: 'detached' });
    assert.equal(await storedCredential('GITHUB_TOKEN'), undefined);
    await assertNoClearValue(page, 'after deleting');

    assert.deepEqual(outside, []);
    assert.deepEqual(errors.filter((e) => e.startsWith('page error')), []);
  } finally {
    await close();
  }
});

test('a refused save is shown and keeps the modal open', async () => {
  const { page, dialogs, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="credentials"]');
    await page.getByRole('button', { name: '+ Add Credential' }).click();
    const dialog = page.locator('[data-dialog="credential"]');
    await dialog.getByLabel('Credential Name').fill('never_stored');
    await dialog.getByLabel('Credential Value').fill(MASK);  // a mask stands for nothing here
    await dialog.getByRole('button', { name: 'Save Credential' }).click();
    await waitFor(() => dialogs.length > 0, { what: 'the failure alert' });
    assert.deepEqual(dialogs, [{ type: 'alert', message: 'Cannot save masked value for new credential' }]);
    assert.ok(await dialog.isVisible());
    assert.equal(await storedCredential('NEVER_STORED'), undefined);
  } finally {
    await close();
  }
});
