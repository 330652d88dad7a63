// The appearance engine and view in a real browser against the daemon: themes recolour the
// page, settings come back from the server in a fresh browser, export and import round-trip,
// and markup in a theme stays text.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { createRequire } from 'node:module';
import { isDeepStrictEqual } from 'node:util';
import { api, openPage, waitFor, daemonPerFile } from './kit.mjs';

const { DEFAULTS } = createRequire(import.meta.url)('../../src/web/static/appearance.js');
const IMPORT_FAILED = 'Failed to import settings. Please verify the JSON file format.';

const rig = daemonPerFile({}, async ({ daemon }) => {
  const listed = await api(daemon.url, '/api/themes');  // seeds the built-in themes
  assert.equal(listed.data.themes.length, 10);
});
// Each test starts from an empty server copy, which the page fills with its defaults.
beforeEach(async () => {
  assert.equal((await api(rig.daemon.url, '/api/appearance', { method: 'POST', body: {} })).status, 200);
});

async function openAppearance() {
  const view = await openPage(rig.daemon.url);
  const { page } = view;
  await page.click('[data-nav="appearance"]');
  const panel = page.locator('[data-view="appearance"]');
  await panel.locator('[data-theme-id="minimalist"]').waitFor();
  return {
    view,
    page,
    panel,
    tile: (id) => panel.locator(`[data-theme-id="${id}"]`),
    activeTiles: () => panel.locator('.theme-tile-active').evaluateAll((tiles) => tiles.map((t) => t.dataset.themeId)),
    rootVariable: (name) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name),
    async close() {
      assert.deepEqual(view.outside, [], 'the page reached past 127.0.0.1');
      assert.deepEqual(view.errors, []);
      await view.close();
    },
  };
}

// Computed colours of the body, the sidebar's name (a theme's primary) and the preview frame.
const pageColours = (page) => page.evaluate(() => ({
  body: getComputedStyle(document.body).backgroundColor,
  name: getComputedStyle(document.querySelector('.neon-text')).color,
  preview: getComputedStyle(document.querySelector('#preview-container > div')).backgroundColor,
  dark: document.documentElement.classList.contains('dark'),
}));

const serverSettings = async () => (await api(rig.daemon.url, '/api/appearance')).data;

test('switching a theme recolours the page, the preview and the theme colours', async () => {
  const ui = await openAppearance();
  try {
    const cases = [
      // tile, then the body, primary and preview colours and whether the page is dark
      ['minimalist', { body: 'rgb(255, 255, 255)', name: 'rgb(15, 23, 42)', preview: 'rgb(255, 255, 255)', dark: false }],
      ['prime_dark', { body: 'rgb(2, 6, 23)', name: 'rgb(129, 140, 248)', preview: 'rgb(2, 6, 23)', dark: true }],
      ['cyberpunk', { body: 'rgb(5, 5, 8)', name: 'rgb(0, 243, 255)', preview: 'rgb(5, 5, 8)', dark: true }],
    ];
    for (const [id, want] of cases) {
      await ui.tile(id).click();
      // Colours fade over the transition time: wait until they arrive.
      await waitFor(async () => JSON.stringify(await pageColours(ui.page)) === JSON.stringify(want), { what: `the ${id} colours` });
      assert.deepEqual(await ui.activeTiles(), [id]);
    }

    // "Follow System" follows the operating system's preference as it changes.
    await ui.tile('system').click();
    for (const [scheme, body] of [['light', 'rgb(255, 255, 255)'], ['dark', 'rgb(5, 5, 8)'], ['light', 'rgb(255, 255, 255)']]) {
      await ui.page.emulateMedia({ colorScheme: scheme });
      await waitFor(async () => (await pageColours(ui.page)).body === body, { what: `the system's ${scheme} scheme` });
    }
    assert.deepEqual(await ui.activeTiles(), ['system']);
    await ui.tile('cyberpunk').click();

    // An own primary colour beats the theme's.
    await ui.panel.locator('[data-section="palette"] input[type="text"]').first().fill('#ff0000');
    await waitFor(async () => (await pageColours(ui.page)).name === 'rgb(255, 0, 0)', { what: 'the own primary colour' });
    await waitFor(async () => (await serverSettings()).primaryColor === '#ff0000', { what: 'the primary colour on the server' });
  } finally {
    await ui.close();
  }
});

