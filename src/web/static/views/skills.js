// The Skills view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'skills',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Skills</h2></div>`,
  setup() {},
});
