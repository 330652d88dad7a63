// What every view of the browser interface shares: how a view is declared, and the class
// strings of its forms, kept here once. Class names stay whole literal strings, so that the
// stylesheet build finds them.
'use strict';

window.TarvenixKit = Object.freeze({
  // Declares a view for the shell: `id` (its sidebar entry), `template` and optionally
  // `dialogs` (markup over the one application object), and `setup(app)`, which adds the
  // view's state and operations to that object.
  view(definition) {
    (window.TarvenixViews ||= []).push(definition);
  },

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
