// The tools view: a custom script tool is registered through the modal, listed, switched off
// and deleted; the built-in tools are listed beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, api, waitFor, daemonPerFile } from './kit.mjs';

const rig = daemonPerFile();

const customTools = async () => (await api(rig.daemon.url, '/api/tools')).data.custom;

test('a custom script tool is created, listed, switched off and deleted', async () => {
  const { page, outside, errors, onDialog, dialogs, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="tools"]');
    const view = page.locator('section[data-view="tools"]');
    await view.getByText('No Script Tools Registered').waitFor();
    await view.locator('[data-builtin-tools]').getByText('calculator', { exact: true }).waitFor();

    await view.getByRole('button', { name: '+ Import Script Tool' }).click();
    const dialog = page.locator('[data-dialog="tool"]');
    const schema = dialog.getByLabel('Parameters Schema (JSON Schema)');
    assert.deepEqual(JSON.parse(await schema.inputValue()),
      { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] });

    await schema.fill('{ "type": ');
    await dialog.getByRole('button', { name: 'Import Tool' }).click();
    await waitFor(() => dialogs.length === 1, { what: 'the schema alert' });
    assert.equal(dialogs[0].message, 'Invalid JSON Schema in parameters config!');

    await schema.fill('{"type":"object","properties":{"words":{"type":"string"}}}');
    await dialog.getByLabel('Tool ID').fill(' Word_Count ');
    await dialog.getByLabel('Tool Name').fill('Word <em>Count</em>');
    await dialog.getByLabel('Description (LLM uses this for selection)').fill('Counts the words of a text');
    await dialog.getByLabel('Script File Path (Absolute Path)').fill('/opt/scripts/word_count.py ');
    await dialog.getByRole('button', { name: 'Import Tool' }).click();
    await dialog.waitFor({ state: 'detached' });

    const card = view.locator('[data-tool="word_count"]');
    await card.getByText('Word <em>Count</em>', { exact: true }).waitFor();
    await card.getByText('ID: word_count').waitFor();
    await card.getByText('📁 Script: /opt/scripts/word_count.py').waitFor();
    await card.getByText('✍️ Author: User').waitFor();
    assert.deepEqual(await customTools(), [{
      id: 'word_count', name: 'Word <em>Count</em>', description: 'Counts the words of a text',
      parameters_json: '{"type":"object","properties":{"words":{"type":"string"}}}',
      script_path: '/opt/scripts/word_count.py', created_by: 'User', is_enabled: true, type: 'custom',
    }]);

    await card.getByRole('checkbox', { name: 'Enable Word <em>Count</em>', exact: true }).uncheck();
    await waitFor(async () => (await customTools())[0]?.is_enabled === false, { what: 'the tool switched off' });
    assert.equal((await customTools())[0].name, 'Word <em>Count</em>', 'the switch sends the tool whole');

    onDialog((d) => d.accept());
    await card.getByTitle('Delete').click();
    await view.getByText('No Script Tools Registered').waitFor();
    assert.equal(dialogs.at(-1).message, 'Are you sure you want to delete this custom tool?');
    assert.deepEqual(await customTools(), []);

    assert.deepEqual(outside, []);
    assert.deepEqual(errors.filter((e) => e.startsWith('page error')), []);
  } finally {
    await close();
  }
});
