// The page as a whole: the security policy, the bridge, the poll schedule,
// the window chrome, and screenshots in both colour schemes.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch, openPage, until } from './support/browser.mjs';
import { MIC_RUNNING, RUNNING, state } from './support/fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(() => browser?.close());

// Collects the policy's refusals inside the page.
function recordViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }),
  );
}

describe('content security policy', () => {
  test('the page loads under the policy: no refusals, no errors, both fonts in use', async () => {
    const o = await openPage(browser, { state: state(RUNNING), initScripts: [recordViolations] });
    try {
      await o.page.evaluate(() => document.fonts.ready);
      const fonts = await o.page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family));
      assert.ok(fonts.some((f) => f.includes('Schibsted Grotesk')) && fonts.some((f) => f.includes('JetBrains Mono')), `loaded: ${fonts}`);
      assert.deepEqual(await o.page.evaluate(() => window.__violations), []);
      assert.deepEqual(o.consoleErrors, []);
    } finally {
      await o.close();
    }
  });

  test('an injected inline script and a style attribute are refused', async () => {
    const o = await openPage(browser, { state: state(), initScripts: [recordViolations] });
    try {
      const result = await o.page.evaluate(async () => {
        const script = document.createElement('script');
        script.textContent = 'window.__injected = true;';
        document.body.append(script);
        const pill = document.getElementById('pill');
        pill.setAttribute('style', 'color: rgb(1, 2, 3)');
        const handler = document.createElement('div');
        handler.setAttribute('onclick', 'window.__clicked = true');
        document.body.append(handler);
        handler.click();
        // Violation events are queued as tasks.
        await new Promise((r) => setTimeout(r, 0));
        await new Promise((r) => setTimeout(r, 0));
        return {
          injected: window.__injected ?? false,
          clicked: window.__clicked ?? false,
          color: getComputedStyle(pill).color,
          directives: window.__violations.map((v) => v.directive).sort(),
        };
      });
      assert.equal(result.injected, false);
      assert.equal(result.clicked, false);
      assert.notEqual(result.color, 'rgb(1, 2, 3)');
      assert.deepEqual(result.directives, ['script-src-attr', 'script-src-elem', 'style-src-attr']);
    } finally {
      await o.close();
    }
  });

  test('a request to any other address is refused', async () => {
    const o = await openPage(browser, { state: state(), initScripts: [recordViolations] });
    try {
      // Loopback, so even a broken policy sends nothing off this machine.
      const outcome = await o.page.evaluate(() =>
        fetch('http://127.0.0.2:9/probe').then(() => 'fetched', (e) => `refused: ${e.name}`),
      );
      assert.equal(outcome, 'refused: TypeError');
      const directives = await o.page.evaluate(() => window.__violations.map((v) => v.directive));
      assert.deepEqual(directives, ['connect-src']);
    } finally {
      await o.close();
    }
  });
});

