// The page's first load in headless Chromium: from navigation to a usable shell (the 14 view
// buttons shown and a click on one switching the view), the bytes and the requests it took;
// beside a static page of the same size served by a bare node server, the floor.
// Run: TARVENIX_BINARY=$PWD/build/tarvenix node bench/first_load.mjs [rounds]
import http from 'node:http';
import { once } from 'node:events';
import { openPage, startDaemon, startFakeLlm } from '../tests/browser/kit.mjs';

const rounds = Number(process.argv[2] ?? 5);

// Opens `url` in a fresh browser context; `usable` waits for the page's own sign of it.
async function measure(url, usable) {
  const browser = await openPage(null);
  try {
    const { page } = browser;
    const started = performance.now();
    await page.goto(url, { waitUntil: 'commit' });
    await usable(page);
    const ms = performance.now() - started;
    const [bytes, requests] = await page.evaluate(() => {
      const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
      return [entries.reduce((sum, e) => sum + e.encodedBodySize, 0), entries.length];
    });
    return { ms, bytes, requests };
  } finally {
    await browser.close();
  }
}

const shellUsable = async (page) => {
  const nav = page.locator('nav button[data-nav]');
  await nav.nth(13).waitFor({ state: 'visible' });
  await page.locator('nav button[data-nav="chat"]').click();
  await page.locator('section[data-view="chat"]').waitFor({ state: 'visible' });
};

const floorUsable = async (page) => {
  await page.locator('#go').click();
  await page.locator('#done').waitFor({ state: 'visible' });
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function report(name, results) {
  const ms = results.map((r) => r.ms);
  console.log(`${name.padEnd(12)} median ${median(ms).toFixed(0)} ms  min ${Math.min(...ms).toFixed(0)} ms  ` +
    `max ${Math.max(...ms).toFixed(0)} ms  ${results[0].bytes} bytes  ${results[0].requests} requests`);
}

const llm = await startFakeLlm();
const daemon = await startDaemon({ llm });
const shell = [await measure(daemon.url, shellUsable)];

// One page holding as many bytes as the shell's whole first load; any other path (the
// browser's favicon) is a bare 404, as the daemon's is one of its small index page.
const padding = 'x'.repeat(Math.max(0, shell[0].bytes - 300));
const floorPage = `<!DOCTYPE html><html><head><title>floor</title></head><body>
<button id="go" onclick="document.getElementById('done').hidden = false">Go</button>
<p id="done" hidden>done</p><!-- ${padding} --></body></html>`;
const server = http.createServer((request, response) => {
  if (request.url !== '/') {
    response.writeHead(404, { 'Content-Length': 0 });
    response.end();
    return;
  }
  response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(floorPage) });
  response.end(floorPage);
});
server.listen(0, '127.0.0.1');
await once(server, 'listening');
const floorUrl = `http://127.0.0.1:${server.address().port}/`;

// The rounds alternate, so that a change of the machine's load weighs on both alike.
const floor = [await measure(floorUrl, floorUsable)];
for (let i = 1; i < rounds; i += 1) {
  shell.push(await measure(daemon.url, shellUsable));
  floor.push(await measure(floorUrl, floorUsable));
}
server.close();
await daemon.stop();
await llm.stop();

report('shell', shell);
report('static page', floor);
process.exit(0);
