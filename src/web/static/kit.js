// What every view of the browser interface shares: how a view is declared, and the class
// strings of its forms, kept here once. Class names stay whole literal strings, so that the
// stylesheet build finds them.
'use strict';

// Dialogs, for every view at once: each `[data-dialog]` backdrop holds one modal panel, its
// first element. While it is shown the panel is marked as a modal dialog, holds the focus and
// keeps Tab inside; when it goes, the focus returns to what had it before. Installed once by
// the shell, before it mounts the views.
const watchDialogs = () => {
  const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';
  const open = [];  // { backdrop, panel, opener }, the topmost last
  let titles = 0;

  const focusables = (panel) => [...panel.querySelectorAll(FOCUSABLE)]
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.type !== 'hidden' && el.checkVisibility());

  const adopt = (backdrop) => {
    if (open.some((d) => d.backdrop === backdrop)) return;
    const panel = backdrop.firstElementChild ?? backdrop;
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-modal', 'true');
    if (!panel.hasAttribute('aria-labelledby') && !panel.hasAttribute('aria-label')) {
      const heading = panel.querySelector('h1, h2, h3, h4');
      if (heading) {
        titles += 1;
        heading.id ||= `dialog-title-${titles}`;
        panel.setAttribute('aria-labelledby', heading.id);
      }
    }
    if (!panel.hasAttribute('tabindex')) panel.tabIndex = -1;
    open.push({ backdrop, panel, opener: document.activeElement });
    const controls = focusables(panel);
    (controls.find((el) => el.matches('input, select, textarea')) ?? controls[0] ?? panel).focus();
  };

  const release = (backdrop) => {
    const at = open.findIndex((d) => d.backdrop === backdrop);
    if (at < 0) return;
    const [{ opener }] = open.splice(at, 1);
    const next = open.length > 0 ? open[open.length - 1].panel : opener;
    if (next?.isConnected && typeof next.focus === 'function') next.focus();
  };

  const within = (node, selector) => (node.nodeType === Node.ELEMENT_NODE
    ? [...(node.matches(selector) ? [node] : []), ...node.querySelectorAll(selector)] : []);

  new MutationObserver((changes) => {
    for (const change of changes) {
      for (const node of change.removedNodes) within(node, '[data-dialog]').forEach(release);
      for (const node of change.addedNodes) within(node, '[data-dialog]').forEach(adopt);
    }
  }).observe(document.documentElement, { childList: true, subtree: true });

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || open.length === 0) return;
    const { panel } = open[open.length - 1];
    const controls = focusables(panel);
    const at = controls.indexOf(document.activeElement);
    let target = null;
    if (controls.length === 0) target = panel;
    else if (event.shiftKey && at <= 0) target = controls[controls.length - 1];
    else if (!event.shiftKey && (at < 0 || at === controls.length - 1)) target = controls[0];
    if (target === null) return;
    event.preventDefault();
    target.focus();
  });
};

window.TarvenixKit = Object.freeze({
  // Declares a view for the shell: `id` (its sidebar entry), `template` and optionally
  // `dialogs` (markup over the one application object), `setup(app)`, which adds the
  // view's state and operations to that object, and optionally `built(app)`, run once its
  // markup is first in the page (the shell builds a view when it is first shown).
  view(definition) {
    (window.TarvenixViews ||= []).push(definition);
  },

  watchDialogs,

  // Forms in the theme's colours.
  LABEL: 'block mb-1 text-xs uppercase tracking-widest text-[var(--text-secondary)]',
  INPUT: 'w-full px-3 py-2 rounded border border-[var(--border-accent)] bg-[var(--input-bg)] text-[var(--text-main)] font-mono text-sm focus:outline-none focus:border-cyberCyan disabled:opacity-50',
  HELP: 'mt-1 text-xs text-[var(--ink-muted)]',
  CARD: 'rounded-lg border border-[var(--border-accent)] bg-[var(--bg-sec)] p-5 space-y-4',
  HEADING: 'font-orbitron text-sm text-cyberCyan',
  BUTTON: 'px-4 py-2 rounded font-orbitron text-xs uppercase tracking-wider text-on-gradient bg-gradient-to-r from-cyberPurple to-cyberCyan hover:shadow-[0_0_12px_#00f3ff] disabled:opacity-40 disabled:cursor-not-allowed',
  GHOST: 'px-3 py-2 rounded border border-[var(--border-accent)] text-xs uppercase tracking-wider text-[var(--text-secondary)] hover:text-cyberCyan hover:border-cyberCyan cursor-pointer',
  GHOST_COMPACT: 'px-3 py-1.5 rounded border border-[var(--border-accent)] text-xs uppercase tracking-wider text-[var(--text-secondary)] hover:text-cyberCyan hover:border-cyberCyan',

  // Forms of the record views (channels, credentials, skills, tools, profile) in the neutral
  // greys.
  PLAIN_LABEL: 'block text-xs uppercase tracking-wider text-label mb-1',
  PLAIN_INPUT: 'w-full bg-plain-input border border-lightBorder rounded px-3 py-2 text-sm focus:outline-none focus:border-cyberCyan disabled:opacity-50',
  PLAIN_ACTION: 'px-4 py-2 rounded bg-gradient-to-r from-cyberPurple to-cyberCyan text-on-gradient font-orbitron text-sm disabled:opacity-40',
  PLAIN_SUBMIT: 'px-4 py-2 rounded bg-gradient-to-r from-cyberPurple to-cyberCyan text-on-gradient text-sm disabled:opacity-40',
  PLAIN_CANCEL: 'px-4 py-2 rounded border border-lightBorder text-sm',
});
