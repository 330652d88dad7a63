// Appearance view: every setting of the appearance engine, custom themes, export, import and
// reset, beside a live preview. The view sends nothing itself; the engine stores everything.
// Block-scoped so its helpers stay out of the page's global names.
'use strict';

{
  const { CARD, LABEL, INPUT, BUTTON, GHOST } = TarvenixKit;
  const HEADING = `${TarvenixKit.HEADING} flex items-center gap-2`;
  const NOTE = 'text-xs text-[var(--ink-muted)] font-mono';
  const PICKER = 'w-10 h-9 shrink-0 rounded border border-[var(--border-accent)] bg-transparent cursor-pointer';
  const CHECK = 'flex items-center gap-2 text-sm cursor-pointer';
  // A dot coloured through a custom property, which Vue sets with style.setProperty.
  const DOT = 'inline-block w-3 h-3 rounded-full border border-[var(--border-accent)] bg-[var(--swatch)]';

  // Section id and the words the filter looks in.
  const SECTION_KEYWORDS = {
    theme: ['theme'],
    palette: ['color', 'primary', 'accent', 'background', 'surface', 'border', 'success', 'warning', 'error', 'link'],
    customTheme: ['custom theme', 'registry', 'add theme'],
    typography: ['typography', 'font', 'size', 'line height', 'weight', 'monospace', 'chat font', 'code font'],
    layout: ['layout', 'sidebar width', 'chat width', 'message spacing', 'border radius', 'padding scale'],
    chat: ['chat', 'bubble', 'rounded', 'avatar', 'timestamp', 'markdown', 'code block'],
    motion: ['animation', 'motion', 'scrolling', 'transition', 'speed'],
    window: ['window', 'transparent', 'acrylic', 'blur', 'shadow', 'rounded corner'],
    accessibility: ['accessibility', 'dyslexia', 'contrast', 'motion', 'scale'],
    preferences: ['import', 'export', 'reset', 'backup'],
  };

  const SIZE_OPTIONS = [['small', 'Small (13px)'], ['medium', 'Medium (15px)'], ['large', 'Large (18px)'], ['xlarge', 'Extra Large (22px)']];
  const WEIGHT_OPTIONS = [['300', 'Light (300)'], ['400', 'Regular (400)'], ['500', 'Medium (500)'], ['600', 'Semibold (600)'], ['700', 'Bold (700)']];
  const DENSITY_OPTIONS = [['compact', 'Compact Density'], ['comfortable', 'Comfortable Layout'], ['spacious', 'Spacious Mode']];
  const BUBBLE_OPTIONS = [['bubble', 'Modern Chat Bubble'], ['border', 'Left-Border Line (Compact)']];

  // [group, key, label] of each check box, per section.
  const CHAT_CHECKS = [
    ['roundedMessages', 'Apply Rounded Corners'], ['avatarVisibility', 'Show Sender Avatars'],
    ['timestampVisibility', 'Show Message Timestamps'], ['markdownStyling', 'Enable Custom Markdown Layouts'],
  ];
  const WINDOW_CHECKS = [
    ['acrylicEffect', 'Apply Acrylic Blur Filter'], ['transparentWindow', 'Allow Window Transparency'],
    ['dropShadows', 'Render Card Drop Shadows'], ['roundedCorners', 'Render Dashboard Curved Corners'],
  ];
  const ACCESSIBILITY_CHECKS = [
    ['dyslexiaFont', 'OpenDyslexic Font Style'], ['highContrast', 'Enforce High Contrast Mode'],
    ['reducedMotion', 'Disable UI Motion/Animations'],
  ];

  const CUSTOM_THEME_COLORS = {
    background: '#13131f', surface: '#1a1a2e', tertiary: '#0a0a12', text: '#ffffff', textSecondary: '#94a3b8',
    textMuted: '#64748b', border: '#cbd5e1', borderAccent: '#94a3b8', primary: '#00f3ff', accent: '#bc13fe',
    success: '#10b981', warning: '#f59e0b', error: '#ef4444', link: '#3b82f6',
  };

  const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;
  const copy = (value) => JSON.parse(JSON.stringify(value));

  const options = (list) => list.map(([value, label]) => `<option value="${value}">${label}</option>`).join('');
  const checks = (group, list) => list.map(([key, label]) => `
        <label class="${CHECK}"><input type="checkbox" v-model="appearanceSettings.${group}.${key}"> <span>${label}</span></label>`).join('');
  const slider = (path, label, unit, min, max, step) => `
        <div>
          <label for="appearance-${path.replace('.', '-')}" class="${LABEL}">${label} ({{ appearanceSettings.${path} }}${unit})</label>
          <input id="appearance-${path.replace('.', '-')}" type="range" class="w-full accent-cyberCyan" min="${min}" max="${max}" step="${step}" v-model.number="appearanceSettings.${path}">
        </div>`;
  const section = (id, icon, title, body, extra = '') => `
      <section class="${CARD}" data-section="${id}" v-show="appearanceSectionShown('${id}')">
        <h3 class="${HEADING}"><span>${icon}</span><span>${title}</span>${extra}</h3>
        ${body}
      </section>`;
  // `id` (for the label) and `name` (of the picker) are attribute texts, bound or fixed.
  const colorPair = (model, id, name, placeholder = '') => `
            <input type="color" class="${PICKER}" ${name} :value="pickerColor(${model})" @input="${model} = $event.target.value">
            <input type="text" class="${INPUT}" ${id} v-model="${model}"${placeholder ? ` placeholder="${placeholder}"` : ''}>`;

  const THEME_SECTION = section('theme', '🌈', 'Theme Selection', `
        <div class="grid grid-cols-2 lg:grid-cols-3 gap-3">
          <div v-for="theme in themesList" :key="theme.id" role="button" tabindex="0" :data-theme-id="theme.id"
               class="theme-tile relative p-3 rounded border cursor-pointer transition-all"
               :class="appearanceSettings.theme === theme.id ? 'theme-tile-active border-cyberCyan shadow-[0_0_12px_rgba(0,243,255,0.35)]' : 'border-[var(--border-accent)] hover:border-cyberCyan'"
               :aria-pressed="appearanceSettings.theme === theme.id" @click="selectTheme(theme.id)" @keydown.enter="selectTheme(theme.id)">
            <div class="flex items-start justify-between gap-2">
              <span>{{ theme.isDark ? '🌙' : '☀️' }}</span>
              <button v-if="!theme.isBuiltIn" type="button" title="Delete Theme" class="text-error hover:scale-110 px-1"
                      @click.stop="deleteCustomTheme(theme.id)">×</button>
            </div>
            <div class="theme-name text-sm font-bold truncate">{{ theme.name }}</div>
            <div class="flex gap-1 mt-2">
              <span title="Primary" class="${DOT}" :style="{ '--swatch': theme.colors.primary }"></span>
              <span title="Background" class="${DOT}" :style="{ '--swatch': theme.colors.background }"></span>
              <span title="Surface" class="${DOT}" :style="{ '--swatch': theme.colors.surface }"></span>
            </div>
          </div>
          <div role="button" tabindex="0" data-theme-id="system" class="theme-tile p-3 rounded border cursor-pointer transition-all"
               :class="appearanceSettings.theme === 'system' ? 'theme-tile-active border-cyberCyan shadow-[0_0_12px_rgba(0,243,255,0.35)]' : 'border-[var(--border-accent)] hover:border-cyberCyan'"
               :aria-pressed="appearanceSettings.theme === 'system'" @click="selectTheme('system')" @keydown.enter="selectTheme('system')">
            <div>🖥️</div>
            <div class="text-sm font-bold">Follow System</div>
            <div class="${NOTE}">OS Media Query</div>
          </div>
        </div>`, `<span class="ml-auto ${NOTE}">{{ themesList.length }} Themes</span>`);

  const PALETTE_SECTION = section('palette', '🎨', 'Palette Overrides', `
        <p class="${NOTE}">// Customize primary/accent tokens and override specific surface colors. Leave empty to use active theme defaults.</p>
        <div class="grid sm:grid-cols-2 gap-4">
          <div><label for="appearance-primary-color" class="${LABEL}">Primary Color</label><div class="flex gap-2">${colorPair('appearanceSettings.primaryColor', 'id="appearance-primary-color"', 'aria-label="Primary Color picker"')}</div></div>
          <div><label for="appearance-accent-color" class="${LABEL}">Accent Color</label><div class="flex gap-2">${colorPair('appearanceSettings.accentColor', 'id="appearance-accent-color"', 'aria-label="Accent Color picker"')}</div></div>
        </div>
        <div class="${LABEL}">Advanced Palette Overrides</div>
        <div class="grid sm:grid-cols-2 gap-3">
          <div v-for="(value, key) in appearanceSettings.customColors" :key="key" :data-custom-color="key">
            <label :for="'appearance-custom-' + key" class="${LABEL}">{{ key }}</label>
            <div class="flex gap-2 items-center">${colorPair('appearanceSettings.customColors[key]', `:id="'appearance-custom-' + key"`, `:aria-label="key + ' picker'"`, 'Theme default')}
              <button v-if="value" type="button" class="${GHOST}" @click="appearanceSettings.customColors[key] = ''">×</button>
            </div>
          </div>
        </div>`);

  const CUSTOM_THEME_SECTION = section('customTheme', '➕', 'Register Custom Theme', `
        <div class="grid sm:grid-cols-2 gap-4">
          <div><label for="custom-theme-id" class="${LABEL}">Theme ID (unique)</label><input id="custom-theme-id" type="text" class="${INPUT}" placeholder="e.g. nord-theme" v-model="customThemeForm.id"></div>
          <div><label for="custom-theme-name" class="${LABEL}">Display Name</label><input id="custom-theme-name" type="text" class="${INPUT}" placeholder="e.g. Nord Arctic" v-model="customThemeForm.name"></div>
        </div>
        <label class="${CHECK}"><input type="checkbox" v-model="customThemeForm.isDark"> <span>Theme is classified as dark mode</span></label>
        <div class="grid sm:grid-cols-2 gap-3">
          <div v-for="(value, role) in customThemeForm.colors" :key="role" :data-theme-color="role">
            <label :for="'custom-theme-' + role" class="${LABEL}">{{ role }}</label>
            <div class="flex gap-2">${colorPair('customThemeForm.colors[role]', `:id="'custom-theme-' + role"`, `:aria-label="role + ' picker'"`)}</div>
          </div>
        </div>
        <button type="button" class="${BUTTON}" @click="registerCustomTheme()">Register Custom Theme</button>`);

  const TYPOGRAPHY_SECTION = section('typography', '🔤', 'Typography Config', `
        <div>
          <label for="appearance-typography-preset" class="${LABEL}">Preset Size</label>
          <select id="appearance-typography-preset" class="${INPUT}" :value="appearanceSettings.typography.preset" @change="applyTypographyPreset($event.target.value)">${options(SIZE_OPTIONS)}</select>
        </div>
        ${slider('typography.fontSize', 'Font Size', 'px', 11, 28, 1)}
        ${slider('typography.lineHeight', 'Line Height', 'x', 1.1, 2.0, 0.05)}
        <div>
          <label for="appearance-typography-weight" class="${LABEL}">Font Weight ({{ appearanceSettings.typography.fontWeight }})</label>
          <select id="appearance-typography-weight" class="${INPUT}" v-model="appearanceSettings.typography.fontWeight">${options(WEIGHT_OPTIONS)}</select>
        </div>
        <div><label for="appearance-typography-font" class="${LABEL}">Primary UI Font</label><input id="appearance-typography-font" type="text" class="${INPUT}" v-model="appearanceSettings.typography.fontFamily"></div>
        <div><label for="appearance-typography-chat-font" class="${LABEL}">Chat Bubble Font</label><input id="appearance-typography-chat-font" type="text" class="${INPUT}" v-model="appearanceSettings.typography.chatFont"></div>
        <div><label for="appearance-typography-code-font" class="${LABEL}">Monospace / Code Font</label><input id="appearance-typography-code-font" type="text" class="${INPUT}" v-model="appearanceSettings.typography.codeFont"></div>`);

  const LAYOUT_SECTION = section('layout', '📐', 'Layout Dimensions', `
        <div>
          <label for="appearance-layout-preset" class="${LABEL}">Density Preset</label>
          <select id="appearance-layout-preset" class="${INPUT}" :value="appearanceSettings.layout.preset" @change="applyLayoutPreset($event.target.value)">${options(DENSITY_OPTIONS)}</select>
        </div>
        ${slider('layout.sidebarWidth', 'Sidebar Width', 'px', 180, 360, 5)}
        ${slider('layout.chatWidth', 'Chat Container Width', 'px', 600, 1400, 10)}
        ${slider('layout.messageSpacing', 'Message Spacing Gap', 'px', 2, 24, 1)}
        ${slider('layout.borderRadius', 'Corner Border Radius', 'px', 0, 20, 1)}
        ${slider('layout.paddingScale', 'Padding Multiplier', 'x', 0.5, 2.0, 0.05)}`);

  const CHAT_SECTION = section('chat', '💬', 'Chat View Elements', `
        <div>
          <label for="appearance-chat-style" class="${LABEL}">Message Layout Style</label>
          <select id="appearance-chat-style" class="${INPUT}" v-model="appearanceSettings.chat.bubbleStyle">${options(BUBBLE_OPTIONS)}</select>
        </div>${checks('chat', CHAT_CHECKS)}`);

  const MOTION_SECTION = section('motion', '✨', 'Motion & Transitions', `
        ${checks('animations', [['enabled', 'Enable UI Animations'], ['smoothScrolling', 'Enable Smooth Scrolling']])}
        ${slider('animations.transitionDuration', 'Base Transition Duration', 'ms', 0, 600, 50)}
        ${slider('animations.speedMultiplier', 'Animation Speed Scale', 'x', 0.5, 3.0, 0.25)}`);

  const WINDOW_SECTION = section('window', '🖼️', 'Special Window Effects', checks('window', WINDOW_CHECKS));

  const ACCESSIBILITY_SECTION = section('accessibility', '♿', 'Accessibility Controls', `
        ${checks('accessibility', ACCESSIBILITY_CHECKS)}
        ${slider('accessibility.uiScale', 'Global UI Zoom Scale', 'x', 0.75, 1.5, 0.05)}`);

  const PREFERENCES_SECTION = section('preferences', '💾', 'Preference Management', `
        <div class="flex flex-wrap gap-3">
          <button type="button" class="${GHOST}" @click="exportAppearance()">Export Config File</button>
          <label class="${GHOST}">Import Config File
            <input type="file" accept=".json" class="hidden" data-import-appearance @change="importAppearanceFile($event)">
          </label>
          <button type="button" class="${GHOST}" @click="resetAppearance()">Reset to Defaults</button>
        </div>`);

  TarvenixKit.view({
    id: 'appearance',
    template: `
<div class="p-4 md:p-6 space-y-6">
  <div class="flex flex-wrap items-end justify-between gap-4">
    <div>
      <h2 class="text-2xl font-orbitron text-cyberCyan">🎨 Appearance Settings</h2>
      <p class="${NOTE}">// Fully customize visual preferences (colors, layout, fonts) - isolated from agent logic</p>
      <p v-if="appearanceSaveError" class="text-sm text-error" data-appearance-error>Appearance settings not saved on the server: {{ appearanceSaveError }}</p>
    </div>
    <label class="flex items-center gap-2 text-sm">
      <span class="${LABEL} mb-0">Search:</span>
      <input type="text" class="${INPUT} w-56" placeholder="Filter settings..." v-model="appearanceSearchQuery">
    </label>
  </div>
  <div v-if="appearanceSettings && appearanceSettings.typography" class="grid xl:grid-cols-2 gap-6 items-start">
    <div class="space-y-6">
      ${THEME_SECTION}${PALETTE_SECTION}${CUSTOM_THEME_SECTION}${TYPOGRAPHY_SECTION}${LAYOUT_SECTION}
      ${CHAT_SECTION}${MOTION_SECTION}${WINDOW_SECTION}${ACCESSIBILITY_SECTION}${PREFERENCES_SECTION}
    </div>
    <div class="xl:sticky xl:top-4 ${CARD}">
      <h3 class="${HEADING}"><span>👁️</span><span>Interactive Style Preview</span></h3>
      <p class="${NOTE}">// The window below renders your visual adjustments in real-time as you tweak them.</p>
      <div id="preview-container"></div>
    </div>
  </div>
</div>`,
    dialogs: ``,
    // The preview drawn while the view was not yet built had no place to go.
    built(app) { app.renderAppearancePreview(); },
    setup(app) {
      const engine = window.Appearance;
      let manager = null;

      Object.assign(app, {
        themesList: [],
        appearanceSearchQuery: '',
        appearanceSaveError: '',
        customThemeForm: { id: '', name: '', isDark: true, colors: { ...CUSTOM_THEME_COLORS } },
      });
      // The chat view reads these settings before the engine has loaded anything.
      if (engine?.AppearanceManager) app.appearanceSettings = engine.AppearanceManager.defaultSettings();

      const renderPreview = () => {
        const target = document.getElementById('preview-container');
        if (manager && target) manager.previewChanges(manager.getAppearance(), target);
      };
      app.renderAppearancePreview = renderPreview;

      // An unchanged copy is not taken: every view that reads the settings would draw again.
      const takeEngineSettings = () => {
        if (JSON.stringify(app.appearanceSettings) !== JSON.stringify(manager.getAppearance())) {
          app.appearanceSettings = copy(manager.getAppearance());
        }
      };

      app.refreshThemesList = () => {
        if (!manager) return;
        const { builtInThemes, customThemes } = manager.registry;
        const themes = [
          ...[...builtInThemes.values()].map((theme) => ({ ...copy(theme), isBuiltIn: true })),
          ...[...customThemes.values()].map((theme) => ({ ...copy(theme), isBuiltIn: false })),
        ];
        if (JSON.stringify(themes) !== JSON.stringify(app.themesList)) app.themesList = themes;
      };

      app.initAppearance = async () => {
        if (!engine?.AppearanceManager) return;
        manager = new engine.AppearanceManager();
        manager.onCloudResult = (result) => { app.appearanceSaveError = result.ok ? '' : result.error; };
        window.addEventListener('tarvenix-appearance-applied', renderPreview);
        takeEngineSettings();
        manager.apply();
        app.refreshThemesList();
        // Every later edit goes to the engine; copies taken from it are no edit.
        Vue.watch(() => app.appearanceSettings, (settings) => {
          if (JSON.stringify(settings) === JSON.stringify(manager.getAppearance())) return;
          manager.updateAppearance(copy(settings));
        }, { deep: true });
        await manager.syncWithCloud();
        takeEngineSettings();
        app.refreshThemesList();
        renderPreview();
      };

      app.appearanceSectionShown = (id) => {
        const wanted = app.appearanceSearchQuery.toLowerCase();
        return wanted === '' || SECTION_KEYWORDS[id].some((word) => word.includes(wanted));
      };

      // A colour picker only takes #rrggbb; other colour texts stay in the text field beside it.
      app.pickerColor = (value) => (HEX_COLOR.test(value ?? '') ? value : '#000000');

      app.selectTheme = (id) => { app.appearanceSettings.theme = id; };

      app.applyTypographyPreset = (name) => {
        const preset = engine.TypographyManager.getPreset(name);
        Object.assign(app.appearanceSettings.typography, { preset: name }, preset);
      };

      app.applyLayoutPreset = (name) => {
        const { spacing, paddingScale, borderRadius } = engine.LayoutManager.getSpacingScale(name);
        Object.assign(app.appearanceSettings.layout, { preset: name, messageSpacing: spacing, paddingScale, borderRadius });
      };

      app.registerCustomTheme = async () => {
        const form = app.customThemeForm;
        if (!form.id || !form.name) {
          window.alert('Please specify ID and name for the custom theme.');
          return;
        }
        try {
          await manager.registerTheme(copy(form));
          app.refreshThemesList();
          app.appearanceSettings.theme = form.id;
          form.id = '';
          form.name = '';
        } catch (error) {
          window.alert(`Failed to add custom theme: ${error.message}`);
        }
      };

      app.deleteCustomTheme = async (id) => {
        // "dark" is no theme's id: the engine shows its default and no tile is highlighted.
        if (app.appearanceSettings.theme === id) app.appearanceSettings.theme = 'dark';
        const { error } = await manager.removeTheme(id);
        if (error) window.alert(`Failed to delete custom theme: ${error}`);
        app.refreshThemesList();
      };

      app.exportAppearance = () => {
        const link = document.createElement('a');
        link.href = `data:text/json;charset=utf-8,${encodeURIComponent(manager.exportSettings())}`;
        link.download = 'tarvenix_appearance.json';
        document.body.append(link);
        link.click();
        link.remove();
      };

      app.importAppearanceFile = async (event) => {
        const input = event.target;
        const file = input.files?.[0];
        if (!file) return;
        const text = await file.text();
        input.value = '';  // the same file can be chosen again
        if (!manager.importSettings(text)) {
          window.alert(`Failed to import settings. Please verify the JSON file format.\n${manager.importError}`);
          return;
        }
        takeEngineSettings();
        app.refreshThemesList();
        const saved = await manager.pendingUpload;
        if (saved.ok) window.alert('Appearance settings imported successfully!');
        else window.alert(`Appearance settings imported, but not saved on the server: ${saved.error}`);
      };

      app.resetAppearance = () => {
        if (!window.confirm('Are you sure you want to reset all appearance settings to defaults?')) return;
        manager.resetTheme();
        takeEngineSettings();
        app.refreshThemesList();
      };
    },
  });
}
