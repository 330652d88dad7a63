// Heartbeats view: reminders, the forced heartbeat run and the history of runs.
'use strict';

TarvenixKit.view({
  id: 'heartbeat',
  template: `
<div class="p-4 md:p-8 space-y-6">
  <div>
    <h1 class="text-2xl font-orbitron text-cyberCyan">💓 Heartbeats &amp; Reminders</h1>
    <p class="font-mono text-xs text-quiet">// Manage proactive agent check-ins, tasks, and operator notifications</p>
  </div>

  <div class="grid grid-cols-1 lg:grid-cols-12 gap-6">
    <div class="lg:col-span-5 space-y-6">
      <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4 space-y-3" data-test="reminder-form">
        <h2 class="font-orbitron text-sm">⏰ Create a Reminder</h2>
        <label class="block text-xs uppercase tracking-widest text-quiet">Target Agent
          <select v-model="newReminderAgent" data-test="reminder-agent"
                  class="mt-1 w-full rounded bg-field border border-lightBorder px-2 py-1 normal-case tracking-normal">
            <option v-for="name in agentsList" :key="name" :value="name">{{ name }}</option>
          </select>
        </label>
        <label class="block text-xs uppercase tracking-widest text-quiet">Reminder Content
          <input v-model="newReminderContent" type="text" placeholder="e.g. Check client server health status"
                 data-test="reminder-content"
                 class="mt-1 w-full rounded bg-field border border-lightBorder px-2 py-1 normal-case tracking-normal">
        </label>
        <label class="block text-xs uppercase tracking-widest text-quiet">Due Date &amp; Time
          <input v-model="newReminderDueAt" type="datetime-local" data-test="reminder-due"
                 class="mt-1 w-full rounded bg-field border border-lightBorder px-2 py-1">
        </label>
        <button class="w-full px-4 py-2 rounded bg-gradient-to-r from-cyberPurple to-cyberCyan text-on-gradient font-orbitron text-sm disabled:opacity-40"
                :disabled="!newReminderContent.trim() || !newReminderDueAt" @click="addReminder()">Schedule Reminder</button>
      </section>

      <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4" data-test="reminder-list">
        <h2 class="font-orbitron text-sm mb-3">🔔 Pending Reminders
          <span class="ml-2 px-2 py-0.5 rounded-full text-xs bg-cyberPurple/30" data-test="reminder-count">{{ remindersList.length }}</span>
        </h2>
        <p v-if="remindersList.length === 0" class="italic text-quiet text-sm">No pending reminders.</p>
        <div v-for="reminder in remindersList" :key="reminder.id" data-test="reminder"
             class="flex justify-between gap-3 py-2 border-t border-lightBorder">
          <div class="min-w-0">
            <div class="text-xs font-mono text-quiet">{{ reminder.agent_name }} // {{ formatHeartbeatTime(reminder.due_at) }}</div>
            <div class="break-words" data-test="reminder-text">{{ reminder.content }}</div>
          </div>
          <button class="px-2 text-green-500" title="Complete Reminder" @click="completeReminder(reminder.id)">✓</button>
        </div>
      </section>
    </div>

    <div class="lg:col-span-7 space-y-6">
      <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4" data-test="force-run">
        <h2 class="font-orbitron text-sm">🚀 Force Heartbeat Run</h2>
        <p class="font-mono text-xs text-quiet mb-3">// Instantly trigger an active heartbeat check-in loop for any agent. The agent will read its context and determine if any actions or alerts are needed.</p>
        <div v-for="name in agentsList" :key="name" :data-agent="name"
             class="flex justify-between items-center py-2 border-t border-lightBorder">
          <span>🤖 {{ name }}</span>
          <button class="px-3 py-1 rounded bg-cyberBlue text-on-link font-orbitron text-xs disabled:opacity-40"
                  :disabled="isHeartbeatRunning[name]" @click="forceRunHeartbeat(name)">{{ isHeartbeatRunning[name] ? '⏳ ' : '' }}Trigger</button>
        </div>
      </section>

      <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4" data-test="heartbeat-history">
        <div class="flex justify-between items-center mb-3">
          <h2 class="font-orbitron text-sm">📈 Heartbeat History</h2>
          <button class="px-3 py-1 rounded border border-cyberCyan text-cyberCyan text-xs" @click="fetchHeartbeatData()">Refresh History</button>
        </div>
        <p v-if="heartbeatHistory.length === 0" class="italic text-quiet text-sm">No heartbeat execution logs found.</p>
        <div v-for="run in heartbeatHistory" :key="run.id" data-test="heartbeat-run" class="py-3 border-t border-lightBorder space-y-1">
          <div class="flex flex-wrap items-center gap-2">
            <span class="font-bold">🤖 {{ run.agent_name }}</span>
            <span v-if="run.success" class="px-2 py-0.5 rounded-full text-xs bg-green-500/20 text-green-500">Success</span>
            <span v-else class="px-2 py-0.5 rounded-full text-xs bg-red-500/20 text-red-500">Failed</span>
            <span v-if="run.action_taken" class="px-2 py-0.5 rounded-full text-xs bg-amber-500/20 text-amber-500 animate-pulse">Action Taken</span>
            <span v-else class="px-2 py-0.5 rounded-full text-xs bg-[var(--bg-tertiary)] text-[var(--text-main)]">OK</span>
            <span class="text-xs font-mono text-quiet">{{ formatHeartbeatTime(run.timestamp) }} ({{ run.duration_ms }}ms)</span>
          </div>
          <div class="text-xs uppercase tracking-widest text-quiet">LLM Reflection response:</div>
          <div class="font-mono text-sm whitespace-pre-wrap break-words" data-test="heartbeat-response">{{ heartbeatRunText(run) }}</div>
        </div>
      </section>
    </div>
  </div>
</div>`,

  setup(app) {
    Object.assign(app, {
      remindersList: [],
      heartbeatHistory: [],
      newReminderAgent: 'Alpha',
      newReminderContent: '',
      newReminderDueAt: '',
      isHeartbeatRunning: {},
    });

    app.formatHeartbeatTime = (seconds) => new Date(seconds * 1000).toLocaleString();

    app.heartbeatRunText = (run) => {
      if (run.response) return run.response;
      if (run.error_message) return 'Error: ' + run.error_message;
      return 'No output response.';
    };

    app.fetchHeartbeatData = async () => {
      try {
        const reminders = await app.request('/api/reminders');
        if (reminders.ok && Array.isArray(reminders.data)) app.remindersList = reminders.data;
        const history = await app.request('/api/heartbeat/history');
        if (history.ok && Array.isArray(history.data)) app.heartbeatHistory = history.data;
      } catch (error) {
        console.error('Failed to fetch heartbeat and reminders data', error);
      }
    };

    // The picker's "YYYY-MM-DDTHH:MM" names a local time, which Date reads as such.
    app.reminderDueSeconds = (localText) => Math.floor(new Date(localText).getTime() / 1000);

    app.addReminder = async () => {
      let answer;
      try {
        answer = await app.postJson('/api/reminders', {
          agent_name: app.newReminderAgent,
          content: app.newReminderContent,
          due_at: app.reminderDueSeconds(app.newReminderDueAt),
        });
      } catch (error) {
        console.error('Failed to schedule reminder', error);
        alert('Network error: failed to schedule reminder.');
        return;
      }
      if (!answer.ok) {
        alert('Failed to create reminder: ' + app.failureOf(answer));
        return;
      }
      app.newReminderContent = '';
      app.newReminderDueAt = '';
      await app.fetchHeartbeatData();
    };

    app.completeReminder = async (id) => {
      try {
        const answer = await app.request(`/api/reminders/${encodeURIComponent(id)}`, { method: 'DELETE' });
        if (answer.ok) await app.fetchHeartbeatData();
        else alert('Failed to complete reminder. ' + app.failureOf(answer));
      } catch (error) {
        console.error('Failed to complete reminder', error);
      }
    };

    const reportRun = (agent, run) => {
      if (!run.success) {
        alert(`Heartbeat run failed for ${agent}: ${run.error_message || 'Unknown error'}`);
      } else if (run.action_taken) {
        alert(`Heartbeat check completed for ${agent}.\nAction required: ${run.response}`);
      } else {
        alert(`Heartbeat check completed for ${agent}. No action required (status: HEARTBEAT_OK).`);
      }
    };

    app.forceRunHeartbeat = async (agent) => {
      app.isHeartbeatRunning[agent] = true;
      try {
        const answer = await app.postJson('/api/heartbeat/run', { agent_name: agent });
        if (answer.ok && answer.data) {
          reportRun(agent, answer.data);
          await app.fetchHeartbeatData();
        } else {
          alert('Heartbeat request failed: ' + (app.failureOf(answer) ?? answer.error));
        }
      } catch (error) {
        console.error('Failed to trigger heartbeat', error);
        alert('Network error: failed to trigger heartbeat.');
      } finally {
        app.isHeartbeatRunning[agent] = false;
      }
    };
  },
});
