// Where the page's first load spends its time: one load as bench/first_load.mjs times it,
// traced through Chromium's DevTools protocol, and the page's main thread from navigation to
// the handled click, by kind of work, with every request the page made.
// Run: TARVENIX_BINARY=$PWD/build/tarvenix node bench/first_load_trace.mjs [trace.json]
import fs from 'node:fs';
import { openPage, startDaemon, startFakeLlm } from '../tests/browser/kit.mjs';

const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'v8.execute', 'blink',
  'loading', 'toplevel', 'disabled-by-default-v8.compile'];

// The first rule an event's name matches names its kind; an event matching none is of its
// parent's kind, and a task's own time outside any named event is "task and messages".
const KINDS = [
  ['garbage collection', /GC|Scavenge|MarkCompact/],
  ['script compile', /Compile|Parse(Program|Function)|PreParse|DeserializeContext|v8\.compile/],
  ['stylesheet parse', /ParseAuthorStyleSheet|CSSParser|parseStyleSheet/],
  ['style', /UpdateLayoutTree|recalcStyle|updateStyle|Style\.UpdateTime/],
  ['layout', /Layout|InlineNode|ShapeText/],
  ['paint and composite', /Paint|Layerize|Commit$|pushPaintArtifact|UpdateLifecycle/],
  ['html parse', /ParseHTML|HTMLDocumentParser|PumpTokenizer/],
  ['script run', /EvaluateScript|FunctionCall|RunMicrotasks|TimerFire|FireAnimationFrame|EventDispatch|V8\.|v8\./],
  ['document and window', /LocalWindowProxy|ContextCreated|CommitNavigation|DocumentLoader/],
];
const kindOf = (name, parentKind) => KINDS.find(([, pattern]) => pattern.test(name))?.[0] ?? parentKind;

async function traceOneLoad(url) {
  const browser = await openPage(null);
  try {
    const { page, context } = browser;
    const session = await context.newCDPSession(page);
    const events = [];
    session.on('Tracing.dataCollected', ({ value }) => events.push(...value));
    const complete = new Promise((resolve) => { session.once('Tracing.tracingComplete', resolve); });
    await session.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: { includedCategories: CATEGORIES } });
    await page.goto(url, { waitUntil: 'commit' });
    await page.locator('nav button[data-nav]').nth(13).waitFor({ state: 'visible' });
    await page.locator('nav button[data-nav="chat"]').click();
    await page.locator('section[data-view="chat"]').waitFor({ state: 'visible' });
    await session.send('Tracing.end');
    await complete;
    return events;
  } finally {
    await browser.close();
  }
}

function report(events, origin) {
  const ours = (e) => String(e.args?.data?.url ?? e.args?.beginData?.url ?? '').startsWith(origin);
  const parse = events.find((e) => e.name === 'ParseHTML' && ours(e));
  const thread = (e) => e.pid === parse.pid && e.tid === parse.tid;
  const start = Math.min(...events.filter((e) => e.name === 'ResourceSendRequest' && ours(e)).map((e) => e.ts));
  const click = events.find((e) => thread(e) && e.name === 'EventDispatch' && e.args?.data?.type === 'click');
  const end = click.ts + click.dur;
  const at = (ts) => ((ts - start) / 1000).toFixed(0).padStart(5);

  // Complete events of the main thread nest by time; each one's own time goes to its kind.
  const slices = events.filter((e) => thread(e) && e.ph === 'X' && e.ts >= start && e.ts < end)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur)
    .map((e) => ({ name: e.name, ts: e.ts, dur: Math.min(e.dur, end - e.ts), inner: 0, kind: '' }));
  const open = [];
  const byKind = new Map();
  let busy = 0;
  for (const slice of slices) {
    while (open.length > 0 && open.at(-1).ts + open.at(-1).dur <= slice.ts) open.pop();
    const parent = open.at(-1);
    if (parent) parent.inner += slice.dur;
    else busy += slice.dur;
    slice.kind = kindOf(slice.name, parent?.kind ?? 'task and messages');
    open.push(slice);
  }
  for (const slice of slices) byKind.set(slice.kind, (byKind.get(slice.kind) ?? 0) + slice.dur - slice.inner);

  const total = end - start;
  console.log(`navigation to the handled click: ${(total / 1000).toFixed(0)} ms; main thread busy ` +
    `${(busy / 1000).toFixed(0)} ms, idle ${((total - busy) / 1000).toFixed(0)} ms`);
  for (const [kind, time] of [...byKind].sort((a, b) => b[1] - a[1])) {
    console.log(`  ${kind.padEnd(20)} ${(time / 1000).toFixed(0).padStart(5)} ms`);
  }
  for (const name of ['domContentLoadedEventEnd', 'loadEventEnd', 'firstContentfulPaint']) {
    const mark = events.find((e) => e.name === name && e.pid === parse.pid && e.ts >= start);
    if (mark) console.log(`  ${name} at ${at(mark.ts)} ms`);
  }
  console.log('requests: sent, answered, done (ms), bytes, path');
  const requests = new Map();
  for (const e of events) {
    const data = e.args?.data;
    if (!data?.requestId) continue;
    const request = requests.get(data.requestId) ?? {};
    requests.set(data.requestId, request);
    if (e.name === 'ResourceSendRequest') Object.assign(request, { url: data.url, sent: e.ts });
    if (e.name === 'ResourceReceiveResponse') request.answered = e.ts;
    if (e.name === 'ResourceFinish') Object.assign(request, { done: e.ts, bytes: data.encodedDataLength });
  }
  for (const r of [...requests.values()].filter((r) => r.url?.startsWith(origin)).sort((a, b) => a.sent - b.sent)) {
    const answered = r.answered ? at(r.answered) : '    -';
    const done = r.done ? at(r.done) : '    -';
    console.log(`  ${at(r.sent)} ${answered} ${done} ${String(r.bytes ?? '').padStart(7)} ${r.url.slice(origin.length)}`);
  }
}

const llm = await startFakeLlm();
const daemon = await startDaemon({ llm });
// The first load of a fresh browser pays for starting it; the second is the one reported.
await traceOneLoad(daemon.url);
const events = await traceOneLoad(daemon.url);
await daemon.stop();
await llm.stop();
if (process.argv[2]) fs.writeFileSync(process.argv[2], JSON.stringify(events));
report(events, daemon.url);
process.exit(0);
