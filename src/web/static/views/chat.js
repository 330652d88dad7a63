// The chat terminal: one agent, one session. Replies arrive only as the agent's events.
'use strict';

TarvenixKit.view({
  id: 'chat',
  template: `
<div class="flex flex-col h-[calc(100vh-3.5rem)] md:h-screen">
  <div class="flex flex-wrap items-center gap-3 px-4 py-3 border-b border-lightBorder bg-lightSec">
    <span class="w-2.5 h-2.5 rounded-full bg-cyberCyan animate-pulse"></span>
    <h2 class="font-orbitron text-sm font-bold text-cyberCyan tracking-widest">Agent Session Terminal</h2>
    <label class="flex items-center gap-2 text-xs label-text">Agent:
      <select class="chat-agent-select px-2 py-1 rounded border border-lightBorder data-text text-xs" style="background: var(--input-bg); color: var(--text-main)"
              v-model="selectedChatAgent" @change="onChatAgentChange()">
        <option v-for="name in agentsList" :key="name" :value="name">{{ name }}</option>
      </select>
    </label>
    <template v-if="selectedChatAgent">
      <label class="flex items-center gap-2 text-xs label-text">Session:
        <select class="chat-session-select px-2 py-1 rounded border border-lightBorder data-text text-xs" style="background: var(--input-bg); color: var(--text-main)"
                v-model="selectedChatSession" @change="onChatSessionChange()">
          <option value="" disabled>Select a session...</option>
          <option v-for="session in chatSessionOptions()" :key="session" :value="session">{{ session }}</option>
        </select>
      </label>
      <button type="button" class="px-2 py-1 rounded border border-cyberCyan text-cyberCyan font-orbitron text-[10px]" title="New Session"
              @click="createNewChatSession()">+ NEW</button>
    </template>
    <div class="ml-auto flex items-center gap-4 text-xs">
      <label class="flex items-center gap-1 cursor-pointer font-orbitron text-[10px]"><input type="checkbox" v-model="showToolCalls"> Tool Calls</label>
      <label class="flex items-center gap-1 cursor-pointer font-orbitron text-[10px]"><input type="checkbox" v-model="showThinking"> Thinking</label>
    </div>
  </div>

  <div v-if="!selectedChatSession" class="flex-1 flex flex-col items-center justify-center gap-2 text-quiet">
    <div class="text-4xl">📢</div>
    <p>Please select a Chat Session above to load conversation.</p>
  </div>

  <template v-else>
    <div class="chat-messages flex-1 overflow-y-auto px-4 py-4" data-chat-scroll>
      <div class="mx-auto w-full" style="max-width: var(--chat-max-width, 900px)">
        <div v-if="messages.length === 0" class="flex flex-col items-center gap-2 py-16 text-quiet">
          <div class="text-4xl">🤖</div>
          <p class="font-orbitron text-xs tracking-widest">Terminal initialized. Awaiting commands...</p>
        </div>
        <template v-for="message in messages" :key="message.id">
          <div v-if="message.role === 'tool' && showToolCalls" class="chat-tool flex items-center gap-2 mb-2 px-3 py-1 rounded border border-cyberCyan/40 text-cyberCyan text-xs data-text">
            <span class="animate-pulse">⚙️</span><span class="truncate">{{ message.content }}</span>
          </div>
          <div v-else-if="message.role === 'thinking' && showThinking" class="chat-thinking mb-2 pl-3 border-l-2 border-cyberPurple">
            <button type="button" class="flex items-center gap-2 text-xs text-cyberPurple" @click="message.expanded = !message.expanded">
              <span>💭 Internal Monologue</span><span class="font-orbitron text-[10px]">{{ message.expanded ? 'COLLAPSE' : 'EXPAND' }}</span>
            </button>
            <div v-if="message.expanded" class="markdown-content italic text-sm mt-1" v-html="renderMarkdown(message.content)"></div>
          </div>
          <div v-else-if="message.role === 'tool_trace' && showToolCalls" class="chat-tool-trace mb-2 rounded border border-cyberCyan/50">
            <button type="button" class="w-full flex items-center justify-between px-3 py-1 text-xs text-cyberCyan" @click="message.expanded = !message.expanded">
              <span>⚙️ Tool Execution Trace ({{ message.tool || 'Unknown' }})</span><span class="font-orbitron text-[10px]">{{ message.expanded ? 'COLLAPSE' : 'EXPAND' }}</span>
            </button>
            <div v-if="message.expanded" class="markdown-content text-sm px-3 pb-2" v-html="renderMarkdown(message.content)"></div>
          </div>
          <div v-else-if="message.role === 'user' || message.role === 'assistant'" class="flex flex-col"
               :class="message.role === 'user' ? 'items-end chat-user' : 'items-start chat-assistant'">
            <div class="flex items-center gap-2 text-xs mb-1 opacity-80">
              <template v-if="appearanceSettings?.chat?.avatarVisibility">
                <span v-if="message.role === 'user'" class="w-6 h-6 rounded-full bg-cyberPurple text-on-accent flex items-center justify-center text-[10px]">OP</span>
                <span v-else class="w-6 h-6 rounded-full bg-cyberCyan flex items-center justify-center text-[10px]">🤖</span>
              </template>
              <span class="font-bold">{{ message.role === 'user' ? 'Operator' : (message.agent || selectedChatAgent) }}</span>
              <span v-if="appearanceSettings?.chat?.timestampVisibility" class="data-text">({{ chatMessageTime(message) }})</span>
            </div>
            <div class="chat-bubble markdown-content" :style="chatBubbleStyle(message)" v-html="renderMarkdown(message.content)"></div>
          </div>
        </template>
        <div v-if="isThinking" class="flex items-center gap-3 py-2 text-cyberCyan">
          <span class="w-4 h-4 rounded-full border-2 border-cyberCyan border-t-transparent animate-spin"></span>
          <span class="font-orbitron text-xs tracking-widest">PROCESSING REQUEST...</span>
        </div>
      </div>
    </div>

    <div v-if="pendingApprovals.length" class="chat-approvals px-4 py-3 border-t border-amber-500/40 bg-amber-500/10 space-y-3">
      <div v-for="approval in pendingApprovals" :key="approval.id" class="chat-approval rounded border border-amber-500/60 p-3">
        <div class="flex items-center justify-between gap-2 mb-2">
          <span class="font-bold text-amber-500">⚠️ External Tool Execution Requested</span>
          <span v-if="approval.stale" class="approval-stale px-2 py-0.5 rounded bg-amber-500/20 text-amber-500 text-[10px] font-orbitron">NO LONGER WAITING</span>
          <span v-else class="px-2 py-0.5 rounded bg-amber-500/20 text-amber-500 text-[10px] font-orbitron">AWAITING DECISION</span>
        </div>
        <div class="text-xs label-text mb-1">Proposed Action Plan:</div>
        <template v-if="approvalHasDetails(approval)">
          <div class="text-sm">Plan objective is mapped. Rationale:</div>
          <button type="button" class="text-xs underline text-cyberCyan" @click="approval.expanded = !approval.expanded">{{ approval.expanded ? 'Hide Details' : 'Show Details' }}</button>
          <pre v-if="approval.expanded" class="approval-details whitespace-pre-wrap text-xs data-text mt-1">{{ approvalDetails(approval) }}</pre>
        </template>
        <pre v-else class="approval-details whitespace-pre-wrap text-xs data-text">{{ approval.context }}</pre>
        <p v-if="approval.error" class="approval-error text-xs text-red-500 mt-1">{{ approval.error }}</p>
        <div class="flex gap-2 mt-3">
          <button type="button" class="px-3 py-1 rounded border border-red-500 text-red-500 font-orbitron text-[10px] disabled:opacity-40" :disabled="approval.stale" @click="submitApproval(approval, false, false)">Reject</button>
          <button type="button" class="px-3 py-1 rounded bg-green-600 text-on-success font-orbitron text-[10px] disabled:opacity-40" :disabled="approval.stale" @click="submitApproval(approval, true, false)">Accept</button>
          <button type="button" class="px-3 py-1 rounded border border-green-600 text-green-600 font-orbitron text-[10px] disabled:opacity-40" :disabled="approval.stale" @click="submitApproval(approval, true, true)">Accept Always</button>
          <button v-if="approval.stale" type="button" class="ml-auto px-3 py-1 rounded border border-lightBorder font-orbitron text-[10px]" @click="dismissApproval(approval)">Dismiss</button>
        </div>
      </div>
    </div>

    <div class="flex gap-2 px-4 py-3 border-t border-lightBorder bg-lightSec">
      <input type="text" aria-label="Chat prompt" class="chat-input flex-1 px-3 py-2 rounded border border-lightBorder data-text text-sm" style="background: var(--input-bg); color: var(--text-main)"
             placeholder="ENTER TERMINAL COMMAND OR CHAT PROMPT..." v-model="draft" @keydown.enter.prevent="canSendChat() && sendMessage()">
      <button type="button" class="px-4 py-2 rounded btn-gradient font-orbitron text-xs disabled:opacity-40" :disabled="!canSendChat()" @click="sendMessage()">Execute</button>
    </div>
  </template>
</div>`,
  dialogs: ``,
  setup(app) {
    Object.assign(app, {
      selectedChatAgent: 'Alpha',
      selectedChatSession: '',
      chatSessions: [],
      messages: [],
      draft: '',
      isThinking: false,
      showToolCalls: true,
      showThinking: true,
      pendingApprovals: [],
    });

    const DEFAULT_SESSION = 'web_default';
    const eventId = () => Date.now() + Math.random();

    // Answer texts.

    const THINK_OPENERS = ['<think>', '<|channel>thought'];
    const THINK_BLOCK = /(?:<think>|<\|channel>thought)([\s\S]*?)(?:<\/think>|<channel\|>|$)/g;

    app.extractThinking = (text) => {
      let reasoning = '';
      let rest = String(text ?? '').replace(THINK_BLOCK, (_, inner) => {
        reasoning += `${inner}\n`;
        return '';
      });
      // An opener left over (inside another block's text) still starts reasoning.
      for (const opener of THINK_OPENERS) {
        const at = rest.indexOf(opener);
        if (at >= 0) {
          reasoning += `${rest.slice(at + opener.length)}\n`;
          rest = rest.slice(0, at);
        }
      }
      return { thinking: reasoning.trim(), rest: rest.trim() };
    };

    const ANSWER_HEADERS = [
      '### Tool Results Acknowledgment & Output Generation',
      '### Tool Results Acknowledgment',
      '### Output Generation',
      '**Final Output Generation:**',
      '### Final Response',
      '### Final Output',
      '### Response',
      '### Output',
      '**Output:**',
      '**Response:**',
    ];
    const TOOL_CALL_END = '</tool_call>';

    const stripLeading = (text, prefix) => (text.startsWith(prefix) ? text.slice(prefix.length).trim() : text);

    app.splitToolAndResponse = (text) => {
      const whole = String(text ?? '');
      let split = -1;
      let header = '';
      for (const candidate of ANSWER_HEADERS) {
        const at = whole.lastIndexOf(candidate);
        if (at > split) {
          split = at;
          header = candidate;
        }
      }
      if (split >= 0) {
        let response = whole.slice(split).trim().slice(header.length).trim();
        for (const prefix of [':', '***', '---']) response = stripLeading(response, prefix);
        return { toolPart: whole.slice(0, split).trim(), response };
      }
      const end = whole.lastIndexOf(TOOL_CALL_END);
      if (end >= 0) {
        const cut = end + TOOL_CALL_END.length;
        return { toolPart: whole.slice(0, cut).trim(), response: whole.slice(cut).trim() };
      }
      return { toolPart: '', response: whole };
    };

    app.parseAssistantMessage = (baseId, text, agent) => {
      if (!text || !String(text).trim()) {
        return [{ id: `${baseId}_outcome`, role: 'assistant', agent, content: '*(No response generated)*' }];
      }
      const out = [];
      const { thinking, rest } = app.extractThinking(text);
      if (thinking) out.push({ id: `${baseId}_thinking`, role: 'thinking', agent, content: thinking, expanded: false });
      const { toolPart, response } = app.splitToolAndResponse(rest);
      if (toolPart) out.push({ id: `${baseId}_tool_trace`, role: 'tool_trace', agent, content: toolPart, expanded: false });
      if (response) out.push({ id: `${baseId}_outcome`, role: 'assistant', agent, content: response });
      return out;
    };

    // Drawing helpers.

    const twoDigits = (n) => String(n).padStart(2, '0');
    app.chatMessageTime = (message) => {
      const when = typeof message.id === 'number' && message.id > 1e12 ? new Date(message.id) : new Date();
      return `${twoDigits(when.getHours())}:${twoDigits(when.getMinutes())}`;
    };

    app.chatBubbleStyle = (message) => {
      const chat = app.appearanceSettings?.chat ?? {};
      const scale = Number(app.appearanceSettings?.layout?.paddingScale) || 1;
      const mine = message.role === 'user';
      const style = {
        padding: `${12 * scale}px`,
        marginBottom: 'var(--message-spacing, 8px)',
        maxWidth: mine ? '42rem' : '80%',
      };
      if (chat.bubbleStyle === 'border') {
        return { ...style, background: 'transparent', borderLeft: `3px solid ${mine ? 'var(--neon-purple)' : 'var(--neon-cyan)'}`, borderRadius: '8px' };
      }
      const radius = chat.roundedMessages ? 'var(--border-radius, 8px)' : '8px';
      Object.assign(style, {
        background: mine ? 'rgba(147, 51, 234, 0.12)' : 'var(--bg-sec)',
        borderLeft: `3px solid ${mine ? 'var(--neon-purple)' : 'var(--border-accent)'}`,
        borderRadius: radius,
      });
      if (chat.roundedMessages) style[mine ? 'borderTopRightRadius' : 'borderTopLeftRadius'] = '0';
      return style;
    };

    // The selected session is offered even before the session list names it.
    app.chatSessionOptions = () => {
      const sessions = [...app.chatSessions];
      if (app.selectedChatSession && !sessions.includes(app.selectedChatSession)) sessions.unshift(app.selectedChatSession);
      return sessions;
    };

    app.canSendChat = () => app.draft.trim() !== '' && !app.isThinking;

    const DETAILS_MARK = ':\n';
    app.approvalHasDetails = (approval) => approval.context.includes(DETAILS_MARK);
    app.approvalDetails = (approval) => approval.context.slice(approval.context.indexOf(DETAILS_MARK) + DETAILS_MARK.length);

    app.scrollChatToBottom = () => Vue.nextTick(() => {
      const area = document.querySelector('[data-chat-scroll]');
      if (area) area.scrollTop = area.scrollHeight;
    });

    // Sessions and history.

    app.fetchChatSessions = async (agent) => {
      try {
        const answer = await app.request(`/api/agents/${encodeURIComponent(agent)}/sessions`);
        app.chatSessions = answer.ok && Array.isArray(answer.data) ? answer.data : [DEFAULT_SESSION];
      } catch (error) {
        console.error('Failed to fetch chat sessions', error);
        app.chatSessions = [DEFAULT_SESSION];
      }
    };

    app.loadChatHistory = async (agent, session) => {
      app.messages = [];
      app.isThinking = false;
      try {
        const route = `/api/agents/${encodeURIComponent(agent)}/episodes?session_id=${encodeURIComponent(session)}`;
        const answer = await app.request(route);
        if (!answer.ok || !Array.isArray(answer.data)) return;
        // A history that arrives after another agent or session was chosen is not this one's.
        if (app.selectedChatAgent !== agent || app.selectedChatSession !== session) return;
        const loaded = [];
        for (const episode of [...answer.data].reverse()) {
          loaded.push({ id: `${episode.id}_task`, role: 'user', agent, content: episode.task });
          loaded.push(...app.parseAssistantMessage(episode.id, episode.outcome, agent));
        }
        // What was sent or streamed while the history was on its way comes after it.
        app.messages = loaded.concat(app.messages);
      } catch (error) {
        console.error('Failed to load chat history', error);
      } finally {
        app.scrollChatToBottom();
      }
    };

    app.openAgentChat = (agent) => {
      const keep = app.selectedChatAgent === agent && app.selectedChatSession === DEFAULT_SESSION && app.messages.length > 0;
      app.currentView = 'chat';
      app.showMobileSidebar = false;
      if (keep) return;
      app.selectedChatAgent = agent;
      app.isThinking = false;
      app.fetchChatSessions(agent);
      app.selectedChatSession = DEFAULT_SESSION;
      app.loadChatHistory(agent, DEFAULT_SESSION);
    };

    app.openChatView = () => {
      app.currentView = 'chat';
      app.showMobileSidebar = false;
      if (app.selectedChatAgent) app.openAgentChat(app.selectedChatAgent);
    };

    app.onChatAgentChange = () => {
      app.selectedChatSession = '';
      app.messages = [];
      if (app.selectedChatAgent) app.fetchChatSessions(app.selectedChatAgent);
    };

    app.onChatSessionChange = () => {
      if (app.selectedChatAgent && app.selectedChatSession) app.loadChatHistory(app.selectedChatAgent, app.selectedChatSession);
    };

    app.createNewChatSession = () => {
      const answer = window.prompt('Enter a custom session ID or friendly name:');
      if (!answer || !answer.trim()) return;
      const session = answer.trim().toLowerCase().replace(/\s+/g, '_');
      if (!app.chatSessions.includes(session)) app.chatSessions.push(session);
      app.selectedChatSession = session;
      app.loadChatHistory(app.selectedChatAgent, session);
    };

    // Sending and the agent's events.

    const showError = (agent, text) => {
      app.messages.push({ id: eventId(), role: 'assistant', agent, content: `⚠️ Error: ${text}` });
      app.isThinking = false;
      app.scrollChatToBottom();
    };

    app.sendMessage = async () => {
      const text = app.draft.trim();
      if (!text) return;
      const agent = app.selectedChatAgent;
      app.messages.push({ id: Date.now(), role: 'user', agent, content: text });
      app.draft = '';
      app.isThinking = true;
      app.scrollChatToBottom();
      try {
        const answer = await app.postJson('/api/chat', { message: text, agent, session_id: app.selectedChatSession });
        // The reply comes as events; a refused message would otherwise wait forever.
        if (!answer.ok) showError(agent, answer.error);
      } catch (error) {
        console.error('Failed to send chat message', error);
        showError(agent, app.UNREACHABLE);
      }
    };

    const lastStreaming = () => {
      const last = app.messages[app.messages.length - 1];
      return last && last.role === 'assistant' && last.isStreaming ? last : null;
    };

    const EVENT_HANDLERS = {
      TaskStart(e) {
        app.messages.push({ id: eventId(), role: 'tool', agent: e.agent, content: e.task });
      },
      ToolExecuted(e) {
        const content = `**Input:** \`${JSON.stringify(e.input)}\`\n\n**Output:**\n${e.output}`;
        app.messages.push({ id: eventId(), role: 'tool_trace', agent: e.agent, tool: e.tool, content, expanded: false });
      },
      TaskProgress(e) {
        const streaming = lastStreaming();
        if (streaming) streaming.content += e.chunk;
        else app.messages.push({ id: eventId(), role: 'assistant', agent: e.agent, content: e.chunk, isStreaming: true });
        app.isThinking = false;
      },
      TaskEnd(e) {
        const streaming = lastStreaming();
        if (streaming) {
          streaming.isStreaming = false;
          app.messages.pop();
        }
        app.messages.push(...app.parseAssistantMessage(Date.now(), e.result, e.agent));
        app.isThinking = false;
        if (typeof app.fetchDashboardStats === 'function') app.fetchDashboardStats();
      },
      Error(e) {
        app.messages.push({ id: Date.now(), role: 'assistant', agent: e.agent, content: `⚠️ Error: ${e.error}` });
        app.isThinking = false;
      },
      ApprovalNeeded(e) {
        // The daemon waits for one request at a time: a newer one replaces every older card's.
        for (const card of app.pendingApprovals) card.stale = true;
        app.pendingApprovals.push({ id: eventId(), approvalId: e.id, agent: e.agent, context: e.context, expanded: false, error: '', stale: false });
      },
    };

    // The event stream closed: no turn's answer and no decision's outcome will come over it,
    // so nothing waits for one any more and no card of it can be answered.
    app.endStreamWaits = () => {
      app.isThinking = false;
      const streaming = lastStreaming();
      if (streaming) streaming.isStreaming = false;
      for (const card of app.pendingApprovals) card.stale = true;
    };

    app.handleChatEvent = (payload) => {
      const key = Object.keys(EVENT_HANDLERS).find((k) => Object.hasOwn(payload, k));
      if (!key) return;
      EVENT_HANDLERS[key](payload[key]);
      app.scrollChatToBottom();
    };

    app.dismissApproval = (approval) => {
      app.pendingApprovals = app.pendingApprovals.filter((p) => p.id !== approval.id);
    };

    app.submitApproval = async (approval, approved, always) => {
      if (approval.stale) return;
      try {
        // The id ties the decision to this request, not to whatever happens to be pending.
        const answer = await app.postJson('/api/approve', { approved, always, id: approval.approvalId });
        if (!answer.ok) {
          approval.error = answer.error;
          return;
        }
        app.pendingApprovals = app.pendingApprovals.filter((p) => p.id !== approval.id);
      } catch (error) {
        console.error('Failed to submit approval', error);
        approval.error = error.message;
      }
    };
  },
});
