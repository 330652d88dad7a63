// The chat view against the real daemon and a fake model: streaming, history, approvals,
// answers that try to run script, and the event socket across a daemon restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { openPage, waitFor, api, daemonPerFile } from './kit.mjs';

const rig = daemonPerFile();

async function openChat(options) {
  const browser = await openPage(rig.daemon.url, options);
  const { page } = browser;
  await page.locator('nav button[data-nav="chat"]').click();
  await page.locator('.chat-session-select').waitFor();
  await waitFor(async () => (await page.locator('.chat-session-select').inputValue()) === 'web_default', { what: 'the default session' });
  return browser;
}

async function send(page, text) {
  await page.locator('.chat-input').fill(text);
  await page.locator('.chat-input').press('Enter');
}

const assistantBubbles = (page) => page.locator('.chat-assistant .chat-bubble');

test('an answer streams into one bubble, then stays in the session history', async () => {
  rig.llm.setPlan('[]');
  rig.llm.setAnswer(['Hel', 'lo **str', 'eamed** world']);
  rig.llm.hold(1);
  const browser = await openChat();
  try {
    const { page } = browser;
    await send(page, 'say hello');
    await page.locator('.chat-user .chat-bubble', { hasText: 'say hello' }).waitFor();
    assert.equal(await page.locator('.chat-input').inputValue(), '');
    // Half the answer is shown while the model still holds the rest.
    await assistantBubbles(page).filter({ hasText: /^\s*Hel\s*$/ }).waitFor();
    assert.equal(await page.getByText('PROCESSING REQUEST...').count(), 0);
    rig.llm.release();
    await assistantBubbles(page).filter({ hasText: 'Hello streamed world' }).waitFor();
    assert.equal(await assistantBubbles(page).count(), 1);
    assert.equal(await assistantBubbles(page).locator('strong').innerText(), 'streamed');
    assert.ok(rig.llm.answerPrompts().some((p) => p.includes('say hello')));

    await page.reload();
    await page.locator('nav button[data-nav="chat"]').click();
    await page.locator('.chat-user .chat-bubble', { hasText: 'say hello' }).waitFor();
    await assistantBubbles(page).filter({ hasText: 'Hello streamed world' }).waitFor();
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  } finally {
    rig.llm.release();
    await browser.close();
  }
});

