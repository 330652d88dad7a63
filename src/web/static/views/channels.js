// The Channels view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'channels',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Channels</h2></div>`,
  setup() {},
});
