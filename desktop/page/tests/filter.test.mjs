// The system filter's card: what each state shows and what the controls send.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, moveSlider, openPage } from './support/browser.mjs';
import { RUNNING, state } from './support/fixtures.mjs';

let browser;
before(async () => (browser = await launch()));
after(() => browser?.close());

function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const notice = $('perm-notice');
    return {
      pill: $('pill').textContent,
      pillOn: $('pill').classList.contains('on'),
      pillWarn: $('pill').classList.contains('warn'),
      switchOn: $('filter-switch').getAttribute('aria-checked'),
      busy: $('filter-switch').classList.contains('busy'),
      sub: $('filter-sub').textContent,
      route: $('route').textContent,
      notice: notice.hidden ? null : $('perm-text').textContent,
      noticeButton: !notice.hidden && !$('perm-open').hidden,
      noticeError: notice.classList.contains('error'),
      delay: $('fact-delay').textContent,
      delayTip: $('fact-delay').title,
      cpu: $('fact-cpu').textContent,
      engine: $('fact-engine').textContent,
      hold: $('hold').disabled ? 'disabled' : 'enabled',
      version: $('version').textContent,
    };
  });
}

const DENIED_TEXT =
  'velmo needs System Audio Recording to hear what your Mac plays. Turn on velmo under Privacy & Security, then flip the switch again.';
const ASK_TEXT = 'Allow velmo to record system audio when macOS asks. The audio never leaves this Mac.';
const SILENCE_TEXT =
  'velmo is hearing digital silence. If something is playing and you hear nothing, check System Audio Recording for velmo.';
const TIP =
  "velmo adds the first figure. The second is your output device's own delay, which video players already allow for.";

describe('filter states', () => {
  const cases = [
    {
      name: 'off',
      state: {},
      expect: {
        pill: 'Off', pillOn: false, pillWarn: false, switchOn: 'false', busy: false,
        sub: 'Keep voices. Quiet the music.', route: 'Sound goes straight to your speakers.',
        notice: null, delay: '–', cpu: '–', engine: 'voice mask v6', hold: 'disabled', version: 'v0.11.3',
      },
    },
    {
      name: 'starting',
      state: { wanted: true },
      expect: { pill: 'Starting', switchOn: 'true', busy: true, route: 'Connecting to the audio system…', notice: null, hold: 'disabled' },
    },
    {
      name: 'running',
      state: RUNNING,
      expect: {
        pill: 'Filtering', pillOn: true, switchOn: 'true', busy: false, sub: 'Keeping voices. Quieting music.',
        route: 'Built-in Speakers · 48.0 kHz', delay: '~32 ms', delayTip: '', cpu: '4.2%', hold: 'enabled', notice: null,
      },
    },
    { name: 'holding the original', state: { ...RUNNING, original: true }, expect: { pill: 'Original', pillOn: false } },
    { name: 'a 44.1 kHz device', state: { ...RUNNING, sample_rate: 44100 }, expect: { route: 'Built-in Speakers · 44.1 kHz' } },
    {
      name: 'device latency of 5 ms and more is shown apart',
      state: { ...RUNNING, device_latency_ms: 12.4 },
      expect: { delay: '~32 ms + 12 ms device', delayTip: TIP },
    },
    { name: 'device latency under 5 ms is not', state: { ...RUNNING, device_latency_ms: 4.9 }, expect: { delay: '~32 ms', delayTip: '' } },
    { name: 'a session reporting no latency', state: { ...RUNNING, latency_ms: 0 }, expect: { delay: '–' } },
    {
      name: 'permission denied while off',
      state: { permission: 'denied' },
      expect: { pill: 'Off', notice: DENIED_TEXT, noticeButton: true, noticeError: false },
    },
    {
      name: 'capture not allowed, permission undecided',
      state: { wanted: true, error: 'capture not allowed', permission: 'unknown' },
      expect: { pill: 'No access', pillWarn: true, switchOn: 'false', notice: ASK_TEXT, noticeButton: true },
    },
    {
      name: 'denied with the error',
      state: { wanted: true, error: 'capture not allowed', permission: 'denied' },
      expect: { pill: 'No access', notice: DENIED_TEXT, noticeButton: true },
    },
    {
      name: 'another error',
      state: { wanted: true, error: 'AudioDeviceStart failed (\'nope\')' },
      expect: {
        pill: 'Error', pillWarn: true, switchOn: 'false', busy: false, route: 'Sound goes straight to your speakers.',
        notice: "Could not start: AudioDeviceStart failed ('nope')", noticeButton: false, noticeError: true,
      },
    },
    {
      name: 'silence over 4 s while running',
      state: { ...RUNNING, meters: { ...RUNNING.meters, silent_ms: 4010.0 } },
      expect: { notice: SILENCE_TEXT, noticeButton: true, noticeError: false },
    },
    { name: 'silence of exactly 4 s', state: { ...RUNNING, meters: { ...RUNNING.meters, silent_ms: 4000.0 } }, expect: { notice: null } },
    {
      name: 'silence is not a concern on other platforms',
      state: { ...RUNNING, platform: 'linux', meters: { ...RUNNING.meters, silent_ms: 9000.0 } },
      expect: { notice: null },
    },
    { name: 'not allowed on other platforms is a plain error', state: { wanted: true, error: 'capture not allowed', platform: 'linux' },
      expect: { pill: 'Error', notice: 'Could not start: capture not allowed' } },
  ];

  let o;
  before(async () => (o = await openPage(browser)));
  after(() => o?.close());
  for (const c of cases) {
    test(c.name, async () => {
      await o.server.setState(state(c.state));
      const got = await view(o.page);
      for (const [key, value] of Object.entries(c.expect)) assert.equal(got[key], value, `${c.name}: ${key}`);
    });
  }
});

