// The skills view: a SKILL.md file is imported through the modal, granted to an agent, and
// deleted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, api, waitFor, daemonPerFile } from './kit.mjs';

const SKILL_FILE = [
  '---',
  'name: "Release Notes Writer!"',
  "description: 'Turns merged changes into notes'",
  '---',
  '',
  '1. Collect the merged changes',
  '2. Group them as <b>features</b> and fixes',
  '',
].join('\n');

const rig = daemonPerFile();

const grantedTo = async (agent) => (await api(rig.daemon.url, `/api/agents/${agent}/skills`)).data.skill_ids;

test('a skill file is imported, granted to an agent and deleted', async () => {
  const { page, outside, errors, onDialog, dialogs, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="skills"]');
    const view = page.locator('section[data-view="skills"]');
    await view.getByText('No Skills Imported').waitFor();

    await view.getByRole('button', { name: '+ Import Skill' }).click();
    const dialog = page.locator('[data-dialog="skill"]');
    const importButton = dialog.getByRole('button', { name: 'Import Skill', exact: true });
    assert.ok(await importButton.isDisabled(), 'nothing to import yet');
    await dialog.locator('input[type="file"]').setInputFiles({ name: 'SKILL.md', mimeType: 'text/markdown', buffer: Buffer.from(SKILL_FILE) });
    await waitFor(async () => (await dialog.getByLabel('Skill ID').inputValue()) === 'release-notes-writer', { what: 'the id from the name' });
    assert.equal(await dialog.getByLabel('Skill Name').inputValue(), 'Release Notes Writer!');
    assert.equal(await dialog.getByLabel('Description').inputValue(), 'Turns merged changes into notes');
    await importButton.click();
    await dialog.waitFor({ state: 'detached' });

    const card = view.locator('[data-skill="release-notes-writer"]');
    await card.getByText('Release Notes Writer!').waitFor();
    await card.getByText('2. Group them as <b>features</b> and fixes').waitFor();  // text, not markup
    const [stored] = (await api(rig.daemon.url, '/api/skills')).data.skills;
    assert.deepEqual(stored, {
      id: 'release-notes-writer', name: 'Release Notes Writer!', description: 'Turns merged changes into notes',
      content: '1. Collect the merged changes\n2. Group them as <b>features</b> and fixes',
    });

    // The permission boxes follow the dashboard statistics' agents.
    const alpha = card.getByLabel('Alpha');
    await alpha.check();
    await waitFor(async () => (await grantedTo('Alpha')).includes('release-notes-writer'), { what: 'the grant stored' });

    // A fresh page shows the stored grant once the view is opened with the agents known.
    await page.reload();
    await card.getByLabel('Alpha').waitFor({ state: 'attached' });
    await page.click('[data-nav="skills"]');
    await waitFor(() => card.getByLabel('Alpha').isChecked(), { what: 'the grant shown after a reload' });
    await card.getByLabel('Alpha').uncheck();
    await waitFor(async () => (await grantedTo('Alpha')).length === 0, { what: 'the grant withdrawn' });

    onDialog((d) => d.accept());
    await card.getByRole('button', { name: 'Delete' }).click();
    await view.getByText('No Skills Imported').waitFor();
    assert.equal(dialogs.at(-1).message, 'Are you sure you want to delete this skill?');
    assert.deepEqual((await api(rig.daemon.url, '/api/skills')).data.skills, []);

    assert.deepEqual(outside, []);
    assert.deepEqual(errors.filter((e) => e.startsWith('page error')), []);
  } finally {
    await close();
  }
});
