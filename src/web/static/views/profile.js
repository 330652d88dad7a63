// The Profile view: not built yet, an empty frame.
(window.TarvenixViews ||= []).push({
  id: 'profile',
  template: `<div class="p-6"><h2 class="text-2xl font-orbitron text-cyberCyan">Profile</h2></div>`,
  setup() {},
});
