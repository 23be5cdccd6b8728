// The microphone card: visibility, the picker, quality, monitor, default
// input, the driver button and its confirmations, and the notices.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launch, moveSlider, openPage } from './support/browser.mjs';
import { MIC_RUNNING, state } from './support/fixtures.mjs';

let browser;
let o;
before(async () => {
  browser = await launch();
  o = await openPage(browser, { state: state() });
  // Everything below lives inside the collapsed settings.
  await o.page.click('#mic-settings summary');
});
after(async () => {
  await o?.close();
  await browser?.close();
});

// The light scheme's error colour, #b42318.
const ERROR_RED = 'rgb(180, 35, 24)';

const show = (mic, filter = {}, opts) => o.server.setState(state(filter, mic), opts);

function micView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => $(id).closest('[hidden]') === null;
    return {
      card: shown('mic-card'),
      switchOn: $('mic-switch').getAttribute('aria-checked'),
      busy: $('mic-switch').classList.contains('busy'),
      sub: $('mic-sub').textContent,
      guide: $('mic-guide').textContent,
      model: $('mic-model').textContent,
      qualityHint: $('quality-hint').textContent,
      qualityHintError: $('quality-hint').classList.contains('error'),
      qualityHintColor: getComputedStyle($('quality-hint')).color,
      hqChecked: $('quality-hq').checked,
      standardChecked: $('quality-standard').checked,
      hqDisabled: $('quality-hq').disabled,
      qualityNotice: shown('quality-notice'),
      monitorRow: shown('monitor-row'),
      monitorEnabled: !$('monitor-switch').disabled,
      monitorOn: $('monitor-switch').getAttribute('aria-checked'),
      monitorHint: $('monitor-hint').textContent,
      defaultRow: shown('default-row'),
      defaultOn: $('default-switch').getAttribute('aria-checked'),
      defaultHint: $('default-hint').textContent,
      driverRow: shown('driver-row'),
      first: $('driver-first').textContent,
      firstEnabled: !$('driver-first').disabled,
      second: shown('driver-second'),
      driverMessage: shown('driver-message') ? $('driver-message').textContent : null,
      driverMessageError: $('driver-message').classList.contains('error'),
      driverMessageColor: getComputedStyle($('driver-message')).color,
      notice: shown('mic-notice') ? $('mic-notice-text').textContent : null,
      noticeButton: shown('mic-notice-open'),
      noticeError: $('mic-notice').classList.contains('error'),
    };
  });
}

function runCases(cases) {
  for (const c of cases) {
    test(c.name, async () => {
      if (c.mic === null) {
        const s = state(c.filter ?? {});
        s.mic = null;
        await o.server.setState(s);
      } else {
        await show(c.mic, c.filter);
      }
      const got = await micView(o.page);
      for (const [key, value] of Object.entries(c.expect)) assert.equal(got[key], value, `${c.name}: ${key}`);
    });
  }
}

describe('card, switch, guidance and model line', () => {
  runCases([
    { name: 'no microphone view hides the card', mic: null, expect: { card: false, notice: null } },
    {
      name: 'an unsupported driver hides the card and its notice',
      mic: { driver: 'unsupported', wanted: true, error: 'microphone not allowed' },
      expect: { card: false, notice: null },
    },
    {
      name: 'off',
      mic: {},
      expect: {
        card: true, switchOn: 'false', busy: false, sub: 'Clearer voice for calls.',
        guide: 'Turn on for clearer calls.', model: 'voice mask (mic)', notice: null,
      },
    },
    { name: 'starting', mic: { wanted: true }, expect: { switchOn: 'true', busy: true, guide: 'Starting…' } },
    {
      name: 'running',
      mic: MIC_RUNNING,
      expect: {
        switchOn: 'true', busy: false, sub: 'Your voice, with less noise.',
        guide: 'Choose “velmo Microphone” in your call app.',
        model: 'voice mask (mic) · ~26 ms (engine 20 + system 6 ms)',
      },
    },
    {
      name: 'an error while still wanted does not show as off',
      mic: { wanted: true, error: 'input device vanished' },
      expect: { switchOn: 'true', busy: false, notice: 'Microphone: input device vanished', noticeError: true, noticeButton: false },
    },
    {
      name: 'pending until the driver loads, with the route',
      mic: { mic_pending: true, driver: 'not-loaded', driver_route: 'Waiting for macOS to load the driver.' },
      expect: {
        switchOn: 'true', busy: true,
        guide: 'Waiting for macOS to load the driver. Microphone turns on as soon as it loads.',
      },
    },
    {
      name: 'a route without pending',
      mic: { driver: 'not-loaded', driver_route: 'Restart audio to load it.' },
      expect: { switchOn: 'false', guide: 'Restart audio to load it.' },
    },
    { name: 'a running microphone ignores the route', mic: { ...MIC_RUNNING, driver_route: 'Restart audio to load it.' },
      expect: { guide: 'Choose “velmo Microphone” in your call app.' } },
    { name: 'a driver job starting the microphone', mic: { driver_action: 'install', driver_phase: 'starting', driver_starting_mic: true },
      expect: { switchOn: 'true', busy: true, guide: 'Starting the microphone…' } },
  ]);
});

