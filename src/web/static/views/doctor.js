// The Doctor view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'doctor',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Doctor</h2></div>`,
  setup() {},
});
