// Events view: the live log of every agent event the page has received.
'use strict';

TarvenixKit.view({
  id: 'events',
  template: `
<div class="p-4 md:p-8 h-[calc(100vh-3.5rem)] md:h-screen flex flex-col">
  <div class="flex items-center justify-between mb-4">
    <h1 class="text-xl font-orbitron text-cyberPurple">System Logs Terminal</h1>
    <span class="font-mono text-xs text-cyberCyan animate-pulse">// SOCKET ACTIVE</span>
  </div>
  <div class="flex-1 overflow-y-auto rounded-xl bg-console p-4 font-mono text-sm text-cyberCyan shadow-[inset_0_0_20px_rgba(188,19,254,0.15)]"
       data-test="event-log" @scroll="onEventLogScroll($event)">
    <p v-if="events.length === 0" class="italic text-cyberPurple">Awaiting event connections...</p>
    <div v-for="entry in events" :key="entry.id" data-test="event-entry" class="py-2 border-b border-cyberPurple/40">
      <div class="flex justify-between">
        <span class="font-bold font-orbitron" data-test="event-type">[{{ formatEventType(entry) }}]</span>
        <span class="text-xs text-quiet">{{ formatEventTime(entry) }}</span>
      </div>
      <pre class="whitespace-pre-wrap break-words" data-test="event-payload">{{ formatEventPayload(entry) }}</pre>
    </div>
  </div>
</div>`,

  setup(app) {
    const eventKind = (entry) => {
      const payload = entry && entry.payload;
      if (!payload || typeof payload !== 'object') return undefined;
      return Object.keys(payload)[0];
    };

    app.formatEventType = (entry) => eventKind(entry) ?? 'Unknown';

    app.formatEventPayload = (entry) => {
      const kind = eventKind(entry);
      if (kind === undefined) return '';
      return JSON.stringify(entry.payload[kind], null, 2);
    };

    app.formatEventTime = (entry) => new Date(entry.timestamp).toLocaleTimeString();

    // The log follows its newest entry unless the operator has scrolled up to read.
    let following = true;
    const atBottom = (log) => log.scrollHeight - log.scrollTop - log.clientHeight < 8;
    app.onEventLogScroll = (event) => { following = atBottom(event.target); };
    const follow = () => Vue.nextTick(() => {
      const log = document.querySelector('[data-test="event-log"]');
      if (following && log) log.scrollTop = log.scrollHeight;
    });
    Vue.watch(() => app.events.length, follow);
    Vue.watch(() => app.currentView, (view) => { if (view === 'events') follow(); });
  },
});