test('settings survive into a fresh browser through the server', async () => {
  const first = await openAppearance();
  try {
    await first.tile('material').click();
    await first.panel.locator('[data-section="typography"] select').first().selectOption({ label: 'Extra Large (22px)' });
    await first.panel.locator('[data-section="layout"] select').selectOption({ label: 'Spacious Mode' });
    await first.panel.getByText('Font Size (22px)').waitFor();
    await first.panel.getByText('Line Height (1.7x)').waitFor();
    await first.panel.getByText('Font Weight (500)').waitFor();
    await waitFor(async () => {
      const s = await serverSettings();
      return s.theme === 'material' && s.typography?.fontWeight === '500' && s.layout?.borderRadius === 16;
    }, { what: 'the settings on the server' });
  } finally {
    await first.close();
  }
  const saved = await serverSettings();
  assert.deepEqual([saved.typography.fontSize, saved.typography.lineHeight, saved.layout.messageSpacing, saved.layout.paddingScale], [22, 1.7, 24, 1.3]);

  // A new profile has no local copy: everything it shows came from the server.
  const second = await openAppearance();
  try {
    await second.panel.getByText('Font Size (22px)').waitFor();
    assert.deepEqual(await second.activeTiles(), ['material']);
    assert.equal(await second.rootVariable('--font-size-base'), '22px');
    assert.equal(await second.rootVariable('--border-radius'), '16px');
    assert.equal(await second.rootVariable('--bg-main'), '#fafafa');
    assert.deepEqual(await serverSettings(), saved, 'loading the page leaves the server copy as it was');
  } finally {
    await second.close();
  }
});

async function exportText(ui) {
  const [download] = await Promise.all([ui.page.waitForEvent('download'), ui.panel.getByText('Export Config File').click()]);
  assert.equal(download.suggestedFilename(), 'tarvenix_appearance.json');
  return fs.readFile(await download.path(), 'utf8');
}

async function importText(ui, text) {
  const before = ui.view.dialogs.length;
  await ui.panel.locator('input[data-import-appearance]').setInputFiles({ name: 'look.json', mimeType: 'application/json', buffer: Buffer.from(text) });
  await waitFor(() => ui.view.dialogs.length > before, { what: 'the import alert' });
  return ui.view.dialogs.at(-1).message;
}

test('settings are exported and imported back identical; a file that is no settings is refused', async () => {
  const ui = await openAppearance();
  try {
    await ui.tile('tailwindcss_dark').click();
    await ui.panel.locator('[data-section="chat"] select').selectOption({ label: 'Left-Border Line (Compact)' });
    await ui.panel.getByLabel('Enforce High Contrast Mode').check();
    await waitFor(async () => (await serverSettings()).accessibility?.highContrast === true, { what: 'the settings on the server' });
    const exported = await exportText(ui);
    const sent = JSON.parse(exported);
    assert.deepEqual([sent.theme, sent.chat.bubbleStyle, sent.accessibility.highContrast], ['tailwindcss_dark', 'border', true]);

    ui.view.onDialog((dialog) => dialog.accept());
    await ui.panel.getByText('Reset to Defaults').click();
    const question = 'Are you sure you want to reset all appearance settings to defaults?';
    await waitFor(() => ui.view.dialogs.at(-1)?.message === question, { what: 'the reset question' });
    assert.equal(await exportText(ui), JSON.stringify(DEFAULTS, null, 2));
    await waitFor(async () => isDeepStrictEqual(await serverSettings(), JSON.parse(JSON.stringify(DEFAULTS))), { what: 'the defaults on the server' });

    assert.equal(await importText(ui, exported), 'Appearance settings imported successfully!');
    assert.equal(await exportText(ui), exported);
    assert.deepEqual(await ui.activeTiles(), ['tailwindcss_dark']);
    assert.equal(await ui.page.evaluate(() => document.documentElement.classList.contains('accessibility-highcontrast')), true);
    assert.equal((await serverSettings()).chat.bubbleStyle, 'border');

    const refused = [
      ['{ "theme": ', /not valid JSON/],
      ['[1, 2, 3]', /JSON array/],
      [JSON.stringify({ id: 'nord', name: 'Nord', isDark: true, colors: { primary: '#88c0d0' } }), /none of the appearance settings/],
      ['{"typography": {"fontSize": "<b>22</b>"}}', /"typography.fontSize" must be a number/],
    ];
    for (const [text, why] of refused) {
      const [headline, reason] = (await importText(ui, text)).split('\n');
      assert.equal(headline, IMPORT_FAILED, text);
      assert.match(reason, why, text);
    }
    assert.equal(await exportText(ui), exported, 'refused files change nothing');
  } finally {
    await ui.close();
  }
});

