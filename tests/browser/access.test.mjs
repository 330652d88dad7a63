// Keyboard use and legibility in a real browser: Escape closes dialogs, answer links leave the
// chat alone, the events log follows its newest entry, buttons on solid colours are legible
// and every label names its field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, closeChecked, openPage, startDaemon, startFakeLlm, waitFor, daemonPerFile, NAV_ITEMS } from './kit.mjs';

const VIEWS = NAV_ITEMS.map(({ id }) => id);

const rig = daemonPerFile({ requireApproval: false });

// Each dialog: the view and the button that open it.
const DIALOGS = [
  ['agents', '+ Onboard Agent', 'onboard'], ['channels', '+ Add Channel', 'channel'],
  ['credentials', '+ Add Credential', 'credential'], ['skills', '+ Import Skill', 'skill'],
  ['tools', '+ Import Script Tool', 'tool'], ['settings', '+ Add Provider', 'provider'],
];

// Labels in `scope` that name no field, and fields that no label or aria-label names.
const unlabelled = (page, scope) => page.evaluate((selector) => {
  const root = document.querySelector(selector);
  const shown = (e) => e.getClientRects().length > 0;
  const loose = [...root.querySelectorAll('label')].filter((l) => shown(l) && l.control === null)
    .map((l) => `label "${l.textContent.trim().replace(/\s+/g, ' ')}"`);
  const fields = [...root.querySelectorAll('input, select, textarea')]
    .filter((f) => shown(f) && f.type !== 'hidden' && f.labels.length === 0 && !f.getAttribute('aria-label'))
    .map((f) => `${f.tagName.toLowerCase()} ${f.outerHTML.slice(0, 80)}`);
  return [...loose, ...fields];
}, scope);

test('Escape closes every dialog; its fields are labelled', async () => {
  const view = await openPage(rig.daemon.url);
  try {
    const { page } = view;
    for (const [id, opener, dialog] of DIALOGS) {
      await page.click(`[data-nav="${id}"]`);
      await page.locator(`section[data-view="${id}"]`).getByRole('button', { name: opener }).click();
      const shown = page.locator(`[data-dialog="${dialog}"]`);
      await shown.waitFor();
      assert.deepEqual(await unlabelled(page, `[data-dialog="${dialog}"]`), [], dialog);
      await page.keyboard.press('Escape');
      await shown.waitFor({ state: 'detached' });
    }
    assert.deepEqual(view.outside, []);
  } finally {
    await view.close();
  }
});

// Where the focus is: 'dialog' inside the open dialog's panel, 'outside' elsewhere.
const focusPlace = (page, dialog) => page.evaluate((name) => {
  const panel = document.querySelector(`[data-dialog="${name}"] [role="dialog"]`);
  return panel && panel.contains(document.activeElement) ? 'dialog' : `outside: ${document.activeElement?.outerHTML.slice(0, 60)}`;
}, dialog);

test('every dialog is a modal dialog that takes the focus, keeps Tab inside and gives the focus back', async () => {
  const view = await openPage(rig.daemon.url);
  try {
    const { page } = view;
    for (const [id, openerName, dialog] of DIALOGS) {
      await page.click(`[data-nav="${id}"]`);
      const opener = page.locator(`section[data-view="${id}"]`).getByRole('button', { name: openerName });
      await opener.click();
      await page.locator(`[data-dialog="${dialog}"]`).waitFor();
      const panel = page.locator(`[data-dialog="${dialog}"] [role="dialog"][aria-modal="true"]`);
      assert.equal(await panel.count(), 1, `${dialog} is marked as a modal dialog`);
      assert.ok((await panel.evaluate((p) => (p.getAttribute('aria-labelledby') ? document.getElementById(p.getAttribute('aria-labelledby'))?.textContent : p.getAttribute('aria-label')) ?? '')).trim() !== '',
        `${dialog} has a name`);
      await waitFor(async () => (await focusPlace(page, dialog)) === 'dialog', { what: `the focus in the ${dialog} dialog` });
      // Round the dialog's controls more than once, both ways.
      for (const key of [...Array(25).fill('Tab'), ...Array(25).fill('Shift+Tab')]) {
        await page.keyboard.press(key);
        assert.equal(await focusPlace(page, dialog), 'dialog', `${dialog} after ${key}`);
      }
      await page.keyboard.press('Escape');
      await page.locator(`[data-dialog="${dialog}"]`).waitFor({ state: 'detached' });
      assert.equal(await opener.evaluate((button) => button === document.activeElement), true, `${dialog} gives the focus back`);
    }
    assert.deepEqual(view.errors, []);
  } finally {
    await view.close();
  }
});

test('the first provider dialog, which must be filled, stays on Escape', async () => {
  const llm = await startFakeLlm();
  const daemon = await startDaemon({ llm, provider: false });
  const view = await openPage(daemon.url);
  try {
    const shown = view.page.locator('[data-dialog="provider"]');
    await shown.waitFor();
    await view.page.keyboard.press('Escape');
    await view.page.getByLabel('Unique Profile Name').fill('still here');
    assert.equal(await shown.isVisible(), true);
  } finally {
    await closeChecked({ view, daemon, llm });
  }
});

