// The appearance engine without a browser: merging settings, checking themes and settings
// files, the CSS it writes, and its synchronisation with a faked server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const A = require('../../src/web/static/appearance.js');

const defaults = () => A.defaultSettings();
const withSettings = (change) => {
  const settings = defaults();
  change(settings);
  return settings;
};

const CYBERPUNK = {
  id: 'cyberpunk', name: 'Cyberpunk (Default)', isDark: true,
  colors: {
    background: '#050508', surface: '#0d0d16', tertiary: '#151525', text: '#ffffff', textSecondary: '#00f3ff',
    textMuted: '#8b5cf6', border: 'rgba(0, 243, 255, 0.15)', borderAccent: 'rgba(188, 19, 254, 0.25)',
    primary: '#00f3ff', accent: '#bc13fe', success: '#10b981', warning: '#f59e0b', error: '#ef4444', link: '#00f3ff',
  },
};
const MINIMALIST = { id: 'minimalist', name: 'Minimalist', isDark: false, colors: { ...CYBERPUNK.colors, background: '#ffffff', primary: '#0f172a' } };

test('merging with the defaults keeps known settings and drops the rest', () => {
  const cases = [
    ['null', null, defaults()],
    ['an array', [1, 2], defaults()],
    ['empty top texts', { theme: '', primaryColor: '', accentColor: '#123456' }, withSettings((s) => { s.accentColor = '#123456'; })],
    ['a partial group', { typography: { fontSize: 20 } }, withSettings((s) => { s.typography.fontSize = 20; })],
    ['a group that is no object', { layout: 'wide', chat: [true] }, defaults()],
    ['unknown top keys', { theme: 'material', extra: { a: 1 }, colors: {} }, withSettings((s) => { s.theme = 'material'; })],
  ];
  for (const [what, given, want] of cases) assert.deepEqual(A.mergeWithDefaults(given), want, what);

  // The merged settings are a copy: editing them leaves the input and the defaults alone.
  const given = { customColors: { link: '#111111' } };
  const merged = A.mergeWithDefaults(given);
  merged.customColors.link = '#222222';
  assert.equal(given.customColors.link, '#111111');
  assert.equal(A.DEFAULTS.customColors.link, '');
});

test('a settings file is accepted only when it holds appearance settings', () => {
  const cases = [
    ['the exported defaults', JSON.stringify(defaults(), null, 2), null],
    ['null, meaning the defaults', 'null', null],
    ['a partial file', '{"theme":"material","typography":{"fontSize":18}}', null],
    ['broken JSON', '{"theme": ', /not valid JSON/],
    ['an array', '[1, 2]', /JSON array, not appearance settings/],
    ['a text', '"dark"', /JSON string, not appearance settings/],
    ['a theme file', JSON.stringify(CYBERPUNK), /none of the appearance settings/],
    ['a theme id that is no text', '{"theme": 7}', /"theme" must be a text/],
    ['a group that is no object', '{"layout": [1]}', /"layout" must be an object/],
    ['a number given as text', '{"typography": {"fontSize": "16"}}', /"typography.fontSize" must be a number/],
    ['markup where a flag belongs', '{"window": {"acrylicEffect": "<b>yes</b>"}}', /"window.acrylicEffect" must be a boolean/],
  ];
  for (const [what, text, want] of cases) {
    const read = A.readSettingsDocument(text);
    if (want === null) assert.equal(read.ok, true, `${what}: ${read.error}`);
    else assert.match(read.error ?? '', want, what);
  }
});