describe('latency text', () => {
  const cases = [
    [56.4, 40.0, 'voice mask (mic) · ~56 ms (engine 40 + system 16 ms)'],
    [56.4, 0.0, 'voice mask (mic) · ~56 ms'],
    [56.4, null, 'voice mask (mic) · ~56 ms'],
    // Parts are rounded first: 40.4 → 40 and 15.2 → 15 add up to the 55 shown.
    [55.6, 40.4, 'voice mask (mic) · ~55 ms (engine 40 + system 15 ms)'],
    [30.0, 40.2, 'voice mask (mic) · ~40 ms (engine 40 + system 0 ms)'],
    [null, null, 'voice mask (mic)'],
  ];
  for (const [latency, engine, expected] of cases) {
    test(`latency ${latency}, engine ${engine}`, async () => {
      await show({ ...MIC_RUNNING, latency_ms: latency, engine_latency_ms: engine });
      assert.equal(await o.page.textContent('#mic-model'), expected);
    });
  }
  test('High quality running names its engine', async () => {
    await show({ ...MIC_RUNNING, quality_running: 'high-quality', latency_ms: 46.0, engine_latency_ms: 40.0 });
    assert.equal(await o.page.textContent('#mic-model'), 'DeepFilterNet3 · ~46 ms (engine 40 + system 6 ms)');
  });
  test('no latency while off', async () => {
    await show({ latency_ms: 56.4, engine_latency_ms: 40.0 });
    assert.equal(await o.page.textContent('#mic-model'), 'voice mask (mic)');
  });
});

describe('quality', () => {
  const OWN = 'Our own model: the lowest delay, lighter on CPU.';
  const HQ =
    'Uses DeepFilterNet3, an open-source noise suppressor. Adds 20 ms more delay than Standard and uses about 3% of one CPU core (Standard: under 2%).';
  runCases([
    { name: 'High quality chosen, not running yet', mic: { quality: 'high-quality' },
      expect: { hqChecked: true, standardChecked: false, qualityHint: OWN, qualityHintError: false, hqDisabled: false } },
    { name: 'High quality running', mic: { ...MIC_RUNNING, quality_running: 'high-quality' }, expect: { qualityHint: HQ } },
    {
      name: 'a note while High quality is chosen but not running',
      mic: { quality_note: 'the High-quality model file is damaged', quality_notice: true },
      expect: {
        qualityHint: 'The High-quality model file is damaged.', qualityHintError: true, qualityHintColor: ERROR_RED, qualityNotice: false,
      },
    },
    {
      name: 'not available, Standard chosen',
      mic: { quality: 'standard', quality_hq_available: false },
      expect: { qualityHint: 'High quality is not available in this copy of velmo.', hqDisabled: true, standardChecked: true },
    },
    { name: 'not available but chosen: still selectable', mic: { quality: 'high-quality', quality_hq_available: false },
      expect: { hqDisabled: false, hqChecked: true } },
    { name: 'the one-time notice', mic: { quality_notice: true }, expect: { qualityNotice: true } },
    { name: 'no notice with Standard chosen', mic: { quality: 'standard', quality_notice: true }, expect: { qualityNotice: false } },
  ]);

  test('a clicked radio holds until the state agrees, then follows the state', async () => {
    await show({ quality: 'high-quality' });
    await o.clearSent();
    await o.page.click('label:has(#quality-standard)');
    assert.deepEqual(await o.sent(), [{ command: 'set_mic_quality', args: { quality: 'standard' } }]);
    await show({ quality: 'high-quality' });
    let got = await micView(o.page);
    assert.equal(got.standardChecked, true);
    await show({ quality: 'standard' });
    await show({ quality: 'high-quality' });
    got = await micView(o.page);
    assert.equal(got.hqChecked, true);
  });

  test('the arrow keys move between the radios', async () => {
    await show({ quality: 'standard' });
    await o.clearSent();
    await o.page.focus('#quality-standard');
    await o.page.keyboard.press('ArrowLeft');
    assert.deepEqual(await o.sent(), [{ command: 'set_mic_quality', args: { quality: 'high-quality' } }]);
    await show({ quality: 'high-quality' });
  });

  test('"Got it" answers the notice for this page', async () => {
    await show({ quality_notice: true });
    await o.clearSent();
    await o.page.click('#quality-got-it');
    assert.deepEqual(await o.sent(), [{ command: 'dismiss_mic_quality_notice', args: {} }]);
    await show({ quality_notice: true });
    assert.equal((await micView(o.page)).qualityNotice, false);
  });
});

