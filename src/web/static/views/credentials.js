// The vault's secrets: the list (values only ever as the mask) and a modal that adds or
// edits one with the agents allowed to read it.
'use strict';

{
  // A version-4 UUID; crypto.randomUUID exists only in secure contexts, random values everywhere.
  function newUuid() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  function permittedList(text) {
    if (!text) return [];
    try {
      const value = JSON.parse(text);
      return Array.isArray(value) ? value.map(String) : [];
    } catch {
      return [];
    }
  }

  const unixNow = () => Math.floor(Date.now() / 1000);

  const { PLAIN_LABEL: labelClass, PLAIN_INPUT: inputClass, PLAIN_ACTION, PLAIN_SUBMIT, PLAIN_CANCEL } = TarvenixKit;

  TarvenixKit.view({
    id: 'credentials',
    template: `<div class="p-6 space-y-6">
      <div class="flex flex-wrap items-center justify-between gap-4">
        <div>
          <h2 class="font-orbitron text-2xl text-cyberCyan">🔑 Credentials Manager</h2>
          <p class="text-sm text-label">Store and encrypt secrets for agent authorization throughout Tarvenix.</p>
        </div>
        <button type="button" @click="openAddCredential()" class="${PLAIN_ACTION}">+ Add Credential</button>
      </div>
      <div v-if="credentials.length === 0" class="text-center py-12 border border-dashed border-lightBorder rounded-lg" data-credentials-empty>
        <div class="text-4xl">🔑</div>
        <h3 class="font-orbitron mt-2">No Stored Credentials</h3>
        <p class="text-sm text-note">Create encrypted credentials (such as GITHUB_TOKEN or OPENAI_API_KEY) and configure agent permissions.</p>
      </div>
      <div v-else class="grid grid-cols-1 md:grid-cols-2 xl:grid-cols-3 gap-4">
        <div v-for="credential in credentials" :key="credential.id" :data-credential="credential.id"
             class="bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-4 space-y-2">
          <div class="flex items-start justify-between gap-2">
            <h3 class="font-mono font-semibold break-all">{{ credential.name }}</h3>
            <div class="flex gap-2">
              <button type="button" @click="openEditCredential(credential)" title="Edit">✏️</button>
              <button type="button" @click="deleteCredential(credential.id)" title="Delete">🗑️</button>
            </div>
          </div>
          <p class="text-sm text-label">{{ credential.description || 'No description provided.' }}</p>
          <ul class="text-xs font-mono space-y-1">
            <li>🔑 Key: {{ credential.value_encrypted }}</li>
            <li>👥 Permitted: {{ credentialPermittedText(credential) }}</li>
            <li>✍️ Created by: {{ credential.created_by }}</li>
            <li>📅 Modified: {{ credentialModifiedText(credential) }}</li>
          </ul>
        </div>
      </div>
    </div>`,
    dialogs: `<div v-if="showCredentialModal" class="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-dialog="credential">
      <div class="w-full max-w-lg bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-6 space-y-4 max-h-full overflow-y-auto">
        <div class="flex items-center justify-between">
          <h3 class="font-orbitron text-lg text-cyberCyan">{{ isEditingCredential ? 'Edit Credential' : 'Add Credential' }}</h3>
          <button type="button" @click="showCredentialModal = false" data-dialog-close title="Close">✕</button>
        </div>
        <div><label class="${labelClass}" for="credential-name">Credential Name</label>
          <input id="credential-name" type="text" v-model="credentialForm.name" :disabled="isEditingCredential" placeholder="e.g. GITHUB_TOKEN" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="credential-value">Credential Value</label>
          <input id="credential-value" type="password" autocomplete="off" v-model="credentialForm.value_encrypted" :placeholder="SECRET_MASK" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="credential-description">Description</label>
          <textarea id="credential-description" rows="3" v-model="credentialForm.description" placeholder="Describe what this token is used for" class="${inputClass}"></textarea></div>
        <fieldset class="space-y-2">
          <legend class="${labelClass}">Authorized Agents (Select all that apply)</legend>
          <label class="flex items-center gap-2 text-sm"><input type="checkbox" v-model="credentialEveryone"> 🌐 Everyone (*)</label>
          <label v-for="agent in agentsList" :key="agent" class="flex items-center gap-2 text-sm">
            <input type="checkbox" :value="agent" v-model="credentialFormAgents" :disabled="credentialEveryone"> 🤖 {{ agent }}
          </label>
        </fieldset>
        <div class="flex justify-end gap-2">
          <button type="button" @click="showCredentialModal = false" class="${PLAIN_CANCEL}">Cancel</button>
          <button type="button" @click="saveCredential()" class="${PLAIN_SUBMIT}">Save Credential</button>
        </div>
      </div>
    </div>`,
    setup(app) {
      const emptyForm = () => ({ id: '', name: '', value_encrypted: '', description: '', created_by: null, created_at: null });
      Object.assign(app, {
        credentials: [],
        credentialForm: emptyForm(),
        isEditingCredential: false,
        credentialEveryone: true,
        credentialFormAgents: [],
        showCredentialModal: false,
      });

      app.credentialPermittedText = (credential) => permittedList(credential.permitted_agents).join(', ');
      app.credentialModifiedText = (credential) => new Date(Number(credential.last_modified_at) * 1000).toLocaleString();

      app.fetchCredentials = async () => {
        try {
          const answer = await app.request('/api/credentials');
          if (app.failureOf(answer) === null) app.credentials = answer.data?.credentials || [];
        } catch (error) {
          console.error('Failed to fetch credentials', error);
        }
      };

      app.openAddCredential = () => {
        app.credentialForm = emptyForm();
        app.isEditingCredential = false;
        app.credentialEveryone = true;
        app.credentialFormAgents = [];
        app.showCredentialModal = true;
      };

      // The value starts as the mask: sent back unchanged, the server keeps the stored secret.
      app.openEditCredential = (credential) => {
        const permitted = permittedList(credential.permitted_agents);
        app.credentialForm = {
          id: credential.id,
          name: credential.name,
          value_encrypted: app.SECRET_MASK,
          description: credential.description,
          created_by: credential.created_by,
          created_at: credential.created_at,
        };
        app.isEditingCredential = true;
        app.credentialEveryone = permitted.includes('*');
        app.credentialFormAgents = app.credentialEveryone ? [] : permitted;
        app.showCredentialModal = true;
      };

      app.saveCredential = async () => {
        const form = app.credentialForm;
        const editing = app.isEditingCredential;
        const now = unixNow();
        // An edit keeps the stored name: the server finds the secret a mask stands for by name.
        const body = {
          id: form.id || newUuid(),
          name: editing ? form.name : form.name.trim().toUpperCase(),
          value_encrypted: form.value_encrypted,
          description: form.description,
          permitted_agents: JSON.stringify(app.credentialEveryone ? ['*'] : app.credentialFormAgents),
          created_by: editing && form.created_by ? form.created_by : 'User',
          created_at: editing && form.created_at != null ? form.created_at : now,
          last_modified_by: 'User',
          last_modified_at: now,
        };
        try {
          const answer = await app.postJson('/api/credentials', body);
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert(failure);
            return;
          }
          app.showCredentialModal = false;
          await app.fetchCredentials();
        } catch (error) {
          console.error('Failed to save credential', error);
          window.alert(app.UNREACHABLE);
        }
      };

      app.deleteCredential = async (id) => {
        if (!window.confirm('Are you sure you want to delete this credential?')) return;
        try {
          const answer = await app.request('/api/credentials/' + encodeURIComponent(id), { method: 'DELETE' });
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert(failure);
            return;
          }
          await app.fetchCredentials();
        } catch (error) {
          console.error('Failed to delete credential', error);
        }
      };
    },
  });
}
