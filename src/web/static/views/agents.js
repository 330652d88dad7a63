// Agents view: the agent registry, the persona directive editor, the per-agent configuration
// form and the two-step onboarding wizard. Block-scoped so its helpers stay out of the page's
// global names.
'use strict';

{
  const LLM_CONFIG = 'LLM_CONFIG';
  const CORE_AGENT = 'Alpha';
  const PERSONA_FILES = ['IDENTITY.md', 'SOUL.md', 'USER.md', 'AGENTS.md', 'TOOLS.md', 'HEARTBEAT.md', 'MEMORY.md'];

  const { INPUT, LABEL, BUTTON, GHOST } = TarvenixKit;
  const CAPTION = 'font-mono text-xs text-cyberCyan';

  const defaultHeartbeat = () => ({
    enabled: false, interval: '30m', active_hours_start: '08:00', active_hours_end: '22:00',
    timezone: 'local', weekends: true, jitter_seconds: 30,
  });

  const defaultAgentConfig = () => ({
    llm_provider: 'ollama', llm_model: '', llm_api_key: '', llm_base_url: '', llm_reasoning_effort: 'medium',
    search_provider: 'duckduckgo', search_api_key: '', assigned_channel: '', heartbeat: defaultHeartbeat(),
  });

  // The provider profile picker, bound to `model`.llm_provider; shared by the form and the wizard.
  const providerPicker = (model, id) => `
    <div>
      <label for="${id}" class="${LABEL}">Select LLM Provider Profile</label>
      <div class="flex gap-2">
        <select id="${id}" v-model="${model}.llm_provider" class="${INPUT}">
          <option value="" disabled>Select a provider...</option>
          <option v-for="p in llmProviders" :key="p.name" :value="p.name">{{ p.name }} ({{ p.driver }} / {{ p.model }})</option>
        </select>
        <button type="button" class="${GHOST} whitespace-nowrap" @click="goToAddProvider()">+ NEW</button>
      </div>
    </div>`;

  // The channel picker: free channels, plus the one already held by `owner` (null in the wizard).
  // Bound by hand so a missing channel shows as "None" without rewriting the loaded value.
  const channelPicker = (model, owner, id) => `
    <div>
      <label for="${id}" class="${LABEL}">Assign Channel (Optional)</label>
      <select id="${id}" :value="${model}.assigned_channel || ''" @change="${model}.assigned_channel = $event.target.value" class="${INPUT}">
        <option value="">None</option>
        <option v-for="c in assignableChannels(${owner})" :key="c.id" :value="c.id">{{ c.name }} ({{ String(c.channel_type || '').toUpperCase() }})</option>
      </select>
    </div>`;

  const heartbeatBlock = `
    <div v-if="agentLLMConfig.heartbeat" class="space-y-3 pt-4 border-t border-[var(--border-accent)]">
      <p class="${CAPTION}">// Agent Heartbeat Settings</p>
      <label class="flex items-center gap-2 text-sm">
        <input type="checkbox" v-model="agentLLMConfig.heartbeat.enabled" class="accent-cyberCyan">
        <span>Enable Proactive Heartbeat</span>
      </label>
      <div v-if="agentLLMConfig.heartbeat.enabled" class="grid grid-cols-1 md:grid-cols-2 gap-3">
        <div>
          <label for="agent-hb-interval" class="${LABEL}">Check Interval</label>
          <input id="agent-hb-interval" type="text" v-model="agentLLMConfig.heartbeat.interval" placeholder="e.g. 30m, 1h" class="${INPUT}">
        </div>
        <div>
          <label for="agent-hb-jitter" class="${LABEL}">Jitter (Seconds)</label>
          <input id="agent-hb-jitter" type="number" :value="agentLLMConfig.heartbeat.jitter_seconds"
                 @input="agentLLMConfig.heartbeat.jitter_seconds = numberOrNull($event.target.value)" class="${INPUT}">
        </div>
        <div>
          <label for="agent-hb-start" class="${LABEL}">Active Hours Start</label>
          <input id="agent-hb-start" type="text" v-model="agentLLMConfig.heartbeat.active_hours_start" class="${INPUT}">
        </div>
        <div>
          <label for="agent-hb-end" class="${LABEL}">Active Hours End</label>
          <input id="agent-hb-end" type="text" v-model="agentLLMConfig.heartbeat.active_hours_end" class="${INPUT}">
        </div>
        <div>
          <label for="agent-hb-timezone" class="${LABEL}">Timezone</label>
          <select id="agent-hb-timezone" v-model="agentLLMConfig.heartbeat.timezone" class="${INPUT}">
            <option value="local">local</option>
            <option value="utc">utc</option>
          </select>
        </div>
        <label class="flex items-center gap-2 text-sm self-end">
          <input type="checkbox" v-model="agentLLMConfig.heartbeat.weekends" class="accent-cyberCyan">
          <span>Run on Weekends</span>
        </label>
      </div>
    </div>`;

  const template = `
<div class="p-6 flex flex-col lg:flex-row gap-6">
  <aside class="lg:w-64 shrink-0 rounded-lg border border-[var(--border-accent)] bg-[var(--bg-sec)] p-4 space-y-2">
    <h2 class="font-orbitron text-sm text-cyberCyan mb-3">Agent Registry</h2>
    <button v-for="name in agentsList" :key="name" type="button" @click="selectAgent(name)"
            :aria-pressed="name === selectedAgentName"
            :class="['w-full flex items-center justify-between px-3 py-2 rounded text-left text-sm border',
                     name === selectedAgentName ? 'border-cyberCyan text-cyberCyan bg-gradient-to-r from-cyberPurple/20 to-cyberCyan/10 shadow-[0_0_10px_rgba(0,243,255,0.25)]'
                                                : 'border-transparent hover:border-cyberCyan hover:text-cyberCyan']">
      <span>🤖 {{ name }}</span>
      <span v-if="name === '${CORE_AGENT}'" class="px-2 py-0.5 rounded text-[10px] uppercase tracking-wider bg-cyberPurple text-on-accent">Core</span>
    </button>
    <button type="button" class="${BUTTON} w-full mt-3" @click="openOnboardWizard()">+ Onboard Agent</button>
  </aside>

  <section class="flex-1 min-w-0 rounded-lg border border-[var(--border-accent)] bg-[var(--bg-sec)] p-5">
    <p v-if="!selectedAgentName" class="text-[var(--text-secondary)]">Select or onboard an agent to configure.</p>
    <template v-else>
      <header class="flex flex-wrap items-start justify-between gap-3 pb-4 mb-4 border-b border-[var(--border-accent)]">
        <div>
          <h2 class="font-orbitron text-lg text-cyberCyan">Agent Profile: {{ selectedAgentName }}</h2>
          <p class="text-sm text-[var(--text-secondary)]">Configure persona directives and LLM parameters for this instance.</p>
        </div>
        <button v-if="selectedAgentName !== '${CORE_AGENT}'" type="button" @click="decommissionAgent()"
                class="px-4 py-2 rounded border border-red-500 text-red-500 text-xs uppercase tracking-wider hover:bg-red-500 hover:text-on-error">Decommission Agent</button>
      </header>

      <div class="flex flex-col md:flex-row gap-5">
        <nav class="md:w-56 shrink-0 space-y-1">
          <h3 class="font-orbitron text-xs text-[var(--text-secondary)] mb-2">Directives</h3>
          <button v-for="file in personaFilesList" :key="file" type="button" @click="selectPersonaFile(file)"
                  :aria-pressed="file === selectedPersonaFile"
                  :class="['w-full text-left px-3 py-1.5 rounded font-mono text-sm', file === selectedPersonaFile ? 'text-cyberCyan bg-cyberCyan/10' : 'hover:text-cyberCyan']">📄 {{ file }}</button>
          <button type="button" @click="selectPersonaFile('${LLM_CONFIG}')" :aria-pressed="selectedPersonaFile === '${LLM_CONFIG}'"
                  :class="['w-full text-left px-3 py-1.5 rounded text-sm mt-2', selectedPersonaFile === '${LLM_CONFIG}' ? 'text-cyberCyan bg-cyberCyan/10' : 'hover:text-cyberCyan']">⚙️ LLM Configuration</button>
        </nav>

        <div class="flex-1 min-w-0">
          <p v-if="!selectedPersonaFile" class="text-[var(--text-secondary)]">Select a directive file or LLM Configuration to begin editing.</p>

          <form v-else-if="selectedPersonaFile === '${LLM_CONFIG}'" class="space-y-4" @submit.prevent="saveAgentConfig()">
            <div class="flex items-center justify-between gap-3">
              <span class="${CAPTION}">// Config: {{ selectedAgentName }}/config.toml</span>
              <button type="submit" class="${BUTTON}">Save LLM Config</button>
            </div>
            ${providerPicker('agentLLMConfig', 'agent-llm-provider')}
            ${channelPicker('agentLLMConfig', 'selectedAgentName', 'agent-channel')}
            ${heartbeatBlock}
          </form>

          <div v-else class="space-y-3">
            <div class="flex items-center justify-between gap-3">
              <span class="${CAPTION}">// Directive: {{ selectedAgentName }}/{{ selectedPersonaFile }}</span>
              <button type="button" class="${BUTTON}" @click="savePersonaFile()">Save Directive</button>
            </div>
            <textarea rows="18" v-model="personaEditorContent" aria-label="Directive text" spellcheck="false" class="${INPUT}"></textarea>
          </div>
        </div>
      </div>
    </template>
  </section>
</div>`;

  const dialogs = `
<div v-if="showOnboardModal" class="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-dialog="onboard">
  <div role="dialog" aria-modal="true" aria-labelledby="onboard-title"
       class="w-full max-w-lg rounded-lg border border-cyberCyan/40 bg-[var(--bg-sec)] shadow-[0_0_30px_rgba(0,243,255,0.15)]">
    <header class="flex items-center justify-between gap-3 px-5 py-4 border-b border-[var(--border-accent)]">
      <h3 id="onboard-title" class="font-orbitron text-sm text-cyberCyan">Agent Onboarding Journey</h3>
      <div class="flex items-center gap-2">
        <span v-for="step in [1, 2]" :key="step" :aria-current="step === onboardStep ? 'step' : null"
              :class="['w-7 h-7 flex items-center justify-center rounded-full text-xs font-orbitron border',
                       step === onboardStep ? 'border-cyberCyan text-cyberCyan shadow-[0_0_8px_#00f3ff]' : 'border-[var(--border-accent)] text-[var(--ink-muted)]']">{{ step }}</span>
        <button type="button" aria-label="Close" data-dialog-close class="ml-2 text-xl leading-none hover:text-cyberCyan" @click="showOnboardModal = false">×</button>
      </div>
    </header>

    <div v-if="onboardStep === 1" class="p-5 space-y-4">
      <div>
        <h4 class="font-orbitron text-sm">Step 1: Identity &amp; Core Soul</h4>
        <p class="text-sm text-[var(--text-secondary)]">Define what your agent is named, what it does, and how it behaves.</p>
      </div>
      <div>
        <label for="onboard-name" class="${LABEL}">Agent Name</label>
        <input id="onboard-name" type="text" v-model="newAgentName" placeholder="e.g. Researcher (alphanumeric only)" class="${INPUT}">
      </div>
      <div>
        <label for="onboard-role" class="${LABEL}">Core Role</label>
        <input id="onboard-role" type="text" v-model="onboardRole" placeholder="e.g. Specialized web analysis core." class="${INPUT}">
      </div>
      <div>
        <label for="onboard-tone" class="${LABEL}">Personality / Tone</label>
        <textarea id="onboard-tone" rows="3" v-model="onboardTone" placeholder="e.g. Concise, cyberpunk, witty, professional." class="${INPUT}"></textarea>
      </div>
    </div>

    <div v-else class="p-5 space-y-4">
      <div>
        <h4 class="font-orbitron text-sm">Step 2: Language Model Configuration</h4>
        <p class="text-sm text-[var(--text-secondary)]">Map a pre-configured LLM provider profile to this agent instance.</p>
      </div>
      ${providerPicker('onboardConfig', 'onboard-provider')}
      ${channelPicker('onboardConfig', 'null', 'onboard-channel')}
    </div>

    <footer class="flex justify-end gap-3 px-5 py-4 border-t border-[var(--border-accent)]">
      <button v-if="onboardStep === 1" type="button" class="${BUTTON}" :disabled="!newAgentName.trim()" @click="onboardStep = 2">Next</button>
      <template v-else>
        <button type="button" class="${GHOST}" @click="onboardStep = 1">Back</button>
        <button type="button" class="${BUTTON}" :disabled="!String(onboardConfig.llm_provider || '').trim()" @click="createAgent()">Complete Onboarding</button>
      </template>
    </footer>
  </div>
</div>`;

  // The text a create or delete shows: the server words its outcome itself.
  const outcomeOf = (answer) => {
    const data = answer.data;
    if (typeof data?.status === 'string') return data.status;
    return typeof data?.error === 'string' ? data.error : answer.error;
  };

  const agentPath = (name) => `/api/agents/${encodeURIComponent(name)}`;

  const fallback = (value, otherwise) => (value === undefined || value === null || value === '' ? otherwise : value);

  TarvenixKit.view({
    id: 'agents',
    template,
    dialogs,
    setup(app) {
      Object.assign(app, {
        selectedAgentName: null,
        personaFilesList: PERSONA_FILES,
        agentPersonaFiles: {},
        selectedPersonaFile: null,
        personaEditorContent: '',
        agentLLMConfig: defaultAgentConfig(),
        showOnboardModal: false,
        onboardStep: 1,
        newAgentName: '',
        onboardRole: '',
        onboardTone: '',
        onboardConfig: {},
      });

      // Each answer is applied only while its agent is still the one shown.
      const loadPersonaFiles = async (name) => {
        try {
          const answer = await app.request(`${agentPath(name)}/persona`);
          if (app.selectedAgentName !== name) return;
          if (!answer.ok) { console.error('Failed to load agent persona files', answer.error); return; }
          app.agentPersonaFiles = answer.data?.files ?? {};
        } catch (error) {
          console.error('Failed to load agent persona files', error);
        }
      };

      const loadAgentConfig = async (name) => {
        try {
          const answer = await app.request(`${agentPath(name)}/config`);
          if (app.selectedAgentName !== name) return;
          if (!answer.ok || !answer.data || typeof answer.data !== 'object') {
            console.error('Failed to load agent LLM config', answer.error);
            return;
          }
          app.agentLLMConfig = answer.data;
        } catch (error) {
          console.error('Failed to load agent LLM config', error);
        }
      };

      app.selectAgent = (name) => {
        app.selectedAgentName = name;
        app.selectedPersonaFile = null;
        app.personaEditorContent = '';
        loadPersonaFiles(name);
        loadAgentConfig(name);
      };

      app.selectPersonaFile = (file) => {
        app.selectedPersonaFile = file;
        if (file !== LLM_CONFIG) app.personaEditorContent = app.agentPersonaFiles[file] ?? '';
      };

      app.savePersonaFile = async () => {
        const agent = app.selectedAgentName;
        const file = app.selectedPersonaFile;
        if (!agent || !file || file === LLM_CONFIG) return;
        const content = app.personaEditorContent;
        let answer;
        try {
          answer = await app.postJson(`${agentPath(agent)}/persona/${encodeURIComponent(file)}`, { content });
        } catch {
          alert('Network error: failed to save directive.');
          return;
        }
        const failure = app.failureOf(answer);
        if (failure !== null) { alert(`Failed to save directive. ${failure}`); return; }
        if (app.selectedAgentName === agent) app.agentPersonaFiles[file] = content;
        alert('Directive saved successfully!');
      };

      app.saveAgentConfig = async () => {
        const agent = app.selectedAgentName;
        if (!agent) return;
        let answer;
        try {
          answer = await app.postJson(`${agentPath(agent)}/config`, app.agentLLMConfig);
        } catch {
          alert('Network error: failed to save config.');
          return;
        }
        const failure = app.failureOf(answer);
        if (failure !== null) { alert(`Failed to save LLM config. ${failure}`); return; }
        app.showRestartBanner = true;
        alert('Agent LLM config saved! Gateway reload required to apply core changes.');
      };

      app.decommissionAgent = async () => {
        const name = app.selectedAgentName;
        if (!name || name === CORE_AGENT) return;
        if (!confirm(`Are you sure you want to completely decommission ${name}? All directive files will be deleted.`)) return;
        let answer;
        try {
          answer = await app.request(agentPath(name), { method: 'DELETE' });
        } catch {
          alert('Network error: failed to decommission agent.');
          return;
        }
        if (!answer.ok) { alert(`Server error deleting agent. ${app.failureOf(answer)}`); return; }
        alert(outcomeOf(answer));
        app.selectedAgentName = null;
        app.selectedPersonaFile = null;
        app.personaEditorContent = '';
        app.agentPersonaFiles = {};
        await app.fetchAgents?.();
      };

      // The wizard starts from the global settings; a stored key arrives there as the mask,
      // which the server resolves to the daemon's own key.
      app.openOnboardWizard = () => {
        const settings = app.settings ?? {};
        app.newAgentName = '';
        app.onboardRole = '';
        app.onboardTone = '';
        app.onboardStep = 1;
        app.onboardConfig = {
          llm_provider: fallback(settings.llm_provider, 'ollama'),
          llm_model: fallback(settings.llm_model, 'gemma4'),
          llm_api_key: fallback(settings.llm_api_key, ''),
          llm_base_url: fallback(settings.llm_base_url, 'http://localhost:11434/v1'),
          llm_reasoning_effort: fallback(settings.llm_reasoning_effort, 'medium'),
          search_provider: fallback(settings.search_provider, 'duckduckgo'),
          search_api_key: fallback(settings.search_api_key, ''),
          assigned_channel: '',
        };
        app.showOnboardModal = true;
      };

      app.createAgent = async () => {
        const name = app.newAgentName.trim();
        if (!name) return;
        const body = { name, role: app.onboardRole, tone: app.onboardTone, config: app.onboardConfig };
        let answer;
        try {
          answer = await app.postJson('/api/agents', body);
        } catch {
          alert('Network error: failed to onboard agent.');
          return;
        }
        if (!answer.ok) { alert(`Server error during agent onboarding. ${app.failureOf(answer)}`); return; }
        const outcome = outcomeOf(answer);
        alert(outcome);
        // Refusals come with status 200 as well: only an onboarded agent closes the wizard.
        if (!outcome.endsWith('onboarded successfully')) return;
        app.showOnboardModal = false;
        await app.fetchAgents?.();
        app.selectAgent(name);
      };

      app.goToAddProvider = () => {
        app.showOnboardModal = false;
        app.currentView = 'settings';
        app.openProviderModal?.(null);
      };

      app.assignableChannels = (owner) =>
        (app.channels ?? []).filter((c) => !c.assigned_agent || (owner && c.assigned_agent === owner));
    },
  });
}