describe('hear yourself and default input', () => {
  runCases([
    { name: 'monitor unsupported hides the row', mic: { monitor_supported: false }, expect: { monitorRow: false } },
    { name: 'monitor off, microphone off', mic: {}, expect: { monitorRow: true, monitorEnabled: false, monitorHint: 'Headphones only' } },
    { name: 'monitor playing', mic: { ...MIC_RUNNING, monitor_wanted: true, monitor: 'on', monitor_detail: 'Studio Headphones' },
      expect: { monitorEnabled: true, monitorOn: 'true', monitorHint: 'Playing to Studio Headphones' } },
    { name: 'monitor on a speaker', mic: { ...MIC_RUNNING, monitor_wanted: true, monitor: 'needs-headphones', monitor_detail: 'Desk Speakers' },
      expect: { monitorHint: 'Plug in headphones (Desk Speakers is a speaker)' } },
    { name: 'monitor failed', mic: { ...MIC_RUNNING, monitor_wanted: true, monitor: 'failed', monitor_detail: 'output vanished' },
      expect: { monitorHint: 'Could not play: output vanished' } },
    { name: 'default input unsupported hides the row', mic: { default_input: { supported: false } }, expect: { defaultRow: false } },
    { name: 'default input off', mic: {}, expect: { defaultRow: true, defaultOn: 'false', defaultHint: 'Switches back when turned off.' } },
    { name: 'default input wanted, microphone off', mic: { default_input: { wanted: true } },
      expect: { defaultOn: 'true', defaultHint: 'Applies while Microphone is on.' } },
    { name: 'default input wanted while running', mic: { ...MIC_RUNNING, default_input: { wanted: true } },
      expect: { defaultHint: 'Switching microphone…' } },
    { name: 'default input managed', mic: { ...MIC_RUNNING, default_input: { wanted: true, managing: true } },
      expect: { defaultHint: 'Calls use your cleaned microphone.' } },
    { name: 'a note wins', mic: { default_input: { wanted: true, managing: true, note: 'Handed back to “USB Microphone” after a crash.' } },
      expect: { defaultHint: 'Handed back to “USB Microphone” after a crash.' } },
  ]);

  test('the switches send their toggled position', async () => {
    await show({ ...MIC_RUNNING, monitor_wanted: false });
    await o.clearSent();
    await o.page.click('#monitor-switch');
    await o.page.click('#default-switch');
    assert.deepEqual(await o.sent(), [
      { command: 'set_mic_monitor', args: { on: true } },
      { command: 'set_mic_default_input', args: { on: true } },
    ]);
  });
});