describe('bridge', () => {
  test('the token from the fragment goes with every call; without it the host refuses', async () => {
    const o = await openPage(browser, { state: state() });
    try {
      await o.page.click('#filter-switch');
      await until('the command at the host', () => o.server.received.length > 0);
      assert.deepEqual(o.server.received, [{ command: 'set_filter', args: { on: true } }]);
      const status = await fetch(`${o.server.origin}/ipc/state`, { method: 'POST', body: '{}' }).then((r) => r.status);
      assert.equal(status, 403);
    } finally {
      await o.close();
    }
  });

  test('an unknown command rejects with the host\'s error', async () => {
    const o = await openPage(browser, { state: state() });
    try {
      const outcome = await o.page.evaluate(() => invoke('State', {}).then(() => 'answered', (e) => e.message));
      assert.equal(outcome, 'State: command State not found');
    } finally {
      await o.close();
    }
  });

  test('the desktop shell\'s message handler is used when present', async () => {
    // What the shell injects: a handler that answers with the result's JSON text.
    const shell = () => {
      window.__shellCalls = [];
      window.webkit = {
        messageHandlers: {
          velmo: {
            postMessage(message) {
              window.__shellCalls.push(message);
              return Promise.resolve(message.command === 'state' ? window.__shellState : 'null');
            },
          },
        },
      };
    };
    const o = await openPage(browser, { initScripts: [shell], beforeGoto: (page) => page.addInitScript(
      (s) => (window.__shellState = s), JSON.stringify(state(RUNNING)),
    ) });
    try {
      await o.page.waitForFunction(() => document.getElementById('pill').textContent === 'Filtering');
      await o.page.click('#filter-switch');
      const calls = await o.page.evaluate(() => window.__shellCalls.filter((c) => c.command !== 'state'));
      assert.deepEqual(calls, [{ command: 'set_filter', args: { on: false } }]);
      assert.equal(o.server.stateRequests.length, 0);
    } finally {
      await o.close();
    }
  });

  test('a failing "state" is logged and retried on the normal schedule', async () => {
    const o = await openPage(browser, { beforeGoto: (page, server) => server.failStateRequests(3) });
    try {
      await o.server.setState(state(RUNNING));
      const logged = o.consoleErrors.filter((e) => e.startsWith('state failed:'));
      assert.equal(logged.length, 3);
      assert.ok(logged[0].includes('state not registered yet'), logged[0]);
      assert.equal(await o.page.textContent('#pill'), 'Filtering');
      assert.equal(await o.page.isVisible('#mic-card'), true);
    } finally {
      await o.close();
    }
  });
});

describe('poll schedule', () => {
  test('80 ms after each answer while visible, 1000 ms while hidden', async () => {
    // The page's visibility is the test's to set; its timers run on a clock
    // the test steps, so nothing here depends on real time.
    const visibility = () => {
      window.__hidden = false;
      Object.defineProperty(Document.prototype, 'hidden', { get: () => window.__hidden });
      Object.defineProperty(Document.prototype, 'visibilityState', {
        get: () => (window.__hidden ? 'hidden' : 'visible'),
      });
    };
    const o = await openPage(browser, {
      initScripts: [visibility],
      beforeGoto: async (page, server) => {
        await page.clock.install({ time: Date.UTC(2026, 0, 1) });
        await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 0, 1));
        // Each answer carries its number in the version, so the test can
        // tell when the page has rendered it.
        server.setState((n) => state({ version: `0.0.${n}` })).catch(() => {});
      },
    });
    const { page } = o;
    // Waits in node: the page's own timers are frozen under the test clock.
    const rendered = (n) => until(`answer ${n} rendered`, async () => (await page.textContent('#version')) === `v0.0.${n}`);
    const calls = () => page.evaluate(() => window.__stateCalls);
    try {
      await rendered(1);
      // Hidden after the first answer: its poll was already set for 80 ms.
      await page.evaluate(() => (window.__hidden = true));
      await page.clock.runFor(79);
      assert.equal(await calls(), 1);
      await page.clock.runFor(1);
      assert.equal(await calls(), 2);
      await rendered(2);
      await page.clock.runFor(999);
      assert.equal(await calls(), 2);
      await page.clock.runFor(1);
      assert.equal(await calls(), 3);
      await rendered(3);
      // Visible again: the poll already set still waits its second, the
      // one after it is back to 80 ms.
      await page.evaluate(() => (window.__hidden = false));
      await page.clock.runFor(999);
      assert.equal(await calls(), 3);
      await page.clock.runFor(1);
      assert.equal(await calls(), 4);
      await rendered(4);
      await page.clock.runFor(79);
      assert.equal(await calls(), 4);
      await page.clock.runFor(1);
      assert.equal(await calls(), 5);
    } finally {
      await o.close();
    }
  });
});

