// The views' icons come from the colour font the program carries, not from a font the system
// may lack: every icon character of every view is drawn by it, none is a missing glyph.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, daemonPerFile, NAV_ITEMS } from './kit.mjs';

const VIEWS = NAV_ITEMS.map(({ id }) => id);

const rig = daemonPerFile();

// Each icon character of the visible page once, drawn alone where it stands (so in that
// element's fonts), marked for the browser's font report: [character, probe index].
const placeProbes = (page) => page.evaluate(() => {
  const icon = /\p{Extended_Pictographic}/gu;
  const placed = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent?.checkVisibility()) continue;
    for (const [character] of node.textContent.matchAll(icon)) {
      if (placed.has(character)) continue;
      const probe = document.createElement('span');
      probe.dataset.iconProbe = String(placed.size);
      probe.textContent = character;
      parent.append(probe);
      placed.set(character, placed.size);
    }
  }
  return [...placed];
});

test('every icon of every view is drawn by the carried icon font', async () => {
  const view = await openPage(rig.daemon.url);
  try {
    const cdp = await view.context.newCDPSession(view.page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    await view.page.evaluate(() => document.fonts.ready);
    const seen = new Set();
    const wrong = [];
    for (const id of VIEWS) {
      await view.page.locator(`nav button[data-nav="${id}"]`).click();
      await view.page.locator(`section[data-view="${id}"]`).waitFor({ state: 'visible' });
      const probes = await placeProbes(view.page);
      await view.page.evaluate(() => document.fonts.ready);
      const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
      for (const [character, index] of probes) {
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-icon-probe="${index}"]` });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        const drawn = fonts.filter((f) => f.glyphCount > 0);
        if (drawn.length !== 1 || !drawn[0].isCustomFont || !/emoji/i.test(drawn[0].familyName)) {
          wrong.push(`${id}: ${character} U+${character.codePointAt(0).toString(16)} drawn by ${JSON.stringify(drawn)}`);
        }
        seen.add(character);
      }
      await view.page.evaluate(() => { for (const probe of document.querySelectorAll('[data-icon-probe]')) probe.remove(); });
    }
    assert.deepEqual(wrong, []);
    // The sidebar's own icons at least.
    for (const icon of ['🎛', '💬', '⚡', '🧠', '🤖', '💓', '🩺', '🤹', '🔑', '🛠', '📢', '🎨', '👤', '⚙']) assert.ok(seen.has(icon), icon);
    assert.deepEqual(view.errors, []);
  } finally {
    await view.close();
  }
});
