// The Credentials view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'credentials',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Credentials</h2></div>`,
  setup() {},
});
