// The themes' colours inside the views: text on the gradient buttons stays readable in every
// theme where one text colour can be, and the views' neutral greys follow the theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, openPage, waitFor, daemonPerFile, NAV_ITEMS } from './kit.mjs';

const VIEWS = NAV_ITEMS.map(({ id }) => id);

const BUILT_IN = ['cyberpunk', 'minimalist', 'material', 'glassmorphism', 'neumorphism', 'dark_modern', 'tailwindcss_light',
  'tailwindcss_dark', 'prime_light', 'prime_dark'];

const rig = daemonPerFile({}, async ({ daemon }) => {
  const listed = await api(daemon.url, '/api/themes');  // seeds the built-in themes
  rig.themes = new Map(listed.data.themes.map((t) => [t.id, t]));
});

// A page in theme `id` (with the further `settings`), with no transitions, so computed colours
// are the final ones.
async function openThemed(id, settings = {}) {
  const saved = await api(rig.daemon.url, '/api/appearance', { method: 'POST', body: { theme: id, animations: { enabled: false }, ...settings } });
  assert.equal(saved.status, 200);
  const view = await openPage(rig.daemon.url);
  // High contrast paints the primary colour blue.
  const primary = settings.accessibility?.highContrast ? '#0000ff' : rig.themes.get(id).colors.primary;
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
  // In material, glassmorphism and neumorphism neither black nor white reads at both ends of
  // the theme's own gradient: its ends are moved until one does.
  for (const theme of BUILT_IN) {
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
    ['dashboard', '[data-test="caption"]', 'color', { cyberpunk: 'oklch(70.4% 0.04 256.788)', minimalist: 'textSecondary', prime_dark: 'textSecondary' }],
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

// Every visible text of the page with the colours it is painted in, measured in the page:
// { where, text, ratio, bound }. The colour behind a text is every background and gradient of
// the element and its ancestors, laid over one another; a gradient counts with its worst
// colour. A disabled control needs no contrast; an icon has no text colour to measure.
const measureTexts = (page) => page.evaluate(() => {
  const channel = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  const lum = ([r, g, b]) => 0.2126 * channel(r / 255) + 0.7152 * channel(g / 255) + 0.0722 * channel(b / 255);
  const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
  const over = (top, below) => {
    const a = top[3] / 255;
    return [0, 1, 2].map((k) => top[k] * a + below[k] * (1 - a)).concat(255);
  };
  const fade = (colour, share) => [...colour.slice(0, 3), colour[3] * share];
  const COLOUR = /(?:rgba?|oklab|oklch|lab|lch|hsla?|color)\([^()]*\)|#[0-9a-f]{3,8}\b/gi;
  // The colours of a background-image's gradients: their stops and the mixes between them.
  const gradientColours = (image) => {
    const stops = image.match(COLOUR) ?? [];
    const mixes = stops.slice(1).map((stop, i) => `color-mix(in oklab, ${stops[i]}, ${stop})`);
    return [...stops, ...mixes].map((c) => window.paintColour(c));
  };
  const chain = (element) => {
    const list = [];
    for (let e = element; e; e = e.parentElement) list.unshift(e);
    return list;
  };
  // Every colour that may lie behind `element`'s text, opaque.
  const behind = (element) => {
    let under = [[255, 255, 255, 255]];
    let opacity = 1;
    for (const e of chain(element)) {
      const style = getComputedStyle(e);
      opacity *= Number(style.opacity);
      const layers = [window.paintColour(style.backgroundColor)];
      const image = style.backgroundImage;
      const stops = image && image !== 'none' ? gradientColours(image) : [];
      under = under.flatMap((u) => {
        const base = over(fade(layers[0], opacity), u);
        return stops.length ? stops.map((s) => over(fade(s, opacity), base)) : [base];
      });
      if (under.length > 64) under = under.slice(0, 64);
    }
    return { under, opacity };
  };
  const large = (style) => {
    const size = parseFloat(style.fontSize);
    return size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
  };
  const visible = (e) => {
    if (!e.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    const box = e.getBoundingClientRect();
    return box.width > 1 && box.height > 1;
  };
  const worded = (text) => /[\p{L}\p{N}]/u.test(text);
  const results = [];
  const measure = (e, text, colour, style) => {
    const { under, opacity } = behind(e);
    const painted = window.paintColour(colour);
    const worst = Math.min(...under.map((u) => ratio(over(fade(painted, opacity), u), u)));
    const where = [e.closest('[data-test]')?.dataset.test, e.tagName.toLowerCase(), e.className && String(e.className).slice(0, 80)]
      .filter(Boolean).join(' ');
    const hex = `#${painted.slice(0, 3).map((byte) => byte.toString(16).padStart(2, '0')).join('')}`;
    results.push({ where, text: text.trim().slice(0, 40), colour: hex, ratio: Math.round(worst * 100) / 100, bound: large(style) ? 3 : 4.5 });
  };
  for (const animation of document.getAnimations()) animation.cancel();
  const roots = [document.querySelector('aside'), ...document.querySelectorAll('main > section[data-view]')].filter((r) => r && visible(r));
  for (const root of roots) {
    for (const e of root.querySelectorAll('*')) {
      if (!visible(e) || e.closest(':disabled')) continue;
      const style = getComputedStyle(e);
      if (e.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=color]), textarea, select')) {
        if (e.value) measure(e, e.value, style.color, style);
        else if (e.placeholder) measure(e, e.placeholder, getComputedStyle(e, '::placeholder').color, style);
        continue;
      }
      const own = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');
      if (worded(own)) measure(e, own, style.color, style);
    }
  }
  return results;
});

// A pair of the theme's own colours that falls just short of 4.5 and stays as the theme gives it.
const KEPT = { neumorphism: { role: 'textSecondary', colour: '#5c6b84', ratio: 4.38 } };

test('every text of every view keeps its contrast in every built-in theme and with high contrast', async () => {
  const looks = BUILT_IN.map((id) => [id, {}]);
  looks.push(['cyberpunk', { accessibility: { highContrast: true } }], ['minimalist', { accessibility: { highContrast: true } }]);
  // A channel without agent, a heartbeat that acted and one that failed: their badges show.
  await api(rig.daemon.url, '/api/channels', {
    method: 'POST',
    body: { id: 'tg_contrast', name: 'Contrast', channel_type: 'telegram', assigned_agent: null, api_token: 'x', config_json: '{}' },
  });
  const history = [
    { id: 1, agent_name: 'Alpha', success: true, action_taken: true, timestamp: 1800000000, duration_ms: 12, response: 'Acted' },
    { id: 2, agent_name: 'Alpha', success: false, action_taken: false, timestamp: 1800000060, duration_ms: 9, response: 'Failed' },
  ];
  const short = [];
  for (const [theme, extra] of looks) {
    const look = extra.accessibility ? `${theme} with high contrast` : theme;
    const view = await openThemed(theme, extra);
    try {
      await view.page.route('**/api/heartbeat/history', (route) => route.fulfill({ json: history }));
      for (const id of VIEWS) {
        await showView(view.page, id);
        if (id === 'doctor') await view.page.locator('[data-view="doctor"] button:has-text("Run Diagnostics")').waitFor();
        if (id === 'heartbeat') await view.page.locator('[data-test="heartbeat-run"]').first().waitFor();
        if (extra.accessibility) {
          // With the fills gone, the current view's sidebar entry keeps a mark of its own.
          const marked = await view.page.locator(`nav button[data-nav="${id}"]`).evaluate((button) => getComputedStyle(button).outlineStyle);
          if (marked === 'none') short.push(`${look}, ${id}: the sidebar does not mark the current view`);
        }
        for (const text of await measureTexts(view.page)) {
          const keep = extra.accessibility ? null : KEPT[theme];
          const kept = keep && text.colour === keep.colour && rig.themes.get(theme).colors[keep.role] === keep.colour;
          if (text.ratio < (kept ? keep.ratio : text.bound)) short.push(`${look}, ${id}: "${text.text}" ${text.ratio} < ${text.bound} (${text.where})`);
        }
      }
      assert.deepEqual(view.errors, []);
    } finally {
      await view.close();
    }
  }
  assert.deepEqual([...new Set(short)], []);
});
