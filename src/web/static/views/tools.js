// The Tools view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'tools',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Tools</h2></div>`,
  setup() {},
});
