// The events view fed by real chat runs: what enters the log, in what order and form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { openPage, api, daemonPerFile } from './kit.mjs';

// Without approvals the planned tool runs at once and publishes its events.
const rig = daemonPerFile({
  requireApproval: false,
  prepare: (home) => fs.mkdir(path.join(home, '.tarvenix', 'persona', 'Beta'), { recursive: true }),
});

// The page with its event socket open, so nothing published afterwards is lost.
async function openEvents() {
  const browser = await openPage(null);
  const { page } = browser;
  const connected = page.waitForEvent('console', (m) => m.text() === 'Connected to Tarvenix Events WS');
  await page.goto(rig.daemon.url);
  await connected;
  await page.locator('nav button[data-nav="events"]').click();
  return browser;
}

const entryTypes = (page) => page.locator('[data-test="event-type"]').allTextContents();

async function chat(agent, message) {
  const answer = await api(rig.daemon.url, '/api/chat', { method: 'POST', body: { message, agent } });
  assert.equal(answer.status, 200, JSON.stringify(answer.data));
}

test('a chat run enters its events, never its streamed pieces, as text in arrival order', async () => {
  rig.llm.setPlan([{ description: 'add', tool_to_use: 'calculator', tool_input: { expression: '2+3' }, expected_outcome: '5' }]);
  rig.llm.setAnswer(['The sum ', 'is <b>5</b>', ' today']);
  const browser = await openEvents();
  try {
    const { page } = browser;
    await page.getByText('Awaiting event connections...').waitFor();
    await chat('Alpha', 'what is 2+3?');
    await page.locator('[data-test="event-type"]', { hasText: '[TaskEnd]' }).waitFor();
    assert.deepEqual(await entryTypes(page), ['[TaskStart]', '[ToolExecuted]', '[TaskEnd]']);
    assert.equal(await page.getByText('Awaiting event connections...').count(), 0);

    const payloads = await page.locator('[data-test="event-payload"]').allTextContents();
    assert.deepEqual(JSON.parse(payloads[0]), { agent: 'Alpha', task: 'Executing tool: calculator' });
    // Fields pretty-printed with two spaces; the tool input stays a nested object.
    const tool = JSON.parse(payloads[1]);
    assert.deepEqual([tool.agent, tool.tool, tool.input], ['Alpha', 'calculator', { expression: '2+3' }]);
    assert.match(tool.output, /5/);
    assert.equal(payloads[1], JSON.stringify(tool, null, 2));
    assert.equal(payloads[2], JSON.stringify({ agent: 'Alpha', result: 'The sum is <b>5</b> today' }, null, 2));
    assert.equal(await page.locator('[data-test="event-log"] b').count(), 0, 'answer text is never markup');

    // Every agent's runs enter the same log, after the earlier ones, and the log survives a view switch.
    rig.llm.setPlan('[]');
    rig.llm.setAnswer('Beta here');
    await chat('Beta', 'hello');
    await page.locator('[data-test="event-payload"]', { hasText: 'Beta here' }).waitFor();
    await page.locator('nav button[data-nav="dashboard"]').click();
    await page.locator('nav button[data-nav="events"]').click();
    assert.deepEqual(await entryTypes(page), ['[TaskStart]', '[ToolExecuted]', '[TaskEnd]', '[TaskEnd]']);
    const time = await page.locator('[data-test="event-entry"]').last().locator('span').last().innerText();
    assert.match(time, /\d{1,2}:\d{2}:\d{2}/);
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});