test('a custom theme needs a server-safe id, a name and text colours', () => {
  const theme = (change) => ({ id: 'nord-theme_2', name: 'Nord', isDark: false, colors: { primary: '#88c0d0' }, ...change });
  const cases = [
    ['a valid theme', theme({}), null],
    ['a 64-character id', theme({ id: 'a'.repeat(64) }), null],
    ['no name', theme({ name: undefined }), 'Invalid custom theme definition.'],
    ['no colours', theme({ colors: undefined }), 'Invalid custom theme definition.'],
    ['not an object', 'nord', 'Invalid custom theme definition.'],
    ...['a b', '../x', 'nord.json', 'é', '<b>x</b>', '', 'a'.repeat(65), 7].map((id) => [`the id ${JSON.stringify(id)}`, theme({ id }), /Invalid theme id/]),
    ['a blank name', theme({ name: '  ' }), /Invalid theme name/],
    ['a dark flag that is no boolean', theme({ isDark: 'yes' }), /"isDark" must be true or false/],
    ['colours in a list', theme({ colors: ['#fff'] }), /"colors" must be an object/],
    ['a colour that is no text', theme({ colors: { primary: 255 } }), /colour "primary"/],
  ];
  for (const [what, given, want] of cases) {
    const problem = A.themeProblem(given);
    if (want === null) assert.equal(problem, null, what);
    else if (typeof want === 'string') assert.equal(problem, want, what);
    else assert.match(problem ?? '', want, what);
  }
});

test('themes listed by the server are filed only when they are themes', () => {
  const cases = [
    ['a theme', CYBERPUNK, CYBERPUNK],
    ['no name and no dark flag', { id: 'bare', colors: { primary: '#010203' } }, { id: 'bare', name: 'bare', isDark: true, colors: { primary: '#010203' } }],
    ['colours that are not texts or not roles', { id: 'odd', name: 'Odd', isDark: false, colors: { primary: 1, link: '#000000', script: 'x' } },
      { id: 'odd', name: 'Odd', isDark: false, colors: { link: '#000000' } }],
    ['an array of numbers', [1, 2], null],
    ['no id', { name: 'Nameless', colors: {} }, null],
    ['an id the server would refuse', { id: '../etc', name: 'x', colors: {} }, null],
  ];
  for (const [what, value, want] of cases) assert.deepEqual(A.normalizeTheme(value), want, what);
});

test('resolved colours: overrides unless stock values, contrast colours last', () => {
  const cases = [
    ['stock primary and accent keep the theme\'s', (s) => { s.primaryColor = '#00f3ff'; s.accentColor = '#bc13fe'; }, {}],
    ['the other stock values too', (s) => { s.primaryColor = '#4f46e5'; s.accentColor = '#8b5cf6'; }, {}],
    ['own primary and accent', (s) => { s.primaryColor = '#123456'; s.accentColor = '#654321'; }, { primary: '#123456', accent: '#654321' }],
    ['per-role overrides', (s) => { s.customColors.background = '#000001'; s.customColors.link = '#000002'; }, { background: '#000001', link: '#000002' }],
    ['high contrast beats an own primary', (s) => { s.primaryColor = '#123456'; s.accessibility.highContrast = true; },
      { background: '#ffffff', surface: '#ffffff', text: '#000000', border: '#000000', borderAccent: '#000000', primary: '#0000ff', accent: '#ff0000' }],
  ];
  for (const [what, change, overridden] of cases) {
    assert.deepEqual(A.resolveThemeColors(withSettings(change), CYBERPUNK), { ...CYBERPUNK.colors, ...overridden }, what);
  }
});