describe('input picker', () => {
  const options = () =>
    o.page.evaluate(() => {
      const p = document.getElementById('mic-input');
      return { options: [...p.options].map((x) => [x.textContent, x.value]), value: p.value };
    });

  test('system default names the marked input; a missing saved input stays selected', async () => {
    await show({ input: 'usb-mic' });
    assert.deepEqual(await options(), {
      options: [['System default (Built-in Microphone)', ''], ['Built-in Microphone', 'builtin-mic'], ['USB Microphone', 'usb-mic']],
      value: 'usb-mic',
    });
    await show({ input: 'gone-mic', inputs: [{ uid: 'usb-mic', name: 'USB Microphone', is_default: false }] });
    assert.deepEqual(await options(), {
      options: [['System default', ''], ['USB Microphone', 'usb-mic'], ['Disconnected microphone', 'gone-mic']],
      value: 'gone-mic',
    });
  });

  test('device names are text, never markup', async () => {
    const name = '<img src=x onerror="window.__pwned=1">Mic';
    await show({ inputs: [{ uid: 'odd', name, is_default: true }] });
    const got = await options();
    assert.equal(got.options[1][0], name);
    assert.equal(await o.page.evaluate(() => window.__pwned), undefined);
  });

  test('choosing sends the UID, and null for the system default', async () => {
    await show({ input: null });
    await o.clearSent();
    await o.page.selectOption('#mic-input', 'usb-mic');
    await o.page.selectOption('#mic-input', '');
    assert.deepEqual(await o.sent(), [
      { command: 'set_mic_input', args: { uid: 'usb-mic' } },
      { command: 'set_mic_input', args: { uid: null } },
    ]);
  });

  test('not rebuilt while it has the keyboard focus', async () => {
    await show({ input: null });
    await o.page.focus('#mic-input');
    const before = await options();
    await show({ inputs: [{ uid: 'new-mic', name: 'New Microphone', is_default: true }] });
    assert.deepEqual(await options(), before);
    await o.page.focus('#mic-switch');
    await show({ inputs: [{ uid: 'new-mic', name: 'New Microphone', is_default: true }] });
    assert.deepEqual((await options()).options, [['System default (New Microphone)', ''], ['New Microphone', 'new-mic']]);
  });
});

describe('driver button, job texts and message', () => {
  const NO_DRIVER = 'This build has no driver inside it. Use install.sh from the velmo download.';
  runCases([
    { name: 'installed', mic: {}, expect: { driverRow: true, first: 'Uninstall driver', firstEnabled: true, second: false, driverMessage: '' } },
    { name: 'missing, driver inside', mic: { driver: 'missing' }, expect: { first: 'Install driver', firstEnabled: true, second: false } },
    { name: 'missing, no driver inside', mic: { driver: 'missing', driver_bundled: false },
      expect: { first: 'Install driver', firstEnabled: false, driverMessage: NO_DRIVER } },
    { name: 'installed and older', mic: { driver_stale: true }, expect: { first: 'Update driver', firstEnabled: true, second: true } },
    { name: 'older, nothing inside to update with', mic: { driver_stale: true, driver_bundled: false }, expect: { first: 'Uninstall driver', second: false } },
    { name: 'not loaded', mic: { driver: 'not-loaded' }, expect: { first: 'Restart audio', second: true } },
    { name: 'not needed', mic: { driver: 'not-needed' }, expect: { driverRow: false, driverMessage: null } },
    { name: 'installing, asking for the password', mic: { driver_action: 'install', driver_phase: 'prompt' },
      expect: { first: 'Installing…', firstEnabled: false, guide: 'Installing the driver… (macOS asks for your password)' } },
    { name: 'installing, waiting for the load', mic: { driver_action: 'install', driver_phase: 'loading' },
      expect: { guide: 'Waiting for macOS to load velmo Microphone…' } },
    { name: 'installing, other phase', mic: { driver_action: 'install', driver_phase: null }, expect: { guide: 'Installing the driver…' } },
    { name: 'removing', mic: { driver_action: 'uninstall', driver_phase: 'prompt' },
      expect: { first: 'Removing…', firstEnabled: false, guide: 'Removing the driver… (macOS asks for your password)' } },
    { name: 'restarting, asking for the password', mic: { driver_action: 'restart', driver_phase: 'prompt' },
      expect: { first: 'Restarting audio…', guide: 'Restarting audio… (macOS asks for your password)' } },
    { name: 'restarting, waiting', mic: { driver_action: 'restart', driver_phase: 'loading' }, expect: { guide: 'Waiting for macOS to load velmo Microphone…' } },
    { name: 'restarting, starting', mic: { driver_action: 'restart', driver_phase: 'starting' }, expect: { guide: 'Starting the microphone…' } },
    { name: 'restarting, other phase', mic: { driver_action: 'restart', driver_phase: null }, expect: { guide: 'Restarting audio…' } },
    { name: 'an unknown job', mic: { driver_action: 'repair' }, expect: { first: 'Working…', firstEnabled: false } },
    { name: 'a job message', mic: { driver_message: 'The driver is installed.' }, expect: { driverMessage: 'The driver is installed.', driverMessageError: false } },
    { name: 'a failed job', mic: { driver_message: 'The administrator prompt was cancelled.', driver_error: true },
      expect: { driverMessage: 'The administrator prompt was cancelled.', driverMessageError: true, driverMessageColor: ERROR_RED } },
  ]);

  const clicks = [
    { name: 'Restart audio', mic: { driver: 'not-loaded' }, button: '#driver-first', command: 'restart_audio' },
    { name: 'Update driver', mic: { driver_stale: true }, button: '#driver-first', command: 'install_driver' },
    { name: 'Install driver', mic: { driver: 'missing' }, button: '#driver-first', command: 'install_driver' },
    { name: 'Uninstall driver', mic: {}, button: '#driver-first', command: 'uninstall_driver' },
    { name: 'the second button', mic: { driver: 'not-loaded' }, button: '#driver-second', command: 'uninstall_driver' },
  ];
  for (const c of clicks) {
    test(`${c.name} sends ${c.command}`, async () => {
      await show(c.mic);
      await o.clearSent();
      await o.page.click(c.button);
      assert.deepEqual(await o.sent(), [{ command: c.command, args: {} }]);
    });
  }
});

