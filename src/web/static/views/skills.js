// Skills: blocks of instructions agents receive in their prompts. The list with per-agent
// grants, and an import modal that reads a Markdown file with an optional front matter.
'use strict';

{
  // key: value, the whole line; a trailing carriage return makes the line not count.
  const FRONT_MATTER_LINE = /^(\w+):\s*(.+)$/;

  function unquote(value) {
    return value.trim().replace(/^['"]/, '').replace(/['"]$/, '');
  }

  function idFromName(name) {
    return name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-/, '').replace(/-$/, '');
  }

  const { PLAIN_LABEL: labelClass, PLAIN_INPUT: inputClass, PLAIN_ACTION, PLAIN_SUBMIT, PLAIN_CANCEL } = TarvenixKit;
  const contentHint = '---&#10;name: Web Scraper&#10;description: Extracts structured data from web pages&#10;---&#10;1. Fetch the page with the browser tool&#10;2. Pick out the requested fields&#10;3. Answer with a short table';

  TarvenixKit.view({
    id: 'skills',
    template: `<div class="p-6 space-y-6">
      <div class="flex flex-wrap items-center justify-between gap-4">
        <div>
          <h2 class="font-orbitron text-2xl text-cyberCyan">🤹 Skills & Permissions</h2>
          <p class="text-sm text-label font-mono">// Import specialized skills and map agent permissions in real-time</p>
        </div>
        <button type="button" @click="openSkillModal()" class="${PLAIN_ACTION}">+ Import Skill</button>
      </div>
      <div v-if="skillsList.length === 0" class="text-center py-12 border border-dashed border-lightBorder rounded-lg" data-skills-empty>
        <div class="text-4xl">🤹</div>
        <h3 class="font-orbitron mt-2">No Skills Imported</h3>
        <p class="text-sm text-note font-mono">// Import specialized instructions or procedures to expand agent capabilities.</p>
      </div>
      <div v-else class="grid grid-cols-1 lg:grid-cols-2 gap-4">
        <div v-for="skill in skillsList" :key="skill.id" :data-skill="skill.id"
             class="bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-4 space-y-3">
          <div class="flex items-start justify-between gap-2">
            <h3 class="font-semibold text-lg">{{ skill.name }}</h3>
            <button type="button" @click="deleteSkill(skill.id)" class="text-xs text-red-500">Delete</button>
          </div>
          <p class="text-sm text-label">{{ skill.description }}</p>
          <pre class="text-xs font-mono whitespace-pre-wrap bg-code rounded p-2 max-h-48 overflow-y-auto">{{ skill.content }}</pre>
          <div>
            <p class="${labelClass}">Agent Permissions</p>
            <div class="flex flex-wrap gap-3">
              <label v-for="agent in skillAgentNames()" :key="agent" class="flex items-center gap-1 text-sm">
                <input type="checkbox" :checked="(agentSkillsPermissions[agent] || []).includes(skill.id)"
                       @change="toggleSkillPermission(agent, skill.id)"> {{ agent }}
              </label>
            </div>
          </div>
        </div>
      </div>
    </div>`,
    dialogs: `<div v-if="showSkillModal" class="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-dialog="skill">
      <div class="w-full max-w-2xl bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-6 space-y-4 max-h-full overflow-y-auto">
        <div class="flex items-center justify-between">
          <h3 class="font-orbitron text-lg text-cyberCyan">Import Specialized Skill</h3>
          <button type="button" @click="showSkillModal = false" data-dialog-close class="text-xl" title="Close">×</button>
        </div>
        <div class="text-sm border border-cyberCyan/40 rounded p-3 bg-cyberCyan/5">
          💡 <strong>SKILL.md Import Support:</strong> You can drag and drop a \`SKILL.md\` file, paste markdown content directly, or fill out the fields manually. The system will parse the YAML frontmatter.
        </div>
        <label @dragover.prevent="dragOver = true" @dragleave.prevent="dragOver = false" @drop.prevent="readSkillFile($event.dataTransfer.files)"
               :class="dragOver ? 'border-cyberCyan bg-cyberCyan/10' : 'border-lightBorder'"
               class="block text-center border-2 border-dashed rounded p-6 cursor-pointer text-sm" data-drop-zone>
          <span class="text-2xl block">📄</span>
          Drag & Drop SKILL.md here or click to browse
          <input type="file" accept=".md" class="hidden" @change="readSkillFile($event.target.files)">
        </label>
        <div><label class="${labelClass}" for="skill-content">Markdown / SKILL.md Content</label>
          <textarea id="skill-content" rows="8" v-model="skillImportContent" @input="parseSkillImport()" placeholder="${contentHint}" class="${inputClass} font-mono"></textarea></div>
        <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
          <div><label class="${labelClass}" for="skill-id">Skill ID</label>
            <input id="skill-id" type="text" v-model="skillForm.id" placeholder="e.g. web-scraper" class="${inputClass}"></div>
          <div><label class="${labelClass}" for="skill-name">Skill Name</label>
            <input id="skill-name" type="text" v-model="skillForm.name" placeholder="e.g. Web Scraper" class="${inputClass}"></div>
        </div>
        <div><label class="${labelClass}" for="skill-description">Description</label>
          <input id="skill-description" type="text" v-model="skillForm.description" placeholder="Briefly describe what this skill accomplishes" class="${inputClass}"></div>
        <div class="flex justify-end gap-2">
          <button type="button" @click="showSkillModal = false" class="${PLAIN_CANCEL}">Cancel</button>
          <button type="button" @click="importSkill()" :disabled="!skillForm.id.trim() || !skillForm.name.trim() || !skillForm.content.trim()"
                  class="${PLAIN_SUBMIT}">Import Skill</button>
        </div>
      </div>
    </div>`,
    setup(app) {
      Object.assign(app, {
        skillsList: [],
        agentSkillsPermissions: {},
        skillForm: { id: '', name: '', description: '', content: '' },
        skillImportContent: '',
        dragOver: false,
        showSkillModal: false,
      });

      const skillsPath = (agent) => '/api/agents/' + encodeURIComponent(agent) + '/skills';

      // The agents the grants are shown for are those of the dashboard statistics.
      app.skillAgentNames = () => (app.dashboardStats?.agents || []).map((a) => a.name);

      app.fetchSkills = async () => {
        try {
          const answer = await app.request('/api/skills');
          if (app.failureOf(answer) === null) app.skillsList = answer.data?.skills || [];
          for (const agent of app.skillAgentNames()) {
            const granted = await app.request(skillsPath(agent));
            if (app.failureOf(granted) === null) app.agentSkillsPermissions[agent] = granted.data?.skill_ids || [];
          }
        } catch (error) {
          console.error('Failed to fetch skills/permissions', error);
        }
      };

      app.toggleSkillPermission = async (agent, skillId) => {
        const granted = (app.agentSkillsPermissions[agent] ||= []);
        const index = granted.indexOf(skillId);
        if (index >= 0) granted.splice(index, 1);
        else granted.push(skillId);
        try {
          const answer = await app.request(skillsPath(agent), {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ skill_ids: granted }),
          });
          const failure = app.failureOf(answer);
          if (failure !== null) window.alert('Failed to save agent skill permissions: ' + failure);
        } catch (error) {
          console.error('Failed to save agent skill permissions', error);
        }
      };

      app.deleteSkill = async (id) => {
        if (!window.confirm('Are you sure you want to delete this skill?')) return;
        try {
          const answer = await app.request('/api/skills/' + encodeURIComponent(id), { method: 'DELETE' });
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert(failure);
            return;
          }
          await app.fetchSkills();
        } catch (error) {
          console.error('Failed to delete skill', error);
        }
      };

      app.openSkillModal = () => {
        app.dragOver = false;
        app.skillImportContent = '';
        app.skillForm = { id: '', name: '', description: '', content: '' };
        app.showSkillModal = true;
      };

      app.readSkillFile = async (files) => {
        app.dragOver = false;
        const file = files && files[0];
        if (!file) return;
        app.skillImportContent = await file.text();
        app.parseSkillImport();
      };

      // Fields found once stay when the front matter goes; only content follows the text.
      app.parseSkillImport = () => {
        const form = app.skillForm;
        const text = app.skillImportContent.trim();
        form.content = text;
        if (!text.startsWith('---')) return;
        const pieces = text.split('---');
        if (pieces.length < 3) return;
        form.content = pieces.slice(2).join('---').trim();
        for (const line of pieces[1].split('\n')) {
          const match = FRONT_MATTER_LINE.exec(line);
          if (!match) continue;
          const value = unquote(match[2]);
          switch (match[1].toLowerCase()) {
            case 'name':
              form.name = value;
              if (form.id === '') form.id = idFromName(value);
              break;
            case 'description':
              form.description = value;
              break;
            case 'id':
              form.id = value;
              break;
          }
        }
      };

      app.importSkill = async () => {
        const { id, name, description, content } = app.skillForm;
        try {
          const answer = await app.postJson('/api/skills', { id, name, description, content });
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert('Import failed: ' + failure);
            return;
          }
          app.showSkillModal = false;
          await app.fetchSkills();
        } catch (error) {
          console.error('Failed to import skill', error);
          window.alert('Network error importing skill.');
        }
      };
    },
  });
}