test('a link in an answer opens in a new tab that cannot reach back', async () => {
  rig.llm.setPlan('[]');
  rig.llm.setAnswer('See [the notes](http://127.0.0.1:9/notes) first.');
  const view = await openPage(rig.daemon.url);
  try {
    const { page } = view;
    await page.click('[data-nav="chat"]');
    await waitFor(async () => (await page.locator('.chat-session-select').inputValue()) === 'web_default', { what: 'the session' });
    await page.locator('.chat-input').fill('where?');
    await page.locator('.chat-input').press('Enter');
    const link = page.locator('.chat-assistant .chat-bubble a', { hasText: 'the notes' });
    await link.waitFor();
    assert.deepEqual([await link.getAttribute('target'), await link.getAttribute('rel')], ['_blank', 'noopener noreferrer']);
  } finally {
    await view.close();
  }
});

test('the events log follows its newest entry unless scrolled up', async () => {
  rig.llm.setPlan('[]');
  rig.llm.setAnswer('done');
  const view = await openPage(rig.daemon.url);
  try {
    const { page } = view;
    await page.click('[data-nav="events"]');
    const log = page.locator('[data-test="event-log"]');
    const entries = log.locator('[data-test="event-entry"]');
    const place = () => log.evaluate((l) => ({ top: l.scrollTop, bottom: l.scrollHeight - l.scrollTop - l.clientHeight, overflow: l.scrollHeight > 2 * l.clientHeight }));
    const chat = async () => {
      const before = await entries.count();
      const sent = await api(rig.daemon.url, '/api/chat', { method: 'POST', body: { message: 'tick', agent: 'Alpha', session_id: 'events_log' } });
      assert.equal(sent.status, 200);
      await waitFor(async () => (await entries.count()) > before, { what: 'new entries' });
    };
    for (let i = 0; !(await place()).overflow; i += 1) {
      assert.ok(i < 20, 'the log never scrolls by itself');
      await chat();
    }
    await waitFor(async () => (await place()).bottom < 8, { what: 'the log at its newest entry' });

    await log.evaluate((l) => { l.scrollTop = 0; l.dispatchEvent(new Event('scroll')); });
    await chat();
    assert.equal((await place()).top, 0, 'the log stays where the operator scrolled to');

    await log.evaluate((l) => { l.scrollTop = l.scrollHeight; });
    await waitFor(async () => (await place()).bottom < 8, { what: 'back at the bottom' });
    await chat();
    await waitFor(async () => (await place()).bottom < 8, { what: 'following again' });
  } finally {
    await view.close();
  }
});

// Contrast of every shown button on a solid background, by the WCAG formula; the colours are
// read back from a canvas, so any CSS colour form counts.
const weakButtons = (page, id) => page.evaluate((view) => {
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (colour) => {
    context.clearRect(0, 0, 1, 1);
    context.fillStyle = colour;
    context.fillRect(0, 0, 1, 1);
    return [...context.getImageData(0, 0, 1, 1).data];
  };
  const linear = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  const luminance = ([r, g, b]) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  const weak = [];
  for (const button of document.querySelectorAll(`section[data-view="${view}"] button`)) {
    const style = getComputedStyle(button);
    if (button.getClientRects().length === 0 || button.disabled || style.backgroundImage !== 'none') continue;
    const back = rgba(style.backgroundColor);
    if (back[3] < 255) continue;
    const [a, b] = [luminance(back), luminance(rgba(style.color))].sort((x, y) => y - x);
    const ratio = (a + 0.05) / (b + 0.05);
    if (ratio < 4.5) weak.push(`${button.textContent.trim()}: ${ratio.toFixed(2)}`);
  }
  return weak;
}, id);

test('in every view buttons on solid colours reach 4.5:1 and every label names its field', async () => {
  const view = await openPage(rig.daemon.url);
  try {
    const { page } = view;
    const faults = [];
    const look = async (id) => {
      // Colour transitions end first; endless animations (pulses, the scan line) are left alone.
      await page.evaluate(() => Promise.all(document.getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => null))));
      for (const fault of [...await weakButtons(page, id), ...await unlabelled(page, `section[data-view="${id}"]`)]) faults.push(`${id}: ${fault}`);
    };
    for (const id of VIEWS) {
      await page.click(`[data-nav="${id}"]`);
      await page.locator(`section[data-view="${id}"]`).waitFor();
      await look(id);
    }
    // The profile's tabs show one part of its form at a time.
    await page.click('[data-nav="profile"]');
    for (const tab of await page.locator('[data-tab-button]').all()) {
      await tab.click();
      await look('profile');
    }
    assert.deepEqual(faults, []);
  } finally {
    await view.close();
  }
});
