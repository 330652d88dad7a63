// The Dashboard view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'dashboard',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Dashboard</h2></div>`,
  setup() {},
});
