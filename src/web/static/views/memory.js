// The Memory view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'memory',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Memory</h2></div>`,
  setup() {},
});
