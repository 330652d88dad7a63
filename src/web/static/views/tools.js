// Custom script tools (registered here or saved by agents), each with a switch, and the
// built-in tools listed for reference.
'use strict';

{
  const DEFAULT_SCHEMA = [
    '{',
    '  "type": "object",',
    '  "properties": {',
    '    "text": { "type": "string" }',
    '  },',
    '  "required": ["text"]',
    '}',
  ].join('\n');

  function defaultToolForm() {
    return {
      id: '', name: '', description: '', script_path: '', parameters_json: DEFAULT_SCHEMA,
      created_by: 'User', is_enabled: true,
    };
  }

  const { PLAIN_LABEL: labelClass, PLAIN_INPUT: inputClass, PLAIN_ACTION, PLAIN_SUBMIT, PLAIN_CANCEL } = TarvenixKit;

  TarvenixKit.view({
    id: 'tools',
    template: `<div class="p-6 space-y-6">
      <div class="flex flex-wrap items-center justify-between gap-4">
        <div>
          <h2 class="font-orbitron text-2xl text-cyberCyan">🛠️ System & Script Tools</h2>
          <p class="text-sm text-label">Expose executable scripts (Python/Powershell) or static APIs as agent tools.</p>
        </div>
        <button type="button" @click="openToolModal()" class="${PLAIN_ACTION}">+ Import Script Tool</button>
      </div>
      <section class="space-y-3" data-custom-tools>
        <h3 class="font-orbitron text-cyberPurple">🤖 Agent Created & Custom Tools</h3>
        <div v-if="customTools.length === 0" class="text-center py-10 border border-dashed border-lightBorder rounded-lg" data-tools-empty>
          <div class="text-4xl">📄</div>
          <h4 class="font-orbitron mt-2">No Script Tools Registered</h4>
          <p class="text-sm text-note">Import external scripts or let agents deploy custom tools using \`save_agent_script\`.</p>
        </div>
        <div v-else class="grid grid-cols-1 md:grid-cols-2 xl:grid-cols-3 gap-4">
          <div v-for="tool in customTools" :key="tool.id" :data-tool="tool.id"
               class="bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-4 space-y-2">
            <div class="flex items-start justify-between gap-2">
              <div>
                <h4 class="font-semibold">{{ tool.name }}</h4>
                <p class="text-xs font-mono text-note">ID: {{ tool.id }}</p>
              </div>
              <div class="flex items-center gap-3">
                <label class="flex items-center cursor-pointer" title="Enabled">
                  <input type="checkbox" :aria-label="'Enable ' + tool.name" :checked="!!tool.is_enabled" @change="toggleCustomTool(tool, $event.target.checked)" class="accent-cyan-500 w-4 h-4">
                </label>
                <button type="button" @click="deleteCustomTool(tool)" title="Delete">🗑️</button>
              </div>
            </div>
            <p class="text-sm text-label">{{ tool.description }}</p>
            <p class="text-xs font-mono break-all">📁 Script: {{ tool.script_path }}</p>
            <p class="text-xs font-mono">✍️ Author: {{ tool.created_by }}</p>
          </div>
        </div>
      </section>
      <section class="space-y-3" data-builtin-tools>
        <h3 class="font-orbitron text-cyberPurple">⚙️ Built-In System Tools</h3>
        <div class="grid grid-cols-1 md:grid-cols-2 xl:grid-cols-3 gap-4">
          <div v-for="tool in builtInTools" :key="tool.name" class="bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-4 space-y-2">
            <h4 class="font-mono font-semibold">{{ tool.name }}</h4>
            <p class="text-sm text-label">{{ tool.description }}</p>
            <p class="text-xs text-note">⚙️ Type: Built-in Core API</p>
          </div>
        </div>
      </section>
    </div>`,
    dialogs: `<div v-if="showToolModal" class="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-dialog="tool">
      <div class="w-full max-w-lg bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-6 space-y-4 max-h-full overflow-y-auto">
        <div class="flex items-center justify-between">
          <h3 class="font-orbitron text-lg text-cyberCyan">Import Custom Script Tool</h3>
          <button type="button" @click="showToolModal = false" data-dialog-close title="Close">✕</button>
        </div>
        <div><label class="${labelClass}" for="tool-id">Tool ID</label>
          <input id="tool-id" type="text" v-model="toolForm.id" placeholder="e.g. github_issue_loader" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="tool-name">Tool Name</label>
          <input id="tool-name" type="text" v-model="toolForm.name" placeholder="e.g. GitHub Issue Loader" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="tool-description">Description (LLM uses this for selection)</label>
          <textarea id="tool-description" rows="2" v-model="toolForm.description" placeholder="Describe when to use and what it does" class="${inputClass}"></textarea></div>
        <div><label class="${labelClass}" for="tool-script">Script File Path (Absolute Path)</label>
          <input id="tool-script" type="text" v-model="toolForm.script_path" placeholder="e.g. C:\\Scripts\\github_issue_loader.py" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="tool-schema">Parameters Schema (JSON Schema)</label>
          <textarea id="tool-schema" rows="6" v-model="toolForm.parameters_json" class="${inputClass} font-mono"></textarea></div>
        <div class="flex justify-end gap-2">
          <button type="button" @click="showToolModal = false" class="${PLAIN_CANCEL}">Cancel</button>
          <button type="button" @click="importCustomTool()" class="${PLAIN_SUBMIT}">Import Tool</button>
        </div>
      </div>
    </div>`,
    setup(app) {
      Object.assign(app, {
        builtInTools: [],
        customTools: [],
        toolForm: defaultToolForm(),
        showToolModal: false,
      });

      const postTool = (tool) => app.postJson('/api/tools/custom', tool);

      app.fetchTools = async () => {
        try {
          const answer = await app.request('/api/tools');
          if (app.failureOf(answer) !== null) return;
          app.builtInTools = answer.data?.built_in || [];
          app.customTools = answer.data?.custom || [];
        } catch (error) {
          console.error('Failed to fetch tools', error);
        }
      };

      app.openToolModal = () => {
        app.toolForm = defaultToolForm();
        app.showToolModal = true;
      };

      app.importCustomTool = async () => {
        const form = app.toolForm;
        try {
          JSON.parse(form.parameters_json);
        } catch {
          window.alert('Invalid JSON Schema in parameters config!');
          return;
        }
        try {
          const answer = await postTool({
            id: form.id.trim().toLowerCase(),
            name: form.name.trim(),
            description: form.description.trim(),
            script_path: form.script_path.trim(),
            parameters_json: form.parameters_json,
            created_by: 'User',
            is_enabled: form.is_enabled ? 1 : 0,
          });
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert(failure);
            return;
          }
          app.showToolModal = false;
          await app.fetchTools();
        } catch (error) {
          console.error('Failed to save custom tool', error);
          window.alert(app.UNREACHABLE);
        }
      };

      // The switch keeps its new position whatever the answer; a refusal is still shown.
      app.toggleCustomTool = async (tool, enabled) => {
        tool.is_enabled = enabled;
        try {
          const answer = await postTool({
            id: tool.id,
            name: tool.name,
            description: tool.description,
            script_path: tool.script_path,
            parameters_json: tool.parameters_json,
            created_by: tool.created_by,
            is_enabled: enabled ? 1 : 0,
          });
          const failure = app.failureOf(answer);
          if (failure !== null) window.alert(failure);
        } catch (error) {
          console.error('Failed to toggle custom tool state', error);
        }
      };

      app.deleteCustomTool = async (tool) => {
        if (!window.confirm('Are you sure you want to delete this custom tool?')) return;
        try {
          const path = '/api/tools/custom/' + encodeURIComponent(tool.id);
          const answer = await app.request(path, { method: 'DELETE' });
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert(failure);
            return;
          }
          await app.fetchTools();
        } catch (error) {
          console.error('Failed to delete custom tool', error);
        }
      };
    },
  });
}
