// Runs a view script as the page would, after the kit every view declares itself through.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const staticDir = new URL('../../src/web/static/', import.meta.url);
const kitSource = readFileSync(new URL('kit.js', staticDir), 'utf8');

// The page's global object after the view `id` ran in it: `globals` and the members of
// `globals.window` are its names, and `window` is itself, as in a browser.
export function runView(id, globals = {}) {
  const { window: own = {}, ...rest } = globals;
  const page = vm.createContext({ ...rest, ...own });
  page.window = page;
  vm.runInContext(kitSource, page);
  vm.runInContext(readFileSync(new URL(`views/${id}.js`, staticDir), 'utf8'), page);
  return page;
}
