// Dashboard view: the system's figures, its agents with their costs, channels and component health.
'use strict';

TarvenixKit.view({
  id: 'dashboard',
  template: `
<div class="p-4 md:p-8 space-y-6">
  <div>
    <h1 class="text-2xl font-orbitron text-cyberCyan">Dashboard</h1>
    <p class="font-mono text-xs text-quiet">// Your agents and system at a glance</p>
  </div>

  <div class="grid grid-cols-2 md:grid-cols-3 lg:grid-cols-5 gap-4" data-test="stat-cards">
    <div v-for="card in dashboardCards()" :key="card.label" :data-stat="card.label"
         class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4 flex justify-between">
      <div>
        <div class="text-xs uppercase tracking-widest text-quiet">{{ card.label }}</div>
        <div class="text-2xl font-mono font-bold" data-test="value">{{ card.value }}</div>
        <div class="text-xs text-quiet" data-test="caption">{{ card.caption }}</div>
      </div>
      <div class="text-2xl">{{ card.icon }}</div>
    </div>
  </div>

  <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4" data-test="agents-section">
    <h2 class="font-orbitron text-sm mb-3">Agents
      <span class="ml-2 px-2 py-0.5 rounded-full text-xs bg-cyberPurple/30" data-test="agents-badge">{{ dashboardStats.total_agents }}</span>
    </h2>
    <div v-for="agent in dashboardStats.agents || []" :key="agent.name" data-test="agent-row"
         class="flex flex-wrap items-center justify-between gap-3 py-3 border-t border-lightBorder">
      <div class="flex items-center gap-3">
        <div class="w-10 h-10 rounded-full bg-cyberPurple/30 flex items-center justify-center">🤖</div>
        <div>
          <div class="font-bold"><span data-test="agent-name">{{ agent.name }}</span>
            <span class="ml-2 px-2 py-0.5 rounded-full text-xs bg-success/20 text-success">enabled</span></div>
          <div class="font-mono text-xs text-quiet" data-test="agent-model">{{ agent.provider }} // {{ agent.model }}</div>
        </div>
      </div>
      <div class="flex flex-wrap items-center gap-2 text-xs font-mono">
        <span class="px-2 py-1 rounded bg-cyberBlue/10" data-test="agent-sessions">📂 {{ agent.sessions_count }} sessions</span>
        <span class="px-2 py-1 rounded bg-cyberBlue/10" data-test="agent-memories">🧠 {{ agent.memories_count }} memories</span>
        <span class="px-2 py-1 rounded bg-cyberBlue/10" data-test="agent-spend">{{ formatMoney(dashboardAgentCost(agent.name)) }} spend</span>
        <button class="px-3 py-1 rounded bg-gradient-to-r from-cyberPurple to-cyberCyan text-on-gradient font-orbitron"
                @click="openAgentChat(agent.name)">Open chat</button>
      </div>
    </div>
  </section>

  <div class="grid grid-cols-2 lg:grid-cols-4 gap-4" data-test="metric-tiles">
    <div v-for="tile in dashboardTiles()" :key="tile.label" :data-metric="tile.label"
         class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4">
      <div class="text-xs uppercase tracking-widest text-quiet">{{ tile.label }}</div>
      <div class="text-xl font-mono font-bold" data-test="value">{{ tile.value }}</div>
      <div class="text-xs text-quiet" data-test="caption">{{ tile.caption }}</div>
    </div>
  </div>

  <div class="grid grid-cols-1 md:grid-cols-3 gap-4">
    <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4" data-test="cost-panel">
      <h2 class="font-orbitron text-sm mb-3">💰 COST OVERVIEW</h2>
      <div class="font-mono text-sm space-y-1">
        <div class="flex justify-between"><span>Daily Total</span><span data-test="daily">{{ formatMoney(dashboardStats.cost_stats?.daily_cost) }}</span></div>
        <div class="flex justify-between"><span>Monthly Total</span><span data-test="monthly">{{ formatMoney(dashboardStats.cost_stats?.monthly_cost) }}</span></div>
        <div class="flex justify-between"><span>Total Est. Tokens</span><span data-test="tokens">{{ dashboardStats.cost_stats?.total_tokens || 0 }}</span></div>
        <div class="flex justify-between"><span>Total Queries</span><span data-test="queries">{{ dashboardStats.cost_stats?.total_requests || 0 }}</span></div>
      </div>
      <h3 class="text-xs uppercase tracking-widest text-quiet mt-4 mb-1">Agent Breakdown</h3>
      <div v-for="cost in dashboardStats.cost_stats?.agent_costs || []" :key="cost.name" data-test="agent-cost"
           class="flex justify-between font-mono text-sm">
        <span>{{ cost.name }} ({{ cost.queries }} q)</span><span>{{ formatMoney(cost.cost) }}</span>
      </div>
    </section>

    <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4" data-test="channels-panel">
      <h2 class="font-orbitron text-sm mb-3">📡 ACTIVE CHANNELS</h2>
      <div v-for="(channel, index) in dashboardStats.channels || []" :key="index" data-test="channel"
           class="flex justify-between items-center py-1 text-sm">
        <span>{{ channel }}</span>
        <span class="px-2 py-0.5 rounded-full text-xs bg-green-500/20 text-green-500">Active</span>
      </div>
    </section>

    <section class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4" data-test="health-panel">
      <h2 class="font-orbitron text-sm mb-3">🩺 COMPONENT HEALTH</h2>
      <div v-for="(component, index) in dashboardStats.components_health || []" :key="index" data-test="component"
           class="flex justify-between items-center py-1">
        <div>
          <div class="text-sm font-bold" data-test="component-name">{{ component.name }}</div>
          <div class="text-xs text-quiet">{{ component.message }}</div>
        </div>
        <span data-test="component-status"
              :class="['px-2 py-0.5 rounded-full text-xs', component.status === 'OK' ? 'bg-green-500/20 text-green-500 status-ok' : 'bg-red-500/20 text-red-500 status-bad']">{{ component.status }}</span>
      </div>
    </section>
  </div>
</div>`,

  setup(app) {
    // What the view shows until the first answer arrives.
    const initialStats = () => ({
      total_agents: 0, total_sessions: 0, total_memories: 0, uptime_seconds: 0, port: 3000, agents: [],
      cpu_load: 0.0, ram_usage_mib: 0.0, total_ram_gib: 0.0,
      cost_stats: { session_cost: 0.0, daily_cost: 0.0, monthly_cost: 0.0, total_tokens: 0, total_requests: 0 },
      channels: [], components_health: [],
    });
    const oneDecimal = (value) => Number(value).toFixed(1);
    // A zero reading means the figure is not known yet.
    const orDefault = (value, fallback) => (value ? oneDecimal(value) : fallback);

    app.dashboardStats ??= initialStats();

    app.fetchDashboardStats = async () => {
      try {
        const answer = await app.request('/api/dashboard/stats');
        if (answer.ok && answer.data) app.dashboardStats = answer.data;
      } catch (error) {
        console.error('Failed to fetch dashboard stats', error);
      }
    };

    app.formatMoney = (value) => '$' + Number(value || 0).toFixed(4);

    app.formatUptime = (seconds) => {
      if (typeof seconds !== 'number' || Number.isNaN(seconds)) return '0s';
      const days = Math.floor(seconds / 86400);
      const hours = Math.floor((seconds % 86400) / 3600);
      const minutes = Math.floor((seconds % 3600) / 60);
      const rest = Math.floor(seconds % 60);
      const parts = [];
      if (days > 0) parts.push(`${days}d`);
      if (hours > 0 || days > 0) parts.push(`${hours}h`);
      if (minutes > 0 || hours > 0 || days > 0) parts.push(`${minutes}m`);
      parts.push(`${rest}s`);
      return parts.join(' ');
    };

    // The statistics carry per-agent cost only in the breakdown, matched by name.
    app.dashboardAgentCost = (name) =>
      (app.dashboardStats.cost_stats?.agent_costs || []).find((cost) => cost.name === name)?.cost || 0;

    app.dashboardCards = () => {
      const stats = app.dashboardStats;
      return [
        { label: 'Agents', value: stats.total_agents, caption: `${stats.total_agents} enabled`, icon: '🤖' },
        { label: 'Enabled', value: `${stats.total_agents}/${stats.total_agents}`, caption: 'active / total', icon: '📈' },
        { label: 'Sessions', value: stats.total_sessions, caption: 'across all agents', icon: '💬' },
        { label: 'Memories', value: stats.total_memories, caption: 'stored rows', icon: '🧠' },
        { label: 'Spend', value: app.formatMoney(stats.cost_stats?.monthly_cost), caption: 'this month', icon: '💵' },
      ];
    };

    // The binding as configured, like the port beside it: unset (null) means all interfaces;
    // until the settings are known, loopback.
    const gatewayBinding = () => {
      const bindAny = app.settings?.gateway_bind_any;
      return bindAny === undefined || bindAny === false ? 'Listening on loopback binding' : 'Listening on all interfaces (0.0.0.0)';
    };

    app.dashboardTiles = () => {
      const stats = app.dashboardStats;
      return [
        { label: '🕒 UPTIME', value: app.formatUptime(stats.uptime_seconds), caption: 'Since last gateway restart' },
        { label: '🌐 GATEWAY PORT', value: `:${stats.port}`, caption: gatewayBinding() },
        {
          label: '💾 RAM UTILIZATION',
          value: `${orDefault(stats.ram_usage_mib, '45.0')} MiB`,
          caption: `System RAM: ${orDefault(stats.total_ram_gib, '16.0')} GiB`,
        },
        { label: '⚡ CPU LOAD', value: `${orDefault(stats.cpu_load, '0.0')}%`, caption: 'System load average' },
      ];
    };
  },
});
