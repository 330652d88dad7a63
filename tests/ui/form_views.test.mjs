// What the profile, channels, skills, credentials and tools views send, run outside a browser
// against a recorded fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runView } from './run_view.mjs';
import { shellApp } from './shell_app.mjs';

const MASK = '••••••••';

// Runs a view script as the page would, over the shell's own helpers; every request is
// recorded and answered by `answer`.
function viewApp(id, { answer = () => ({ status: 'ok' }), confirm = true } = {}) {
  const requests = [];
  const alerts = [];
  const window = { alert: (text) => alerts.push(text), confirm: () => confirm };
  const fetch = async (path, options = {}) => {
    requests.push({ path, method: options.method || 'GET', body: options.body && JSON.parse(options.body) });
    const body = answer(path, options);
    return { ok: true, status: 200, statusText: 'OK', text: async () => JSON.stringify(body) };
  };
  const page = runView(id, { window, fetch, crypto: globalThis.crypto, console });
  const { request, postJson, failureOf, numberOrNull, SECRET_MASK } = shellApp({ fetch }).app;
  requests.length = 0;  // the shell's own start-up loads
  const app = { SECRET_MASK, numberOrNull, request, postJson, failureOf, agentsList: [], dashboardStats: { agents: [] } };
  page.TarvenixViews.find((v) => v.id === id).setup(app);
  return { app, requests, alerts, posted: () => requests.filter((r) => r.method === 'POST').map((r) => r.body) };
}

test('skill import reads the front matter', () => {
  const cases = [
    ['quoted name derives the id; body after the closing separator is the content',
      '---\nname: "Web Scraper"\ndescription: Pulls pages\n---\n\n1. Fetch\n',
      { id: 'web-scraper', name: 'Web Scraper', description: 'Pulls pages', content: '1. Fetch' }],
    ['separators inside the body stay in the content',
      '---\nname: A\n---\nbefore\n---\nafter', { id: 'a', name: 'A', description: '', content: 'before\n---\nafter' }],
    ['one separator only: everything is content',
      '---\nname: Lonely', { id: '', name: '', description: '', content: '---\nname: Lonely' }],
    ['an id line after the name wins', '---\nname: Foo\nid: custom\n---\nx', { id: 'custom', name: 'Foo', description: '', content: 'x' }],
    ['an id line before the name stays', '---\nID: first\nName: Foo\n---\nx', { id: 'first', name: 'Foo', description: '', content: 'x' }],
    ['punctuation runs become one hyphen, none at the ends', "---\nname: 'Hello,  World!'\n---\nx",
      { id: 'hello-world', name: 'Hello,  World!', description: '', content: 'x' }],
    ['carriage-return lines fill no field', '---\r\nname: Foo\r\ndescription: Bar\r\n---\r\nbody',
      { id: '', name: '', description: '', content: 'body' }],
    ['no front matter', '  plain text  ', { id: '', name: '', description: '', content: 'plain text' }],
  ];
  for (const [what, text, want] of cases) {
    const { app } = viewApp('skills');
    app.openSkillModal();
    app.skillImportContent = text;
    app.parseSkillImport();
    assert.deepEqual({ ...app.skillForm }, want, what);
  }
});

test('skill fields found once survive the front matter going away', () => {
  const { app } = viewApp('skills');
  app.openSkillModal();
  app.skillImportContent = '---\nname: Keep Me\n---\nbody';
  app.parseSkillImport();
  app.skillImportContent = 'just a body';
  app.parseSkillImport();
  assert.deepEqual({ ...app.skillForm }, { id: 'keep-me', name: 'Keep Me', description: '', content: 'just a body' });
});

test('channel saves build config_json from the form and keep unknown members', async () => {
  const stored = {
    id: 'wa', name: 'WA', channel_type: 'whatsapp', assigned_agent: null, api_token: MASK,
    config_json: JSON.stringify({ phone_number_id: '111', verify_token: MASK, app_secret: MASK, webhook_note: 'keep', allowed_senders: [4915, '4916'] }),
  };
  const cases = [
    ['a new Telegram channel ignores a phone id typed before switching', null,
      (f) => {
        Object.assign(f, { id: ' tg ', name: ' Bot ', channel_type: 'whatsapp', phone_number_id: '9' });
        f.channel_type = 'telegram';
      },
      { id: 'tg', name: 'Bot', channel_type: 'telegram', config_json: {}, assigned_agent: null, api_token: null }],
    ['an untouched WhatsApp edit sends the masks back and keeps what the form does not know', stored, () => {},
      { id: 'wa', name: 'WA', channel_type: 'whatsapp', assigned_agent: null, api_token: MASK,
        config_json: { phone_number_id: '111', verify_token: MASK, app_secret: MASK, webhook_note: 'keep', allowed_senders: ['4915', '4916'] } }],
    ['senders are taken one per line or comma-separated; an empty secret is left out', stored,
      (f) => Object.assign(f, { allowed_senders: ' 1, 2\n\n3 ', app_secret: '', assigned_agent: 'Alpha' }),
      { id: 'wa', name: 'WA', channel_type: 'whatsapp', assigned_agent: 'Alpha', api_token: MASK,
        config_json: { phone_number_id: '111', verify_token: MASK, webhook_note: 'keep', allowed_senders: ['1', '2', '3'] } }],
    ['a channel turned into Telegram drops the WhatsApp members only', stored,
      (f) => Object.assign(f, { channel_type: 'telegram', allowed_senders: '' }),
      { id: 'wa', name: 'WA', channel_type: 'telegram', assigned_agent: null, api_token: MASK, config_json: { webhook_note: 'keep' } }],
  ];
  for (const [what, channel, edit, want] of cases) {
    const { app, posted } = viewApp('channels');
    app.openChannelModal(channel);
    edit(app.channelForm);
    await app.saveChannel();
    const [body] = posted();
    assert.deepEqual({ ...body, config_json: JSON.parse(body.config_json) }, want, what);
    assert.equal(app.showChannelModal, false, what);
  }
});