describe('filter meters', () => {
  const meters = (page) =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const width = (id) => Number.parseFloat($(id).style.width).toFixed(1);
      return {
        in: $('in-value').textContent,
        out: $('out-value').textContent,
        voice: $('voice-value').textContent,
        inBar: width('in-bar'),
        outBar: width('out-bar'),
        voiceBar: width('voice-bar'),
      };
    });
  const at = (m) => state({ ...RUNNING, meters: { ...RUNNING.meters, ...m } });

  test('a rise shows at once; a fall moves a quarter of the way per poll (voice a fifth)', async () => {
    // Start at in -12, out -18, voice 0.5.
    const o = await openPage(browser, { state: state(RUNNING) });
    try {
      await o.server.setState(at({ in_db: -6.0, out_db: -118.6, voice: 0.25 }), { hold: true });
      // out: -18 + (-118.6 + 18) × 0.25 = -43.15; voice: 0.5 + (0.25 - 0.5) × 0.2 = 0.45.
      assert.deepEqual(await meters(o.page), {
        in: '-6 dB', out: '-43 dB', voice: '45%', inBar: '90.0', outBar: '28.1', voiceBar: '45.0',
      });
      await o.server.setState(at({ in_db: -6.0, out_db: -118.6, voice: 0.25 }), { hold: true });
      // out: -43.15 + (-118.6 + 43.15) × 0.25 = -62.01 (below the bar's -60 floor).
      const got = await meters(o.page);
      assert.equal(got.out, '-62 dB');
      assert.equal(got.outBar, '0.0');

      // Off: values show the dash at once; the bars keep falling toward
      // -120 dB and 0 (in: -6 → -34.5 dB; voice: 0.41 → 0.328).
      await o.server.setState(state(), { hold: true });
      assert.deepEqual(await meters(o.page), {
        in: '–', out: '–', voice: '–', inBar: '42.5', outBar: '0.0', voiceBar: '32.8',
      });
    } finally {
      await o.close();
    }
  });

  test('-119 dB and below show the dash, just above it a number', async () => {
    const o = await openPage(browser, { state: at({ in_db: -119.0, out_db: -118.6, voice: 0.0 }) });
    try {
      const got = await meters(o.page);
      assert.equal(got.in, '–');
      assert.equal(got.out, '-119 dB');
      assert.equal(got.voice, '0%');
    } finally {
      await o.close();
    }
  });

  test('a meter sent as null reads as silence, not as a broken page', async () => {
    const o = await openPage(browser, {
      state: state({ ...RUNNING, meters: { voice: null, in_db: null, out_db: null, load: 0.01, silent_ms: 0.0 } }),
    });
    try {
      assert.equal(await o.page.textContent('#in-value'), '–');
      assert.equal(await o.page.textContent('#voice-value'), '0%');
      assert.equal(await o.page.textContent('#pill'), 'Filtering');
      assert.deepEqual(o.consoleErrors, []);
    } finally {
      await o.close();
    }
  });
});