describe('turning the microphone on: confirmations', () => {
  const ASK = 'macOS will ask for your password. Audio pauses for ~2 s.';
  const PAUSE = ' The music filter pauses too and turns back on by itself.';
  const dialog = () =>
    o.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return $('confirm').open
        ? { title: $('confirm-title').textContent, text: $('confirm-text').textContent,
            primary: $('confirm-primary').textContent, second: $('confirm-second').textContent,
            focus: document.activeElement.id }
        : null;
    });

  const prompts = [
    {
      name: 'driver missing',
      mic: { driver: 'missing' },
      dialog: { title: 'Install the velmo Microphone driver?', text: `velmo needs to install a small audio driver so call apps can use your cleaned mic. ${ASK}`,
        primary: 'Install and turn on', second: 'Cancel' },
      yes: 'install_driver_and_start',
      no: [],
    },
    {
      name: 'not loaded, with the filter on',
      mic: { driver: 'not-loaded', filter_on: true },
      dialog: { title: 'Restart macOS audio?',
        text: `The velmo Microphone driver is installed, but macOS has not loaded it yet. Restarting audio loads it. ${ASK}${PAUSE}`,
        primary: 'Restart audio and turn on', second: 'Cancel' },
      yes: 'restart_audio_and_start',
      no: [],
    },
    {
      name: 'not loaded and older',
      mic: { driver: 'not-loaded', driver_stale: true },
      dialog: { title: 'Update the velmo Microphone driver?',
        text: `An older velmo audio driver is installed, but macOS has not loaded it. Updating replaces it and restarts audio. ${ASK}`,
        primary: 'Update and turn on', second: 'Cancel' },
      yes: 'install_driver_and_start',
      no: [],
    },
    {
      name: 'not loaded, older, nothing inside: restart',
      mic: { driver: 'not-loaded', driver_stale: true, driver_bundled: false },
      dialog: { title: 'Restart macOS audio?', primary: 'Restart audio and turn on', second: 'Cancel' },
      yes: 'restart_audio_and_start',
      no: [],
    },
    {
      name: 'installed and older',
      mic: { driver_stale: true },
      dialog: { title: 'Update the velmo Microphone driver?', text: `This version of velmo comes with a newer audio driver. ${ASK}`,
        primary: 'Update and turn on', second: 'Use the current one' },
      yes: 'install_driver_and_start',
      no: [{ command: 'set_mic', args: { on: true } }],
    },
  ];

  for (const p of prompts) {
    for (const answer of ['primary', 'second', 'Escape']) {
      test(`${p.name}: ${answer}`, async () => {
        await show(p.mic);
        await o.clearSent();
        await o.page.click('#mic-switch');
        const shown = await dialog();
        assert.ok(shown, 'the dialog is open');
        for (const [k, v] of Object.entries(p.dialog)) assert.equal(shown[k], v, k);
        assert.equal(shown.focus, 'confirm-primary');
        assert.deepEqual(await o.sent(), []);
        if (answer === 'Escape') await o.page.keyboard.press('Escape');
        else await o.page.click(`#confirm-${answer}`);
        assert.equal(await dialog(), null);
        assert.equal(await o.page.evaluate(() => document.activeElement.id), 'mic-switch');
        const expected = answer === 'primary' ? [{ command: p.yes, args: {} }] : p.no;
        assert.deepEqual(await o.sent(), expected);
        if (expected.length === 0) assert.equal(await o.page.getAttribute('#mic-switch', 'aria-checked'), 'false');
      });
    }
  }

  const direct = [
    { name: 'installed and current', mic: {}, sent: [{ command: 'set_mic', args: { on: true } }] },
    { name: 'missing with no driver inside: no dialog', mic: { driver: 'missing', driver_bundled: false },
      sent: [{ command: 'set_mic', args: { on: true } }] },
    { name: 'turning off never asks', mic: { ...MIC_RUNNING, driver_stale: true }, sent: [{ command: 'set_mic', args: { on: false } }] },
    { name: 'nothing while a driver job runs', mic: { driver_action: 'install', driver_phase: 'prompt' }, sent: [] },
  ];
  for (const c of direct) {
    test(c.name, async () => {
      await show(c.mic);
      await o.clearSent();
      await o.page.click('#mic-switch');
      assert.equal(await dialog(), null);
      assert.deepEqual(await o.sent(), c.sent);
    });
  }
});

