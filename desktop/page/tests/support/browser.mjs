// Debian's chromium, headless, driven through playwright-core; one browser
// per test file and a fresh context (and page) per test.
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

const CANDIDATES = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'];

export function chromiumPath() {
  const chosen = process.env.VELMO_CHROMIUM || CANDIDATES.find((p) => existsSync(p));
  if (!chosen) throw new Error('no chromium found: run scripts/setup (Debian package "chromium")');
  return chosen;
}

// Nothing of chromium's own reaches for the network: the tests talk only to
// servers on 127.0.0.1.
const QUIET = [
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-quic', '--no-first-run', '--disable-gpu',
];

export function launch() {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: QUIET });
}

// Records every bridge call the page makes, synchronously, in the page
// itself: a test can then tell that a click sent nothing without waiting.
function recordBridgeCalls() {
  window.__sent = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = String(input);
    const at = url.indexOf('/ipc/');
    if (at >= 0) {
      const command = decodeURIComponent(url.slice(at + 5));
      if (command !== 'state') window.__sent.push({ command, args: JSON.parse(init?.body || '{}') });
      else window.__stateCalls = (window.__stateCalls || 0) + 1;
    }
    return realFetch(input, init);
  };
}

// Opens the page against a fresh fixture server. Options: the first state,
// the colour scheme, the user agent, and init scripts to run before the page.
export async function openPage(browser, options = {}) {
  const server = await startServer();
  const context = await browser.newContext({
    viewport: { width: 380, height: 640 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: 'reduce',
    userAgent: options.userAgent,
  });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  await page.addInitScript(recordBridgeCalls);
  for (const script of options.initScripts ?? []) await page.addInitScript(script);
  if (options.beforeGoto) await options.beforeGoto(page, server);
  const first = options.state ? server.setState(options.state) : null;
  await page.goto(server.url);
  if (first) await first;
  return {
    page,
    server,
    consoleErrors,
    // Commands other than "state", in the order the page sent them.
    sent: () => page.evaluate(() => window.__sent),
    clearSent: () => page.evaluate(() => (window.__sent.length = 0)),
    async close() {
      await context.close();
      await server.close();
    },
  };
}

export const text = (page, selector) => page.locator(selector).textContent();
export const isHidden = (page, selector) => page.locator(selector).evaluate((e) => e.closest('[hidden]') !== null);

// Moves a slider as an input event would and returns its label, in one
// task, so no poll can land in between.
export function moveSlider(page, id, value) {
  return page.evaluate(
    ([id, value]) => {
      const slider = document.getElementById(id);
      slider.value = value;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      return document.getElementById(`${id}-value`).textContent;
    },
    [id, value],
  );
}

// Waits on a condition, never on a guess of how long something takes.
export async function until(what, check) {
  for (let i = 0; i < 1500; i++) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}
