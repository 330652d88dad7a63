// Doctor view: the diagnostics report and the repair.
'use strict';

TarvenixKit.view({
  id: 'doctor',
  template: `
<div class="p-4 md:p-8 space-y-6">
  <div class="flex flex-wrap items-center justify-between gap-4">
    <div>
      <h1 class="text-2xl font-orbitron text-cyberCyan">🩺 SYSTEM DIAGNOSTIC DOCTOR</h1>
      <p class="font-mono text-xs text-quiet">// Real-time system health checks and automated repair routines</p>
    </div>
    <div class="flex gap-2">
      <button class="px-4 py-2 rounded bg-cyberCyan text-on-primary font-orbitron text-sm disabled:opacity-40"
              :disabled="isDoctorRunning || isDoctorFixing" @click="runDoctorDiagnostics()">{{ isDoctorRunning ? 'Running...' : 'Run Diagnostics' }}</button>
      <button class="px-4 py-2 rounded bg-gradient-to-r from-cyberPurple to-cyberCyan text-on-gradient font-orbitron text-sm disabled:opacity-40"
              :disabled="isDoctorRunning || isDoctorFixing" @click="executeDoctorFix()">{{ isDoctorFixing ? 'Repairing...' : 'Repair System' }}</button>
    </div>
  </div>

  <div v-if="isDoctorRunning || isDoctorFixing" class="flex flex-col items-center py-16 gap-4" data-test="doctor-progress">
    <div class="flex gap-2">
      <span class="w-3 h-3 rounded-full bg-cyberCyan animate-bounce" style="animation-delay: 0.1s"></span>
      <span class="w-3 h-3 rounded-full bg-cyberCyan animate-bounce" style="animation-delay: 0.2s"></span>
      <span class="w-3 h-3 rounded-full bg-cyberCyan animate-bounce" style="animation-delay: 0.3s"></span>
    </div>
    <p class="font-mono text-sm">{{ isDoctorFixing ? 'Executing Reinstallation & Repair Directives...' : 'Running Diagnostics...' }}</p>
  </div>

  <template v-else>
    <div class="grid grid-cols-2 lg:grid-cols-4 gap-4">
      <button v-for="counter in doctorCounters()" :key="counter.filter" :data-filter="counter.filter"
              @click="activeDoctorFilter = counter.filter"
              :class="['rounded-xl border-2 bg-lightSec dark:bg-darkSec p-4 text-left flex justify-between', counter.color,
                       activeDoctorFilter === counter.filter ? 'border-current filter-active' : 'border-lightBorder']">
        <div>
          <div class="text-xs uppercase tracking-widest">{{ counter.label }}</div>
          <div class="text-2xl font-mono font-bold" data-test="count">{{ counter.count }}</div>
        </div>
        <div class="text-2xl">{{ counter.icon }}</div>
      </button>
    </div>

    <template v-for="category in doctorCategories" :key="category">
      <section v-if="filteredDoctorItems(category).length > 0" :data-category="category"
               class="rounded-xl border border-lightBorder bg-lightSec dark:bg-darkSec p-4">
        <h2 class="font-orbitron text-sm mb-3">{{ category }}
          <span class="ml-2 text-xs text-quiet" data-test="check-count">{{ filteredDoctorItems(category).length }} checks</span>
        </h2>
        <div v-for="(item, index) in filteredDoctorItems(category)" :key="index" data-test="doctor-item"
             class="py-2 border-t border-lightBorder">
          <div class="flex justify-between items-center gap-3">
            <span class="font-bold" data-test="item-name">{{ item.name }}</span>
            <span data-test="item-status"
                  :class="['px-2 py-0.5 rounded-full text-xs', doctorStatusClass(item.status)]">{{ item.status }}</span>
          </div>
          <div class="text-sm text-quiet">{{ item.message }}</div>
          <div v-if="item.details" class="text-xs font-mono text-quiet">💡 Note: {{ item.details }}</div>
        </div>
      </section>
    </template>
  </template>
</div>`,

  setup(app) {
    Object.assign(app, {
      doctorReport: { items: [], ok_count: 0, warn_count: 0, error_count: 0 },
      isDoctorRunning: false,
      isDoctorFixing: false,
      activeDoctorFilter: 'all',
      doctorCategories: ['System Directories', 'Static UI Files', 'Configuration', 'Services & Bindings', 'CLI Tools'],
    });

    app.filteredDoctorItems = (category) =>
      (app.doctorReport.items || []).filter((item) =>
        item.category === category && (app.activeDoctorFilter === 'all' || item.status === app.activeDoctorFilter));

    app.doctorCounters = () => {
      const report = app.doctorReport;
      return [
        { label: 'Total Checks', count: (report.items || []).length, filter: 'all', icon: '📊', color: 'text-cyberCyan' },
        { label: 'OK', count: report.ok_count, filter: 'ok', icon: '✅', color: 'text-green-500' },
        { label: 'Warnings', count: report.warn_count, filter: 'warn', icon: '⚠️', color: 'text-amber-500' },
        { label: 'Errors', count: report.error_count, filter: 'error', icon: '❌', color: 'text-red-500' },
      ];
    };

    app.doctorStatusClass = (status) => {
      if (status === 'ok') return 'bg-green-500/20 text-green-500 status-ok';
      if (status === 'warn') return 'bg-amber-500/20 text-amber-500 status-warn';
      return 'bg-red-500/20 text-red-500 status-error';
    };

    app.runDoctorDiagnostics = async () => {
      app.isDoctorRunning = true;
      try {
        const answer = await app.request('/api/doctor');
        if (answer.ok && answer.data) app.doctorReport = answer.data;
      } catch (error) {
        console.error('Failed to run diagnostics', error);
      } finally {
        app.isDoctorRunning = false;
      }
    };

    app.executeDoctorFix = async () => {
      if (!confirm('Are you sure you want to run repair? This will safely restore default config (if missing), create required directories, and reinstall web UI static assets without deleting any of your agent files or memories.')) return;
      app.isDoctorFixing = true;
      try {
        const answer = await app.request('/api/doctor/fix', { method: 'POST' });
        const status = answer.data?.status;
        if (answer.ok && status === 'success') alert('System repaired successfully! Diagnostics will refresh now.');
        else if (answer.ok) alert('Repair warning: ' + status);
        else alert('Repair warning: ' + app.failureOf(answer));
      } catch (error) {
        console.error('Failed to trigger system repair', error);
        alert('Network error: failed to trigger system repair.');
      } finally {
        app.isDoctorFixing = false;
      }
      await app.runDoctorDiagnostics();
    };
  },
});