describe('microphone notice', () => {
  const DENIED =
    'velmo needs Microphone access to clean your voice. Turn on velmo under Privacy & Security > Microphone, then flip the switch again.';
  runCases([
    { name: 'a driver notice', mic: { driver_notice: 'velmo Microphone is not loaded yet.' },
      expect: { notice: 'velmo Microphone is not loaded yet.', noticeButton: false, noticeError: false } },
    { name: 'a driver notice gives way to a running job', mic: { driver_notice: 'velmo Microphone is not loaded yet.', driver_action: 'restart' },
      expect: { notice: null } },
    { name: 'denied while wanted', mic: { wanted: true, permission: 'denied' }, expect: { notice: DENIED, noticeButton: true, noticeError: false } },
    { name: 'denied but not wanted', mic: { permission: 'denied' }, expect: { notice: null } },
    { name: 'the refusal as an error', mic: { error: 'not allowed to use the microphone', permission: 'unknown' },
      expect: { notice: DENIED, noticeButton: true } },
    { name: 'another error', mic: { error: 'the loopback device runs at 44100 Hz' },
      expect: { notice: 'Microphone: the loopback device runs at 44100 Hz', noticeError: true, noticeButton: false } },
  ]);

  test('its button opens the microphone settings', async () => {
    await show({ wanted: true, permission: 'denied' });
    await o.clearSent();
    await o.page.click('#mic-notice-open');
    assert.deepEqual(await o.sent(), [{ command: 'open_mic_settings', args: {} }]);
  });
});

describe('microphone strength', () => {
  test('sends its value; follows the state when not dragged', async () => {
    await show({ strength: 0.6 });
    assert.equal(await o.page.inputValue('#mic-strength'), '60');
    await o.clearSent();
    assert.equal(await moveSlider(o.page, 'mic-strength', '25'), '25%');
    assert.deepEqual(await o.sent(), [{ command: 'set_mic_strength', args: { value: 0.25 } }]);
    await show({ strength: 0.25 });
  });
});
