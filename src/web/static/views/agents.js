// The Agents view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'agents',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Agents</h2></div>`,
  setup() {},
});
