// The operator's profile: a free-form document in five tabs, stored as JSON text, and the
// summary the server condenses from it for the agents' prompts.
'use strict';

{
  const POLL_INTERVAL_MS = 2000;
  const POLL_ATTEMPTS = 15;
  const EXPERTISE_KEYS = ['expertise_programming', 'expertise_design', 'expertise_writing'];

  function browserTimeZone() {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
    } catch {
      return '';
    }
  }

  // Key order is the order the document is written in; unknown stored keys follow these.
  function initialProfile(timezone = browserTimeZone()) {
    return {
      name: '', preferred_name: '', pronouns: '', age_range: '', country: '',
      timezone, languages: '', occupation: '', company: '', job_title: '',
      bio: '', what_ai_should_know: '', strengths: '', weaknesses: '', interests: '', values: '',
      expertise_programming: 3, expertise_design: 2, expertise_writing: 3,
      goals_priorities: '', goals_vision: '', current_work: '', biggest_challenge: '',
      success_metric: '', projects: [], shortcut_startup: '', shortcut_side_project: '',
      industry: '', skills: '', linkedin_url: '', github_url: '', education: '', experience: '',
      preferred_tone: 'direct', response_length: 'medium', explain_like: 'intermediate',
      workspace_ide_os: '', things_to_avoid: '',
      ai_correct_me: true, ai_brutally_honest: false, ai_suggest_alternatives: true,
      ai_challenge_assumptions: false,
      privacy_identity: 'always', privacy_professional: 'always', privacy_goals: 'always',
    };
  }

  function newProject() {
    return { name: '', description: '', goal: '', tech_stack: '', repository: '', status: 'Active' };
  }

  // Markup builders: the labels are this page's own constants, never data.
  const { PLAIN_LABEL: labelClass, PLAIN_INPUT: inputClass, PLAIN_ACTION } = TarvenixKit;

  function text(key, label, extra = '') {
    return `<div class="${extra}"><label for="profile-${key}" class="${labelClass}">${label}</label>
      <input id="profile-${key}" type="text" v-model="userProfile.${key}" data-field="${key}" class="${inputClass}"></div>`;
  }
  function area(key, label, rows, extra = '') {
    return `<div class="${extra}"><label for="profile-${key}" class="${labelClass}">${label}</label>
      <textarea id="profile-${key}" rows="${rows}" v-model="userProfile.${key}" data-field="${key}" class="${inputClass}"></textarea></div>`;
  }
  function choice(key, label, options) {
    const items = options.map(([value, shown]) => `<option value="${value}">${shown}</option>`).join('');
    return `<div><label for="profile-${key}" class="${labelClass}">${label}</label>
      <select id="profile-${key}" v-model="userProfile.${key}" data-field="${key}" class="${inputClass}">${items}</select></div>`;
  }
  function stars(key, label) {
    return `<div><label for="profile-${key}" class="${labelClass}">${label}</label>
      <input id="profile-${key}" type="number" min="1" max="5" v-model="userProfile.${key}" data-field="${key}" class="${inputClass}"></div>`;
  }
  function check(key, label) {
    return `<label class="flex items-center gap-2 text-sm"><input type="checkbox" v-model="userProfile.${key}" data-field="${key}"> ${label}</label>`;
  }
  function tab(id, body) {
    return `<section v-show="profileSubTab === '${id}'" data-tab="${id}" class="space-y-4">${body}</section>`;
  }
  const heading = (t) => `<h3 class="font-orbitron text-cyberCyan text-sm">${t}</h3>`;
  const sharing = [['always', 'Always Send'], ['ask', 'Ask Every Chat'], ['never', 'Never Send']];

  const TABS = [
    ['identity', '👤 Identity & Bio'], ['goals', '🎯 Goals & Projects'],
    ['professional', '💼 Professional Info'], ['communication', '📣 Preferences & AI Style'],
    ['privacy', '🔒 Privacy & Data'],
  ];

  const identityTab = tab('identity', `${heading('Identity & About Me')}
    <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
      ${text('name', 'Name *')}${text('preferred_name', 'Preferred Name')}${text('pronouns', 'Pronouns')}
      ${choice('age_range', 'Age Range', [['', 'Select...'], ['under-18', 'Under 18'], ['18-24', '18 - 24'],
        ['25-34', '25 - 34'], ['35-44', '35 - 44'], ['45-54', '45 - 54'], ['55-plus', '55+']])}
      ${text('country', 'Country')}${text('timezone', 'Timezone')}
      ${text('languages', 'Languages Spoken (comma separated)')}${text('occupation', 'Occupation')}
      ${text('company', 'Company')}${text('job_title', 'Job Title')}
      ${area('bio', 'Describe Yourself / Short Bio', 3, 'md:col-span-2')}
      ${area('what_ai_should_know', 'What should AI know about you?', 3, 'md:col-span-2')}
      ${text('strengths', 'Strengths (comma separated)')}${text('weaknesses', 'Weaknesses (comma separated)')}
      ${text('interests', 'Interests / Hobbies')}${text('values', 'Core Values')}
    </div>
    <fieldset class="border border-lightBorder rounded p-3">
      <legend class="${labelClass} px-1">Expertise Levels (1 to 5 Stars)</legend>
      <div class="grid grid-cols-3 gap-4">
        ${stars('expertise_programming', 'Programming')}${stars('expertise_design', 'Design')}${stars('expertise_writing', 'Writing')}
      </div>
    </fieldset>`);

  const projectInput = (key, hint) =>
    `<input type="text" v-model="project.${key}" placeholder="${hint}" aria-label="${hint}" class="${inputClass}">`;
  const goalsTab = tab('goals', `${heading('Goals & Context')}
    <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
      ${text('goals_priorities', 'Current Top Priorities')}${text('goals_vision', 'Long-term Vision')}
      ${area('current_work', "What you're working on now", 2, 'md:col-span-2')}
      ${text('biggest_challenge', 'Biggest Challenge')}${text('success_metric', 'Success looks like...')}
    </div>
    <fieldset class="border border-lightBorder rounded p-3 space-y-3">
      <legend class="${labelClass} px-1">Projects</legend>
      <div v-for="(project, index) in userProfile.projects" :key="index" class="relative border border-lightBorder rounded p-3 space-y-2" data-project>
        <button type="button" @click="removeProfileProject(index)" class="absolute top-1 right-2 text-red-500" title="Remove">×</button>
        <div class="grid grid-cols-1 md:grid-cols-2 gap-2">
          ${projectInput('name', 'Project Name')}${projectInput('status', 'Status (e.g. Active)')}
        </div>
        <textarea rows="2" v-model="project.description" placeholder="Description" aria-label="Description" class="${inputClass}"></textarea>
        <div class="grid grid-cols-1 md:grid-cols-2 gap-2">
          ${projectInput('tech_stack', 'Tech Stack')}${projectInput('repository', 'Repository URL')}
        </div>
      </div>
      <button type="button" @click="addProfileProject()" class="text-sm text-cyberCyan">+ Add Project Entry</button>
    </fieldset>
    <fieldset class="border border-lightBorder rounded p-3">
      <legend class="${labelClass} px-1">Frequently Used Context Shortcuts</legend>
      <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
        ${text('shortcut_startup', '"My startup"')}${text('shortcut_side_project', '"My side project"')}
      </div>
    </fieldset>`);

  const professionalTab = tab('professional', `${heading('Professional Background')}
    <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
      ${text('industry', 'Industry')}${text('skills', 'Skills (comma separated)')}
      ${text('linkedin_url', 'LinkedIn URL')}${text('github_url', 'GitHub / Website')}
      ${area('education', 'Education & Certifications', 2, 'md:col-span-2')}
      ${area('experience', 'Previous Experience & Companies', 3, 'md:col-span-2')}
    </div>`);

  const communicationTab = tab('communication', `${heading('Communication & AI Behavior')}
    <div class="grid grid-cols-1 md:grid-cols-3 gap-4">
      ${choice('preferred_tone', 'Preferred Tone', [['direct', 'Direct & Concise'], ['casual', 'Casual & Friendly'], ['formal', 'Formal & Detailed']])}
      ${choice('response_length', 'Response Length', [['very-short', 'Very Short'], ['short', 'Short'], ['medium', 'Medium'], ['detailed', 'Detailed / Comprehensive']])}
      ${choice('explain_like', 'Explain Like', [['beginner', 'Beginner'], ['intermediate', 'Intermediate / Colleague'], ['expert', 'Expert']])}
    </div>
    <div class="grid grid-cols-1 md:grid-cols-2 gap-4">
      ${text('workspace_ide_os', 'Favorite IDE / OS')}${area('things_to_avoid', 'Things AI Should Avoid', 2)}
    </div>
    <fieldset class="border border-lightBorder rounded p-3 grid grid-cols-1 md:grid-cols-2 gap-2">
      <legend class="${labelClass} px-1">AI Behavior Settings</legend>
      ${check('ai_correct_me', "Correct me when I'm wrong")}${check('ai_brutally_honest', 'Be brutally honest')}
      ${check('ai_suggest_alternatives', 'Suggest alternatives')}${check('ai_challenge_assumptions', 'Challenge assumptions')}
    </fieldset>`);

  const privacyTab = tab('privacy', `${heading('Privacy & Injection Settings')}
    <p class="text-sm text-label">Control which parts of your profile are shared with the agent. The AI-Generated Context Summary is always injected for token efficiency.</p>
    <div class="grid grid-cols-1 md:grid-cols-3 gap-4">
      ${choice('privacy_identity', 'Identity & Bio Sharing', sharing)}
      ${choice('privacy_professional', 'Professional & Resume Sharing', sharing)}
      ${choice('privacy_goals', 'Current Goals Sharing', sharing)}
    </div>`);

  const tabBar = TABS.map(([id, label]) =>
    `<button type="button" @click="profileSubTab = '${id}'" data-tab-button="${id}"
       :class="profileSubTab === '${id}' ? 'bg-gradient-to-r from-cyberPurple/30 to-cyberCyan/30 text-cyberCyan' : 'text-note hover:text-cyberCyan'"
       class="px-3 py-2 rounded text-sm font-semibold">${label}</button>`).join('');

  TarvenixKit.view({
    id: 'profile',
    template: `<div class="p-6 space-y-6">
      <div class="flex flex-wrap items-center justify-between gap-4">
        <div>
          <h2 class="font-orbitron text-2xl text-cyberCyan">User Profile Memory</h2>
          <p class="text-sm text-label font-mono">// Give agents persistent memory of your skills, goals, and style</p>
        </div>
        <button type="button" @click="saveUserProfile()" class="${PLAIN_ACTION}">Save Profile</button>
      </div>
      <div class="grid grid-cols-1 lg:grid-cols-3 gap-6">
        <div class="lg:col-span-2 bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-4 space-y-4">
          <nav class="flex flex-wrap gap-2 border-b border-lightBorder pb-2">${tabBar}</nav>
          ${identityTab}${goalsTab}${professionalTab}${communicationTab}${privacyTab}
        </div>
        <aside class="bg-lightSec dark:bg-darkSec border border-lightBorder rounded-lg p-4 space-y-3 h-fit" data-summary-card>
          <div class="flex items-center justify-between gap-2">
            <h3 class="font-orbitron text-sm text-cyberPurple">🧠 AI-Generated Context Summary</h3>
            <button type="button" @click="saveUserProfile()" class="text-xs text-cyberCyan">Regenerate</button>
          </div>
          <p class="text-xs text-label">This token-efficient summary is generated automatically from your profile fields and prepended to all system prompts.</p>
          <div v-if="isGeneratingSummary" class="flex items-center gap-2 text-sm text-cyberCyan" data-summary-busy>
            <span class="inline-block w-4 h-4 border-2 border-cyberCyan border-t-transparent rounded-full animate-spin"></span>
            Generating AI Context Summary...
          </div>
          <div v-else-if="userProfileSummary" class="text-sm whitespace-pre-wrap font-mono" data-summary>{{ userProfileSummary }}</div>
          <div v-else class="text-sm italic text-note" data-summary-empty>No context summary generated yet. Complete and save your profile to activate context compression.</div>
          <button type="button" @click="clearUserProfile()" class="text-xs text-red-500">Clear Profile</button>
        </aside>
      </div>
    </div>`,
    setup(app) {
      Object.assign(app, {
        userProfile: initialProfile(''),
        userProfileSummary: '',
        isGeneratingSummary: false,
        profileSubTab: 'identity',
      });
      // Asking the browser for its zone is the date library's first use, tens of milliseconds
      // that held up the page's first view: the start's profile takes it once its load has
      // answered (a stored zone, even an empty one, stays), or at a save before that.
      let zonePending = true;
      const takeBrowserZone = () => {
        if (!zonePending) return;
        zonePending = false;
        if (app.userProfile.timezone === '') app.userProfile.timezone = browserTimeZone();
      };
      // Only the newest save's poll may end the spinner.
      let currentPoll = null;

      function profileText() {
        takeBrowserZone();
        const document = { ...app.userProfile };
        for (const key of EXPERTISE_KEYS) {
          if (typeof document[key] !== 'number') document[key] = app.numberOrNull(document[key]);
        }
        return JSON.stringify(document);
      }

      // The summary poll after a save reads only the summary: the form may hold newer edits.
      app.fetchUserProfile = async ({ summaryOnly = false } = {}) => {
        try {
          const answer = await app.request('/api/user_profile');
          if (app.failureOf(answer) !== null || !answer.data) return;
          app.userProfileSummary = answer.data.summary ?? '';
          if (summaryOnly) return;
          const stored = answer.data.profile_json;
          if (typeof stored === 'string' && stored !== '{}') {
            const parsed = JSON.parse(stored);
            if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
              if (Object.hasOwn(parsed, 'timezone')) zonePending = false;
              Object.assign(app.userProfile, parsed);
            }
          }
        } catch (error) {
          console.error('Failed to load user profile', error);
        } finally {
          if (!summaryOnly) takeBrowserZone();
        }
      };

      function startSummaryPoll(previousSummary) {
        const poll = { attempts: 0, timer: null };
        const stop = () => {
          clearInterval(poll.timer);
          if (currentPoll === poll) {
            currentPoll = null;
            app.isGeneratingSummary = false;
          }
        };
        poll.timer = setInterval(async () => {
          poll.attempts += 1;
          const attempt = poll.attempts;
          await app.fetchUserProfile({ summaryOnly: true });
          if (app.userProfileSummary !== previousSummary || attempt >= POLL_ATTEMPTS) stop();
        }, POLL_INTERVAL_MS);
        currentPoll = poll;
      }

      app.saveUserProfile = async () => {
        if (currentPoll) clearInterval(currentPoll.timer);
        currentPoll = null;
        app.isGeneratingSummary = true;
        const previousSummary = app.userProfileSummary;
        try {
          const answer = await app.postJson('/api/user_profile', { profile_json: profileText(), summary: previousSummary || null });
          const failure = app.failureOf(answer);
          if (failure !== null) {
            app.isGeneratingSummary = false;
            window.alert('Error saving profile: ' + failure);
            return;
          }
          startSummaryPoll(previousSummary);
        } catch (error) {
          app.isGeneratingSummary = false;
          console.error('Failed to save user profile', error);
          window.alert('Error saving profile: ' + app.UNREACHABLE);
        }
      };

      app.clearUserProfile = async () => {
        if (!window.confirm('Are you sure you want to clear all user profile memory?')) return;
        zonePending = false;
        app.userProfile = initialProfile();
        app.userProfileSummary = '';
        try {
          await app.postJson('/api/user_profile', { profile_json: '{}', summary: null });
        } catch (error) {
          console.error('Failed to clear user profile', error);
        }
      };

      app.addProfileProject = () => { app.userProfile.projects.push(newProject()); };
      app.removeProfileProject = (index) => { app.userProfile.projects.splice(index, 1); };
    },
  });
}
