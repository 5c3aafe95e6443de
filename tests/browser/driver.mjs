// Drives Debian's Chromium for the end-to-end tests of the agent's status page
// (tests/e2e/test_status_page.py, through tests/e2e/browser.py), and reads back which managed
// policies this Chromium says it has taken up (chrome://policy).
//
// One JSON command per line on standard input, one JSON answer per line on standard output:
//   {"id": 1, "op": "open", "colorScheme": "dark"}  ->  {"id": 1, "ok": true, "value": 1}
//   {"id": 2, "op": "goto", "page": 1, "url": "…"}  ->  {"id": 2, "ok": false, "error": "…"}
// Commands run one at a time. Every wait inside has a bound of its own; the Python side bounds
// each answer as well. Chromium's own chatter goes to standard error.
//
// Every request, response, dialog, console error and script error of a page is kept with the time
// it happened (`events`), so a test can tell where the page went, what it sent and how often.

import readline from 'node:readline';
import { chromium } from 'playwright-core';

// Debian's build, never a downloaded one. Background networking, component updates and sync
// stay off: on a machine without a route out their connections only fail, and they would show
// up as requests that are not the page's. Playwright gives each launch a fresh temporary
// --user-data-dir (it refuses one passed in args), so no profile carries over between runs.
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const LAUNCH_MS = 30000;
const STEP_MS = 15000;

const browser = await chromium.launch({
  executablePath: process.env.VOREL_CHROMIUM || '/usr/bin/chromium',
  args: FLAGS,
  headless: true,
  timeout: LAUNCH_MS,
});

const pages = new Map();
let nextPage = 1;

function pageOf(cmd) {
  const entry = pages.get(cmd.page);
  if (!entry) throw new Error(`no page ${cmd.page}`);
  return entry;
}

// What the element that has keyboard focus is, and whether its focus shows as a ring of at least
// 2px in the page's --glacier colour (an outline, or a box-shadow of that colour). Runs in the page.
function focusedInPage() {
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return null;
  const cs = getComputedStyle(el);
  const hex = getComputedStyle(document.body).getPropertyValue('--glacier').trim().toLowerCase();
  let glacier = '';
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/.exec(hex);
  if (m) {
    const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
    glacier = `rgb(${parseInt(h.slice(0, 2), 16)}, ${parseInt(h.slice(2, 4), 16)}, ${parseInt(h.slice(4, 6), 16)})`;
  }
  const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2 && cs.outlineColor === glacier;
  // A ring drawn as a shadow: one layer of that colour spread by 2px or more.
  const shadow = glacier !== '' && cs.boxShadow.split(/,(?![^(]*\))/).some((layer) => {
    const m = /^\s*(rgba?\([^)]*\))\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+([\d.]+)px\s+([\d.]+)px/.exec(layer);
    return m !== null && m[1] === glacier && parseFloat(m[5]) >= 2;
  });
  const rect = el.getBoundingClientRect();
  const label = el.getAttribute('aria-label') || (el.labels && el.labels.length ? el.labels[0].innerText : '');
  return {
    index: Array.prototype.indexOf.call(document.querySelectorAll('*'), el),
    tag: el.tagName.toLowerCase(),
    id: el.id,
    name: (label || el.innerText || el.value || '').trim(),
    open: el.tagName === 'SUMMARY' ? el.parentElement.open : null,
    ring: outline || shadow,
    style: { outline: `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineColor}`, boxShadow: cs.boxShadow, glacier },
    shown: rect.width > 0 && rect.height > 0,
  };
}

// The Chrome policies chrome://policy shows (only those with a value), with the words of its
// columns; null until the page has them. The page is custom elements in open shadow roots: the
// table of Chrome policies lists every policy this build knows and hides the unset ones, and it
// only appears once the browser has sent names and values together, so a table whose rows have
// all rendered their names is complete. Runs in the page.
function shownPolicies() {
  const app = document.querySelector('policy-app');
  const tables = app && app.shadowRoot ? [...app.shadowRoot.querySelectorAll('policy-table')] : [];
  const table = tables.find((t) => t.shadowRoot && t.shadowRoot.querySelector('h2.header')?.innerText.trim() === 'Chrome Policies');
  if (!table) return null;
  const rows = [...table.shadowRoot.querySelectorAll('policy-row')];
  if (rows.length === 0 || rows.some((r) => !r.shadowRoot?.querySelector('#name')?.textContent.trim())) return null;
  return rows.filter((r) => !r.hidden).map((r) => {
    const row = r.shadowRoot.querySelector('.policy.row');
    const cell = (name) => row.querySelector(`:scope > .${name}`).innerText.trim();
    return {
      name: row.querySelector('#name').innerText.trim(), value: cell('value'), source: cell('source'),
      scope: cell('scope'), level: cell('level'), status: cell('messages'),
    };
  });
}