test('the CSS variables, classes and attributes written for settings', () => {
  const look = (change, theme = CYBERPUNK) => {
    const result = A.computeLook(withSettings(change), theme);
    return { ...result, vars: Object.fromEntries(result.variables), on: result.classes.filter(([, on]) => on).map(([name]) => name) };
  };

  const plain = look(() => {});
  assert.equal(plain.vars['--bg-main'], '#050508');
  assert.equal(plain.vars['--neon-cyan'], '#00f3ff');
  assert.equal(plain.vars['--neon-orange'], '#f59e0b');
  assert.equal(plain.vars['--border-accent'], 'rgba(188, 19, 254, 0.25)');
  assert.equal(plain.variables.length, 59);
  assert.deepEqual(plain.on, ['dark']);
  // The default theme keeps the sheet's neutral greys; another theme gives its own.
  const greys = ['--text-quiet', '--text-label', '--text-note', '--bg-field', '--bg-plain-input', '--bg-code', '--bg-console'];
  assert.deepEqual(greys.map((name) => plain.vars[name]), [null, null, null, null, null, null, null]);
  assert.deepEqual(greys.map((name) => look(() => {}, MINIMALIST).vars[name]),
    ['#00f3ff', '#00f3ff', '#00f3ff', '#ffffff', '#ffffff', '#151525', '#151525']);
  assert.equal(plain.vars['--gradient-text'], '#000000');
  assert.equal(look(() => {}, MINIMALIST).vars['--gradient-text'], '#ffffff');

  const cases = [
    ['ui scale multiplies the size', (s) => { s.typography.fontSize = 16; s.accessibility.uiScale = 1.25; }, { '--font-size-base': '20px' }],
    ['a speed multiplier divides the duration', (s) => { s.animations.speedMultiplier = 1.5; },
      { '--transition-duration': '200ms', '--animation-toggle': '1', '--scroll-behavior': 'smooth' }],
    ['reduced motion stops it', (s) => { s.accessibility.reducedMotion = true; },
      { '--transition-duration': '0ms', '--animation-toggle': '0', '--scroll-behavior': 'auto' }],
    ['animations off stop it', (s) => { s.animations.enabled = false; }, { '--transition-duration': '0ms', '--scroll-behavior': 'auto' }],
    ['no smooth scrolling', (s) => { s.animations.smoothScrolling = false; }, { '--transition-duration': '300ms', '--scroll-behavior': 'auto' }],
    ['the dyslexia font replaces both fonts', (s) => { s.accessibility.dyslexiaFont = true; },
      { '--font-family-sans': 'OpenDyslexic, sans-serif', '--font-family-chat': 'OpenDyslexic, sans-serif', '--font-family-code': 'Consolas, Monaco, monospace' }],
    ['layout in pixels, padding as a factor', (s) => { Object.assign(s.layout, { sidebarWidth: 300, chatWidth: 1000, messageSpacing: 12, borderRadius: 0, paddingScale: 1.3 }); },
      { '--sidebar-width': '300px', '--chat-max-width': '1000px', '--message-spacing': '12px', '--border-radius': '0px', '--padding-scale': '1.3' }],
  ];
  for (const [what, change, want] of cases) {
    const { vars } = look(change);
    for (const [name, value] of Object.entries(want)) assert.equal(vars[name], value, `${what}: ${name}`);
  }

  const effects = look((s) => {
    Object.assign(s.window, { transparentWindow: true, acrylicEffect: true });
    s.accessibility.highContrast = true;
    s.locale = { direction: 'rtl', locale: 'ar-EG' };
  }, MINIMALIST);
  assert.deepEqual(effects.on, ['light', 'bg-transparent-window', 'acrylic-window', 'accessibility-highcontrast']);
  assert.deepEqual([effects.dir, effects.lang, effects.vars['--neon-cyan']], ['rtl', 'ar-EG', '#0000ff']);

  // A theme without colours leaves the style sheet's palette in place.
  const bare = look(() => {}, { id: 'dark', isDark: true, colors: {} });
  assert.equal(bare.vars['--bg-main'], null);
  assert.deepEqual(bare.on, ['dark']);
});

