// The profile view: a saved profile is stored whole and the summary the model writes from
// it appears in the page, as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, api, waitFor, daemonPerFile } from './kit.mjs';

const SUMMARY = 'Name: Ada\nOccupation: Compiler engineer <script>alert(1)</script>';

const rig = daemonPerFile();

test('a saved profile is stored and its summary appears', async () => {
  // A member this page does not know, stored earlier, is written back after the known ones.
  const oldSummary = 'Name: Old';
  rig.llm.setAnswer(oldSummary);
  await api(rig.daemon.url, '/api/user_profile', { method: 'POST', body: { profile_json: '{"pet":"cat","name":"Old"}', summary: null } });
  await waitFor(async () => (await api(rig.daemon.url, '/api/user_profile')).data.summary === oldSummary, { what: 'the first summary' });
  rig.llm.setAnswer(SUMMARY);

  const { page, outside, errors, close } = await openPage(rig.daemon.url);
  try {
    await page.click('[data-nav="profile"]');
    const view = page.locator('section[data-view="profile"]');
    const summary = view.locator('[data-summary]');
    await summary.getByText(oldSummary).waitFor();
    const field = (key) => view.locator(`[data-field="${key}"]`);
    await waitFor(async () => (await field('name').inputValue()) === 'Old', { what: 'the stored profile loaded' });

    await field('name').fill('Ada');
    await field('occupation').fill('Compiler engineer');
    await field('expertise_design').fill('');
    await view.getByRole('button', { name: '🎯 Goals & Projects' }).click();
    await view.getByRole('button', { name: '+ Add Project Entry' }).click();
    await view.getByPlaceholder('Project Name').fill('Tarvenix');
    await view.getByRole('button', { name: '📣 Preferences & AI Style' }).click();
    await field('preferred_tone').selectOption('formal');
    await field('ai_brutally_honest').check();
    await view.getByRole('button', { name: 'Save Profile' }).click();

    await view.locator('[data-summary-busy]').waitFor();
    await waitFor(async () => (await summary.count()) === 1 && (await summary.innerText()) === SUMMARY,
      { timeout: 20000, what: 'the new summary' });
    assert.equal(await view.locator('[data-summary-card] script').count(), 0, 'the summary is text, not markup');
    assert.equal(await view.locator('[data-summary-busy]').count(), 0);

    const stored = (await api(rig.daemon.url, '/api/user_profile')).data;
    assert.equal(stored.summary, SUMMARY);
    const document = JSON.parse(stored.profile_json);
    assert.deepEqual(
      [document.name, document.occupation, document.expertise_design, document.preferred_tone, document.ai_brutally_honest],
      ['Ada', 'Compiler engineer', null, 'formal', true]);
    assert.deepEqual(document.projects,
      [{ name: 'Tarvenix', description: '', goal: '', tech_stack: '', repository: '', status: 'Active' }]);
    const keys = Object.keys(document);
    assert.deepEqual([keys.length, keys[0], keys.at(-1)], [46, 'name', 'pet']);
    assert.ok(rig.llm.requests.some((r) => r.prompt.includes('Compiler engineer')), 'the model saw the saved profile');

    assert.deepEqual(outside, []);
    assert.deepEqual(errors.filter((e) => e.startsWith('page error')), []);
  } finally {
    await close();
  }
});