describe('filter controls', () => {
  test('the switch sends the opposite of what the state shows, and moves at once', async () => {
    const rows = [
      { state: {}, on: true },
      { state: { wanted: true }, on: false },
      { state: RUNNING, on: false },
      { state: { wanted: true, error: 'device vanished' }, on: true },
    ];
    const o = await openPage(browser);
    try {
      for (const row of rows) {
        await o.server.setState(state(row.state));
        await o.clearSent();
        // The click and the check run in one task, before any poll can land.
        const shown = await o.page.evaluate(() => {
          const s = document.getElementById('filter-switch');
          s.click();
          return s.getAttribute('aria-checked');
        });
        assert.equal(shown, String(row.on));
        assert.deepEqual(await o.sent(), [{ command: 'set_filter', args: { on: row.on } }]);
      }
    } finally {
      await o.close();
    }
  });

  test('the strength slider sends its value and is not moved by polls while dragged', async () => {
    const o = await openPage(browser, { state: state(RUNNING) });
    try {
      // Moved and read in one task: the fixture's next answer still says 100%.
      assert.equal(await moveSlider(o.page, 'strength', '35'), '35%');
      assert.deepEqual(await o.sent(), [{ command: 'set_strength', args: { value: 0.35 } }]);

      await o.clearSent();
      const box = await o.page.locator('#strength').boundingBox();
      const y = box.y + box.height / 2;
      await o.page.mouse.move(box.x + box.width - 2, y);
      await o.page.mouse.down();
      await o.page.mouse.move(box.x + box.width * 0.25, y, { steps: 4 });
      const dragged = await o.page.inputValue('#strength');
      assert.ok(Number(dragged) < 50, `dragged to ${dragged}`);
      await o.server.setState(state({ ...RUNNING, strength: 1.0 }));
      assert.equal(await o.page.inputValue('#strength'), dragged);
      const sent = await o.sent();
      assert.ok(sent.length > 0 && sent.every((c) => c.command === 'set_strength'));
      assert.equal(sent.at(-1).args.value, Number(dragged) / 100);

      await o.page.mouse.up();
      await o.server.setState(state({ ...RUNNING, strength: 0.8 }));
      assert.equal(await o.page.inputValue('#strength'), '80');
      assert.equal(await o.page.textContent('#strength-value'), '80%');
    } finally {
      await o.close();
    }
  });

  test('the notice button opens the privacy settings', async () => {
    const o = await openPage(browser, { state: state({ permission: 'denied' }) });
    try {
      await o.page.click('#perm-open');
      assert.deepEqual(await o.sent(), [{ command: 'open_permission_settings', args: {} }]);
    } finally {
      await o.close();
    }
  });
});

describe('hold for original', () => {
  const TRUE = { command: 'set_original', args: { on: true } };
  const FALSE = { command: 'set_original', args: { on: false } };
  let o;
  before(async () => (o = await openPage(browser, { state: state(RUNNING) })));
  after(() => o?.close());

  test('pointer press and release', async () => {
    await o.clearSent();
    await o.page.hover('#hold');
    await o.page.mouse.down();
    assert.deepEqual(await o.sent(), [TRUE]);
    await o.page.mouse.up();
    assert.deepEqual(await o.sent(), [TRUE, FALSE]);
  });

  for (const key of ['Space', 'Enter']) {
    test(`${key}: one press however long it repeats, one release`, async () => {
      await o.clearSent();
      await o.page.focus('#hold');
      await o.page.keyboard.down(key);
      await o.page.keyboard.down(key);
      await o.page.keyboard.down(key);
      assert.deepEqual(await o.sent(), [TRUE]);
      await o.page.keyboard.up(key);
      assert.deepEqual(await o.sent(), [TRUE, FALSE]);
    });
  }

  test('the window losing focus while held releases', async () => {
    await o.clearSent();
    await o.page.focus('#hold');
    await o.page.keyboard.down('Space');
    await o.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await o.page.keyboard.up('Space');
    assert.deepEqual(await o.sent(), [TRUE, FALSE]);
  });

  test('original stays held nowhere after the filter stops under a held button', async () => {
    await o.clearSent();
    await o.page.focus('#hold');
    await o.page.keyboard.down('Space');
    await o.server.setState(state());
    assert.deepEqual(await o.sent(), [TRUE, FALSE]);
    assert.equal(await o.page.isDisabled('#hold'), true);
    await o.page.keyboard.up('Space');
    assert.deepEqual(await o.sent(), [TRUE, FALSE]);
    await o.server.setState(state(RUNNING));
  });

  test('nothing is sent while the filter is off', async () => {
    await o.server.setState(state());
    await o.clearSent();
    await o.page.locator('#hold').dispatchEvent('keydown', { key: ' ' });
    await o.page.locator('#hold').dispatchEvent('pointerdown', { button: 0, pointerId: 1 });
    assert.deepEqual(await o.sent(), []);
    await o.server.setState(state(RUNNING));
  });
});
