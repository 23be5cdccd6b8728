// The update notice, the About view's update panel, and About/Back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, openPage } from './support/browser.mjs';
import { state } from './support/fixtures.mjs';

let browser;
let o;
before(async () => {
  browser = await launch();
  o = await openPage(browser, { state: state() });
});
after(async () => {
  await o?.close();
  await browser?.close();
});

const update = (u, checks = true) =>
  o.server.setState(state({ check_updates: checks, update: { status: 'idle', version: null, progress: null, error: null, in_place: false, ...u } }));

function updateView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden && $(id).closest('[hidden]') === null;
    return {
      status: $('updates-status').textContent,
      detail: $('updates-detail').hidden ? null : $('updates-detail').textContent,
      notice: $('update-notice').hidden ? null : $('update-text').textContent,
      details: shown('update-details') ? $('update-error').textContent : null,
      install: shown('update-install') ? ($('update-install').disabled ? 'disabled' : 'enabled') : 'hidden',
      download: shown('update-download'),
      checks: $('updates-switch').getAttribute('aria-checked'),
    };
  });
}

describe('update texts', () => {
  const V = '0.12.0';
  const cases = [
    { name: 'idle with checks on', u: {}, expect: { status: 'Not checked yet.', notice: null, detail: null, checks: 'true' } },
    { name: 'idle with checks off', u: {}, checks: false, expect: { status: 'Update checks are off.', checks: 'false' } },
    { name: 'checking', u: { status: 'checking' }, expect: { status: 'Checking…', notice: null } },
    { name: 'current', u: { status: 'current' }, expect: { status: 'You have the latest version.', notice: null } },
    { name: 'unpublished', u: { status: 'unpublished' }, expect: { status: 'No release for this system has been published yet.', notice: null } },
    {
      name: 'available, installable in place',
      u: { status: 'available', version: V, in_place: true },
      expect: { status: `Version ${V} is available.`, notice: `Version ${V} is available.`, install: 'enabled', download: false, details: null },
    },
    {
      name: 'available, not installable in place',
      u: { status: 'available', version: V },
      expect: { notice: `velmo ${V} is available. Download it from velmo.durnix.ca/download and install it.`, install: 'hidden', download: true },
    },
    {
      name: 'downloading with progress',
      u: { status: 'downloading', version: V, progress: 0.426, in_place: true },
      expect: { status: `Downloading ${V}… 43%`, notice: `Downloading ${V}… 43%`, install: 'disabled', download: false },
    },
    { name: 'downloading without a known size', u: { status: 'downloading', version: V, progress: null, in_place: true },
      expect: { status: `Downloading ${V}…` } },
    { name: 'installing', u: { status: 'installing', version: V, progress: 1.0, in_place: true },
      expect: { status: `Installing ${V}…`, install: 'disabled' } },
    { name: 'a failed check', u: { status: 'error', error: 'time-out after 20 s' },
      expect: { status: 'Could not check for updates.', detail: 'time-out after 20 s', notice: null } },
    {
      name: 'a failed install',
      u: { status: 'error', version: V, error: 'signature does not match', in_place: true },
      expect: {
        status: `Version ${V} could not be installed.`, detail: 'signature does not match',
        notice: 'The update could not be installed. Download it from the site.', details: 'signature does not match',
        install: 'hidden', download: true,
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await update(c.u, c.checks ?? true);
      const got = await updateView(o.page);
      for (const [k, v] of Object.entries(c.expect)) assert.equal(got[k], v, `${c.name}: ${k}`);
    });
  }
});

describe('update and About controls', () => {
  test('install, download, site and the checks switch send their commands', async () => {
    await update({ status: 'available', version: '0.12.0', in_place: true });
    await o.clearSent();
    await o.page.click('#update-install');
    await update({ status: 'available', version: '0.12.0' });
    await o.page.click('#update-download');
    await o.page.click('#about-link');
    await o.page.click('#site-button');
    await o.page.click('#updates-switch');
    assert.deepEqual(await o.sent(), [
      { command: 'install_update', args: {} },
      { command: 'open_page', args: { page: 'download' } },
      { command: 'open_page', args: { page: 'site' } },
      { command: 'set_check_updates', args: { on: false } },
    ]);
    await o.page.click('#back-button');
  });

  test('About and Back switch views and send nothing', async () => {
    await update({});
    await o.clearSent();
    const views = () =>
      o.page.evaluate(() => ({
        main: !document.getElementById('main-view').hidden,
        about: !document.getElementById('about-view').hidden,
        link: document.getElementById('about-link').textContent,
      }));
    assert.deepEqual(await views(), { main: true, about: false, link: 'About' });
    await o.page.click('#about-link');
    assert.deepEqual(await views(), { main: false, about: true, link: 'Back' });
    const about = await o.page.textContent('#about-view');
    for (const t of [
      'v0.11.3',
      'Keeps voices, quiets the music. Audio is processed on this computer and never leaves it.',
      'Credits & licence',
      'velmo.durnix.ca',
      'Check for updates',
      'The request says which system and processor this is. No identifiers, no audio. Off means no network requests at all.',
    ]) {
      assert.ok(about.includes(t), `About shows ${t}`);
    }
    await o.page.click('#about-link');
    assert.deepEqual(await views(), { main: true, about: false, link: 'About' });
    await o.page.click('#about-link');
    await o.page.click('#back-button');
    assert.deepEqual(await views(), { main: true, about: false, link: 'About' });
    assert.deepEqual(await o.sent(), []);
  });
});
