// Settings view: the global configuration form and the LLM provider profiles with their modal.
// Block-scoped so its helpers stay out of the page's global names.
'use strict';

{
  const { INPUT, LABEL, HELP, CARD, HEADING, BUTTON, GHOST_COMPACT: GHOST } = TarvenixKit;

  // value, label, base address put into the form when the driver is chosen.
  const DRIVERS = [
    ['openai', 'OpenAI', 'https://api.openai.com/v1'],
    ['ollama', 'Ollama', 'http://localhost:11434/v1'],
    ['anthropic', 'Anthropic', 'https://api.anthropic.com/v1/messages'],
    ['gemini', 'Google Gemini', 'https://generativelanguage.googleapis.com/v1beta/models'],
    ['deepseek', 'DeepSeek', 'https://api.deepseek.com'],
    ['togetherai', 'Together AI', 'https://api.together.xyz/v1'],
    ['groq', 'Groq', 'https://api.groq.com/openai/v1'],
    ['alibaba', 'Alibaba (Qwen)', 'https://dashscope-intl.aliyuncs.com/compatible-mode/v1'],
    ['cerebras', 'Cerebras', 'https://api.cerebras.ai/v1'],
    ['cohere', 'Cohere', 'https://api.cohere.ai/v1'],
    ['deepinfra', 'DeepInfra', 'https://api.deepinfra.com/v1/openai'],
    ['fireworksai', 'Fireworks AI', 'https://api.fireworks.ai/inference/v1'],
    ['lmstudio', 'LM Studio', 'http://localhost:1234/v1'],
    ['litellm', 'LiteLLM', 'http://localhost:4000/v1'],
    ['minimax', 'MiniMax', 'https://api.minimax.io/v1'],
    ['mistral', 'Mistral AI', 'https://api.mistral.ai/v1'],
    ['moonshotkimi', 'Moonshot Kimi', 'https://api.moonshot.ai/v1'],
    ['novitaai', 'Novita AI', 'https://api.novita.ai/v3/openai'],
    ['openrouter', 'OpenRouter', 'https://openrouter.ai/api/v1'],
    ['perplexity', 'Perplexity', 'https://api.perplexity.ai'],
    ['sglang', 'SGLang', 'http://localhost:30000/v1'],
    ['vllm', 'VLLM', 'http://localhost:8000/v1'],
    ['volcenginedoubao', 'Volcengine Doubao', 'https://ark.cn-beijing.volces.com/api/v3'],
    ['xaigrok', 'X.AI Grok', 'https://api.x.ai/v1'],
    ['zhipuglm', 'Zhipu GLM', 'https://open.bigmodel.cn/api/paas/v4'],
    ['githubcopilot', 'GitHub Copilot', 'https://api.githubcopilot.com'],
    ['baiduqianfan', 'Baidu Qianfan', 'https://aip.baidubce.com/rpc/2.0/ai_custom/v1/wenxinworkshop'],
    ['stepfun', 'StepFun', 'https://api.stepfun.com/v1'],
  ].map(([value, label, baseUrl]) => ({ value, label, baseUrl }));

  const SEARCH_ENGINES = [
    ['duckduckgo', 'DuckDuckGo (Free)'], ['brave', 'Brave Search'], ['tavily', 'Tavily'],
    ['searxng', 'SearXNG (Self-Hosted)'], ['perplexity', 'Perplexity'], ['exa', 'Exa'], ['firecrawl', 'Firecrawl'],
  ];

  const QUICK_MODELS = 5;

  // The model a driver offers before its server lists any, as the agent questionnaire does.
  const DRIVER_MODELS = { ollama: 'gemma4', gemini: 'gemini-2.5-flash' };
  const driverModel = (driver) => DRIVER_MODELS[driver] ?? 'gpt-4o';

  const defaultSettings = () => ({
    llm_provider: 'ollama', llm_model: '', llm_api_key: '', llm_base_url: '', llm_reasoning_effort: 'medium',
    streaming: true, search_provider: 'duckduckgo', search_api_key: '', gateway_port: 1627, gateway_bind_any: true,
    require_approval: true,
    heartbeat: {
      enabled: false, interval: '30m', active_hours_start: '08:00', active_hours_end: '22:00',
      timezone: 'local', weekends: true, jitter_seconds: 30,
    },
  });

  const newProviderForm = (isDefault) => ({
    name: '', driver: 'openai', base_url: DRIVERS[0].baseUrl, model: 'gpt-4o', temperature: 0.7, thinking: false,
    max_tokens: 4096, api_key: '', is_default: isDefault,
  });

  const help = (text) => (text ? `<p class="${HELP}">${text}</p>` : '');

  // A number input bound to `path`: an emptied field holds null, never 0 or "".
  const numberField = (id, label, path, { step, min, max, placeholder, hint } = {}) => `
    <div>
      <label for="${id}" class="${LABEL}">${label}</label>
      <input id="${id}" type="number" ${step ? `step="${step}"` : ''} ${min !== undefined ? `min="${min}"` : ''} ${max !== undefined ? `max="${max}"` : ''}
             ${placeholder ? `placeholder="${placeholder}"` : ''} :value="${path}" @input="${path} = numberOrNull($event.target.value)" class="${INPUT}">
      ${help(hint)}
    </div>`;

  const textField = (id, label, path, { placeholder, hint } = {}) => `
    <div>
      <label for="${id}" class="${LABEL}">${label}</label>
      <input id="${id}" type="text" v-model="${path}" ${placeholder ? `placeholder="${placeholder}"` : ''} class="${INPUT}">
      ${help(hint)}
    </div>`;

  const switchField = (id, label, path, hint) => `
    <div>
      <label for="${id}" class="flex items-center gap-2 text-sm cursor-pointer">
        <input id="${id}" type="checkbox" v-model="${path}" class="accent-cyberCyan w-4 h-4">
        <span>${label}</span>
      </label>
      ${help(hint)}
    </div>`;

  const providersCard = `
    <section class="${CARD}">
      <div class="flex items-center justify-between gap-3">
        <h3 class="${HEADING}">🔌 LLM Providers Profiles</h3>
        <button type="button" class="${BUTTON}" @click="openProviderModal(null)">+ Add Provider</button>
      </div>
      <p v-if="!llmProviders.length" class="text-sm text-[var(--text-secondary)]">No LLM provider profiles configured. Add one to map to agents!</p>
      <p v-if="llmProviders.length && providerTableScrolls" class="text-xs text-[var(--text-secondary)]" data-table-scrolls>Scroll the table sideways to see every column.</p>
      <div v-if="llmProviders.length" :ref="watchProviderTable" class="overflow-x-auto">
        <table class="w-full text-sm">
          <thead>
            <tr class="text-left text-xs uppercase tracking-widest text-[var(--text-secondary)]">
              <th class="py-2 pr-3">Name</th><th class="py-2 pr-3">Driver</th><th class="py-2 pr-3">Model</th>
              <th class="py-2 pr-3">Base URL</th><th class="py-2 pr-3">Default</th><th class="py-2">Actions</th>
            </tr>
          </thead>
          <tbody>
            <tr v-for="p in llmProviders" :key="p.name" class="border-t border-[var(--border-accent)]">
              <td class="py-2 pr-3 font-semibold">{{ p.name }}</td>
              <td class="py-2 pr-3 font-mono">{{ p.driver }}</td>
              <td class="py-2 pr-3 font-mono">{{ p.model }}</td>
              <td class="py-2 pr-3 font-mono break-all">{{ p.base_url }}</td>
              <td class="py-2 pr-3">
                <span v-if="p.is_default === 1" class="px-2 py-0.5 rounded text-[10px] tracking-wider bg-cyberCyan/20 text-cyberCyan">DEFAULT</span>
                <button v-else type="button" class="${GHOST}" @click="setDefaultProvider(p.name)">Set Default</button>
              </td>
              <td class="py-2 space-x-2 whitespace-nowrap">
                <button type="button" class="${GHOST}" @click="openProviderModal(p)">Edit</button>
                <button type="button" class="${GHOST}" @click="deleteProvider(p.name)">Delete</button>
              </td>
            </tr>
          </tbody>
        </table>
      </div>
    </section>`;

  const template = `
<div class="p-6 space-y-6 max-w-5xl">
  <h2 class="font-orbitron text-2xl text-cyberCyan">Configuration</h2>
  ${providersCard}
  <form class="space-y-6" @submit.prevent="saveSettings()">
    <section class="${CARD}">
      <h3 class="${HEADING}">🔍 Web Search Provider</h3>
      <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
        <div>
          <label for="settings-search-provider" class="${LABEL}">Search Engine</label>
          <select id="settings-search-provider" v-model="settings.search_provider" class="${INPUT}">
            ${SEARCH_ENGINES.map(([value, label]) => `<option value="${value}">${label}</option>`).join('')}
          </select>
        </div>
        <div>
          <label for="settings-search-key" class="${LABEL}">Search API Key</label>
          <input id="settings-search-key" type="password" autocomplete="off" v-model="settings.search_api_key" :placeholder="SECRET_MASK" class="${INPUT}">
        </div>
      </div>
    </section>

    <section class="${CARD}">
      <h3 class="${HEADING}">🛡️ Safety &amp; Approvals</h3>
      ${switchField('settings-require-approval', 'Require operator approval for actions', 'settings.require_approval',
        'When enabled, the agent must ask for operator approval before running any tool/action. Disable this to let the agent run completely autonomously.')}
      <div>
        <label for="settings-blocked" class="${LABEL}">Additional Blocked Shell Commands</label>
        <textarea id="settings-blocked" rows="2" v-model="settings.blocked_commands" placeholder="e.g. drop table, npm publish" class="${INPUT}"></textarea>
        ${help('Comma-separated keywords. These will be added to the non-removable default list (shutdown, rm -rf, etc.).')}
      </div>
    </section>

    <section v-if="settings.heartbeat" class="${CARD}">
      <h3 class="${HEADING}">💓 Heartbeat Scheduler</h3>
      ${switchField('settings-hb-enabled', 'Enable Proactive Heartbeat', 'settings.heartbeat.enabled',
        'When enabled, the system will periodically wake up agents to review reminders and take actions.')}
      <div v-if="settings.heartbeat.enabled" class="grid grid-cols-1 md:grid-cols-2 gap-4">
        ${textField('settings-hb-interval', 'Check Interval', 'settings.heartbeat.interval',
          { placeholder: 'e.g. 30m, 1h, every 15 minutes', hint: "Accepts format like '30m', '1h', or 'every N minutes/hours'." })}
        ${numberField('settings-hb-jitter', 'Jitter (Seconds)', 'settings.heartbeat.jitter_seconds',
          { placeholder: '30', hint: 'Random delay range up to N seconds to prevent storming LLM.' })}
        ${textField('settings-hb-start', 'Active Hours Start', 'settings.heartbeat.active_hours_start',
          { placeholder: '08:00', hint: 'Formatted as HH:MM.' })}
        ${textField('settings-hb-end', 'Active Hours End', 'settings.heartbeat.active_hours_end',
          { placeholder: '22:00', hint: 'Formatted as HH:MM.' })}
        <div>
          <label for="settings-hb-timezone" class="${LABEL}">Timezone Context</label>
          <select id="settings-hb-timezone" v-model="settings.heartbeat.timezone" class="${INPUT}">
            <option value="local">Local Timezone</option>
            <option value="utc">UTC Timezone</option>
          </select>
          ${help('Timezone for active hours check.')}
        </div>
        ${switchField('settings-hb-weekends', 'Run on Weekends', 'settings.heartbeat.weekends')}
      </div>
    </section>

    <section class="${CARD}">
      <h3 class="${HEADING}">💰 Cost Tracking &amp; Limits</h3>
      <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
        ${numberField('settings-cost', 'Cost per Million Tokens (USD)', 'settings.cost_per_million_tokens',
          { step: '0.0001', hint: 'Cost in USD per 1M tokens (e.g. 0.01).' })}
        ${numberField('settings-daily-limit', 'Daily Limit (USD)', 'settings.daily_limit_usd',
          { step: '0.01', hint: 'Daily spend budget limit in USD.' })}
        ${numberField('settings-monthly-limit', 'Monthly Limit (USD)', 'settings.monthly_limit_usd',
          { step: '0.01', hint: 'Monthly spend budget limit in USD.' })}
        ${numberField('settings-warn', 'Warning Threshold (%)', 'settings.warn_at_percent',
          { hint: 'Threshold percentage to trigger budget alerts.' })}
      </div>
      ${switchField('settings-track-per-agent', 'Track Spend Per Agent', 'settings.track_per_agent')}
    </section>

    <section class="${CARD}">
      <h3 class="${HEADING}">🌐 Gateway</h3>
      ${numberField('settings-port', 'Gateway Port', 'settings.gateway_port',
        { min: 1, max: 65535, placeholder: 'e.g. 1627', hint: 'Specify port on which the web dashboard and REST API binds.' })}
      ${switchField('settings-bind-any', 'Allow Network Devices to Access (Bind 0.0.0.0)', 'settings.gateway_bind_any',
        'Enables external network access. If disabled, binds to localhost only.')}
      ${switchField('settings-streaming', 'Enable Streaming Output', 'settings.streaming',
        'Streams the response back to you. Useful for faster TTFT.')}
    </section>

    <div class="flex justify-end">
      <button type="submit" class="${BUTTON}">Save Settings</button>
    </div>
  </form>
</div>`;

  const dialogs = `
<div v-if="showProviderModal" class="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-dialog="provider">
  <form role="dialog" aria-modal="true" aria-labelledby="provider-modal-title" @submit.prevent="saveProvider()"
        class="w-full max-w-xl max-h-[90vh] overflow-y-auto rounded-lg border border-cyberCyan/40 bg-[var(--bg-sec)] p-5 space-y-4 shadow-[0_0_30px_rgba(0,243,255,0.15)]">
    <header class="flex items-center justify-between gap-3">
      <h3 id="provider-modal-title" class="${HEADING}">{{ editingProviderName !== null ? 'Edit LLM Provider' : 'Add LLM Provider' }}</h3>
      <button v-if="!forceCreateProvider" type="button" aria-label="Close" data-dialog-close class="text-lg hover:text-cyberCyan" @click="closeProviderModal()">✕</button>
    </header>
    <p v-if="forceCreateProvider" role="alert" class="rounded border border-yellow-500/50 bg-yellow-500/10 p-3 text-sm">
      ⚠️ <strong>Core LLM Profile Required:</strong> Tarvenix requires at least one LLM Provider Profile to run. Please add your first provider to activate the dashboard.
    </p>
    <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
      <div>
        <label for="provider-name" class="${LABEL}">Unique Profile Name</label>
        <input id="provider-name" type="text" v-model="providerForm.name" placeholder="e.g. OpenAI Prod" :disabled="editingProviderName !== null" class="${INPUT}">
      </div>
      <div>
        <label for="provider-driver" class="${LABEL}">Driver / Type</label>
        <select id="provider-driver" v-model="providerForm.driver" @change="chooseProviderDriver()" class="${INPUT}">
          ${DRIVERS.map((d) => `<option value="${d.value}">${d.label}</option>`).join('')}
        </select>
      </div>
    </div>
    <div>
      <label for="provider-base-url" class="${LABEL}">Base URL</label>
      <input id="provider-base-url" type="text" v-model="providerForm.base_url" @blur="loadProviderModels()" class="${INPUT}">
    </div>
    <div>
      <label for="provider-api-key" class="${LABEL}">API Key</label>
      <input id="provider-api-key" type="password" autocomplete="off" v-model="providerForm.api_key" :placeholder="SECRET_MASK" @blur="loadProviderModels()" class="${INPUT}">
    </div>
    <div>
      <label for="provider-model" class="${LABEL}">Model Name</label>
      <div class="flex gap-2">
        <input id="provider-model" type="text" v-model="providerForm.model" placeholder="e.g. gpt-4o" class="${INPUT}">
        <select v-if="providerAvailableModels.length" aria-label="Available models" class="${INPUT} md:w-56"
                :value="providerAvailableModels.includes(providerForm.model) ? providerForm.model : ''"
                @change="providerForm.model = $event.target.value">
          <option value="" disabled>Or choose...</option>
          <option v-for="id in providerAvailableModels" :key="id" :value="id">{{ id }}</option>
        </select>
      </div>
      <div v-if="providerAvailableModels.length" class="flex flex-wrap gap-2 mt-2">
        <button v-for="id in providerAvailableModels.slice(0, ${QUICK_MODELS})" :key="id" type="button" data-quick-model
                :aria-pressed="id === providerForm.model" @click="providerForm.model = id"
                :class="['px-2 py-1 rounded border font-mono text-xs', id === providerForm.model ? 'border-cyberCyan text-cyberCyan bg-cyberCyan/10' : 'border-[var(--border-accent)] hover:text-cyberCyan']">{{ id }}</button>
      </div>
    </div>
    <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
      ${numberField('provider-temperature', 'Temperature', 'providerForm.temperature', { step: '0.1', min: 0, max: 2, placeholder: '0.7' })}
      ${numberField('provider-max-tokens', 'Max Tokens (Optional)', 'providerForm.max_tokens', { placeholder: '4096' })}
    </div>
    <div class="flex flex-wrap gap-6">
      <label class="flex items-center gap-2 text-sm"><input type="checkbox" v-model="providerForm.thinking" class="accent-cyberCyan w-4 h-4"><span>Enable Reasoning</span></label>
      <label class="flex items-center gap-2 text-sm"><input type="checkbox" v-model="providerForm.is_default" :disabled="providerDefaultLocked()" class="accent-cyberCyan w-4 h-4"><span>Set as Default Provider</span></label>
    </div>
    <footer class="flex justify-end gap-3 pt-2">
      <button v-if="!forceCreateProvider" type="button" class="${GHOST}" @click="closeProviderModal()">Cancel</button>
      <button type="submit" class="${BUTTON}">Save Provider</button>
    </footer>
  </form>
</div>`;

  const isBlank = (value) => value === undefined || value === null || String(value).trim() === '';

  TarvenixKit.view({
    id: 'settings',
    template,
    dialogs,
    setup(app) {
      // A rejected body that says nothing at all: say which status came back.
      const providerFailureOf = (answer) => {
        if (answer.data === null && !answer.ok && answer.error === `${answer.status} ${answer.statusText}`) {
          return `Server returned status ${answer.status}: ${answer.statusText}`;
        }
        return app.failureOf(answer);
      };

      Object.assign(app, {
        settings: defaultSettings(),
        llmProviders: [],
        forceCreateProvider: false,
        showProviderModal: false,
        editingProviderName: null,
        providerForm: newProviderForm(false),
        providerAvailableModels: [],
        providerDriverShown: null,
        providerModelPlaced: null,
        providerTableScrolls: false,
      });

      // Whether the provider table is wider than its box: on a narrow screen it scrolls, and
      // nothing else shows that it does.
      let tableWatch = null;
      let watchedBox = null;
      app.watchProviderTable = (box) => {
        if (box === watchedBox) return;  // called again on every update of the view
        watchedBox = box;
        tableWatch?.disconnect();
        tableWatch = null;
        if (!box) { app.providerTableScrolls = false; return; }
        const measure = () => { app.providerTableScrolls = box.scrollWidth > box.clientWidth + 1; };
        tableWatch = new ResizeObserver(measure);
        tableWatch.observe(box);
        if (box.firstElementChild) tableWatch.observe(box.firstElementChild);
      };

      app.fetchSettings = async () => {
        try {
          const answer = await app.request('/api/settings');
          if (!answer.ok || !answer.data || typeof answer.data !== 'object') {
            console.error('Failed to load settings', answer.error);
            return;
          }
          const next = answer.data;
          if (next.streaming === null || next.streaming === undefined) next.streaming = false;
          app.settings = next;
        } catch (error) {
          console.error('Failed to load settings', error);
        }
      };

      app.saveSettings = async () => {
        let answer;
        try {
          answer = await app.postJson('/api/settings', app.settings);
        } catch (error) {
          console.error('Failed to save settings', error);
          alert(`Failed to save settings: ${app.UNREACHABLE}`);
          return;
        }
        const failure = app.failureOf(answer);
        if (failure !== null) { alert(`Failed to save settings: ${failure}`); return; }
        app.showRestartBanner = true;
      };

      app.fetchLlmProviders = async () => {
        try {
          const answer = await app.request('/api/llm_providers');
          if (!answer.ok || !Array.isArray(answer.data)) {
            console.error('Failed to load LLM providers', app.failureOf(answer) ?? answer.error);
            return;
          }
          app.llmProviders = answer.data;
          app.forceCreateProvider = answer.data.length === 0;
          if (app.forceCreateProvider && !app.showProviderModal) app.openProviderModal(null);
        } catch (error) {
          console.error('Failed to load LLM providers', error);
        }
      };

      // Sends a provider profile; returns whether it was stored, after telling the operator why not.
      const sendProvider = async (body) => {
        let answer;
        try {
          answer = await app.postJson('/api/llm_providers', body);
        } catch (error) {
          console.error('Failed to save provider', error);
          alert(`Error saving provider: ${app.UNREACHABLE}`);
          return false;
        }
        const failure = providerFailureOf(answer);
        if (failure !== null) { alert(`Error saving provider: ${failure}`); return false; }
        return true;
      };

      // The listed profile already carries the mask as its key, which keeps the stored one.
      app.setDefaultProvider = async (name) => {
        const profile = app.llmProviders.find((p) => p.name === name);
        if (!profile) return;
        if (await sendProvider({ ...profile, is_default: 1 })) await app.fetchLlmProviders();
      };

      app.deleteProvider = async (name) => {
        if (!confirm(`Are you sure you want to delete LLM provider '${name}'?`)) return;
        let answer;
        try {
          answer = await app.request(`/api/llm_providers/${encodeURIComponent(name)}`, { method: 'DELETE' });
        } catch (error) {
          console.error('Failed to delete provider', error);
          return;
        }
        const failure = app.failureOf(answer);
        if (failure !== null) { alert(`Error deleting provider: ${failure || 'Unknown error'}`); return; }
        await app.fetchLlmProviders();
      };

      // Answers of an older form are dropped: each opening or reload bumps the generation.
      let modelsGeneration = 0;

      app.openProviderModal = (profile) => {
        modelsGeneration += 1;
        app.providerAvailableModels = [];
        if (profile) {
          app.editingProviderName = profile.name;
          app.providerForm = {
            name: profile.name, driver: profile.driver, base_url: profile.base_url, model: profile.model,
            temperature: profile.temperature, max_tokens: profile.max_tokens ?? null,
            thinking: profile.thinking === 1, is_default: profile.is_default === 1, api_key: app.SECRET_MASK,
          };
          app.showProviderModal = true;
          app.loadProviderModels();
        } else {
          app.editingProviderName = null;
          app.providerForm = newProviderForm(app.forceCreateProvider);
          app.showProviderModal = true;
        }
        app.providerDriverShown = app.providerForm.driver;
        app.providerModelPlaced = null;
      };

      app.closeProviderModal = () => {
        if (app.forceCreateProvider) return;
        modelsGeneration += 1;
        app.showProviderModal = false;
      };

      // The box cannot be changed while it must stay on: the first profile, or the current default.
      app.providerDefaultLocked = () => {
        if (app.forceCreateProvider) return true;
        const name = app.editingProviderName;
        return name !== null && app.llmProviders.some((p) => p.name === name && p.is_default === 1);
      };

      // A model still at the previous driver's default, one placed here, or none was never
      // chosen: it follows the driver, to the first model its server lists once they arrive.
      app.chooseProviderDriver = () => {
        const form = app.providerForm;
        const previous = app.providerDriverShown;
        app.providerDriverShown = form.driver;
        const driver = DRIVERS.find((d) => d.value === form.driver);
        if (driver) form.base_url = driver.baseUrl;
        const unchosen = isBlank(form.model) || form.model === app.providerModelPlaced
          || (previous !== null && form.model === driverModel(previous));
        if (unchosen) {
          form.model = driverModel(form.driver);
          app.providerModelPlaced = form.model;
        }
        app.loadProviderModels({ followDriver: unchosen });
      };

      app.loadProviderModels = async ({ followDriver = false } = {}) => {
        const form = app.providerForm;
        const generation = ++modelsGeneration;
        if (isBlank(form.base_url)) { app.providerAvailableModels = []; return; }
        const body = { llm_base_url: form.base_url, llm_api_key: form.api_key ?? '', provider_name: app.editingProviderName };
        try {
          const answer = await app.postJson('/api/models', body);
          if (generation !== modelsGeneration) return;
          const failure = app.failureOf(answer);
          if (failure !== null) { console.error('Failed to fetch modal models', failure); return; }
          app.providerAvailableModels = Array.isArray(answer.data?.models) ? answer.data.models : [];
          const [first] = app.providerAvailableModels;
          if (followDriver && first !== undefined && form.model === app.providerModelPlaced
              && !app.providerAvailableModels.includes(form.model)) {
            form.model = first;
            app.providerModelPlaced = first;
          }
        } catch (error) {
          console.error('Failed to fetch modal models', error);
        }
      };

      app.saveProvider = async () => {
        const form = app.providerForm;
        if (isBlank(form.name)) { alert('Profile Name is required.'); return; }
        const maxTokens = isBlank(form.max_tokens) ? null : parseInt(String(form.max_tokens), 10);
        const body = {
          name: form.name,
          driver: form.driver,
          base_url: form.base_url,
          model: form.model,
          temperature: isBlank(form.temperature) ? 0.7 : Number(form.temperature),
          thinking: form.thinking ? 1 : 0,
          max_tokens: Number.isNaN(maxTokens) ? null : maxTokens,
          api_key: form.api_key,
          is_default: form.is_default ? 1 : 0,
        };
        if (!(await sendProvider(body))) return;
        modelsGeneration += 1;
        app.showProviderModal = false;
        await app.fetchLlmProviders();
      };
    },
  });
}
