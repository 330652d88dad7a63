// The Heartbeats view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'heartbeat',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Heartbeats</h2></div>`,
  setup() {},
});
