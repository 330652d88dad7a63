// Chat channels (Telegram bots, WhatsApp Cloud API numbers): the list, and a modal that
// creates and edits one, including the one agent that answers it.
'use strict';

{
  // Members of config_json this form edits; every other member is carried through a save.
  const WHATSAPP_KEYS = ['phone_number_id', 'verify_token', 'app_secret'];
  const SENDERS_KEY = 'allowed_senders';

  function parseConfig(text) {
    try {
      const value = JSON.parse(text);
      return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  function emptyChannelForm() {
    return {
      id: '', name: '', channel_type: 'telegram', phone_number_id: '', api_token: '', assigned_agent: '',
      verify_token: '', app_secret: '', allowed_senders: '',
    };
  }

  // The form takes one sender per line or comma-separated.
  function senderList(text) {
    return text.split(/[\n,]/).map((s) => s.trim()).filter((s) => s !== '');
  }

  function channelConfigText(form, stored) {
    const config = { ...stored };
    for (const key of [...WHATSAPP_KEYS, SENDERS_KEY]) delete config[key];
    if (form.channel_type === 'whatsapp') {
      config.phone_number_id = form.phone_number_id;
      // Left empty: no verify token stored, and the vault's app secret untouched.
      if (form.verify_token !== '') config.verify_token = form.verify_token;
      if (form.app_secret !== '') config.app_secret = form.app_secret;
    }
    const senders = senderList(form.allowed_senders);
    if (senders.length > 0) config[SENDERS_KEY] = senders;
    return JSON.stringify(config);
  }

  const { PLAIN_LABEL: labelClass, PLAIN_INPUT: inputClass, PLAIN_ACTION, PLAIN_SUBMIT, PLAIN_CANCEL } = TarvenixKit;

  TarvenixKit.view({
    id: 'channels',
    template: `<div class="p-6 space-y-6">
      <div class="flex flex-wrap items-center justify-between gap-4">
        <div>
          <h2 class="font-orbitron text-2xl text-cyberCyan">Channel Integrations</h2>
          <p class="text-sm text-label font-mono">// Connect agents to Telegram bots and WhatsApp Cloud API</p>
        </div>
        <button type="button" @click="openChannelModal(null)" class="${PLAIN_ACTION}">+ Add Channel</button>
      </div>
      <p v-if="channels.length === 0" class="italic text-quiet/70" data-channels-empty>No channel integrations configured.</p>
      <div class="grid grid-cols-1 md:grid-cols-2 xl:grid-cols-3 gap-4">
        <div v-for="channel in channels" :key="channel.id" :data-channel="channel.id"
             class="bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-4 space-y-2">
          <div class="flex items-center justify-between gap-2">
            <span :class="channel.channel_type === 'whatsapp' ? 'bg-green-500/20 text-green-500' : 'bg-blue-500/20 text-blue-500'"
                  class="px-2 py-0.5 rounded text-xs font-bold">{{ String(channel.channel_type || '').toUpperCase() }}</span>
            <div class="flex gap-2 text-xs">
              <button type="button" @click="openChannelModal(channel)" class="text-cyberCyan">Edit</button>
              <button type="button" @click="deleteChannel(channel.id)" class="text-red-500">Delete</button>
            </div>
          </div>
          <h3 class="font-semibold text-lg">{{ channel.name }}</h3>
          <p class="text-xs font-mono text-note">ID: {{ channel.id }}</p>
          <p class="text-sm">Assigned Agent:
            <span v-if="channel.assigned_agent" class="text-cyberCyan">{{ channel.assigned_agent }}</span>
            <span v-else class="text-yellow-500">Unassigned</span>
          </p>
          <p v-if="channel.channel_type === 'whatsapp'" class="text-sm">Phone ID: <span class="font-mono">{{ channelPhoneId(channel) }}</span></p>
        </div>
      </div>
    </div>`,
    dialogs: `<div v-if="showChannelModal" class="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-dialog="channel">
      <div class="w-full max-w-lg bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-6 space-y-4 max-h-full overflow-y-auto">
        <h3 class="font-orbitron text-lg text-cyberCyan">{{ editingChannel ? 'Edit Channel Integration' : 'Add Channel Integration' }}</h3>
        <div><label class="${labelClass}" for="channel-id">Unique Channel ID *</label>
          <input id="channel-id" type="text" v-model="channelForm.id" :disabled="!!editingChannel" placeholder="e.g. telegram_support" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="channel-name">Friendly Name *</label>
          <input id="channel-name" type="text" v-model="channelForm.name" placeholder="e.g. Support Telegram Bot" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="channel-type">Channel Type *</label>
          <select id="channel-type" v-model="channelForm.channel_type" class="${inputClass}">
            <option value="telegram">Telegram Bot API</option>
            <option value="whatsapp">WhatsApp Cloud API</option>
          </select></div>
        <template v-if="channelForm.channel_type === 'whatsapp'">
          <div><label class="${labelClass}" for="channel-phone">Phone Number ID *</label>
            <input id="channel-phone" type="text" v-model="channelForm.phone_number_id" placeholder="e.g. 109849204928" class="${inputClass}"></div>
          <div><label class="${labelClass}" for="channel-verify">Verify Token</label>
            <input id="channel-verify" type="password" autocomplete="off" v-model="channelForm.verify_token" :placeholder="SECRET_MASK" class="${inputClass}"></div>
          <div><label class="${labelClass}" for="channel-secret">App Secret</label>
            <input id="channel-secret" type="password" autocomplete="off" v-model="channelForm.app_secret" :placeholder="SECRET_MASK" class="${inputClass}"></div>
        </template>
        <div><label class="${labelClass}" for="channel-token">{{ channelForm.channel_type === 'whatsapp' ? 'WhatsApp System Access Token *' : 'Telegram Bot Token *' }}</label>
          <input id="channel-token" type="password" autocomplete="off" v-model="channelForm.api_token" :placeholder="SECRET_MASK" class="${inputClass}"></div>
        <div><label class="${labelClass}" for="channel-senders">Allowed Senders</label>
          <textarea id="channel-senders" rows="3" v-model="channelForm.allowed_senders"
                    :placeholder="channelForm.channel_type === 'whatsapp' ? 'WhatsApp numbers, one per line or comma-separated' : 'Telegram user ids, one per line or comma-separated'"
                    class="${inputClass}"></textarea></div>
        <div><label class="${labelClass}" for="channel-agent">Assign Agent (Optional)</label>
          <select id="channel-agent" v-model="channelForm.assigned_agent" class="${inputClass}">
            <option value="">None</option>
            <option v-for="agent in channelAgentOptions()" :key="agent" :value="agent">{{ agent }}</option>
          </select></div>
        <div class="flex justify-end gap-2">
          <button type="button" @click="showChannelModal = false" data-dialog-close class="${PLAIN_CANCEL}">Cancel</button>
          <button type="button" @click="saveChannel()" class="${PLAIN_SUBMIT}">Save</button>
        </div>
      </div>
    </div>`,
    setup(app) {
      Object.assign(app, {
        channels: [],
        channelForm: emptyChannelForm(),
        editingChannel: null,
        showChannelModal: false,
      });
      // The edited channel's stored config_json, so members the form does not know survive.
      let storedConfig = {};

      // The agents view shows each agent's assigned_channel; it changes with every save here.
      function reselectAgent() {
        if (app.selectedAgentName && typeof app.selectAgent === 'function') app.selectAgent(app.selectedAgentName);
      }

      app.fetchChannels = async () => {
        try {
          const answer = await app.request('/api/channels');
          if (app.failureOf(answer) === null && Array.isArray(answer.data)) app.channels = answer.data;
        } catch (error) {
          console.error('Failed to fetch channels', error);
        }
      };

      app.channelPhoneId = (channel) => {
        const phone = parseConfig(channel.config_json)?.phone_number_id;
        return phone === undefined || phone === null || phone === '' ? 'N/A' : String(phone);
      };

      // An agent answers one channel: offered unless another channel already has it.
      app.channelAgentOptions = () => (app.agentsList || []).filter((agent) =>
        !app.channels.some((c) => c.assigned_agent === agent && c.id !== app.channelForm.id));

      app.openChannelModal = (channel) => {
        if (!channel) {
          app.editingChannel = null;
          storedConfig = {};
          app.channelForm = emptyChannelForm();
        } else {
          const config = parseConfig(channel.config_json) || {};
          const senders = Array.isArray(config[SENDERS_KEY]) ? config[SENDERS_KEY].map(String) : [];
          app.editingChannel = channel;
          storedConfig = config;
          app.channelForm = {
            id: channel.id,
            name: channel.name,
            channel_type: channel.channel_type,
            phone_number_id: config.phone_number_id == null ? '' : String(config.phone_number_id),
            api_token: channel.api_token || app.SECRET_MASK,
            assigned_agent: channel.assigned_agent || '',
            verify_token: typeof config.verify_token === 'string' ? config.verify_token : '',
            app_secret: typeof config.app_secret === 'string' ? config.app_secret : '',
            allowed_senders: senders.join('\n'),
          };
        }
        app.showChannelModal = true;
      };

      app.saveChannel = async () => {
        const form = app.channelForm;
        const id = form.id.trim();
        const name = form.name.trim();
        if (id === '' || name === '') {
          window.alert('ID and Friendly Name are required.');
          return;
        }
        const body = {
          id,
          name,
          channel_type: form.channel_type,
          config_json: channelConfigText(form, storedConfig),
          assigned_agent: form.assigned_agent || null,
          api_token: form.api_token === '' ? null : form.api_token,
        };
        try {
          const answer = await app.postJson('/api/channels', body);
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert('Error saving channel: ' + failure);
            return;
          }
          app.showChannelModal = false;
          await app.fetchChannels();
          reselectAgent();
        } catch (error) {
          console.error('Failed to save channel', error);
          window.alert('Error saving channel: ' + app.UNREACHABLE);
        }
      };

      app.deleteChannel = async (id) => {
        if (!window.confirm('Are you sure you want to delete this channel integration?')) return;
        try {
          const answer = await app.request('/api/channels/' + encodeURIComponent(id), { method: 'DELETE' });
          const failure = app.failureOf(answer);
          if (failure !== null) {
            window.alert('Error deleting channel: ' + failure);
            return;
          }
          await app.fetchChannels();
          reselectAgent();
        } catch (error) {
          console.error('Failed to delete channel', error);
        }
      };
    },
  });
}