test('markup in a theme is shown as text and its values set no rules; custom themes come and go', async () => {
  const markupName = '<img src=x onerror="window.__injected = 1"><b>Bold</b>';
  const stored = await api(rig.daemon.url, '/api/themes', {
    method: 'POST',
    body: {
      id: 'markup', name: markupName, isDark: false,
      colors: { background: '#123456', surface: '<style>body{display:none}</style>', primary: 'red; } body { display: none } .x {' },
    },
  });
  assert.deepEqual(stored.data, { status: 'ok' });
  // A file written by hand whose id the server would never accept is not offered.
  await fs.writeFile(path.join(rig.daemon.home, '.tarvenix', 'themes', 'stray.json'), JSON.stringify({ id: '../stray', name: 'Stray', colors: {} }));

  const ui = await openAppearance();
  try {
    const tile = ui.tile('markup');
    assert.equal(await tile.locator('.theme-name').textContent(), markupName);
    assert.equal(await tile.locator('img, b, style').count(), 0);
    assert.equal(await ui.panel.getByText('Stray').count(), 0);
    await ui.panel.getByText('11 Themes').waitFor();

    await tile.click();
    await waitFor(async () => (await pageColours(ui.page)).body === 'rgb(18, 52, 86)', { what: 'the markup theme background' });
    const page = await ui.page.evaluate(() => ({
      injected: window.__injected,
      display: getComputedStyle(document.body).display,
      rules: [...document.styleSheets].some((sheet) => [...sheet.cssRules].some((rule) => rule.selectorText === '.x')),
    }));
    assert.deepEqual(page, { injected: undefined, display: 'block', rules: false });

    // Registering: the form's refusals, then a theme whose name is markup.
    const form = ui.panel.locator('[data-section="customTheme"]');
    const register = async (id, name) => {
      const before = ui.view.dialogs.length;
      await form.getByPlaceholder('e.g. nord-theme').fill(id);
      await form.getByPlaceholder('e.g. Nord Arctic').fill(name);
      await form.getByRole('button', { name: 'Register Custom Theme' }).click();
      return before;
    };
    const refusals = [
      ['only-id', '', 'Please specify ID and name for the custom theme.'],
      ['has space', 'Spaced', 'Failed to add custom theme: Invalid theme id: use 1 to 64 letters, digits, "-" or "_".'],
    ];
    for (const [id, name, alert] of refusals) {
      const before = await register(id, name);
      await waitFor(() => ui.view.dialogs.length > before, { what: `the alert for ${id}` });
      assert.equal(ui.view.dialogs.at(-1).message, alert);
    }
    await register('form-theme', '<i>Form</i>');
    await waitFor(async () => JSON.stringify(await ui.activeTiles()) === '["form-theme"]', { what: 'the registered theme selected' });
    assert.equal(await ui.tile('form-theme').locator('.theme-name').textContent(), '<i>Form</i>');
    assert.equal(await form.getByPlaceholder('e.g. nord-theme').inputValue(), '');
    const listed = (await api(rig.daemon.url, '/api/themes')).data.themes.find((t) => t.id === 'form-theme');
    assert.deepEqual([listed.name, listed.isDark, listed.colors.primary], ['<i>Form</i>', true, '#00f3ff']);

    // Deleting the current theme leaves the default colours and no tile highlighted.
    await ui.tile('form-theme').getByTitle('Delete Theme').click();
    await ui.tile('form-theme').waitFor({ state: 'detached' });
    assert.deepEqual(await ui.activeTiles(), []);
    await waitFor(async () => (await pageColours(ui.page)).body === 'rgb(5, 5, 8)', { what: 'the default colours' });
    assert.equal((await api(rig.daemon.url, '/api/themes')).data.themes.some((t) => t.id === 'form-theme'), false);
    assert.equal(ui.view.dialogs.length, refusals.length, 'no other alert');
  } finally {
    await ui.close();
  }
});

test('high contrast under the dark default theme leaves the page readable: the scan line paints nothing', async () => {
  const ui = await openAppearance();
  try {
    assert.equal((await pageColours(ui.page)).dark, true, 'the default theme is dark');
    await ui.panel.getByLabel('Enforce High Contrast Mode').check();
    await waitFor(() => ui.page.evaluate(() => document.documentElement.classList.contains('accessibility-highcontrast')), { what: 'high contrast' });
    const scanline = await ui.page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('.scanline'));
      return { display: style.display, visibility: style.visibility, opacity: style.opacity };
    });
    assert.ok(scanline.display === 'none' || scanline.visibility === 'hidden' || Number(scanline.opacity) === 0,
      `the full-window scan line shows: ${JSON.stringify(scanline)}`);
    // What lies under it is dark on white.
    await waitFor(() => ui.page.evaluate(() => getComputedStyle(document.body).color === 'rgb(0, 0, 0)'
      && getComputedStyle(document.body).backgroundColor === 'rgb(255, 255, 255)'), { what: 'black on white' });
  } finally {
    await ui.close();
  }
});