test('channel failures are shown and keep the modal open', async () => {
  // A refusal comes in `error`, or with status 200 in a `status` that says so.
  const refusals = [
    [{ error: "Agent 'Alpha' is already assigned to another channel." }, "Error saving channel: Agent 'Alpha' is already assigned to another channel."],
    [{ status: 'Failed to save channel' }, 'Error saving channel: Failed to save channel'],
  ];
  for (const [body, want] of refusals) {
    const refused = viewApp('channels', { answer: () => body });
    refused.app.openChannelModal(null);
    Object.assign(refused.app.channelForm, { id: 'x', name: 'X' });
    await refused.app.saveChannel();
    assert.deepEqual(refused.alerts, [want]);
    assert.equal(refused.app.showChannelModal, true);
  }

  const blank = viewApp('channels');
  blank.app.openChannelModal(null);
  Object.assign(blank.app.channelForm, { id: '  ', name: 'X' });
  await blank.app.saveChannel();
  assert.deepEqual(blank.alerts, ['ID and Friendly Name are required.']);
  assert.equal(blank.requests.length, 0);
});

test('an agent answering another channel is not offered', () => {
  const { app } = viewApp('channels');
  app.agentsList = ['Alpha', 'Beta', 'Gamma'];
  app.channels = [{ id: 'one', assigned_agent: 'Beta' }, { id: 'two', assigned_agent: 'Gamma' }];
  app.openChannelModal(null);
  assert.deepEqual([...app.channelAgentOptions()], ['Alpha']);
  app.channelForm.id = 'two';
  assert.deepEqual([...app.channelAgentOptions()], ['Alpha', 'Gamma']);
});

test('credential saves: new ones get fresh ids and upper-case names, edits keep name, value and creation', async () => {
  const { app, posted } = viewApp('credentials', { answer: (path) => (path === '/api/credentials' ? { credentials: [] } : { status: 'ok' }) });
  app.agentsList = ['Alpha', 'Beta'];
  for (const name of ['  github token ', 'second']) {
    app.openAddCredential();
    Object.assign(app.credentialForm, { name, value_encrypted: 'plain' });
    app.credentialFormAgents = ['Beta'];  // ticked, then overridden by Everyone
    await app.saveCredential();
  }
  const [first, second] = posted();
  const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  assert.match(first.id, uuid);
  assert.match(second.id, uuid);
  assert.notEqual(first.id, second.id);
  assert.equal(first.name, 'GITHUB TOKEN');
  assert.equal(first.permitted_agents, '["*"]');

  app.openEditCredential({ id: 'c1', name: 'lower_name', description: 'd', permitted_agents: '["Beta"]', created_at: 42, created_by: 'cli' });
  assert.equal(app.credentialForm.value_encrypted, MASK);
  assert.deepEqual([...app.credentialFormAgents], ['Beta']);
  assert.equal(app.credentialEveryone, false);
  await app.saveCredential();
  const edit = posted()[2];
  assert.deepEqual({ id: edit.id, name: edit.name, value: edit.value_encrypted, created_by: edit.created_by, created_at: edit.created_at, permitted: edit.permitted_agents },
    { id: 'c1', name: 'lower_name', value: MASK, created_by: 'cli', created_at: 42, permitted: '["Beta"]' });
  assert.equal(first.created_by, 'User');
});

