// The themes' colours inside the views: text on the gradient buttons stays readable in every
// theme where one text colour can be, and the views' neutral greys follow the theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, openPage, waitFor, daemonPerFile } from './kit.mjs';

const VIEWS = ['dashboard', 'chat', 'events', 'memory', 'agents', 'heartbeat', 'doctor', 'skills', 'credentials',
  'tools', 'channels', 'appearance', 'profile', 'settings'];

const rig = daemonPerFile({}, async ({ daemon }) => {
  const listed = await api(daemon.url, '/api/themes');  // seeds the built-in themes
  rig.themes = new Map(listed.data.themes.map((t) => [t.id, t]));
});

// A page in theme `id`, with no transitions, so computed colours are the final ones.
async function openThemed(id) {
  const saved = await api(rig.daemon.url, '/api/appearance', { method: 'POST', body: { theme: id, animations: { enabled: false } } });
  assert.equal(saved.status, 200);
  const view = await openPage(rig.daemon.url);
  const primary = rig.themes.get(id).colors.primary;
  await waitFor(() => view.page.evaluate((p) => document.documentElement.style.getPropertyValue('--neon-cyan') === p, primary),
    { what: `the ${id} theme` });
  await installPaint(view.page);
  return view;
}

async function showView(page, id) {
  await page.locator(`nav button[data-nav="${id}"]`).click();
  await page.locator(`section[data-view="${id}"]`).waitFor({ state: 'visible' });
}

// Gives the page paintColour(css): the colour as the browser paints it, [r, g, b, a] in bytes.
const installPaint = (page) => page.evaluate(() => {
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  window.paintColour = (colour) => {
    context.clearRect(0, 0, 1, 1);
    context.fillStyle = colour;
    context.fillRect(0, 0, 1, 1);
    return [...context.getImageData(0, 0, 1, 1).data];
  };
});

const luminance = (rgb) => {
  const [r, g, b] = rgb.slice(0, 3).map((byte) => {
    const c = byte / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};

// Every visible button on the purple-to-cyan gradient: its label, its text colour and the
// gradient's colours at both ends and between them, mixed as the gradient mixes them.
const gradientButtons = (page) => page.evaluate(() => [...document.querySelectorAll('button.from-cyberPurple.to-cyberCyan')]
    .filter((button) => button.checkVisibility())
    .map((button) => {
      const style = getComputedStyle(button);
      const from = style.getPropertyValue('--tw-gradient-from');
      const to = style.getPropertyValue('--tw-gradient-to');
      return {
        label: button.textContent.trim(),
        text: window.paintColour(style.color),
        span: [0, 25, 50, 75, 100].map((share) => window.paintColour(`color-mix(in oklab, ${from}, ${to} ${share}%)`)),
      };
    }));

test('text on the gradient buttons keeps a contrast of 4.5 along the whole gradient', async () => {
  // The themes where black or white reaches it everywhere; in material, glassmorphism and
  // neumorphism neither does at both ends.
  const themes = ['cyberpunk', 'minimalist', 'dark_modern', 'tailwindcss_light', 'tailwindcss_dark', 'prime_light', 'prime_dark'];
  for (const theme of themes) {
    const view = await openThemed(theme);
    try {
      const seen = new Set();
      for (const id of VIEWS) {
        await showView(view.page, id);
        for (const button of await gradientButtons(view.page)) {
          seen.add(id);
          const lowest = Math.min(...button.span.map((colour) => contrast(button.text, colour)));
          assert.ok(lowest >= 4.5, `${theme}, ${id}, "${button.label}": ${lowest.toFixed(2)} (text ${button.text})`);
        }
      }
      assert.deepEqual([...seen].sort(), ['agents', 'appearance', 'channels', 'credentials', 'dashboard', 'doctor', 'heartbeat', 'profile',
        'settings', 'skills', 'tools'], theme);
      assert.deepEqual(view.errors, []);
    } finally {
      await view.close();
    }
  }
});

test('the views\' neutral greys follow a theme other than the default one', async () => {
  // view, element, style property, then the colour it has in each theme: the default theme
  // keeps the fixed greys, another theme gives its own (a role of its colours).
  const cases = [
    ['dashboard', '[data-test="caption"]', 'color', { cyberpunk: 'oklch(55.4% 0.046 257.417)', minimalist: 'textSecondary', prime_dark: 'textSecondary' }],
    ['channels', '[data-view="channels"] h2 + p', 'color', { cyberpunk: 'oklch(70.7% 0.022 261.325)', minimalist: 'textSecondary', prime_dark: 'textSecondary' }],
    ['events', '[data-test="event-log"]', 'background-color', { cyberpunk: '#000000', minimalist: 'tertiary', prime_dark: 'tertiary' }],
    ['heartbeat', '[data-test="reminder-agent"]', 'background-color', { cyberpunk: 'rgb(0 0 0 / 0.6)', minimalist: 'background', prime_dark: 'background' }],
  ];
  for (const theme of ['cyberpunk', 'minimalist', 'prime_dark']) {
    const view = await openThemed(theme);
    try {
      for (const [id, selector, property, wants] of cases) {
        await showView(view.page, id);
        const colour = rig.themes.get(theme).colors[wants[theme]] ?? wants[theme];
        const [got, want] = await view.page.locator(selector).first().evaluate((element, [name, expected]) =>
          [window.paintColour(getComputedStyle(element).getPropertyValue(name)), window.paintColour(expected)], [property, colour]);
        assert.deepEqual(got, want, `${theme}, ${id}: ${property} should be ${colour}`);
      }
    } finally {
      await view.close();
    }
  }
});

test('gradient text stays readable in a theme whose colours are CSS names or hsl()', async () => {
  // Dark at both ends: white text, where the stylesheet's own black gives 2.2 at best.
  const theme = { id: 'dusk', name: 'Dusk', isDark: true, colors: { primary: 'hsl(230 60% 25%)', accent: 'purple' } };
  const saved = await api(rig.daemon.url, '/api/themes', { method: 'POST', body: theme });
  assert.equal(saved.status, 200);
  rig.themes.set(theme.id, theme);
  const view = await openThemed(theme.id);
  try {
    await showView(view.page, 'agents');
    const buttons = await gradientButtons(view.page);
    assert.ok(buttons.length > 0);
    for (const button of buttons) {
      const lowest = Math.min(...button.span.map((colour) => contrast(button.text, colour)));
      assert.ok(lowest >= 4.5, `"${button.label}": ${lowest.toFixed(2)} (text ${button.text})`);
    }
    assert.deepEqual(view.errors, []);
  } finally {
    await view.close();
  }
});