describe('window chrome and layout', () => {
  const chrome = (page) =>
    page.evaluate(() => ({
      platform: document.body.className,
      headerTop: getComputedStyle(document.querySelector('header')).paddingTop,
      dragHeader: document.querySelector('header').hasAttribute('data-drag-region'),
      dragFooter: document.querySelector('footer').hasAttribute('data-drag-region'),
      pillEvents: getComputedStyle(document.getElementById('pill')).pointerEvents,
      aboutEvents: getComputedStyle(document.getElementById('about-link')).pointerEvents,
    }));

  test('a Mac keeps 38 px free for the window buttons; elsewhere 14 px', async () => {
    const mac = await openPage(browser, {
      state: state(),
      userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    });
    try {
      assert.deepEqual(await chrome(mac.page), {
        platform: 'macos', headerTop: '38px', dragHeader: true, dragFooter: true, pillEvents: 'none', aboutEvents: 'auto',
      });
    } finally {
      await mac.close();
    }
    const other = await openPage(browser, { state: state(), userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
    try {
      const got = await chrome(other.page);
      assert.equal(got.platform, 'other');
      assert.equal(got.headerTop, '14px');
    } finally {
      await other.close();
    }
  });

  // Everything open, long names: nothing may stick out sideways, at the
  // window's first size and at its smallest.
  const BUSY = state(
    { ...RUNNING, device: 'External USB Audio Interface with a Long Name', device_latency_ms: 12.0,
      update: { status: 'available', version: '0.12.0', progress: null, error: null, in_place: false } },
    { ...MIC_RUNNING, quality_running: 'high-quality', input: 'usb-mic', monitor_wanted: true, monitor: 'on',
      monitor_detail: 'Studio Headphones', quality_notice: true, driver_stale: true,
      inputs: [{ uid: 'usb-mic', name: 'A Very Long Microphone Name That Keeps Going', is_default: true }] },
  );
  for (const size of [{ width: 380, height: 640 }, { width: 360, height: 520 }]) {
    test(`no sideways overflow at ${size.width} × ${size.height}`, async () => {
      const o = await openPage(browser, { state: BUSY });
      try {
        await o.page.setViewportSize(size);
        await o.page.click('#sound-details summary');
        await o.page.click('#mic-settings summary');
        const overflow = await o.page.evaluate(() => {
          const wide = [];
          for (const e of document.querySelectorAll('main *')) {
            const r = e.getBoundingClientRect();
            if (r.width > 0 && r.right > document.documentElement.clientWidth + 0.5) wide.push(e.id || e.className || e.tagName);
          }
          return { page: document.documentElement.scrollWidth - document.documentElement.clientWidth, wide };
        });
        assert.deepEqual(overflow, { page: 0, wide: [] });
        // Header and footer stay in the window while the main area scrolls.
        const edges = await o.page.evaluate(() => [
          document.querySelector('header').getBoundingClientRect().top,
          document.querySelector('footer').getBoundingClientRect().bottom,
        ]);
        assert.deepEqual(edges, [0, size.height]);
      } finally {
        await o.close();
      }
    });
  }

  test('screenshots in the light and dark schemes', async () => {
    const dir = process.env.VELMO_PAGE_SHOTS || path.join(os.tmpdir(), 'velmo-page-shots');
    mkdirSync(dir, { recursive: true });
    for (const colorScheme of ['light', 'dark']) {
      const o = await openPage(browser, { state: BUSY, colorScheme, deviceScaleFactor: 2 });
      try {
        await o.page.evaluate(() => document.fonts.ready);
        await o.page.screenshot({ path: path.join(dir, `main-${colorScheme}.png`) });
        await o.page.click('#sound-details summary');
        await o.page.click('#mic-settings summary');
        await o.page.setViewportSize({ width: 380, height: 1500 });
        await o.server.setState(BUSY);
        await o.page.evaluate(() => (document.getElementById('main-view').scrollTop = 0));
        await o.page.screenshot({ path: path.join(dir, `main-open-${colorScheme}.png`) });
        await o.page.setViewportSize({ width: 380, height: 640 });
        await o.server.setState(state({}, { driver: 'missing' }));
        await o.page.click('#mic-switch');
        await o.page.screenshot({ path: path.join(dir, `confirm-${colorScheme}.png`) });
        await o.page.click('#confirm-second');
        await o.page.click('#about-link');
        await o.page.screenshot({ path: path.join(dir, `about-${colorScheme}.png`) });
      } finally {
        await o.close();
      }
    }
  });
});