test('texts in a role\'s colour and on its fills read on the theme\'s backgrounds', () => {
  const channel = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  const lum = (hex) => {
    const [r, g, b] = hex.slice(1).match(/../g).map((d) => channel(parseInt(d, 16) / 255));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
  const NEUMORPHISM = {
    id: 'neumorphism', isDark: false,
    colors: {
      background: '#e0e8f6', surface: '#e0e8f6', tertiary: '#d1d9e6', text: '#313b4c', textSecondary: '#5c6b84', textMuted: '#8a9bb5',
      border: '#cbd5e1', borderAccent: '#94a3b8', primary: '#4b6584', accent: '#778ca3', success: '#2ed573', warning: '#ffa502',
      error: '#ff4757', link: '#2f3542',
    },
  };
  const MATERIAL = { id: 'material', isDark: false, colors: { ...NEUMORPHISM.colors, background: '#fafafa', surface: '#ffffff', tertiary: '#f5f5f5', primary: '#6200ee', accent: '#03dac6' } };
  // theme, variable, what it must be: a colour it keeps, or the backgrounds it must read on
  const cases = [
    [CYBERPUNK, '--ink-primary', '#00f3ff'],  // readable already: the theme's own colour
    [CYBERPUNK, '--ink-accent', ['#050508', '#0d0d16', '#151525']],  // 4.3 as given: made lighter
    [NEUMORPHISM, '--ink-success', ['#e0e8f6', '#d1d9e6']],  // 1.7 as given: made darker
    [NEUMORPHISM, '--ink-warning', ['#e0e8f6', '#d1d9e6']],
    [NEUMORPHISM, '--ink-muted', ['#e0e8f6', '#d1d9e6']],
    [NEUMORPHISM, '--on-error', '#000000'],
    [MINIMALIST, '--on-primary', '#ffffff'],
    [CYBERPUNK, '--on-primary', '#000000'],
  ];
  for (const [theme, name, want] of cases) {
    const got = Object.fromEntries(A.computeLook(defaults(), theme).variables)[name];
    if (typeof want === 'string') assert.equal(got, want, `${theme.id} ${name}`);
    else for (const behind of want) assert.ok(ratio(got, behind) >= 4.5, `${theme.id} ${name} ${got} on ${behind}: ${ratio(got, behind).toFixed(2)}`);
  }

  // Where neither black nor white reads along the theme's gradient, its ends move until one does.
  const vars = (theme) => Object.fromEntries(A.computeLook(defaults(), theme).variables);
  const material = vars(MATERIAL);
  for (const end of [material['--gradient-from'], material['--gradient-to']]) {
    assert.ok(ratio(end, material['--gradient-text']) >= 4.5, `material: ${end} under ${material['--gradient-text']}`);
  }
  assert.deepEqual([vars(CYBERPUNK)['--gradient-from'], vars(CYBERPUNK)['--gradient-to']], [null, null]);
});

test('the text on the accent-to-primary gradient is the one that keeps the higher contrast along it', () => {
  const cases = [
    // accent, primary, text colour
    ['#bc13fe', '#00f3ff', '#000000'],  // cyberpunk: black 4.7 at the purple end, white 1.4 at the cyan end
    ['#475569', '#0f172a', '#ffffff'],  // minimalist: dark from end to end
    ['#f472b6', '#818cf8', '#000000'],
    ['#FFF', '#ff0', '#000000'],
    ['rgb(15, 23, 42)', 'rgba(71, 85, 105, 0.5)', '#ffffff'],
    ['red', '#00f3ff', null],  // a colour it cannot read: the sheet's choice
    [undefined, '#00f3ff', null],
  ];
  for (const [accent, primary, want] of cases) assert.equal(A.gradientText(accent, primary), want, `${accent} to ${primary}`);
});

// The browser around an engine: local storage, a server answering `routes`, and a root element.
function fakeBrowser({ local, routes = {}, dark = true } = {}) {
  const stored = new Map(local === undefined ? [] : [[A.STORAGE_KEY, local]]);
  const requests = [];
  const properties = new Map();
  const classes = new Set();
  const announced = [];
  const root = {
    style: { setProperty: (name, value) => properties.set(name, value), removeProperty: (name) => properties.delete(name) },
    classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)) },
    setAttribute() {},
  };
  const env = {
    fetch: async (url, options = {}) => {
      const method = options.method ?? 'GET';
      requests.push({ method, url, body: options.body === undefined ? undefined : JSON.parse(options.body) });
      const answer = routes[`${method} ${url}`];
      if (answer === undefined) throw new TypeError('Failed to fetch');
      const [status, body] = answer;
      return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
    },
    storage: () => ({ getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => stored.set(key, value) }),
    root: () => root,
    body: () => null,
    matchMedia: () => ({ matches: dark, addEventListener() {}, removeEventListener() {} }),
    announce: (detail) => announced.push(detail),
  };
  const local_ = () => (stored.has(A.STORAGE_KEY) ? JSON.parse(stored.get(A.STORAGE_KEY)) : undefined);
  return { env, requests, properties, classes, announced, local: local_ };
}