// The markdown libraries come with the first text rendered: right after a load that is the
// history's answer, shown when the chat opens.
test('an answer in the history is rendered as markdown, its link made safe, as the chat opens after a load', async () => {
  rig.llm.setPlan('[]');
  rig.llm.setAnswer('**kept** beside [a link](http://127.0.0.1:9/x)');
  const browser = await openChat();
  try {
    const { page } = browser;
    await send(page, 'answer in markdown');
    await assistantBubbles(page).locator('strong', { hasText: 'kept' }).waitFor();

    await page.reload();
    await page.locator('nav button[data-nav="chat"]').click();
    const answer = assistantBubbles(page).filter({ hasText: 'kept' });
    await answer.locator('strong', { hasText: 'kept' }).waitFor();
    assert.deepEqual(await answer.locator('a').evaluate((a) => [a.textContent, a.target, a.rel]),
      ['a link', '_blank', 'noopener noreferrer']);
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

test('a new session starts empty under its normalised name', async () => {
  const browser = await openChat();
  try {
    const { page } = browser;
    browser.onDialog((dialog) => dialog.accept('My Project  Notes '));
    await page.getByTitle('New Session').click();
    await waitFor(async () => (await page.locator('.chat-session-select').inputValue()) === 'my_project_notes', { what: 'the new session' });
    await page.getByText('Terminal initialized. Awaiting commands...').waitFor();
    assert.equal(browser.dialogs[0].message, 'Enter a custom session ID or friendly name:');
  } finally {
    await browser.close();
  }
});

test('a plan waits for the decision: Accept runs the tool, Reject runs nothing', async () => {
  // [button, the tool runs, what the turn ends with]
  const cases = [['Accept', true, 'Accept handled'], ['Reject', false, '⚠️ Error: Plan rejected by user.']];
  for (const [button, runs, ending] of cases) {
    const target = path.join(rig.daemon.home, `approved-${button}.txt`);
    rig.llm.setPlan([{ description: 'Write the note', tool_to_use: 'file_write', tool_input: { path: target, content: 'written by the plan' }, expected_outcome: 'a note' }]);
    rig.llm.setAnswer(`${button} handled`);
    const browser = await openChat();
    try {
      const { page } = browser;
      await send(page, `plan with ${button}`);
      const card = page.locator('.chat-approval');
      await card.getByText('⚠️ External Tool Execution Requested').waitFor();
      await card.getByText('AWAITING DECISION').waitFor();
      const decision = page.waitForRequest((r) => r.url().endsWith('/api/approve'));
      await card.getByRole('button', { name: button, exact: true }).click();
      const sent = (await decision).postDataJSON();
      assert.equal(sent.approved, runs);
      assert.equal(sent.always, false);
      assert.equal(typeof sent.id, 'string');
      assert.ok(sent.id.length > 0, 'the decision names its request');
      await card.waitFor({ state: 'detached' });
      await assistantBubbles(page).filter({ hasText: ending }).waitFor();
      const written = await fs.readFile(target, 'utf8').catch(() => null);
      assert.equal(written, runs ? 'written by the plan' : null, button);
    } finally {
      await browser.close();
    }
  }
  rig.llm.setPlan('[]');
});

test('a plan whose request a newer one replaces ends in its own words, not as a refusal', async () => {
  rig.llm.setPlan([{ description: 'List', tool_to_use: 'shell', tool_input: { command: 'true' }, expected_outcome: 'a list' }]);
  const browser = await openChat();
  try {
    const { page } = browser;
    await send(page, 'first plan');
    const cards = page.locator('.chat-approval');
    await cards.first().getByText('AWAITING DECISION').waitFor();
    // A second turn asks while the first still waits: the daemon waits for one request at a time.
    await api(rig.daemon.url, '/api/chat', { method: 'POST', body: { message: 'second plan', agent: 'Alpha', session_id: 'web_default' } });
    await assistantBubbles(page).filter({ hasText: '⚠️ Error: Approval request replaced by a newer one.' }).waitFor();
    await waitFor(async () => (await cards.count()) === 2, { what: 'the second card' });
    await cards.nth(0).getByText('NO LONGER WAITING').waitFor();
    assert.equal(await cards.nth(0).getByRole('button', { name: 'Accept', exact: true }).isDisabled(), true);

    await cards.nth(1).getByRole('button', { name: 'Reject', exact: true }).click();
    await assistantBubbles(page).filter({ hasText: 'Plan rejected by user.' }).waitFor();
    // One click, one refusal.
    assert.equal(await assistantBubbles(page).filter({ hasText: 'Plan rejected by user.' }).count(), 1);
    assert.equal(await assistantBubbles(page).filter({ hasText: 'replaced by a newer one' }).count(), 1);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
    rig.llm.setPlan('[]');
  }
});

test('markup in answers and tool output runs nothing', async () => {
  const hostile = '<script>window.tarvenixProbe("script")</script>'
    + '<img src="x" onerror="tarvenixProbe(\'img\')">'
    + '<a href="javascript:tarvenixProbe(\'link\')">click me</a> <svg onload="tarvenixProbe(\'svg\')"></svg>\n\n'
    + '<style>body { display: none }</style><span style="color: rgb(1, 2, 3)" id="preview-container">styled</span>'
    + ' ![leak](http://203.0.113.9/leak.png)\n\n**bold**';
  const target = path.join(rig.daemon.home, 'hostile.txt');
  rig.llm.setPlan([{ description: '<img src=y onerror="tarvenixProbe(\'plan\')">', tool_to_use: 'file_write', tool_input: { path: target, content: '<img src=z onerror="tarvenixProbe(\'output\')">' }, expected_outcome: 'x' }]);
  rig.llm.setAnswer(hostile);
  const browser = await openChat();
  try {
    const { page } = browser;
    let probes = 0;
    await page.exposeFunction('tarvenixProbe', () => { probes += 1; });
    await send(page, '<img src="q" onerror="tarvenixProbe(\'operator\')">');
    const card = page.locator('.chat-approval');
    await card.waitFor();
    await card.getByRole('button', { name: 'Accept', exact: true }).click();
    const answer = assistantBubbles(page).filter({ hasText: 'click me' });
    await answer.locator('strong', { hasText: 'bold' }).waitFor();
    for (const trace of await page.locator('.chat-tool-trace button').all()) await trace.click();
    await answer.getByText('click me').click();
    await page.locator('.chat-tool-trace .markdown-content').first().waitFor();

    const inserted = await page.locator('section[data-view="chat"]').evaluate((view) => ({
      scripts: view.querySelectorAll('script').length,
      handlers: [...view.querySelectorAll('*')].filter((el) => [...el.attributes].some((a) => a.name.startsWith('on'))).length,
      scriptLinks: [...view.querySelectorAll('a')].filter((a) => (a.getAttribute('href') || '').startsWith('javascript:')).length,
    }));
    assert.deepEqual(inserted, { scripts: 0, handlers: 0, scriptLinks: 0 });
    // Nor does an answer restyle the page, take one of its ids or fetch anything by itself.
    const brought = await answer.evaluate((bubble) => ({
      styles: bubble.querySelectorAll('style').length,
      styled: bubble.querySelectorAll('[style]').length,
      ids: bubble.querySelectorAll('[id]').length,
      remote: [...bubble.querySelectorAll('img')].filter((img) => img.hasAttribute('src')).length,
    }));
    assert.deepEqual(brought, { styles: 0, styled: 0, ids: 0, remote: 0 });
    assert.equal(await answer.getByText('styled').count(), 1);
    // A round trip through the page after every image had its chance to fail.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    assert.equal(probes, 0);
    assert.deepEqual(browser.outside, []);
  } finally {
    await browser.close();
    rig.llm.setPlan('[]');
  }
});

test('the event socket comes back after the daemon restarts', async () => {
  rig.llm.setAnswer('before restart');
  const browser = await openChat();
  try {
    const { page } = browser;
    await send(page, 'first');
    await assistantBubbles(page).filter({ hasText: 'before restart' }).waitFor();

    await rig.daemon.restart();
    rig.llm.setAnswer('after restart');
    // Events published before the page's socket is back are lost, so keep asking until one lands.
    await waitFor(async () => {
      await api(rig.daemon.url, '/api/chat', { method: 'POST', body: { message: 'ping', agent: 'Alpha', session_id: 'web_default' } }).catch(() => null);
      return (await assistantBubbles(page).filter({ hasText: 'after restart' }).count()) > 0;
    }, { timeout: 30000, interval: 1000, what: 'an event after the restart' });
    assert.deepEqual(browser.outside, []);
  } finally {
    await browser.close();
  }
});

test('after a daemon restart the chat waits for nothing and its old cards cannot be answered', async () => {
  rig.llm.setPlan([{ description: 'List', tool_to_use: 'shell', tool_input: { command: 'true' }, expected_outcome: 'a list' }]);
  const browser = await openChat();
  try {
    const { page } = browser;
    await send(page, 'plan before the restart');
    const card = page.locator('.chat-approval');
    await card.getByText('AWAITING DECISION').waitFor();
    await page.getByText('PROCESSING REQUEST...').waitFor();

    await rig.daemon.restart();
    await page.getByText('PROCESSING REQUEST...').waitFor({ state: 'detached' });
    await card.getByText('NO LONGER WAITING').waitFor();
    for (const name of ['Reject', 'Accept', 'Accept Always']) {
      assert.equal(await card.getByRole('button', { name, exact: true }).isDisabled(), true, name);
    }
    await page.locator('.chat-input').fill('next');
    assert.equal(await page.getByRole('button', { name: 'Execute' }).isEnabled(), true);
    await card.getByRole('button', { name: 'Dismiss' }).click();
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(browser.outside, []);
  } finally {
    await browser.close();
    rig.llm.setPlan('[]');
  }
});