const ops = {
  async open(cmd) {
    const context = await browser.newContext({
      colorScheme: cmd.colorScheme || 'light',
      reducedMotion: cmd.reducedMotion || 'no-preference',
      viewport: { width: cmd.width || 1280, height: cmd.height || 800 },
      deviceScaleFactor: cmd.scale || 1,
      locale: 'en-US',
    });
    context.setDefaultTimeout(STEP_MS);
    const page = await context.newPage();
    const events = [];
    const began = Date.now();
    const at = () => Date.now() - began;
    context.on('request', (r) => events.push({
      at: at(), kind: 'request', url: r.url(), method: r.method(), type: r.resourceType(),
      navigation: r.isNavigationRequest(), headers: r.headers(), body: r.postData(),
    }));
    context.on('requestfailed', (r) => events.push({ at: at(), kind: 'requestfailed', url: r.url(), error: r.failure()?.errorText }));
    context.on('response', async (r) => {
      const event = { at: at(), kind: 'response', url: r.url(), method: r.request().method(), status: r.status(), headers: r.headers(), body: null };
      events.push(event);
      // Answers to the page's own posts are what it shows a person; a reload may take the body
      // away first, so reading it is best effort.
      if (r.request().method() === 'POST') event.body = await r.text().catch(() => null);
    });
    page.on('websocket', (ws) => events.push({ at: at(), kind: 'request', url: ws.url(), method: 'GET', type: 'websocket' }));
    page.on('dialog', (d) => {
      events.push({ at: at(), kind: 'dialog', type: d.type(), message: d.message() });
      d.accept().catch(() => {});
    });
    page.on('console', (m) => {
      if (m.type() === 'error') events.push({ at: at(), kind: 'console', text: m.text() });
    });
    page.on('pageerror', (e) => events.push({ at: at(), kind: 'pageerror', text: String(e) }));
    const id = nextPage++;
    pages.set(id, { context, page, events });
    return id;
  },

  async goto(cmd) {
    const { page } = pageOf(cmd);
    const response = await page.goto(cmd.url, { waitUntil: 'load', timeout: STEP_MS });
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    return response ? response.status() : null;
  },

  // A JavaScript expression evaluated in the page (a promise is awaited).
  async eval(cmd) {
    return pageOf(cmd).page.evaluate(cmd.expression);
  },

  // Waits until a JavaScript expression is truthy in the page, then returns its value. Polled
  // here rather than with waitForFunction, so that a reload part way (the page reloads itself
  // after every action) only costs one turn.
  async waitFor(cmd) {
    const { page } = pageOf(cmd);
    const deadline = Date.now() + cmd.timeoutMs;
    let last = 'never evaluated';
    for (;;) {
      try {
        const value = await page.evaluate(cmd.expression);
        if (value) return value;
        last = `last value ${JSON.stringify(value)}`;
      } catch (e) {
        last = `last error: ${e.message}`;
      }
      if (Date.now() >= deadline) throw new Error(`timed out after ${cmd.timeoutMs} ms, ${last}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  },

  async press(cmd) {
    await pageOf(cmd).page.keyboard.press(cmd.key);
    return null;
  },

  async type(cmd) {
    await pageOf(cmd).page.keyboard.type(cmd.text);
    return null;
  },

  // The focused element; a ring drawn with a transition is given a moment to get there.
  async focused(cmd) {
    const { page } = pageOf(cmd);
    await page.waitForFunction(`(() => { const f = (${focusedInPage})(); return f === null || f.ring; })()`, null,
      { timeout: 1000, polling: 50 }).catch(() => {});
    return page.evaluate(focusedInPage);
  },

  async emulate(cmd) {
    await pageOf(cmd).page.emulateMedia({ colorScheme: cmd.colorScheme, reducedMotion: cmd.reducedMotion });
    return null;
  },

  async aria(cmd) {
    return pageOf(cmd).page.locator('body').ariaSnapshot({ timeout: STEP_MS });
  },

  async screenshot(cmd) {
    await pageOf(cmd).page.screenshot({ path: cmd.path, fullPage: true, animations: 'disabled', timeout: STEP_MS });
    return cmd.path;
  },

  async events(cmd) {
    return pageOf(cmd).events;
  },

  async close(cmd) {
    const { context } = pageOf(cmd);
    pages.delete(cmd.page);
    await context.close();
    return null;
  },

  // In a context of its own, opened and closed here: the page's requests never reach the events
  // of a page a test opened. Chromium reads the policy folders at start and watches them after,
  // so a file just written or removed can take a few seconds to show in a running browser.
  async policies() {
    const context = await browser.newContext({ locale: 'en-US' });
    try {
      const page = await context.newPage();
      await page.goto('chrome://policy', { waitUntil: 'load', timeout: STEP_MS });
      const rows = await page.waitForFunction(shownPolicies, null, { timeout: STEP_MS, polling: 100 })
        .catch(async (e) => {
          const shown = await page.evaluate(() => document.querySelector('policy-app')?.shadowRoot?.textContent
            .replace(/\s+/g, ' ').trim().slice(0, 500)).catch(() => '(unreadable)');
          throw new Error(`chrome://policy showed no table of Chrome policies (${e.message}); it shows: ${shown}`);
        });
      return await rows.jsonValue();
    } finally {
      await context.close();
    }
  },

  async version() {
    return browser.version();
  },
};

function answer(reply) {
  process.stdout.write(`${JSON.stringify(reply)}\n`);
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (!line.trim()) continue;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    answer({ id: null, ok: false, error: `not JSON: ${e.message}` });
    continue;
  }
  if (cmd.op === 'quit') break;
  const op = ops[cmd.op];
  if (!op) {
    answer({ id: cmd.id, ok: false, error: `unknown op ${cmd.op}` });
    continue;
  }
  try {
    answer({ id: cmd.id, ok: true, value: (await op(cmd)) ?? null });
  } catch (e) {
    answer({ id: cmd.id, ok: false, error: String(e && e.message ? e.message : e) });
  }
}
await browser.close();