const THEMES_ROUTE = { 'GET /api/themes': [200, { themes: [CYBERPUNK, MINIMALIST, { id: 'mine', name: 'Mine', colors: { primary: '#abcdef' } }] }] };
const posts = (requests) => requests.filter((r) => r.method === 'POST' && r.url === '/api/appearance').map((r) => r.body);

test('synchronising with the server', async () => {
  const mine = withSettings((s) => { s.theme = 'minimalist'; s.layout.borderRadius = 2; });
  const server = withSettings((s) => { s.theme = 'mine'; s.typography.fontSize = 22; });
  const cases = [
    ['no local copy, settings on the server: the server wins, nothing uploaded',
      { local: undefined, cloud: [200, server] }, { settings: server, uploads: [], answered: true }],
    ['a local copy, an empty server: the local copy is uploaded',
      { local: JSON.stringify(mine), cloud: [200, {}] }, { settings: mine, uploads: [mine], answered: true }],
    ['a local copy that is no JSON: the defaults',
      { local: '{not json', cloud: [200, {}] }, { settings: defaults(), uploads: [defaults()], answered: true }],
    ['a server error changes nothing',
      { local: JSON.stringify(mine), cloud: [500, { status: 'Failed to retrieve appearance settings: locked' }] }, { settings: mine, uploads: [], answered: false }],
    ['no server at all changes nothing',
      { local: JSON.stringify(mine), cloud: undefined }, { settings: mine, uploads: [], answered: false }],
  ];
  for (const [what, given, want] of cases) {
    const routes = { ...THEMES_ROUTE, 'POST /api/appearance': [200, { status: 'Appearance settings saved successfully' }] };
    if (given.cloud) routes['GET /api/appearance'] = given.cloud;
    const browser = fakeBrowser({ local: given.local, routes });
    const manager = new A.AppearanceManager(browser.env);
    assert.equal(await manager.syncWithCloud(), want.answered, what);
    assert.deepEqual(manager.getAppearance(), want.settings, what);
    assert.deepEqual(posts(browser.requests), want.uploads, what);
    assert.deepEqual(browser.local(), want.settings, `${what}: local copy`);
  }
});

// A page that shows the server's look already is not written again by the start-up's sync.
test('synchronising writes the page only when the server\'s look differs from the one shown', async () => {
  const cases = [
    ['another theme on the server', withSettings((s) => { s.theme = 'minimalist'; }), 2, '#ffffff'],
    ['a larger font on the server', withSettings((s) => { s.typography.fontSize = 22; }), 2, '#050508'],
    ['what the page shows', defaults(), 1, '#050508'],
  ];
  for (const [what, cloud, wantApplied, wantBackground] of cases) {
    const browser = fakeBrowser({ routes: { ...THEMES_ROUTE, 'GET /api/appearance': [200, cloud] } });
    const manager = new A.AppearanceManager(browser.env);
    await manager.registry.initFromCloud();
    manager.apply();
    await manager.syncWithCloud();
    assert.equal(browser.announced.length, wantApplied, what);
    assert.equal(browser.properties.get('--bg-main'), wantBackground, what);
    assert.deepEqual(browser.announced.at(-1).settings, cloud, what);
  }
});

