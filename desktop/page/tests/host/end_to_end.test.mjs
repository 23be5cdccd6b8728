// The page against the real application core: the headless host on the
// stand-in audio hardware, serving the page compiled into the program, with
// settings in a temporary home folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, moveSlider, until } from '../support/browser.mjs';

const HOST = process.env.VELMO_HOST;
let browser;
let host;
let home;
let url;

function startHost() {
  home = mkdtempSync(path.join(os.tmpdir(), 'velmo-page-home-'));
  const env = { ...process.env, HOME: home };
  delete env.VELMO_SIM_SCENARIO;
  // No --assets: the host serves the page compiled into the program.
  host = spawn(HOST, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    host.once('exit', (code) => reject(new Error(`velmo-host exited with ${code}`)));
    host.stdout.on('data', (chunk) => {
      out += chunk;
      const line = /^velmo-host: (\S+)$/m.exec(out);
      if (line) resolve(line[1]);
    });
  });
}

const settingsFile = () => path.join(home, 'Library/Application Support/com.durnix.velmo/settings.json');
const readSettings = () => {
  try {
    return JSON.parse(readFileSync(settingsFile(), 'utf8'));
  } catch {
    return null;
  }
};

before(async () => {
  assert.ok(HOST, 'VELMO_HOST names the velmo-host program');
  url = await startHost();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (host && host.exitCode === null) {
    const exited = new Promise((r) => host.once('exit', r));
    host.kill('SIGTERM');
    await exited;
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the filter switch starts the filter; the strength slider is saved', async () => {
  const context = await browser.newContext({ viewport: { width: 380, height: 640 } });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
  });
  try {
    await page.goto(url);
    await until('the first state', async () => (await page.textContent('#pill')) === 'Off' && (await page.isVisible('#mic-card')));

    await page.click('#filter-switch');
    await until('the filter running', async () => (await page.textContent('#pill')) === 'Filtering');
    assert.equal(await page.textContent('#route'), 'Built-in Speakers · 48.0 kHz');
    assert.equal(await page.isEnabled('#hold'), true);
    assert.equal(readSettings()?.was_on, true);

    assert.equal(await moveSlider(page, 'strength', '40'), '40%');
    await until('strength 0.4 in settings.json', () => readSettings()?.strength === 0.4);
    await until('strength 0.4 in the state', async () => (await page.inputValue('#strength')) === '40');

    // The host answers an unknown command with its not-found error.
    const refused = await page.evaluate(() => invoke('State', {}).then(() => 'answered', (e) => e.message));
    assert.match(refused, /^State: /);

    await page.click('#filter-switch');
    await until('the filter off', async () => (await page.textContent('#pill')) === 'Off');
    assert.equal(readSettings()?.was_on, false);

    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  } finally {
    await context.close();
  }
});

test('the host serves the compiled-in page under the security policy, and nothing else', async () => {
  const origin = new URL(url).origin;
  const rows = [
    ['/', 'text/html; charset=utf-8'],
    ['/app.js', 'text/javascript; charset=utf-8'],
    ['/style.css', 'text/css; charset=utf-8'],
    ['/fonts/jetbrains-mono-latin-wght-normal.woff2', 'font/woff2'],
    ['/fonts/OFL-schibsted-grotesk.txt', 'text/plain; charset=utf-8'],
  ];
  for (const [file, type] of rows) {
    const r = await fetch(origin + file);
    assert.equal(r.status, 200, file);
    assert.equal(r.headers.get('content-type'), type, file);
    assert.match(r.headers.get('content-security-policy') ?? '', /^default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src /, file);
  }
  for (const file of ['/CMakeLists.txt', '/tests/page.test.mjs', '/../README.md', '/fonts/']) {
    assert.equal((await fetch(origin + file)).status, 404, file);
  }
});