test('custom tool import checks only that the schema is JSON', async () => {
  const cases = [
    ['id trimmed and lower-cased', { id: ' My_Tool ', name: ' N ', script_path: ' /s.py ' }, null,
      { id: 'my_tool', name: 'N', script_path: '/s.py', is_enabled: 1, created_by: 'User' }],
    ['a bare number is JSON', { id: 'n', parameters_json: '42' }, null, { id: 'n', parameters_json: '42' }],
    ['not JSON', { id: 'bad', parameters_json: '{ nope' }, 'Invalid JSON Schema in parameters config!', null],
  ];
  for (const [what, form, alert, want] of cases) {
    const { app, posted, alerts } = viewApp('tools', { answer: () => ({ status: 'ok' }) });
    app.openToolModal();
    assert.doesNotThrow(() => JSON.parse(app.toolForm.parameters_json), 'the default schema is JSON');
    Object.assign(app.toolForm, form);
    await app.importCustomTool();
    assert.deepEqual(alerts, alert ? [alert] : [], what);
    if (want) assert.deepEqual(Object.fromEntries(Object.keys(want).map((k) => [k, posted()[0][k]])), want, what);
    else assert.equal(posted().length, 0, what);
  }
});

test('custom tool delete encodes the id in its path', async () => {
  const { app, requests } = viewApp('tools', { answer: () => ({ built_in: [], custom: [] }) });
  await app.deleteCustomTool({ id: 'a/b c' });
  assert.equal(requests.find((r) => r.method === 'DELETE').path, '/api/tools/custom/a%2Fb%20c');
});

test('profile load merges the stored document over the form', async () => {
  const stored = { name: 'Ada', zodiac: 'leo', expertise_design: 5 };
  const cases = [
    ['"{}" leaves the initial values', '{}', (doc) => assert.equal(doc.preferred_tone, 'direct')],
    ['stored members replace, missing ones stay, unknown ones follow the known', JSON.stringify(stored), (doc) => {
      assert.equal(doc.name, 'Ada');
      assert.equal(doc.expertise_design, 5);
      assert.equal(doc.projects.length, 1, 'projects kept when the stored document lacks them');
      const keys = Object.keys(doc);
      assert.equal(keys.length, 46);
      assert.equal(keys.at(-1), 'zodiac');
      assert.equal(keys[0], 'name');
    }],
  ];
  for (const [what, profileJson, check] of cases) {
    const { app } = viewApp('profile', { answer: () => ({ profile_json: profileJson, summary: null }) });
    app.addProfileProject();
    await app.fetchUserProfile();
    check(app.userProfile, what);
  }
});

test("the browser's zone is asked for once the profile's load answered, never in the set-up", async () => {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const cases = [
    ['nothing stored', () => ({ profile_json: '{}', summary: null }), zone],
    ['a stored zone stays', () => ({ profile_json: '{"timezone":"Europe/Paris"}', summary: null }), 'Europe/Paris'],
    ['a zone stored empty stays empty', () => ({ profile_json: '{"timezone":""}', summary: null }), ''],
    ['a failed load', () => ({ error: 'disk full' }), zone],
  ];
  for (const [what, answer, expected] of cases) {
    const { app } = viewApp('profile', { answer });
    assert.equal(app.userProfile.timezone, '', `${what}: set-up`);
    await app.fetchUserProfile({ summaryOnly: true });
    assert.equal(app.userProfile.timezone, '', `${what}: a summary poll`);
    await app.fetchUserProfile();
    assert.equal(app.userProfile.timezone, expected, what);
  }
  const { app, posted } = viewApp('profile', { answer: () => ({ status: 'ok' }) });
  await app.saveUserProfile();
  assert.equal(JSON.parse(posted()[0].profile_json).timezone, zone, 'a save before the load answered');
});

test('the summary poll after a save reads the summary and leaves the form as typed since', async () => {
  const { app } = viewApp('profile', { answer: () => ({ profile_json: JSON.stringify({ name: 'Stored' }), summary: 'fresh' }) });
  app.userProfile.name = 'Typed after saving';
  await app.fetchUserProfile({ summaryOnly: true });
  assert.deepEqual([app.userProfile.name, app.userProfileSummary], ['Typed after saving', 'fresh']);
});

test('profile save sends empty expertise as null and the summary as null when empty', async () => {
  const { app, posted, alerts } = viewApp('profile', { answer: () => ({ error: 'disk full' }) });
  app.userProfile.expertise_writing = '';
  app.userProfile.expertise_design = '4';
  await app.saveUserProfile();
  const [body] = posted();
  const doc = JSON.parse(body.profile_json);
  assert.deepEqual([doc.expertise_programming, doc.expertise_design, doc.expertise_writing, body.summary], [3, 4, null, null]);
  assert.equal(app.isGeneratingSummary, false);
  assert.deepEqual(alerts, ['Error saving profile: disk full']);
});

test('profile clear posts an empty document after confirming', async () => {
  const { app, posted } = viewApp('profile');
  app.userProfile.name = 'Ada';
  app.userProfileSummary = 'old';
  await app.clearUserProfile();
  assert.deepEqual(posted(), [{ profile_json: '{}', summary: null }]);
  assert.deepEqual([app.userProfile.name, app.userProfile.ai_correct_me, app.userProfileSummary], ['', true, '']);
});
