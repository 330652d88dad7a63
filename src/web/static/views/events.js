// The System Events view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'events',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">System Events</h2></div>`,
  setup() {},
});
