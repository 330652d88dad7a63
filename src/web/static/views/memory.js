// Memory view: an agent's stored memories, added by hand or cleared.
'use strict';

TarvenixKit.view({
  id: 'memory',
  template: `
<div class="p-4 md:p-8 space-y-6">
  <div class="flex flex-wrap items-center justify-between gap-4">
    <div class="flex flex-wrap items-center gap-4">
      <h1 class="text-xl font-orbitron text-cyberBlue">Agent Long-Term Memory</h1>
      <label class="flex items-center gap-2 text-sm">Select Agent:
        <select v-model="selectedMemoryAgent" @change="fetchMemories()" data-test="memory-agent"
                class="rounded bg-field border border-lightBorder px-2 py-1">
          <option v-for="name in agentsList" :key="name" :value="name">{{ name }}</option>
        </select>
      </label>
    </div>
    <button class="px-4 py-2 rounded bg-red-600 text-on-error font-orbitron text-sm" @click="clearMemories()">Wipe All</button>
  </div>

  <div class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4 space-y-3">
    <h2 class="font-orbitron text-sm">Manual Fact Injection</h2>
    <textarea v-model="newMemory" rows="2" aria-label="Manual Fact Injection" placeholder="Teach the agent a new fact..." data-test="memory-input"
              class="w-full rounded bg-field border border-lightBorder p-2 font-mono text-sm"></textarea>
    <button class="px-4 py-2 rounded bg-cyberBlue text-on-link font-orbitron text-sm" @click="addMemory()">Inject</button>
  </div>

  <div class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4 max-h-[60vh] overflow-y-auto space-y-3"
       data-test="memory-list">
    <p v-if="memories.length === 0" class="italic text-quiet">Memory banks empty...</p>
    <div v-for="entry in memories" :key="entry.id" data-test="memory-entry"
         class="flex justify-between gap-3 border-b border-lightBorder pb-2">
      <div class="min-w-0">
        <div class="font-mono text-xs text-quiet" data-test="memory-label">ID: {{ memoryShortId(entry) }} // Updated: {{ memoryUpdatedAt(entry) }}</div>
        <div class="whitespace-pre-wrap break-words" data-test="memory-content">{{ entry.content }}</div>
      </div>
      <button class="text-red-500 px-2" title="Delete" @click="deleteMemory(entry.id)">✕</button>
    </div>
  </div>
</div>`,

  setup(app) {
    const memoryUrl = (agent, id) =>
      `/api/agents/${encodeURIComponent(agent)}/memory` + (id === undefined ? '' : `/${encodeURIComponent(id)}`);

    Object.assign(app, { selectedMemoryAgent: 'Alpha', memories: [], newMemory: '' });

    app.memoryShortId = (entry) => String(entry.id).split('-')[0];
    app.memoryUpdatedAt = (entry) => new Date(entry.last_updated * 1000).toLocaleString();

    app.fetchMemories = async () => {
      const agent = app.selectedMemoryAgent;
      try {
        const answer = await app.request(memoryUrl(agent));
        // A slow answer for an agent no longer selected must not replace the shown list.
        if (!answer.ok || agent !== app.selectedMemoryAgent) return;
        app.memories = Array.isArray(answer.data?.memories) ? answer.data.memories : [];
      } catch (error) {
        console.error('Failed to fetch memories', error);
      }
    };

    app.addMemory = async () => {
      const content = app.newMemory;
      if (!content.trim()) return;
      let answer;
      try {
        answer = await app.request(memoryUrl(app.selectedMemoryAgent), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ content }),
        });
      } catch (error) {
        console.error('Failed to add memory', error);
        alert('Network error: Failed to add memory.');
        return;
      }
      if (answer.ok && answer.data?.id) {
        app.newMemory = '';
        await app.fetchMemories();
      } else if (answer.ok) {
        alert('Failed to inject memory: ' + (answer.data?.status ?? answer.error));
      } else {
        alert('Server error when injecting memory. ' + app.failureOf(answer));
      }
    };

    // Shared by delete and wipe: send, then list again or say what failed.
    const changeMemory = async (url, label) => {
      try {
        const answer = await app.request(url, { method: 'DELETE' });
        const failure = app.failureOf(answer);
        if (failure === null) await app.fetchMemories();
        else alert(failure.startsWith(label) ? failure : label + failure);
      } catch (error) {
        console.error(label, error);
      }
    };

    app.deleteMemory = (id) => changeMemory(memoryUrl(app.selectedMemoryAgent, id), 'Failed to delete memory: ');

    app.clearMemories = async () => {
      const agent = app.selectedMemoryAgent;
      if (!confirm(`Are you sure you want to completely wipe ${agent}'s memory?`)) return;
      await changeMemory(memoryUrl(agent), 'Failed to clear memories: ');
    };
  },
});
