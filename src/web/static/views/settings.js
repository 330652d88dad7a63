// The Settings view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'settings',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Settings</h2></div>`,
  setup() {},
});