test('applying writes the active theme, with unknown ids shown as cyberpunk', async () => {
  const browser = fakeBrowser({ routes: THEMES_ROUTE, dark: false });
  const manager = new A.AppearanceManager(browser.env);
  await manager.registry.initFromCloud();
  assert.deepEqual([...manager.registry.builtInThemes.keys()], ['cyberpunk', 'minimalist']);
  assert.deepEqual([...manager.registry.customThemes.keys()], ['mine']);

  const cases = [
    ['minimalist', '#ffffff', 'light'],
    ['no-such-theme', '#050508', 'dark'],
    ['system', '#ffffff', 'light'],  // the fake system prefers light
    ['mine', '#abcdef', 'dark'],
  ];
  for (const [theme, wantColour, wantClass] of cases) {
    manager.settings = withSettings((s) => { s.theme = theme; });
    manager.apply();
    const colour = theme === 'mine' ? browser.properties.get('--neon-cyan') : browser.properties.get('--bg-main');
    assert.equal(colour, wantColour, theme);
    assert.deepEqual([...browser.classes], [wantClass], theme);
    assert.equal(browser.announced.at(-1).settings.theme, theme);
  }
});

test('registering and removing themes talks to the server and believes its answer', async () => {
  const theme = { id: 'nord', name: 'Nord', colors: { primary: '#88c0d0' } };
  const cases = [
    ['a refused definition sends nothing', { ...theme, id: 'no/slash' }, {}, /Invalid theme id/, 0],
    ['a server error is the failure', theme, { 'POST /api/themes': [200, { error: 'Failed to save theme: read-only' }] }, /read-only/, 1],
    ['a failed status is the failure', theme, { 'POST /api/themes': [500, {}] }, /500/, 1],
    ['a stored theme is kept, dark unless said', theme, { 'POST /api/themes': [200, { status: 'ok' }] }, null, 1],
  ];
  for (const [what, given, routes, wantError, wantRequests] of cases) {
    const browser = fakeBrowser({ routes });
    const manager = new A.AppearanceManager(browser.env);
    if (wantError) {
      await assert.rejects(manager.registerTheme(given), wantError, what);
      assert.equal(manager.registry.customThemes.size, 0, what);
    } else {
      await manager.registerTheme(given);
      assert.deepEqual(manager.registry.customThemes.get('nord'), { ...theme, isDark: true }, what);
      assert.deepEqual(browser.requests[0].body, { ...theme, isDark: true }, what);
    }
    assert.equal(browser.requests.length, wantRequests, what);
  }

  const browser = fakeBrowser({ routes: { ...THEMES_ROUTE, 'DELETE /api/themes/mine': [200, { status: 'ok' }] } });
  const manager = new A.AppearanceManager(browser.env);
  await manager.registry.initFromCloud();
  assert.deepEqual(await manager.removeTheme('cyberpunk'), { removed: false, error: null });
  assert.deepEqual(await manager.removeTheme('mine'), { removed: true, error: null });
  assert.deepEqual(browser.requests.map((r) => `${r.method} ${r.url}`), ['GET /api/themes', 'DELETE /api/themes/mine']);
  assert.equal(manager.registry.customThemes.has('mine'), false);
});

test('export, import and reset', () => {
  const browser = fakeBrowser({ routes: { 'POST /api/appearance': [200, {}] } });
  const manager = new A.AppearanceManager(browser.env);
  manager.updateAppearance(withSettings((s) => { s.theme = 'material'; s.chat.bubbleStyle = 'border'; }));
  const exported = manager.exportSettings();

  manager.resetTheme();
  assert.equal(manager.exportSettings(), JSON.stringify(A.DEFAULTS, null, 2));
  assert.equal(manager.importSettings(exported), true);
  assert.equal(manager.exportSettings(), exported);

  assert.equal(manager.importSettings('[1]'), false);
  assert.match(manager.importError, /JSON array/);
  assert.equal(manager.exportSettings(), exported, 'a refused file changes nothing');
  assert.equal(manager.importSettings('null'), true);
  assert.deepEqual(manager.getAppearance(), defaults());
});
