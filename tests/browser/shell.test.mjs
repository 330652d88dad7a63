// The shell in a real browser: offline loading, navigation, the web password, the request
// wrapper and the update banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, startFakeUpdateServer, openPage, waitFor, daemonPerFile, NAV_ITEMS } from './kit.mjs';

const rig = daemonPerFile();

const navButtons = (page) => page.locator('nav button[data-nav]');

test('the page loads with nothing from outside and switches between its views', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    await assertShellShown(page);
    // The carried fonts and the Tailwind colours bound to the theme variables are in use.
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...new Set([...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/['"]/g, '')))].sort();
    });
    assert.deepEqual(loaded.filter((f) => f === 'Orbitron' || f === 'Rajdhani'), ['Orbitron', 'Rajdhani']);
    const colours = await page.evaluate(() => {
      const probe = document.querySelector('.neon-text');
      const cyan = getComputedStyle(document.documentElement).getPropertyValue('--neon-cyan').trim();
      const sample = document.createElement('span');
      sample.className = 'text-cyberCyan';
      document.body.append(sample);
      const got = [getComputedStyle(sample).color, getComputedStyle(probe).fontFamily];
      sample.style.color = cyan;
      return [...got, getComputedStyle(sample).color];
    });
    assert.equal(colours[0], colours[2], 'text-cyberCyan follows --neon-cyan');
    assert.match(colours[1], /Orbitron/);

    for (const { id } of NAV_ITEMS) {
      await page.locator(`nav button[data-nav="${id}"]`).click();
      await page.locator(`section[data-view="${id}"]`).waitFor({ state: 'visible' });
      assert.equal(await page.locator('main > section[data-view]:visible').count(), 1, id);
      assert.match(await page.locator(`nav button[data-nav="${id}"]`).getAttribute('class'), /nav-active/);
    }
    assert.deepEqual(browser.outside, []);
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

// The views that load their own lists when shown, and a request each of those loads makes.
const LOADED_LATER = {
  heartbeat: '/api/reminders', skills: '/api/skills', credentials: '/api/credentials', tools: '/api/tools',
  channels: '/api/channels', profile: '/api/user_profile',
};

test('the lists of views off the first screen are asked for after the load, and not again for a view shown before', async () => {
  const browser = await openPage(null);
  try {
    const { page } = browser;
    // What the page asked for, in order, and where its load came.
    const seen = [];
    page.on('request', (request) => seen.push(new URL(request.url()).pathname));
    page.on('load', () => seen.push('load'));
    // The page's clock stands still until the tools view is shown, so the idle time after the
    // load comes only after that however slow the machine.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.goto(rig.daemon.url);
    await page.click('[data-nav="tools"]');
    await page.locator('section[data-view="tools"] [data-builtin-tools]').getByText('calculator', { exact: true }).waitFor();
    await page.clock.resume();
    await waitFor(() => Object.values(LOADED_LATER).every((path) => seen.includes(path)), { what: 'the lists of the views not shown' });
    const load = seen.indexOf('load');
    for (const [id, path] of Object.entries(LOADED_LATER)) {
      assert.ok(seen.indexOf(path) > load, `${id}: ${path} asked for before the load`);
    }
    assert.equal(seen.filter((path) => path === LOADED_LATER.tools).length, 1, 'the tools view shown at once loads its list once');
    assert.deepEqual(browser.errors, []);
  } finally {
    await browser.close();
  }
});

async function assertShellShown(page) {
  await navButtons(page).nth(NAV_ITEMS.length - 1).waitFor({ state: 'visible' });
  const labels = (await navButtons(page).allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
  assert.deepEqual(labels.map((l) => l.split(' ').slice(1).join(' ').toLowerCase()), NAV_ITEMS.map(({ label }) => label.toLowerCase()));
}

// Every start rewrites the interface files under the same names; a browser holding copies of a
// daemon that ran for 30 days would otherwise use them for days against the new API without
// asking. (The test page routes every request, which keeps Chromium's cache out of play, so the
// answers' policy is what is checked.)
test('every file the page loads, vendor files included, tells the browser to revalidate', async () => {
  const browser = await openPage(null);
  try {
    const { page } = browser;
    const policies = new Map();
    page.on('response', (r) => {
      const address = new URL(r.url());
      if (!address.pathname.startsWith('/api/')) policies.set(address.pathname, r.headers()['cache-control']);
    });
    await page.goto(rig.daemon.url);
    await assertShellShown(page);
    await page.evaluate(() => document.fonts.ready);
    for (const file of ['/', '/style.css', '/vendor/tailwind.css', '/vendor/page.js', '/vendor/fonts/icons.woff2']) {
      assert.ok(policies.has(file), `${file} among ${[...policies.keys()].join(' ')}`);
    }
    for (const [file, policy] of policies) assert.equal(policy, 'no-cache', file);
  } finally {
    await browser.close();
  }
});

test('the collapsed sidebar shows icons only', async () => {
  const browser = await openPage(rig.daemon.url);
  try {
    const { page } = browser;
    await navButtons(page).first().waitFor();
    await page.getByTitle('Collapse').click();
    await page.getByText('v0.1', { exact: true }).waitFor();
    // The width slides to its new value.
    const width = () => page.locator('aside.sidebar').evaluate((el) => el.getBoundingClientRect().width);
    await waitFor(async () => (await width()) === 64, { what: 'the collapsed width' });
    assert.equal(await page.getByText('Agent OS').count(), 0);
    await page.getByTitle('Expand').click();
    await page.getByText('v0.1.0 // ACTIVE').waitFor();
  } finally {
    await browser.close();
  }
});

test('with a web password the page loads only with the credentials', async () => {
  const guarded = await startDaemon({ llm: rig.llm, password: 'open sesame', provider: true });
  try {
    const challenge = await fetch(guarded.url);
    assert.equal(challenge.status, 401);
    assert.equal(challenge.headers.get('www-authenticate'), 'Basic realm="Tarvenix"');
    const refused = await openPage(null);
    try {
      // Asked for a password it does not have, the browser gives up on the page.
      await assert.rejects(refused.page.goto(guarded.url), /ERR_INVALID_AUTH_CREDENTIALS/);
      assert.equal(await navButtons(refused.page).count(), 0);
    } finally {
      await refused.close();
    }
    const admitted = await openPage(guarded.url, { password: 'open sesame' });
    try {
      await assertShellShown(admitted.page);
      // The page's own requests carry the credentials too: the agent list arrived.
      await admitted.page.locator('nav button[data-nav="chat"]').click();
      await admitted.page.locator('.chat-agent-select option', { hasText: 'Alpha' }).waitFor({ state: 'attached' });
      assert.deepEqual(admitted.outside, []);
    } finally {
      await admitted.close();
    }
  } finally {
    await guarded.stop();
  }
});

test('a page that passed the web password goes on while a local guesser makes its address wait', async () => {
  const guarded = await startDaemon({ llm: rig.llm, password: 'open sesame', provider: true });
  const admitted = await openPage(guarded.url, { password: 'open sesame' });
  const wrong = { Authorization: `Basic ${Buffer.from('x:guess').toString('base64')}` };
  let guessing = true;
  let slowed = 0;
  let guesser = null;
  try {
    try {
      await assertShellShown(admitted.page);
      // Once the page has passed, a local process guesses on.
      guesser = (async () => {
        while (guessing) {
          const answer = await fetch(guarded.url, { headers: wrong });
          await answer.arrayBuffer();
          if (answer.status === 429) slowed += 1;
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      })();
      await waitFor(() => slowed > 0, { what: 'the guesser slowed' });
      // A browser that has not passed yet waits like the guesser, right password or not.
      const fresh = await openPage(null, { password: 'open sesame' });
      try {
        const answer = await fresh.page.goto(guarded.url);
        assert.equal(answer.status(), 429);
      } finally {
        await fresh.close();
      }
      // The page that passed: its requests, a reload with its scripts and the event stream.
      const streaming = admitted.page.waitForEvent('console', { predicate: (m) => m.text() === 'Connected to Tarvenix Events WS' });
      await admitted.page.reload();
      await streaming;
      await assertShellShown(admitted.page);
      await admitted.page.locator('nav button[data-nav="chat"]').click();
      await admitted.page.locator('.chat-agent-select option', { hasText: 'Alpha' }).waitFor({ state: 'attached' });
      const cookies = await admitted.context.cookies(guarded.url);
      assert.deepEqual(cookies.map((c) => [c.name, c.httpOnly, c.sameSite]), [[`tarvenix_session_${guarded.port}`, true, 'Strict']]);
      assert.equal(await admitted.page.evaluate(() => document.cookie), '');
      assert.deepEqual(admitted.errors, []);
    } finally {
      await admitted.close();
    }
  } finally {
    guessing = false;
    await guesser;
    await guarded.stop();
  }
});

test('the request wrapper reloads on 401 and alerts on 403', async () => {
  // [status of the first update check, checks that show the outcome, alerts]
  const cases = [
    [401, 2, []],
    [403, 1, ['Network access is disabled in settings. Access denied.']],
  ];
  for (const [status, checks, alerts] of cases) {
    const browser = await openPage(null);
    try {
      const { page, context } = browser;
      let answered = 0;
      await context.route('**/api/update/check', (route) => {
        answered += 1;
        // Only the first check is refused, so a reload loop cannot hide the result.
        if (answered === 1) return route.fulfill({ status, contentType: 'application/json', body: '{"error":"no"}' });
        return route.fulfill({ status: 200, contentType: 'application/json', body: '{"success":false}' });
      });
      await page.goto(rig.daemon.url);
      // The check runs once per page load: a second one means the page was loaded again.
      await waitFor(() => answered >= checks && browser.dialogs.length >= alerts.length, { what: `the ${status} handling` });
      await navButtons(page).nth(NAV_ITEMS.length - 1).waitFor();
      assert.deepEqual(browser.dialogs.map((d) => d.message), alerts, String(status));
      assert.equal(answered, checks, String(status));
    } finally {
      await browser.close();
    }
  }
});

test('the update banner shows the offer and the outcome of the trigger', async () => {
  const offer = { success: true, update_available: true, latest_version: '0.2.0', changelog: 'Faster <b>start</b>' };
  const cases = [
    [{ status: 200, body: { success: true } }, 'Update triggered successfully! The application will download the update and restart. Please wait 5-10 seconds and refresh this page.', false],
    [{ status: 200, body: { success: false, error: 'Signature mismatch' } }, 'Failed to trigger update: Signature mismatch', true],
    [{ status: 500, body: 'oops' }, 'Error triggering update: oops', true],
  ];
  for (const [trigger, alert, bannerStays] of cases) {
    const browser = await openPage(null);
    try {
      const { page, context } = browser;
      await context.route('**/api/update/check', (route) => route.fulfill({ json: offer }));
      let triggered = 0;
      await context.route('**/api/update/trigger', (route) => {
        triggered += 1;
        const body = typeof trigger.body === 'string' ? trigger.body : JSON.stringify(trigger.body);
        return route.fulfill({ status: trigger.status, contentType: 'application/json', body });
      });
      await page.goto(rig.daemon.url);
      const banner = page.locator('.update-banner');
      await banner.getByText('⚡ New Update Available: v0.2.0 (Changelog: Faster <b>start</b>)').waitFor();

      browser.onDialog((dialog) => dialog.dismiss());
      await banner.getByRole('button', { name: 'Update Now' }).click();
      await waitFor(() => browser.dialogs.length === 1, { what: 'the confirmation' });
      assert.equal(browser.dialogs[0].message, 'Do you want to download version 0.2.0 and update now? The gateway will restart automatically.');
      assert.equal(triggered, 0, 'a refusal sends nothing');

      browser.onDialog((dialog) => dialog.accept());
      await banner.getByRole('button', { name: 'Update Now' }).click();
      await waitFor(() => browser.dialogs.length === 3, { what: 'the outcome' });
      assert.equal(browser.dialogs[2].message, alert);
      assert.equal(await banner.count(), bannerStays ? 1 : 0);
    } finally {
      await browser.close();
    }
  }
});

// The daemon under test is built without an update signing key, so its trigger refuses at
// once; the page must say so rather than announce a download that never comes.
test('Update Now shows the daemon\'s refusal when this build cannot install updates', async () => {
  const updates = await startFakeUpdateServer({ version: '99.0.0', changelog: 'Fixes' });
  const daemon = await startDaemon({ llm: rig.llm, extra: `update_server_url = ${JSON.stringify(updates.url)}` });
  const browser = await openPage(daemon.url);
  try {
    const { page } = browser;
    const banner = page.locator('.update-banner');
    await banner.getByText('⚡ New Update Available: v99.0.0 (Changelog: Fixes)').waitFor();
    browser.onDialog((dialog) => dialog.accept());
    await banner.getByRole('button', { name: 'Update Now' }).click();
    await waitFor(() => browser.dialogs.length === 2, { what: 'the outcome' });
    assert.equal(browser.dialogs[1].message, 'Failed to trigger update: This build has no update signing key, so it cannot install updates');
    assert.equal(await banner.count(), 1, 'the offer stays');
    assert.ok(!updates.requests.includes('/files/tarvenix'), 'nothing was downloaded');
    assert.deepEqual(browser.outside, []);
  } finally {
    await browser.close();
    await daemon.stop();
    await updates.stop();
  }
});

test('load time and transferred bytes of a first load', async (t) => {
  const times = [];
  let bytes = 0;
  for (let i = 0; i < 5; i += 1) {
    const browser = await openPage(null);
    try {
      const { page } = browser;
      const sizes = [];
      page.on('requestfinished', async (request) => {
        const sizesOf = await request.sizes().catch(() => null);
        if (sizesOf) sizes.push(sizesOf.responseBodySize + sizesOf.responseHeadersSize);
      });
      const start = performance.now();
      await page.goto(rig.daemon.url);
      await navButtons(page).nth(NAV_ITEMS.length - 1).waitFor({ state: 'visible' });
      times.push(performance.now() - start);
      await page.waitForLoadState('networkidle');
      if (i === 0) bytes = sizes.reduce((a, b) => a + b, 0);
      assert.deepEqual(browser.outside, []);
    } finally {
      await browser.close();
    }
  }
  times.sort((a, b) => a - b);
  t.diagnostic(`load to the last button: median ${times[2].toFixed(0)} ms of ${times.map((x) => x.toFixed(0)).join(', ')}`);
  t.diagnostic(`first load transferred ${bytes} bytes`);
});
