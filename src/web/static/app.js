// The shell of the browser interface: one application object shared by every view,
// the request wrapper, the layout and navigation, start-up loads, timers and the event socket.
'use strict';

(() => {
  const SECRET_MASK = '••••••••';

  // Installed before anything else runs, so that every request of the page passes it.
  const browserFetch = window.fetch.bind(window);
  window.fetch = async (...args) => {
    const response = await browserFetch(...args);
    if (response.status === 401) {
      // The browser asks for the web password again when the page reloads.
      window.location.reload();
    } else if (response.status === 403) {
      window.alert('Network access is disabled in settings. Access denied.');
    }
    return response;
  };

  // The sidebar, in its order; `open` names the operation a click also runs.
  const NAV_ITEMS = [
    { id: 'dashboard', label: 'Dashboard', icon: '🎛️' },
    { id: 'chat', label: 'Chat Terminal', icon: '💬', open: 'openChatView' },
    { id: 'events', label: 'System Events', icon: '⚡' },
    { id: 'memory', label: 'Memory', icon: '🧠', open: 'fetchMemories' },
    { id: 'agents', label: 'Agents', icon: '🤖' },
    { id: 'heartbeat', label: 'Heartbeats', icon: '💓', open: 'fetchHeartbeatData' },
    { id: 'doctor', label: 'Doctor', icon: '🩺', open: 'runDoctorDiagnostics' },
    { id: 'skills', label: 'Skills', icon: '🤹', open: 'fetchSkills' },
    { id: 'credentials', label: 'Credentials', icon: '🔑', open: 'fetchCredentials' },
    { id: 'tools', label: 'Tools', icon: '🛠️', open: 'fetchTools' },
    { id: 'channels', label: 'Channels', icon: '📢', open: 'fetchChannels' },
    { id: 'appearance', label: 'Appearance', icon: '🎨' },
    { id: 'profile', label: 'Profile', icon: '👤', open: 'fetchUserProfile' },
    { id: 'settings', label: 'Settings', icon: '⚙️' },
  ];

  // What the first screen shows (the dashboard, the first provider's dialog) or several views
  // share is asked for at start-up.
  const STARTUP_LOADS = ['fetchSettings', 'fetchAgents', 'fetchMemories', 'fetchDashboardStats', 'fetchLlmProviders'];
  // The views that load their own lists when shown (their `open`) load them at the first show, or
  // in the idle time after the first screen: their answers, handled before the first click,
  // held it up.
  const VIEWS_LOADED_LATER = ['heartbeat', 'skills', 'credentials', 'tools', 'channels', 'profile'];

  // The event keys that carry an agent, in the order they are looked for.
  const AGENT_EVENT_KEYS = ['TaskStart', 'TaskEnd', 'TaskProgress', 'Error', 'ApprovalNeeded', 'ToolExecuted'];

  const WS_RETRY_MS = 3000;
  const IDLE_BUILDS_AFTER_LOAD_MS = 1000;

  const app = Vue.reactive({
    currentView: 'dashboard',
    showMobileSidebar: false,
    sidebarCollapsed: false,
    showRestartBanner: false,
    updateAvailable: false,
    latestVersion: '',
    updateChangelog: '',
    agentsList: [],
    events: [],
    messages: [],
    selectedChatAgent: 'Alpha',
    isThinking: false,
    pendingApprovals: [],
    dashboardStats: {
      total_agents: 0, total_sessions: 0, total_memories: 0, uptime_seconds: 0, port: 3000, agents: [],
      cpu_load: 0.0, ram_usage_mib: 0.0, total_ram_gib: 0.0,
      cost_stats: { session_cost: 0.0, daily_cost: 0.0, monthly_cost: 0.0, total_tokens: 0, total_requests: 0 },
      channels: [], components_health: [],
    },
    settings: {},
    appearanceSettings: {},
    ws: null,
    requestNotice: '',
    navItems: NAV_ITEMS,
    SECRET_MASK,
  });

  // Helpers every view uses.

  const wordsOf = (value) => (typeof value === 'string' && value !== '' ? value : null);

  // What a form says when its request never reached the daemon.
  app.UNREACHABLE = 'The daemon could not be reached.';

  // A plain-text refusal is shown as far as a status line could hold it.
  const PLAIN_REFUSAL_LIMIT = 300;

  // The answer's status and JSON body, and the text to show when it failed: the server's own
  // words (many routes refuse in `status`; the framework's refusals are plain text), else its
  // status line.
  app.readAnswer = async (response) => {
    const text = await response.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
    const plain = wordsOf(typeof data === 'string' ? data : (data === null ? text.trim().slice(0, PLAIN_REFUSAL_LIMIT) : null));
    const error = wordsOf(data?.error) ?? wordsOf(data?.status) ?? plain ?? `${response.status} ${response.statusText}`;
    return { ok: response.ok, status: response.status, statusText: response.statusText, data, error };
  };

  // Every request of the views goes here and comes back read (see readAnswer). One that never
  // reaches the daemon is said on the page until a later one does, and still fails to its caller.
  app.request = async (url, options) => {
    let answer;
    try {
      answer = await app.readAnswer(await fetch(url, options));
    } catch (error) {
      app.requestNotice = app.UNREACHABLE;
      throw error;
    }
    app.requestNotice = '';
    return answer;
  };

  app.postJson = (url, body) =>
    app.request(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  // Some routes refuse with status 200 and a text that says so; such a text is a failure too.
  const REFUSAL = /^(Error|Failed|Invalid|Cannot)\b/;

  // What went wrong with a read answer: the server's own words, else its status line; null
  // when it succeeded.
  app.failureOf = (answer) => {
    const error = wordsOf(answer.data?.error);
    const status = wordsOf(answer.data?.status);
    if (!answer.ok) return answer.error;
    if (error !== null) return error;
    return status !== null && REFUSAL.test(status) ? status : null;
  };

  const escapeHtml = (text) => String(text)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');

  // Reasoning markers become a visible block, so a streaming answer shows its thinking.
  const THINK_OPEN = '\n\n<div class="thinking-stream">\n\n**💭 Thinking...**\n\n';
  const THINK_CLOSE = '\n\n</div>\n\n';

  // What a model's answer may not bring into the page beyond DOMPurify's own rules: styles
  // that could restyle the page (a Reject made to look like Accept), controls, ids that the
  // page's own elements answer to, and anything fetched by itself from elsewhere (an image
  // address can carry what the answer read); only inline data images are shown.
  const SANITIZE = {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'audio', 'video', 'source', 'picture', 'track'],
    FORBID_ATTR: ['style', 'id', 'name', 'srcset'],
  };
  // Run on every element DOMPurify keeps of an answer.
  const keepAnswerInPlace = (node) => {
    if (node.hasAttribute('src') && !/^data:image\//i.test(node.getAttribute('src'))) node.removeAttribute('src');
    // A link in an answer opens beside the chat, and the page it opens cannot reach back.
    if (node.tagName === 'A' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  };

  // marked and DOMPurify come the first time a text is rendered, not with the page: the first
  // screen shows none, and the two took a tenth of its scripts. Until they are in, a text
  // renders empty; reading `markdownLibraries` makes every render that found them missing run
  // again once they are.
  app.markdownLibraries = 'absent';  // absent, ready or failed
  let markdownAsked = false;
  const loadScript = (src) => new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = src;
    script.onload = resolve;
    script.onerror = () => reject(new Error(`${src} did not load`));
    document.head.append(script);
  });
  const loadMarkdownLibraries = () => {
    markdownAsked = true;
    Promise.all(['vendor/marked.umd.js', 'vendor/purify.min.js'].map(loadScript)).then(() => {
      DOMPurify.addHook('afterSanitizeAttributes', keepAnswerInPlace);
      app.markdownLibraries = 'ready';
    }, (error) => {
      console.error('Markdown rendering failed', error);
      app.markdownLibraries = 'failed';
    });
  };

  // Markdown to HTML, sanitised: the only HTML the page ever inserts.
  app.renderMarkdown = (text) => {
    if (!text) return '';
    if (app.markdownLibraries !== 'ready') {
      if (app.markdownLibraries === 'failed') return escapeHtml(text);
      if (!markdownAsked) loadMarkdownLibraries();
      return '';
    }
    try {
      const marked_up = String(text)
        .replaceAll('<think>', THINK_OPEN).replaceAll('<|channel>thought', THINK_OPEN)
        .replaceAll('</think>', THINK_CLOSE).replaceAll('<channel|>', THINK_CLOSE);
      return DOMPurify.sanitize(marked.parse(marked_up), SANITIZE);
    } catch (error) {
      console.error('Markdown rendering failed', error);
      return escapeHtml(text);
    }
  };

  // An empty number field means "not set", never 0.
  app.numberOrNull = (value) => {
    if (value === null || value === undefined) return null;
    if (typeof value === 'string' && value.trim() === '') return null;
    const number = Number(value);
    return Number.isFinite(number) ? number : null;
  };

  const call = (name, ...args) => (typeof app[name] === 'function' ? app[name](...args) : undefined);

  // Navigation.

  app.navigate = (item) => {
    app.currentView = item.id;
    if (item.open) call(item.open);
    app.showMobileSidebar = false;
  };

  // Shared loads.

  app.selectFirstAgent = (name) => {
    if (app.selectedAgentName) return;
    if (typeof app.selectAgent === 'function') app.selectAgent(name);
    else app.selectedAgentName = name;
  };

  app.fetchAgents = async () => {
    try {
      const answer = await app.request('/api/agents');
      if (!answer.ok) return;
      if (answer.data === null) throw new Error('agents answer is not JSON');
      app.agentsList = Array.isArray(answer.data.agents) ? answer.data.agents : [];
      if (app.agentsList.length > 0) app.selectFirstAgent(app.agentsList[0]);
    } catch (error) {
      console.error('Failed to fetch agents', error);
      app.agentsList = ['Alpha'];
      app.selectFirstAgent('Alpha');
    }
  };

  app.checkUpdates = async () => {
    try {
      const response = await fetch('/api/update/check');
      const data = await response.json();
      if (data.success === true && data.update_available === true) {
        app.updateAvailable = true;
        app.latestVersion = data.latest_version;
        app.updateChangelog = data.changelog;
      }
    } catch (error) {
      console.error('Failed to check for updates', error);
    }
  };

  // Banners.

  const gatewayAddress = (port) => `http://${window.location.hostname}:${port}/`;

  app.restartGateway = async () => {
    const configured = app.settings?.gateway_port;
    const targetPort = configured ? configured : window.location.port;
    try {
      const response = await fetch('/api/reload', { method: 'POST' });
      if (!response.ok) return;
      app.showRestartBanner = false;
      if (String(targetPort) !== window.location.port) {
        window.alert('Gateway is restarting on the new port. You will be redirected in 3 seconds.');
        setTimeout(() => { window.location.href = gatewayAddress(targetPort); }, 3000);
      } else {
        window.alert('Gateway Restarted Successfully! The page will now reload.');
        setTimeout(() => window.location.reload(), 1000);
      }
    } catch (error) {
      console.error('Failed to restart gateway', error);
      window.alert('Gateway is restarting...');
      setTimeout(() => { window.location.href = gatewayAddress(targetPort); }, 3000);
    }
  };

  app.triggerSelfUpdate = async () => {
    const question = `Do you want to download version ${app.latestVersion} and update now? The gateway will restart automatically.`;
    if (!window.confirm(question)) return;
    try {
      const response = await fetch('/api/update/trigger', { method: 'POST' });
      const answer = await app.readAnswer(response);
      if (answer.data === null) throw new Error(answer.error);
      if (answer.data.success === true) {
        window.alert('Update triggered successfully! The application will download the update and restart. Please wait 5-10 seconds and refresh this page.');
        app.updateAvailable = false;
      } else {
        window.alert(`Failed to trigger update: ${answer.error}`);
      }
    } catch (error) {
      window.alert(`Error triggering update: ${error.message}`);
    }
  };

  // The event socket.

  const eventAgent = (payload) => {
    const key = AGENT_EVENT_KEYS.find((k) => Object.hasOwn(payload, k));
    return key ? payload[key]?.agent : undefined;
  };

  app.routeEvent = (payload) => {
    if (!Object.hasOwn(payload, 'TaskProgress')) {
      const now = Date.now();
      app.events.push({ id: now + Math.random(), timestamp: now, payload });
    }
    const agent = eventAgent(payload);
    if (agent === undefined) return;
    if (agent === app.selectedChatAgent) call('handleChatEvent', payload);
    // Another agent's streamed pieces change no figure: a long answer would ask once a piece.
    else if (!Object.hasOwn(payload, 'TaskProgress')) call('fetchDashboardStats');
  };

  app.connectWs = () => {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(`${scheme}//${window.location.host}/api/events/ws`);
    app.ws = socket;
    socket.onopen = () => console.log('Connected to Tarvenix Events WS');
    socket.onmessage = (message) => {
      try {
        const payload = JSON.parse(message.data);
        if (payload === null || typeof payload !== 'object') throw new Error('event is not an object');
        app.routeEvent(payload);
      } catch (error) {
        console.warn('Failed parsing WS message', error);
      }
    };
    socket.onclose = () => {
      // Whatever was waiting for an event of this stream will never see it.
      call('endStreamWaits');
      console.log('WS closed, reconnecting in 3s...');
      setTimeout(app.connectWs, WS_RETRY_MS);
    };
  };

  // Layout.

  const views = window.TarvenixViews || [];
  const viewById = new Map(views.map((view) => [view.id, view]));

  for (const view of views) {
    try {
      view.setup?.(app);
    } catch (error) {
      console.error(`View ${view.id} failed to set up`, error);
    }
  }

  // Each view is a component of its own on the one application object, so a view whose
  // markup is broken leaves the others working. The build compiled every template to the
  // render function found under the component's name (window.TarvenixRenders, in vendor/page.js).
  const renders = window.TarvenixRenders || {};
  const viewComponent = (name, markup, built) => ({
    setup: () => app, template: markup || '<div></div>', render: renders[name], mounted: built,
  });
  const components = {};
  for (const item of NAV_ITEMS) {
    const view = viewById.get(item.id);
    components[`tv-view-${item.id}`] = viewComponent(`tv-view-${item.id}`, view?.template, view?.built && (() => view.built(app)));
    components[`tv-dialogs-${item.id}`] = viewComponent(`tv-dialogs-${item.id}`, view?.dialogs);
  }

  // A view is built the first time it is shown, the others one at a time in the page's idle
  // time from a second after it has loaded: building all fourteen at start-up held the first
  // screen, and the moments after the load are for the first click. Soon after, every view is
  // in the page as before, and the hidden ones keep their lists fresh.
  // The layout's render reads the current view and `idleBuiltViews`, so it runs again on each
  // change; a view once built stays built.
  const shownViews = new Set();
  app.idleBuiltViews = {};
  app.viewBuilt = (id) => {
    if (app.currentView === id) shownViews.add(id);
    return shownViews.has(id) || app.idleBuiltViews[id] === true;
  };
  const whenIdle = (run) => (window.requestIdleCallback ? window.requestIdleCallback(run) : setTimeout(run, 0));
  const buildNextViewWhenIdle = () => whenIdle(() => {
    const next = NAV_ITEMS.find((item) => !app.viewBuilt(item.id));
    if (!next) return;
    app.idleBuiltViews[next.id] = true;
    buildNextViewWhenIdle();
  });
  // A view shown before then has loaded its list already, and a second answer would overwrite
  // what its form holds.
  const loadViewsWhenIdle = () => whenIdle(() => {
    for (const item of NAV_ITEMS) {
      if (VIEWS_LOADED_LATER.includes(item.id) && !shownViews.has(item.id)) call(item.open);
    }
  });
  document.addEventListener('readystatechange', () => {
    if (document.readyState !== 'complete') return;
    setTimeout(() => {
      loadViewsWhenIdle();
      buildNextViewWhenIdle();
    }, IDLE_BUILDS_AFTER_LOAD_MS);
  });

  const viewSections = NAV_ITEMS.map((item) =>
    `<section v-show="currentView === '${item.id}'" data-view="${item.id}"><tv-view-${item.id} v-if="viewBuilt('${item.id}')"></tv-view-${item.id}></section>`).join('\n');
  const dialogSections = NAV_ITEMS.map((item) => `<tv-dialogs-${item.id}></tv-dialogs-${item.id}>`).join('\n');

  const LAYOUT = `
<div class="scanline"></div>
<div class="flex h-screen overflow-hidden">
  <header class="mobile-header fixed top-0 inset-x-0 h-14 z-40 items-center px-4 bg-lightSec border-b border-lightBorder">
    <button type="button" class="text-2xl text-cyberCyan" aria-label="Menu" @click="showMobileSidebar = !showMobileSidebar">☰</button>
    <span class="flex-1 text-center font-orbitron text-sm font-bold text-cyberCyan tracking-widest">Tarvenix</span>
    <span class="w-6"></span>
  </header>
  <div v-if="showMobileSidebar" class="fixed inset-0 bg-black/60 z-40 md:hidden" @click="showMobileSidebar = false"></div>
  <aside class="sidebar fixed md:static inset-y-0 left-0 z-50 flex flex-col shrink-0 bg-lightSec border-r border-lightBorder transform md:translate-x-0 transition-all"
         :class="{ collapsed: sidebarCollapsed, 'translate-x-0': showMobileSidebar, '-translate-x-full': !showMobileSidebar }">
    <div class="flex items-center justify-between p-4 border-b border-lightBorder">
      <div v-if="!sidebarCollapsed || showMobileSidebar">
        <div class="font-orbitron text-xl font-black neon-text">Tarvenix</div>
        <div class="text-[10px] uppercase tracking-widest text-cyberPurple">Agent OS</div>
      </div>
      <button type="button" class="text-cyberCyan px-1" :title="sidebarCollapsed ? 'Expand' : 'Collapse'"
              @click="sidebarCollapsed = !sidebarCollapsed">{{ sidebarCollapsed ? '»' : '«' }}</button>
    </div>
    <nav class="flex-1 overflow-y-auto py-2">
      <button v-for="item in navItems" :key="item.id" type="button" :data-nav="item.id"
              class="nav-button w-full flex items-center gap-3 px-4 py-2.5 text-left transition-all"
              :class="{ 'nav-active': currentView === item.id }" :title="item.label" @click="navigate(item)">
        <span class="text-lg">{{ item.icon }}</span>
        <span v-if="!sidebarCollapsed || showMobileSidebar" class="font-orbitron text-xs tracking-wider">{{ item.label }}</span>
      </button>
    </nav>
    <div class="p-3 text-[10px] data-text text-center text-quiet border-t border-lightBorder">
      {{ sidebarCollapsed && !showMobileSidebar ? 'v0.1' : 'v0.1.0 // ACTIVE' }}
    </div>
  </aside>
  <main class="flex-1 overflow-y-auto pt-14 md:pt-0 min-w-0">
    <div v-if="showRestartBanner" class="restart-banner animate-pulse bg-cyberPurple text-on-accent px-4 py-2 flex items-center justify-between gap-4">
      <span>⚠️ Settings changed. Restart gateway to apply updates.</span>
      <button type="button" class="px-3 py-1 rounded bg-white/20 font-orbitron text-xs" @click="restartGateway()">Restart Gateway</button>
    </div>
    <div v-if="requestNotice" role="alert" data-request-notice class="sticky top-0 z-30 bg-cyberPurple text-on-accent px-4 py-2 flex items-center justify-between gap-4">
      <span>⚠️ {{ requestNotice }}</span>
      <button type="button" class="px-3 py-1 rounded bg-white/20 font-orbitron text-xs" @click="requestNotice = ''">Dismiss</button>
    </div>
    <div v-if="updateAvailable" class="update-banner bg-cyberCyan text-on-primary px-4 py-2 flex items-center justify-between gap-4">
      <span>⚡ New Update Available: v{{ latestVersion }} (Changelog: {{ updateChangelog }})</span>
      <button type="button" class="px-3 py-1 rounded bg-black/20 font-orbitron text-xs" @click="triggerSelfUpdate()">Update Now</button>
    </div>
    ${viewSections}
  </main>
</div>
${dialogSections}
`;

  // Escape closes the topmost dialog through its own close button, so a dialog that may not
  // be left (the first provider's) has none and stays.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.isComposing) return;  // Escape may end a composition
    const closers = document.querySelectorAll('[data-dialog-close]');
    if (closers.length === 0) return;
    event.preventDefault();
    closers[closers.length - 1].click();
  });

  TarvenixKit.watchDialogs();

  // Start-up: nothing waits for anything else. It comes before the mount, so that its requests
  // are on their way while the shell is built, and the appearance's first apply() restyles a
  // page still empty rather than the built shell. It runs just after this script rather than
  // inside it: a debugger or test driver attached to the page takes the stack of each request
  // and console line, and a stack holding the script's top level has it parse the whole file again.
  queueMicrotask(() => {
    app.checkUpdates();
    call('initAppearance');
    app.connectWs();
    for (const name of STARTUP_LOADS) call(name);
    const root = Vue.createApp({ setup: () => app, template: LAYOUT, render: renders.layout, components });
    root.mount('#app');
    setInterval(() => call('fetchDashboardStats'), 5000);
    setInterval(() => call('fetchHeartbeatData'), 10000);
  });
})();
