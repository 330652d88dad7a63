// The appearance engine: the interface's look (theme, colours, type, layout, motion), kept in
// local storage and on the server, written into CSS variables and classes on the root element.
// Every value taken from a theme or a settings file reaches the page through
// style.setProperty or textContent only, so no value can add style rules or markup.
'use strict';

(() => {
  const STORAGE_KEY = 'tarvenix_appearance';
  const APPLIED_EVENT = 'tarvenix-appearance-applied';
  const DARK_QUERY = '(prefers-color-scheme: dark)';

  const BUILTIN_THEME_IDS = [
    'cyberpunk', 'minimalist', 'material', 'glassmorphism', 'neumorphism',
    'dark_modern', 'tailwindcss_light', 'tailwindcss_dark', 'prime_light', 'prime_dark',
  ];

  const COLOR_ROLES = [
    'background', 'surface', 'tertiary', 'text', 'textSecondary', 'textMuted', 'border',
    'borderAccent', 'primary', 'accent', 'success', 'warning', 'error', 'link',
  ];

  // The server's rule for theme ids, which name its files.
  const THEME_ID = /^[A-Za-z0-9_-]{1,64}$/;

  const DEFAULTS = Object.freeze({
    theme: 'cyberpunk',
    primaryColor: '#00f3ff',
    accentColor: '#bc13fe',
    customColors: { background: '', surface: '', border: '', success: '', warning: '', error: '', link: '' },
    typography: {
      preset: 'medium',
      fontFamily: 'Rajdhani, sans-serif',
      fontSize: 15,
      lineHeight: 1.5,
      fontWeight: '400',
      monospaceFont: 'Courier New, monospace',
      chatFont: 'Rajdhani, sans-serif',
      codeFont: 'Consolas, Monaco, monospace',
    },
    layout: {
      preset: 'comfortable', sidebarWidth: 256, chatWidth: 900, messageSpacing: 8, borderRadius: 8, paddingScale: 1.0,
    },
    chat: {
      bubbleStyle: 'bubble',
      roundedMessages: true,
      avatarVisibility: true,
      timestampVisibility: true,
      markdownStyling: true,
      codeBlockTheme: 'monokai',
      syntaxHighlightingTheme: 'vs2015',
    },
    animations: { enabled: true, speedMultiplier: 1.0, disableMotion: false, smoothScrolling: true, transitionDuration: 300 },
    window: { transparentWindow: false, acrylicEffect: false, blurBackground: false, dropShadows: true, roundedCorners: true },
    accessibility: { highContrast: false, dyslexiaFont: false, reducedMotion: false, uiScale: 1.0 },
    locale: { direction: 'ltr', locale: 'en-US' },
  });

  const GROUPS = ['customColors', 'typography', 'layout', 'chat', 'animations', 'window', 'accessibility', 'locale'];
  const TOP_TEXTS = ['theme', 'primaryColor', 'accentColor'];

  const SIZE_PRESETS = {
    small: { fontSize: 13, lineHeight: 1.4, fontWeight: '400' },
    medium: { fontSize: 15, lineHeight: 1.5, fontWeight: '400' },
    large: { fontSize: 18, lineHeight: 1.6, fontWeight: '400' },
    xlarge: { fontSize: 22, lineHeight: 1.7, fontWeight: '500' },
  };

  const DENSITY_PRESETS = {
    compact: { spacing: 8, paddingScale: 0.75, borderRadius: 4 },
    comfortable: { spacing: 16, paddingScale: 1.0, borderRadius: 8 },
    spacious: { spacing: 24, paddingScale: 1.3, borderRadius: 16 },
  };

  const CONTRAST_COLORS = {
    background: '#ffffff', surface: '#ffffff', text: '#000000', border: '#000000',
    borderAccent: '#000000', primary: '#0000ff', accent: '#ff0000',
  };

  // Overrides equal to these are the stock values of the settings, so the theme's own colour shows.
  const STOCK_PRIMARY = ['#00f3ff', '#4f46e5'];
  const STOCK_ACCENT = ['#bc13fe', '#8b5cf6'];

  // CSS variable and the colour role it takes.
  const COLOR_VARIABLES = [
    ['--bg-main', 'background'], ['--bg-sec', 'surface'], ['--bg-tertiary', 'tertiary'],
    ['--text-main', 'text'], ['--text-secondary', 'textSecondary'], ['--text-muted', 'textMuted'],
    ['--border-main', 'border'], ['--border-accent', 'borderAccent'],
    ['--neon-cyan', 'primary'], ['--neon-purple', 'accent'], ['--neon-blue', 'link'], ['--neon-orange', 'warning'],
    ['--color-primary', 'primary'], ['--color-accent', 'accent'], ['--color-background', 'background'],
    ['--color-surface', 'surface'], ['--color-border', 'border'], ['--color-success', 'success'],
    ['--color-warning', 'warning'], ['--color-error', 'error'], ['--color-link', 'link'],
  ];

  // The views' neutral greys and the colour role each takes. The default theme keeps the
  // sheet's greys: its secondary and muted text roles are cyan and violet.
  const NEUTRAL_VARIABLES = [
    ['--text-quiet', 'textSecondary'], ['--text-label', 'textSecondary'], ['--text-note', 'textSecondary'],
    ['--bg-field', 'background'], ['--bg-plain-input', 'background'], ['--bg-code', 'tertiary'], ['--bg-console', 'tertiary'],
  ];

  // The roles whose colour texts take (`--ink-NAME`), and those drawn as solid fills under a
  // text (`--on-NAME`).
  const INK_VARIABLES = [
    ['primary', 'primary'], ['accent', 'accent'], ['link', 'link'], ['success', 'success'], ['warning', 'warning'],
    ['error', 'error'], ['secondary', 'textSecondary'], ['muted', 'textMuted'],
  ];
  const ON_VARIABLES = [['primary', 'primary'], ['accent', 'accent'], ['link', 'link'], ['success', 'success'], ['error', 'error']];

  const ROOT_EFFECTS = [
    ['bg-transparent-window', (s) => s.window.transparentWindow],
    ['acrylic-window', (s) => s.window.acrylicEffect],
    ['accessibility-highcontrast', (s) => s.accessibility.highContrast],
  ];

  const DYSLEXIA_FONT = 'OpenDyslexic, sans-serif';
  // The page's carried icon font, first in every font the engine sets: it holds only the icons.
  const withIcons = (family) => `'Tarvenix Icons', ${family}`;
  const FALLBACK_THEME = Object.freeze({ id: 'dark', name: 'Dark', isDark: true, colors: {} });

  // Pure helpers: no page, no storage, no network.

  const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const copy = (value) => JSON.parse(JSON.stringify(value));

  function defaultSettings() {
    return copy(DEFAULTS);
  }

  // The given settings laid over the defaults: the three top texts when non-empty, and the
  // members of each known group over the default group. Anything else is dropped.
  function mergeWithDefaults(given) {
    const merged = defaultSettings();
    if (!isPlainObject(given)) return merged;
    for (const key of TOP_TEXTS) {
      if (typeof given[key] === 'string' && given[key] !== '') merged[key] = given[key];
    }
    for (const group of GROUPS) {
      if (isPlainObject(given[group])) Object.assign(merged[group], copy(given[group]));
    }
    return merged;
  }

  const typeName = (value) => (Array.isArray(value) ? 'array' : value === null ? 'null' : typeof value);

  // Why a parsed settings file is not one (a text for the operator), or null when it is.
  // The value null stands for "all defaults".
  function settingsDocumentProblem(value) {
    if (value === null) return null;
    if (!isPlainObject(value)) return `The file holds a JSON ${typeName(value)}, not appearance settings.`;
    const known = [...TOP_TEXTS, ...GROUPS].filter((key) => key in value);
    if (known.length === 0) return 'The file holds none of the appearance settings (theme, colours, typography, layout, ...).';
    for (const key of TOP_TEXTS) {
      if (key in value && typeof value[key] !== 'string') return `"${key}" must be a text.`;
    }
    for (const group of GROUPS) {
      if (!(group in value)) continue;
      if (!isPlainObject(value[group])) return `"${group}" must be an object.`;
      for (const [key, fallback] of Object.entries(DEFAULTS[group])) {
        if (key in value[group] && typeName(value[group][key]) !== typeName(fallback)) {
          return `"${group}.${key}" must be a ${typeName(fallback)}.`;
        }
      }
    }
    return null;
  }

  // Settings text to a result: { ok: true, value } or { ok: false, error }.
  function readSettingsDocument(text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      return { ok: false, error: `The file is not valid JSON (${error.message}).` };
    }
    const problem = settingsDocumentProblem(value);
    return problem ? { ok: false, error: problem } : { ok: true, value };
  }

  // Only the known colour roles that hold a non-empty text.
  function colorsOf(given) {
    const colors = {};
    if (!isPlainObject(given)) return colors;
    for (const role of COLOR_ROLES) {
      if (typeof given[role] === 'string' && given[role] !== '') colors[role] = given[role];
    }
    return colors;
  }

  // Why a theme offered for registration is refused, or null when it is a theme.
  function themeProblem(theme) {
    if (!isPlainObject(theme) || theme.id == null || theme.name == null || theme.colors == null) {
      return 'Invalid custom theme definition.';
    }
    if (typeof theme.id !== 'string' || !THEME_ID.test(theme.id)) {
      return 'Invalid theme id: use 1 to 64 letters, digits, "-" or "_".';
    }
    if (typeof theme.name !== 'string' || theme.name.trim() === '') return 'Invalid theme name: it must be a non-empty text.';
    if (theme.isDark !== undefined && typeof theme.isDark !== 'boolean') return 'Invalid theme: "isDark" must be true or false.';
    if (!isPlainObject(theme.colors)) return 'Invalid theme: "colors" must be an object.';
    const wrong = Object.entries(theme.colors).find(([, v]) => typeof v !== 'string');
    if (wrong) return `Invalid theme colour "${wrong[0]}": it must be a text.`;
    return null;
  }

  // A theme as the registry holds it, or null for a value the server listed that is none.
  function normalizeTheme(value) {
    if (!isPlainObject(value) || typeof value.id !== 'string' || !THEME_ID.test(value.id)) return null;
    const name = typeof value.name === 'string' && value.name !== '' ? value.name : value.id;
    return { id: value.id, name, isDark: value.isDark !== false, colors: colorsOf(value.colors) };
  }

  // The active theme's colours with the operator's overrides, contrast colours last.
  function resolveThemeColors(settings, theme) {
    const colors = { ...colorsOf(theme?.colors) };
    const primary = settings.primaryColor;
    if (primary && !STOCK_PRIMARY.includes(primary)) colors.primary = primary;
    const accent = settings.accentColor;
    if (accent && !STOCK_ACCENT.includes(accent)) colors.accent = accent;
    for (const [role, value] of Object.entries(settings.customColors || {})) {
      if (typeof value === 'string' && value !== '') colors[role] = value;
    }
    if (settings.accessibility?.highContrast) Object.assign(colors, CONTRAST_COLORS);
    return colors;
  }

  // A #rgb, #rrggbb or rgb() colour as [r, g, b, a] from 0 to 1; null for any other.
  function rgbOf(color) {
    const text = String(color).trim().toLowerCase();
    const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/.exec(text);
    if (hex) {
      const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d) : hex[1].match(/../g);
      return [...digits.map((d) => parseInt(d, 16) / 255), 1];
    }
    const rgb = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)\s*(?:[,/]\s*([\d.]+)(%?)\s*)?\)$/.exec(text);
    if (!rgb) return null;
    const alpha = rgb[4] === undefined ? 1 : Number(rgb[4]) / (rgb[5] ? 100 : 1);
    return [...rgb.slice(1, 4).map((n) => Math.min(Number(n), 255) / 255), Math.min(Math.max(alpha, 0), 1)];
  }

  const toLinear = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  const toGamma = (c) => (c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055);
  const luminance = (rgb) => {
    const [r, g, b] = rgb.slice(0, 3).map(toLinear);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);

  function toOklab(rgb) {
    const [r, g, b] = rgb.slice(0, 3).map(toLinear);
    const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return [0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s, 1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
      0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s];
  }

  function fromOklab([L, a, b]) {
    const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
    const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
    const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3;
    return [4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s, -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
      -0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s].map((c) => Math.min(1, Math.max(0, toGamma(c))));
  }

  // The text colour of the buttons drawn on the accent-to-primary gradient: black or white,
  // whichever keeps the higher WCAG contrast along the whole gradient, which the stylesheet
  // blends in Oklab. Null for a colour `read` cannot read, so the sheet's choice shows.
  function gradientText(from, to, read = rgbOf) {
    const ends = [read(from), read(to)];
    if (ends.includes(null)) return null;
    const [a, b] = ends.map(toOklab);
    const steps = 16;
    let onBlack = Infinity;
    let onWhite = Infinity;
    for (let i = 0; i <= steps; i += 1) {
      const y = luminance(fromOklab(a.map((v, k) => v + ((b[k] - v) * i) / steps)));
      onBlack = Math.min(onBlack, contrast(y, 0));
      onWhite = Math.min(onWhite, contrast(y, 1));
    }
    return onBlack >= onWhite ? '#000000' : '#ffffff';
  }

  // Texts and the colours behind them reach this contrast (WCAG's 4.5, with room for the
  // blending of tints and the page's rounding).
  const READABLE = 4.6;
  const BLACK = [0, 0, 0, 1];
  const WHITE = [1, 1, 1, 1];
  // `behind` as luminances: the search below tries many colours against the same backdrops.
  const worstContrast = (rgb, behind) => {
    const y = luminance(rgb);
    return behind.reduce((worst, b) => Math.min(worst, contrast(y, b)), Infinity);
  };
  // `top` painted over the opaque `below`.
  const over = (top, below) => [0, 1, 2].map((k) => top[k] * (top[3] ?? 1) + below[k] * (1 - (top[3] ?? 1))).concat(1);
  const hexOf = (rgb) => `#${rgb.slice(0, 3).map((c) => Math.round(c * 255).toString(16).padStart(2, '0')).join('')}`;

  // `rgb` itself when it keeps READABLE against every colour of `behind`, else the least shift of
  // it towards `end` (black or white, in Oklab) that does.
  function shiftedUntilReadable(rgb, behind, end) {
    const backdrops = behind.map(luminance);
    if (worstContrast(rgb, backdrops) >= READABLE) return rgb;
    const [from, to] = [toOklab(rgb), toOklab(end)];
    const towards = (share) => fromOklab(from.map((v, k) => v + (to[k] - v) * share));
    let [low, high] = [0, 1];
    for (let i = 0; i < 20; i += 1) {
      const middle = (low + high) / 2;
      if (worstContrast(towards(middle), backdrops) >= READABLE) high = middle;
      else low = middle;
    }
    return towards(high);
  }

  // Black or white, whichever reads better on the solid colour `rgb`.
  const inkOn = (rgb) => (contrast(luminance(rgb), 0) >= contrast(luminance(rgb), 1) ? '#000000' : '#ffffff');

  // The colours a text of the page may stand on: the theme's three backgrounds, opaque, and
  // the tints of its colours that badges and highlights lay over them.
  function pageBackdrops(colors, read) {
    const base = over(read(colors.background) ?? BLACK, WHITE);
    const layers = [base, over(read(colors.surface) ?? base, base), over(read(colors.tertiary) ?? base, base)];
    const tints = ['primary', 'accent', 'success', 'warning', 'error', 'link'].map((role) => read(colors[role])).filter(Boolean)
      .flatMap((rgb) => layers.slice(0, 2).map((layer) => over([...rgb.slice(0, 3), 0.3], layer)));
    return [...layers, ...tints];
  }

  // The variables that keep texts readable in the theme: each text colour of a role (`--ink-*`),
  // moved towards white on a dark theme or black on a light one only as far as it must; the
  // text on a solid fill of a role (`--on-*`); and the ends of the gradient buttons, moved away
  // from their text colour where neither black nor white reads along the theme's own gradient.
  function readableColors(colors, read) {
    const variables = [];
    const backdrops = pageBackdrops(colors, read);
    const dark = backdrops.slice(0, 3).reduce((sum, rgb) => sum + luminance(rgb), 0) / 3 < 0.18;
    for (const [name, role] of INK_VARIABLES) {
      const rgb = read(colors[role]);
      variables.push([`--ink-${name}`, rgb ? hexOf(shiftedUntilReadable(over(rgb, backdrops[0]), backdrops, dark ? WHITE : BLACK)) : null]);
    }
    for (const [name, role] of ON_VARIABLES) {
      const rgb = read(colors[role]);
      variables.push([`--on-${name}`, rgb ? inkOn(over(rgb, backdrops[0])) : null]);
    }
    const text = gradientText(colors.accent, colors.primary, read);
    const ends = [read(colors.accent), read(colors.primary)];
    const shifted = text && ends.map((rgb) => shiftedUntilReadable(rgb, [text === '#000000' ? BLACK : WHITE], text === '#000000' ? WHITE : BLACK));
    const moved = shifted && shifted.some((rgb, i) => rgb !== ends[i]);
    variables.push(['--gradient-from', moved ? hexOf(shifted[0]) : null], ['--gradient-to', moved ? hexOf(shifted[1]) : null]);
    return variables;
  }

  // Floating-point noise such as 16.500000000000004 does not belong in a CSS value.
  const tidy = (number) => Math.round(Number(number) * 1000) / 1000;
  const positive = (number, fallback) => (Number(number) > 0 ? Number(number) : fallback);

  function motionOn(settings) {
    return settings.animations.enabled === true && settings.accessibility.reducedMotion !== true;
  }

  // Everything apply() writes on the page, worked out from settings and the active theme:
  // { isDark, colors, variables: [[name, value or null]], classes: [[name, on]], dir, lang,
  //   bodyFont, scrollBehavior }. A null value removes the variable so the sheet's palette shows.
  function computeLook(settings, theme, readColor = rgbOf) {
    const colors = resolveThemeColors(settings, theme);
    const { typography: type, layout, animations, accessibility } = settings;
    const scale = Number(accessibility.uiScale);
    const baseSize = scale && scale !== 1 ? tidy(type.fontSize * scale) : type.fontSize;
    const dyslexic = accessibility.dyslexiaFont === true;
    const uiFont = dyslexic ? DYSLEXIA_FONT : type.fontFamily;
    const chatFont = dyslexic ? DYSLEXIA_FONT : type.chatFont;
    const moving = motionOn(settings);
    const duration = moving ? tidy(animations.transitionDuration / positive(animations.speedMultiplier, 1)) : 0;
    const scrollBehavior = moving && animations.smoothScrolling ? 'smooth' : 'auto';
    const isDark = theme?.isDark !== false;

    const ownGreys = theme?.id !== DEFAULTS.theme;
    const variables = [
      ...COLOR_VARIABLES.map(([name, role]) => [name, colors[role] ?? null]),
      ...NEUTRAL_VARIABLES.map(([name, role]) => [name, ownGreys ? colors[role] ?? null : null]),
    ];
    variables.push(
      ['--gradient-text', gradientText(colors.accent, colors.primary, readColor)],
      ...readableColors(colors, readColor),
      ['--font-family-sans', String(uiFont)],
      ['--font-family-mono', String(type.monospaceFont)],
      ['--font-family-chat', String(chatFont)],
      ['--font-family-code', String(type.codeFont)],
      ['--font-size-base', `${baseSize}px`],
      ['--line-height', String(type.lineHeight)],
      ['--font-weight', String(type.fontWeight)],
      ['--sidebar-width', `${layout.sidebarWidth}px`],
      ['--chat-max-width', `${layout.chatWidth}px`],
      ['--message-spacing', `${layout.messageSpacing}px`],
      ['--border-radius', `${layout.borderRadius}px`],
      ['--padding-scale', String(layout.paddingScale)],
      ['--transition-duration', `${duration}ms`],
      ['--animation-toggle', moving ? '1' : '0'],
      ['--scroll-behavior', scrollBehavior],
    );
    const classes = [['dark', isDark], ['light', !isDark], ...ROOT_EFFECTS.map(([name, on]) => [name, on(settings) === true])];
    return {
      isDark,
      colors,
      variables,
      classes,
      dir: settings.locale.direction || 'ltr',
      lang: settings.locale.locale || 'en-US',
      bodyFont: withIcons(String(chatFont)),
      scrollBehavior,
    };
  }

  let palette = null;  // a canvas to paint one pixel on, made when first needed

  // Any colour CSS reads (a name, hsl(), oklch() ...) as [r, g, b, a] from 0 to 1, from the
  // pixel the browser paints with it; null for a text that is no colour.
  function paintedColor(color) {
    if (typeof color !== 'string' || !globalThis.CSS?.supports('color', color)) return null;
    palette ??= globalThis.document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    palette.clearRect(0, 0, 1, 1);
    palette.fillStyle = color;
    palette.fillRect(0, 0, 1, 1);
    return [...palette.getImageData(0, 0, 1, 1).data].map((byte) => byte / 255);
  }

  // The page and the browser, looked up when used: app.js installs its fetch wrapper after
  // this file has loaded, and every request must pass it.
  const browser = {
    fetch: (...args) => globalThis.fetch(...args),
    storage: () => globalThis.localStorage,
    root: () => globalThis.document.documentElement,
    body: () => globalThis.document.body,
    document: () => globalThis.document,
    matchMedia: (query) => globalThis.matchMedia?.(query) ?? null,
    announce: (detail) => globalThis.dispatchEvent(new CustomEvent(APPLIED_EVENT, { detail })),
    readColor: (color) => rgbOf(color) ?? paintedColor(color),
  };

  // Why a request failed, in the words the server gave if any.
  async function failureText(response) {
    try {
      const data = await response.clone().json();
      if (typeof data?.error === 'string') return data.error;
      if (typeof data?.status === 'string' && data.status !== '') return data.status;
    } catch {
      // not JSON: the status says it
    }
    return `${response.status} ${response.statusText}`;
  }

  // A request whose answer { ok, error } tells success from failure, including the 200
  // answers with an `error` member that the theme routes give.
  async function send(env, url, options) {
    try {
      const response = await env.fetch(url, options);
      if (!response.ok) return { ok: false, error: await failureText(response) };
      const data = await response.clone().json().catch(() => null);
      if (typeof data?.error === 'string') return { ok: false, error: data.error };
      return { ok: true, error: null };
    } catch (error) {
      return { ok: false, error: error.message };
    }
  }

  const jsonPost = (body) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  class SettingsStorage {
    constructor(env = browser) {
      this.env = env;
    }

    getLocal() {
      const text = this.env.storage()?.getItem(STORAGE_KEY);
      if (text == null) return null;
      try {
        return JSON.parse(text);
      } catch (error) {
        console.warn('Failed to parse local appearance settings', error);
        return null;
      }
    }

    saveLocal(settings) {
      try {
        this.env.storage()?.setItem(STORAGE_KEY, JSON.stringify(settings));
      } catch (error) {
        console.warn('Failed to save local appearance settings', error);
      }
    }

    async getCloud() {
      try {
        const response = await this.env.fetch('/api/appearance');
        if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
        return await response.json();
      } catch (error) {
        console.warn('Failed to fetch cloud appearance settings', error);
        return null;
      }
    }

    // Gives { ok, error } so the page can show that the server copy was not saved.
    async saveCloud(settings) {
      const result = await send(this.env, '/api/appearance', jsonPost(settings));
      if (!result.ok) console.warn('Failed to save cloud appearance settings', result.error);
      return result;
    }
  }

  class ThemeRegistry {
    constructor(env = browser) {
      this.env = env;
      this.builtInThemes = new Map();
      this.customThemes = new Map();
    }

    file(theme) {
      const shelf = BUILTIN_THEME_IDS.includes(theme.id) ? this.builtInThemes : this.customThemes;
      shelf.set(theme.id, theme);
    }

    async initFromCloud() {
      try {
        const response = await this.env.fetch('/api/themes');
        if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
        const data = await response.json();
        if (!Array.isArray(data?.themes)) throw new Error(data?.error || 'the answer lists no themes');
        this.builtInThemes.clear();
        this.customThemes.clear();
        for (const value of data.themes) {
          const theme = normalizeTheme(value);
          if (theme) this.file(theme);
          else console.warn('Skipped a listed theme that is not one', value);
        }
      } catch (error) {
        console.warn('Failed to fetch themes', error);
      }
    }

    getTheme(id) {
      return this.builtInThemes.get(id) ?? this.customThemes.get(id) ?? this.builtInThemes.get('cyberpunk') ?? FALLBACK_THEME;
    }

    // Saves the theme on the server first; it is kept only when the server stored it.
    async register(given) {
      const problem = themeProblem(given);
      if (problem) throw new Error(problem);
      const theme = { id: given.id, name: given.name, isDark: given.isDark ?? true, colors: { ...given.colors } };
      const result = await send(this.env, '/api/themes', jsonPost(theme));
      if (!result.ok) {
        console.warn('Failed to save custom theme to cloud', result.error);
        throw new Error(result.error);
      }
      this.customThemes.set(theme.id, theme);
      return theme;
    }

    // Gives { removed, error }: only a custom theme can go, and only when the server agrees.
    async remove(id) {
      if (!this.customThemes.has(id)) return { removed: false, error: null };
      const result = await send(this.env, `/api/themes/${id}`, { method: 'DELETE' });
      if (!result.ok) {
        console.warn('Failed to delete custom theme from cloud', result.error);
        return { removed: false, error: result.error };
      }
      this.customThemes.delete(id);
      return { removed: true, error: null };
    }
  }

  // Follows the browser's colour-scheme preference, with at most one listener.
  class ThemeManager {
    constructor(env = browser) {
      this.env = env;
      this.query = null;
      this.listener = null;
    }

    isSystemDark() {
      return this.env.matchMedia(DARK_QUERY)?.matches === true;
    }

    setupSystemListener(onChange) {
      if (this.listener) return;
      this.query = this.env.matchMedia(DARK_QUERY);
      if (!this.query?.addEventListener) return;
      this.listener = () => onChange();
      this.query.addEventListener('change', this.listener);
    }

    removeSystemListener() {
      if (this.listener) this.query.removeEventListener('change', this.listener);
      this.listener = null;
      this.query = null;
    }
  }

  const TypographyManager = {
    getPreset: (name) => ({ ...(SIZE_PRESETS[name] ?? SIZE_PRESETS.medium) }),
  };

  const LayoutManager = {
    getSpacingScale: (name) => ({ ...(DENSITY_PRESETS[name] ?? DENSITY_PRESETS.comfortable) }),
  };

  const AccessibilityManager = {
    applyContrastMode: (colors) => ({ ...colors, ...CONTRAST_COLORS }),
  };

  // Builds an element with its style properties set one by one and its text as text.
  function element(doc, tag, style = {}, text = null) {
    const node = doc.createElement(tag);
    for (const [name, value] of Object.entries(style)) {
      if (value !== null && value !== undefined) node.style.setProperty(name, String(value));
    }
    if (text !== null) node.textContent = text;
    return node;
  }

  // The sample chat that shows settings before or after they are saved; its texts in a role's
  // colour take `inks` (readableColors' variables) where given.
  const PreviewRenderer = {
    renderPreview(target, settings, colors, inks = {}) {
      const doc = target.ownerDocument;
      const ink = (name, role) => inks[`--ink-${name}`] ?? colors[role];
      const { typography: type, layout, chat } = settings;
      const chatFont = settings.accessibility.dyslexiaFont ? DYSLEXIA_FONT : type.chatFont;
      const scale = Number(settings.accessibility.uiScale);
      const baseSize = scale && scale !== 1 ? tidy(type.fontSize * scale) : type.fontSize;
      const radius = `${layout.borderRadius}px`;

      const frame = element(doc, 'div', {
        background: colors.background, border: `1px solid ${colors.border}`, 'border-radius': radius,
        padding: '16px', 'min-height': '180px', display: 'flex', 'flex-direction': 'column',
      });
      const header = element(doc, 'div', { display: 'flex', 'align-items': 'center', gap: '8px', 'margin-bottom': '12px' });
      header.append(
        element(doc, 'span', { width: '8px', height: '8px', 'border-radius': '50%', background: colors.success }),
        element(doc, 'span', {
          'font-weight': 'bold', color: ink('primary', 'primary'), 'font-size': '11px', 'text-transform': 'uppercase', 'letter-spacing': '0.1em',
        }, 'Live Style Preview'),
      );
      frame.append(header);

      const message = (fromOperator) => {
        const side = fromOperator ? 'right' : 'left';
        const style = {
          'align-self': fromOperator ? 'flex-end' : 'flex-start',
          'max-width': fromOperator ? '80%' : '85%',
          'font-family': withIcons(chatFont), 'font-size': `${baseSize}px`, 'line-height': type.lineHeight, 'font-weight': type.fontWeight,
          'margin-bottom': `${layout.messageSpacing}px`, padding: `${tidy(10 * layout.paddingScale)}px`, color: colors.text,
          background: fromOperator ? `${colors.primary}20` : colors.surface,
          border: fromOperator ? `1px solid ${colors.primary}40` : `1px solid ${colors.border}`,
        };
        if (chat.bubbleStyle === 'border') {
          style['border-left'] = `3px solid ${fromOperator ? colors.primary : colors.accent}`;
        } else {
          style['border-radius'] = chat.roundedMessages ? radius : '0';
          if (chat.roundedMessages) style[`border-top-${side}-radius`] = '0';
        }
        return element(doc, 'div', style);
      };

      const operator = message(true);
      if (chat.avatarVisibility) operator.append(element(doc, 'div', { color: ink('secondary', 'textSecondary'), 'font-size': '11px' }, 'Operator'));
      operator.append(element(doc, 'div', {}, 'Check out this custom appearance style!'));
      if (chat.timestampVisibility) operator.append(element(doc, 'div', { color: ink('muted', 'textMuted'), 'font-size': '10px' }, '12:00 PM'));

      const agent = message(false);
      if (chat.avatarVisibility) agent.append(element(doc, 'div', { color: ink('primary', 'primary'), 'font-weight': 'bold', 'font-size': '11px' }, '🤖 Alpha'));
      const text = element(doc, 'div', {}, 'Visual parameters loaded. Markdown syntax: ');
      text.append(element(doc, 'code', { 'font-family': type.codeFont }, 'code_block'), doc.createTextNode('.'));
      agent.append(text);
      if (chat.timestampVisibility) agent.append(element(doc, 'div', { color: ink('muted', 'textMuted'), 'font-size': '10px' }, '12:01 PM'));

      frame.append(operator, agent);
      target.replaceChildren(frame);
    },
  };

  class AppearanceManager {
    // A fresh copy of the defaults, for a page that needs settings before a manager exists.
    static defaultSettings() {
      return defaultSettings();
    }

    constructor(env = browser) {
      this.env = env;
      this.storage = new SettingsStorage(env);
      this.registry = new ThemeRegistry(env);
      this.themeManager = new ThemeManager(env);
      this.defaults = defaultSettings();
      this.importError = null;
      this.onCloudResult = null;
      this.pendingUpload = Promise.resolve({ ok: true, error: null });
      this.applied = null;  // appliedFrom() at the last apply()
      const local = this.storage.getLocal();
      this.settings = local ? mergeWithDefaults(local) : defaultSettings();
    }

    getAppearance() {
      return this.settings;
    }

    // Applies and stores the settings; resolves with the server save's { ok, error }.
    updateAppearance(settings) {
      this.settings = mergeWithDefaults(settings);
      return this.applyAndStore();
    }

    applyAndStore() {
      this.apply();
      this.storage.saveLocal(this.settings);
      return this.upload();
    }

    // The server copy; onCloudResult (set by the page) hears whether it was saved.
    upload() {
      this.pendingUpload = this.storage.saveCloud(this.settings).then((result) => {
        this.onCloudResult?.(result);
        return result;
      });
      return this.pendingUpload;
    }

    registerTheme(theme) {
      return this.registry.register(theme);
    }

    removeTheme(id) {
      return this.registry.remove(id);
    }

    resetTheme() {
      this.settings = defaultSettings();
      return this.applyAndStore();
    }

    exportSettings() {
      return JSON.stringify(this.settings, null, 2);
    }

    // True when the text held settings (null counts as the defaults); they are then applied
    // and stored. After a refusal importError says why.
    importSettings(text) {
      const read = readSettingsDocument(text);
      this.importError = read.error ?? null;
      if (!read.ok) {
        console.warn('Invalid configuration JSON string', read.error);
        return false;
      }
      this.settings = mergeWithDefaults(read.value);
      this.applyAndStore();
      return true;
    }

    // Takes the server's copy when it holds one, or gives it ours when it is empty.
    async syncWithCloud() {
      try {
        await this.registry.initFromCloud();
      } catch (error) {
        console.warn('Failed initFromCloud during sync', error);
      }
      const cloud = await this.storage.getCloud();
      const answered = cloud !== null;
      if (isPlainObject(cloud)) {
        if (Object.keys(cloud).length > 0) this.settings = mergeWithDefaults(cloud);
        else await this.upload();
      }
      // A page that already shows what the server holds (the usual start) is not written again:
      // the same values still cost the page a restyle and the preview a redraw.
      if (this.appliedFrom() !== this.applied) this.apply();
      this.storage.saveLocal(this.settings);
      return answered;
    }

    resolveActiveTheme(id) {
      if (id === 'system') return this.registry.getTheme(this.themeManager.isSystemDark() ? 'cyberpunk' : 'minimalist');
      return this.registry.getTheme(id);
    }

    resolveThemeColors(settings, theme) {
      return resolveThemeColors(settings, theme);
    }

    previewChanges(settings, target) {
      const merged = mergeWithDefaults(settings);
      const colors = resolveThemeColors(merged, this.resolveActiveTheme(merged.theme));
      PreviewRenderer.renderPreview(target, merged, colors, Object.fromEntries(readableColors(colors, this.env.readColor)));
    }

    // What apply() works from: the settings and the theme they name.
    appliedFrom() {
      return JSON.stringify([this.settings, this.resolveActiveTheme(this.settings.theme)]);
    }

    apply() {
      const settings = this.settings;
      const theme = this.resolveActiveTheme(settings.theme);
      this.applied = this.appliedFrom();
      const look = computeLook(settings, theme, this.env.readColor);
      if (settings.theme === 'system') {
        this.themeManager.setupSystemListener(() => {
          if (this.settings.theme === 'system') this.apply();
        });
      } else {
        this.themeManager.removeSystemListener();
      }

      const root = this.env.root();
      for (const [name, on] of look.classes) root.classList.toggle(name, on);
      for (const [name, value] of look.variables) {
        if (value === null) root.style.removeProperty(name);
        else root.style.setProperty(name, value);
      }
      root.style.setProperty('scroll-behavior', look.scrollBehavior);
      root.setAttribute('dir', String(look.dir));
      root.setAttribute('lang', String(look.lang));
      this.env.body()?.style.setProperty('font-family', look.bodyFont);
      this.env.announce({ settings, colors: look.colors, isDark: look.isDark });
      return look;
    }
  }

  const Appearance = {
    AppearanceManager, SettingsStorage, ThemeRegistry, TypographyManager, LayoutManager, AccessibilityManager, PreviewRenderer,
  };

  // The pure parts, for node's tests; the page uses window.Appearance alone.
  const pure = {
    ...Appearance, ThemeManager, DEFAULTS, BUILTIN_THEME_IDS, COLOR_ROLES, STORAGE_KEY, APPLIED_EVENT,
    defaultSettings, mergeWithDefaults, settingsDocumentProblem, readSettingsDocument, themeProblem, normalizeTheme,
    resolveThemeColors, computeLook, gradientText,
  };

  if (typeof window !== 'undefined') {
    window.Appearance = Appearance;
    // Logged once the script has run: logged inside it, the line's stack would hold the whole
    // script's top level (see the shell's start-up).
    queueMicrotask(() => console.log('Tarvenix Appearance settings module loaded successfully.'));
  }
  if (typeof module !== 'undefined') module.exports = pure;
})();
