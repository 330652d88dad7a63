// The Appearance view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'appearance',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Appearance</h2></div>`,
  setup() {},
});
