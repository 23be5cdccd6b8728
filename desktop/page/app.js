// velmo's window. The page keeps nothing that matters: it polls "state",
// renders what it gets and turns every control into one named command.
// Every text that comes from the program goes in through textContent or
// `new Option`, and bar widths through the CSS object model: the page's
// security policy forbids inline markup, scripts and style attributes.
'use strict';

// Addresses shown in texts; the program opens them itself ("open_page").
const SITE_ADDRESS = 'velmo.durnix.ca';
const DOWNLOAD_ADDRESS = 'velmo.durnix.ca/download';

// ---------------------------------------------------------------------------
// The command bridge: invoke(command, args) → Promise of the JSON result.
// Inside the desktop window the shell registers a script message handler
// "velmo" that answers with the result's JSON text. Served by the headless
// host, the page posts to /ipc/<command> on its own origin with the token
// the host put in the URL fragment (#token=…).
const invoke = (() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const shell = handlers && handlers.velmo;
  if (shell) {
    return (command, args) =>
      Promise.resolve(shell.postMessage({ command, args: args || {} })).then((reply) =>
        typeof reply === 'string' ? JSON.parse(reply) : reply === undefined ? null : reply);
  }
  const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  const token = match ? decodeURIComponent(match[1]) : '';
  return async (command, args) => {
    const response = await fetch('/ipc/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Velmo-Token': token },
      body: JSON.stringify(args || {}),
      cache: 'no-store',
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${command}: ${errorText(text) || response.status}`);
    return text ? JSON.parse(text) : null;
  };
})();

// The host answers a refused call with {"error": text}.
function errorText(body) {
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch {
    // not JSON: the text itself
  }
  return body;
}

// Commands other than "state" show their effect in the next poll; a failure
// is only worth a console line.
function send(command, args) {
  invoke(command, args).catch((error) => console.error(command, 'failed:', error));
}

// ---------------------------------------------------------------------------
// Script state, kept between polls.
let last = null;
let lastMic = null;
let dragging = false;
let micDragging = false;
const smooth = { in: -120, out: -120, voice: 0 };
const micSmooth = { in: -120, out: -120 };
let micInputsKey = null;
let micQualityPending = null;
let micQualityNoticeDone = false;
let pendingPrompt = null;
let holding = false;

const $ = (id) => document.getElementById(id);
const el = {};
for (const id of [
  'pill', 'main-view', 'about-view', 'update-notice', 'update-text', 'update-details',
  'update-error', 'update-install', 'update-download', 'filter-switch', 'filter-sub', 'strength',
  'strength-value', 'hold', 'route', 'in-bar', 'in-value', 'out-bar', 'out-value', 'voice-bar',
  'voice-value', 'fact-delay', 'fact-cpu', 'fact-engine', 'perm-notice', 'perm-text', 'perm-open',
  'mic-card', 'mic-switch', 'mic-sub', 'mic-input', 'mic-strength', 'mic-strength-value',
  'mic-guide', 'quality-hq', 'quality-standard', 'quality-hint', 'quality-notice',
  'quality-got-it', 'mic-in-bar', 'mic-in-value', 'mic-out-bar', 'mic-out-value', 'monitor-row',
  'monitor-switch', 'monitor-hint', 'default-row', 'default-switch', 'default-hint', 'mic-model',
  'driver-row', 'driver-first', 'driver-second', 'driver-message', 'mic-notice',
  'mic-notice-text', 'mic-notice-open', 'about-version', 'site-button', 'updates-switch',
  'updates-status', 'updates-detail', 'back-button', 'version', 'about-link', 'confirm',
  'confirm-title', 'confirm-text', 'confirm-primary', 'confirm-second',
]) {
  el[id] = $(id);
}

// Writes only on change, so polite live regions are not re-announced every
// poll and the layout is not touched 12 times a second for nothing.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setSwitch(node, on, busy = false) {
  const value = on ? 'true' : 'false';
  if (node.getAttribute('aria-checked') !== value) node.setAttribute('aria-checked', value);
  node.classList.toggle('busy', busy);
}

function isOn(node) {
  return node.getAttribute('aria-checked') === 'true';
}

// ---------------------------------------------------------------------------
// Small functions.
const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const pct = (dB) => clamp(((dB + 60) / 60) * 100, 0, 100);
const fmtDb = (dB) => (dB <= -119 ? '–' : `${Math.round(dB)} dB`);
// A meter the program could not measure arrives as null: read it as silence.
const level = (dB) => (typeof dB === 'number' && Number.isFinite(dB) ? dB : -120);

function fall(store, key, value, rate) {
  if (value >= store[key]) store[key] = value;
  else store[key] += (value - store[key]) * rate;
  return store[key];
}

function setBar(bar, percent) {
  const width = `${percent.toFixed(1)}%`;
  if (bar.style.width !== width) bar.style.width = width;
}

const upperFirst = (text) => text.charAt(0).toUpperCase() + text.slice(1);

// ---------------------------------------------------------------------------
// Polling.
async function tick() {
  try {
    render(await invoke('state'));
  } catch (error) {
    console.error('state failed:', error);
  }
  setTimeout(tick, document.hidden ? 1000 : 80);
}

// ---------------------------------------------------------------------------
// The system filter.
function render(s) {
  last = s;
  const error = s.error || null;
  const busy = Boolean(s.wanted && !s.running && !error);
  const needsPermission =
    s.platform === 'macos' &&
    (s.permission === 'denied' || Boolean(error && error.includes('not allowed')));

  setSwitch(el['filter-switch'], s.running || busy, busy);

  let pill = 'Off';
  let pillKind = '';
  if (s.running) {
    pill = s.original ? 'Original' : 'Filtering';
    pillKind = s.original ? '' : 'on';
  } else if (busy) {
    pill = 'Starting';
  } else if (error) {
    pill = needsPermission ? 'No access' : 'Error';
    pillKind = 'warn';
  }
  setText(el.pill, pill);
  el.pill.classList.toggle('on', pillKind === 'on');
  el.pill.classList.toggle('warn', pillKind === 'warn');

  setText(el['filter-sub'], s.running ? 'Keeping voices. Quieting music.' : 'Keep voices. Quiet the music.');

  let route = 'Sound goes straight to your speakers.';
  if (s.running) route = `${s.device ?? ''} · ${((s.sample_rate ?? 0) / 1000).toFixed(1)} kHz`;
  else if (s.wanted && !error) route = 'Connecting to the audio system…';
  setText(el.route, route);

  renderFilterNotice(s, error, needsPermission);

  const meters = s.meters || {};
  const inDb = fall(smooth, 'in', s.running ? level(meters.in_db) : -120, 0.25);
  const outDb = fall(smooth, 'out', s.running ? level(meters.out_db) : -120, 0.25);
  const voice = fall(smooth, 'voice', s.running ? (Number.isFinite(meters.voice) ? meters.voice : 0) : 0, 0.2);
  setBar(el['in-bar'], pct(inDb));
  setBar(el['out-bar'], pct(outDb));
  setBar(el['voice-bar'], clamp(voice * 100, 0, 100));
  setText(el['in-value'], s.running ? fmtDb(inDb) : '–');
  setText(el['out-value'], s.running ? fmtDb(outDb) : '–');
  setText(el['voice-value'], s.running ? `${Math.round(voice * 100)}%` : '–');

  if (!dragging) {
    const value = Math.round((s.strength ?? 1) * 100);
    if (el.strength.value !== String(value)) el.strength.value = String(value);
    setText(el['strength-value'], `${value}%`);
  }
  el.hold.disabled = !s.running;
  // A hold must not outlive the filter: the processing switch would stay off
  // into the next start.
  if (!s.running) release();

  let delay = '–';
  let delayTip = '';
  if (s.running && s.latency_ms) {
    delay = `~${Math.round(s.latency_ms)} ms`;
    if ((s.device_latency_ms ?? 0) >= 5) {
      delay += ` + ${Math.round(s.device_latency_ms)} ms device`;
      delayTip =
        "velmo adds the first figure. The second is your output device's own delay, which video players already allow for.";
    }
  }
  setText(el['fact-delay'], delay);
  if (el['fact-delay'].title !== delayTip) el['fact-delay'].title = delayTip;
  setText(el['fact-cpu'], s.running ? `${((meters.load ?? 0) * 100).toFixed(1)}%` : '–');
  setText(el['fact-engine'], s.model ?? '–');

  setText(el.version, `v${s.version ?? ''}`);
  renderUpdates(s);
  renderMic(s.mic);
}

function renderFilterNotice(s, error, needsPermission) {
  let text = null;
  let button = false;
  let isError = false;
  if (needsPermission) {
    text =
      s.permission === 'denied'
        ? 'velmo needs System Audio Recording to hear what your Mac plays. Turn on velmo under Privacy & Security, then flip the switch again.'
        : 'Allow velmo to record system audio when macOS asks. The audio never leaves this Mac.';
    button = true;
  } else if (error) {
    text = `Could not start: ${error}`;
    isError = true;
  } else if (s.running && s.platform === 'macos' && (s.meters?.silent_ms ?? 0) > 4000) {
    text =
      'velmo is hearing digital silence. If something is playing and you hear nothing, check System Audio Recording for velmo.';
    button = true;
  }
  showNotice(el['perm-notice'], el['perm-text'], el['perm-open'], text, button, isError);
}

function showNotice(box, line, button, text, withButton, isError) {
  box.hidden = text === null;
  if (text === null) return;
  setText(line, text);
  box.classList.toggle('error', isError);
  button.hidden = !withButton;
}

// ---------------------------------------------------------------------------
// The microphone.
const micSwitchOn = (m) => Boolean(m && (m.wanted || m.driver_starting_mic || m.mic_pending));

function micQualityView(m) {
  const chosen = m.quality === 'high-quality' ? 'high-quality' : 'standard';
  const running = m.quality_running === 'high-quality' ? 'high-quality' : 'standard';
  const available = m.quality_hq_available !== false;
  let hint;
  let isError = false;
  if (chosen === 'high-quality' && running !== 'high-quality' && m.quality_note) {
    hint = `${upperFirst(m.quality_note)}.`;
    isError = true;
  } else if (running === 'high-quality') {
    hint =
      'Uses DeepFilterNet3, an open-source noise suppressor. Adds 20 ms more delay than Standard and uses about 3% of one CPU core (Standard: under 2%).';
  } else if (!available) {
    hint = 'High quality is not available in this copy of velmo.';
  } else {
    hint = 'Our own model: the lowest delay, lighter on CPU.';
  }
  return { chosen, running, available, hint, isError };
}

function driverPhaseText(m) {
  if (!m.driver_action) return null;
  const phase = m.driver_phase;
  if (m.driver_action === 'uninstall') return 'Removing the driver… (macOS asks for your password)';
  const loadingOrStarting = {
    loading: 'Waiting for macOS to load velmo Microphone…',
    starting: 'Starting the microphone…',
  };
  if (m.driver_action === 'restart') {
    if (phase === 'prompt') return 'Restarting audio… (macOS asks for your password)';
    return loadingOrStarting[phase] ?? 'Restarting audio…';
  }
  if (m.driver_action === 'install') {
    if (phase === 'prompt') return 'Installing the driver… (macOS asks for your password)';
    return loadingOrStarting[phase] ?? 'Installing the driver…';
  }
  return null;
}

function driverButton(m) {
  if (m.driver_action) {
    const working = { install: 'Installing…', uninstall: 'Removing…', restart: 'Restarting audio…' };
    return { text: working[m.driver_action] ?? 'Working…', enabled: false, command: null };
  }
  if (m.driver === 'missing') return { text: 'Install driver', enabled: Boolean(m.driver_bundled), command: 'install_driver' };
  if (m.driver_stale && m.driver_bundled) return { text: 'Update driver', enabled: true, command: 'install_driver' };
  if (m.driver === 'not-loaded') return { text: 'Restart audio', enabled: true, command: 'restart_audio' };
  return { text: 'Uninstall driver', enabled: true, command: 'uninstall_driver' };
}

function micLatencyText(m) {
  if (typeof m.latency_ms !== 'number') return '';
  const engine = Math.round(m.engine_latency_ms ?? 0);
  if (engine === 0) return `~${Math.round(m.latency_ms)} ms`;
  // Rounded parts first, so the total shown is their sum.
  const system = Math.max(0, Math.round(m.latency_ms - m.engine_latency_ms));
  return `~${engine + system} ms (engine ${engine} + system ${system} ms)`;
}

function defaultInputHint(d, running) {
  if (d.note) return d.note;
  if (d.managing) return 'Calls use your cleaned microphone.';
  if (d.wanted && running) return 'Switching microphone…';
  if (d.wanted) return 'Applies while Microphone is on.';
  return 'Switches back when turned off.';
}

function driverPrompt(m) {
  if (!m || m.driver_action) return null;
  const ask = 'macOS will ask for your password. Audio pauses for ~2 s.';
  const pause = m.filter_on ? ' The music filter pauses too and turns back on by itself.' : '';
  const tail = ` ${ask}${pause}`;
  if (m.driver === 'not-loaded' && m.driver_stale && m.driver_bundled) {
    return {
      kind: 'install',
      title: 'Update the velmo Microphone driver?',
      text: `An older velmo audio driver is installed, but macOS has not loaded it. Updating replaces it and restarts audio.${tail}`,
      primary: 'Update and turn on',
      second: 'Cancel',
    };
  }
  if (m.driver === 'not-loaded') {
    return {
      kind: 'restart',
      title: 'Restart macOS audio?',
      text: `The velmo Microphone driver is installed, but macOS has not loaded it yet. Restarting audio loads it.${tail}`,
      primary: 'Restart audio and turn on',
      second: 'Cancel',
    };
  }
  if (!m.driver_bundled) return null;
  if (m.driver === 'missing') {
    return {
      kind: 'install',
      title: 'Install the velmo Microphone driver?',
      text: `velmo needs to install a small audio driver so call apps can use your cleaned mic.${tail}`,
      primary: 'Install and turn on',
      second: 'Cancel',
    };
  }
  if (m.driver === 'installed' && m.driver_stale) {
    return {
      kind: 'update',
      title: 'Update the velmo Microphone driver?',
      text: `This version of velmo comes with a newer audio driver.${tail}`,
      primary: 'Update and turn on',
      second: 'Use the current one',
    };
  }
  return null;
}

function renderMic(m) {
  lastMic = m || null;
  if (!m || m.driver === 'unsupported') {
    el['mic-card'].hidden = true;
    el['mic-notice'].hidden = true;
    return;
  }
  el['mic-card'].hidden = false;
  const error = m.error || null;
  const busy = Boolean((m.wanted && !m.running && !error) || m.driver_starting_mic || m.mic_pending);
  setSwitch(el['mic-switch'], micSwitchOn(m), busy);

  renderMicInputs(m);

  const inDb = fall(micSmooth, 'in', m.running ? level(m.in_db) : -120, 0.25);
  const outDb = fall(micSmooth, 'out', m.running ? level(m.out_db) : -120, 0.25);
  setBar(el['mic-in-bar'], pct(inDb));
  setBar(el['mic-out-bar'], pct(outDb));
  setText(el['mic-in-value'], m.running ? fmtDb(inDb) : '–');
  setText(el['mic-out-value'], m.running ? fmtDb(outDb) : '–');

  const quality = micQualityView(m);
  renderQuality(m, quality);

  if (!micDragging) {
    const value = Math.round((m.strength ?? 1) * 100);
    if (el['mic-strength'].value !== String(value)) el['mic-strength'].value = String(value);
    setText(el['mic-strength-value'], `${value}%`);
  }

  renderMonitor(m);

  setText(el['mic-sub'], m.running ? 'Your voice, with less noise.' : 'Clearer voice for calls.');

  let guide = driverPhaseText(m);
  if (guide === null) {
    if (m.driver_route && !m.running) {
      guide = m.driver_route + (m.mic_pending ? ' Microphone turns on as soon as it loads.' : '');
    } else if (m.running) guide = 'Choose “velmo Microphone” in your call app.';
    else if (busy) guide = 'Starting…';
    else guide = 'Turn on for clearer calls.';
  }
  setText(el['mic-guide'], guide);

  let model = quality.running === 'high-quality' ? 'DeepFilterNet3' : m.model ?? '';
  const latency = m.running ? micLatencyText(m) : '';
  if (latency) model += ` · ${latency}`;
  setText(el['mic-model'], model);

  const driverShown = m.driver !== 'not-needed';
  el['driver-row'].hidden = !driverShown;
  el['driver-message'].hidden = !driverShown;
  const first = driverButton(m);
  setText(el['driver-first'], first.text);
  el['driver-first'].disabled = !first.enabled;
  el['driver-second'].hidden = !(first.text === 'Update driver' || first.text === 'Restart audio');

  const d = m.default_input;
  el['default-row'].hidden = !(d && d.supported === true);
  if (d) {
    setSwitch(el['default-switch'], Boolean(d.wanted));
    setText(el['default-hint'], defaultInputHint(d, Boolean(m.running)));
  }

  let message = m.driver_message ?? '';
  if (!message && m.driver === 'missing' && !m.driver_bundled) {
    message = 'This build has no driver inside it. Use install.sh from the velmo download.';
  }
  setText(el['driver-message'], message);
  el['driver-message'].classList.toggle('error', Boolean(m.driver_error));

  renderMicNotice(m, error);
}

function renderMicInputs(m) {
  const picker = el['mic-input'];
  const inputs = Array.isArray(m.inputs) ? m.inputs : [];
  const input = m.input || null;
  const key = JSON.stringify([inputs, input]);
  // Never rebuilt under the keyboard focus: an open menu would reset.
  if (key === micInputsKey || document.activeElement === picker) return;
  micInputsKey = key;
  const options = [];
  const marked = inputs.find((i) => i.is_default);
  options.push(new Option(marked ? `System default (${marked.name})` : 'System default', ''));
  for (const i of inputs) options.push(new Option(i.name, i.uid));
  if (input !== null && !inputs.some((i) => i.uid === input)) {
    options.push(new Option('Disconnected microphone', input));
  }
  picker.replaceChildren(...options);
  picker.value = input ?? '';
}

function renderQuality(m, q) {
  const hq = el['quality-hq'];
  const standard = el['quality-standard'];
  hq.disabled = !q.available && q.chosen !== 'high-quality';
  if (micQualityPending !== null && micQualityPending === q.chosen) micQualityPending = null;
  const shown = micQualityPending ?? q.chosen;
  hq.checked = shown === 'high-quality';
  standard.checked = shown === 'standard';
  setText(el['quality-hint'], q.hint);
  el['quality-hint'].classList.toggle('error', q.isError);
  el['quality-notice'].hidden = !(
    m.quality_notice === true &&
    q.chosen === 'high-quality' &&
    !q.isError &&
    !micQualityNoticeDone
  );
}

function renderMonitor(m) {
  el['monitor-row'].hidden = m.monitor_supported === false;
  el['monitor-switch'].disabled = !m.running;
  setSwitch(el['monitor-switch'], Boolean(m.monitor_wanted));
  const detail = m.monitor_detail ?? '';
  let hint = 'Headphones only';
  if (m.monitor === 'on') hint = `Playing to ${detail}`;
  else if (m.monitor === 'needs-headphones') hint = `Plug in headphones (${detail} is a speaker)`;
  else if (m.monitor === 'failed') hint = `Could not play: ${detail}`;
  setText(el['monitor-hint'], hint);
}

function renderMicNotice(m, error) {
  let text = null;
  let button = false;
  let isError = false;
  const denied = m.permission === 'denied' || Boolean(error && error.includes('not allowed to use the microphone'));
  if (m.driver_notice && !m.driver_action) {
    text = m.driver_notice;
  } else if (denied && (m.wanted || error)) {
    text =
      'velmo needs Microphone access to clean your voice. Turn on velmo under Privacy & Security > Microphone, then flip the switch again.';
    button = true;
  } else if (error) {
    text = `Microphone: ${error}`;
    isError = true;
  }
  showNotice(el['mic-notice'], el['mic-notice-text'], el['mic-notice-open'], text, button, isError);
}

// ---------------------------------------------------------------------------
// Updates and the About view.
function updateStatusText(u, checksOn) {
  switch (u.status) {
    case 'idle':
      return checksOn ? 'Not checked yet.' : 'Update checks are off.';
    case 'checking':
      return 'Checking…';
    case 'current':
      return 'You have the latest version.';
    case 'unpublished':
      return 'No release for this system has been published yet.';
    case 'available':
      return `Version ${u.version} is available.`;
    case 'downloading': {
      const progress = typeof u.progress === 'number' ? ` ${Math.round(u.progress * 100)}%` : '';
      return `Downloading ${u.version}…${progress}`;
    }
    case 'installing':
      return `Installing ${u.version}…`;
    case 'error':
      return u.version ? `Version ${u.version} could not be installed.` : 'Could not check for updates.';
    default:
      return '';
  }
}

function renderUpdates(s) {
  const u = s.update || { status: 'idle', version: null, progress: null, error: null, in_place: false };
  setText(el['about-version'], `v${s.version ?? ''}`);
  setSwitch(el['updates-switch'], Boolean(s.check_updates));
  const status = updateStatusText(u, Boolean(s.check_updates));
  setText(el['updates-status'], status);
  const detail = u.status === 'error' && u.error ? u.error : '';
  setText(el['updates-detail'], detail);
  el['updates-detail'].hidden = !detail;

  const failedInstall = u.status === 'error' && Boolean(u.version);
  const shown =
    (Boolean(u.version) && ['available', 'downloading', 'installing'].includes(u.status)) || failedInstall;
  el['update-notice'].hidden = !shown;
  if (!shown) return;
  let text;
  if (failedInstall) text = 'The update could not be installed. Download it from the site.';
  else if (u.in_place) text = status;
  else text = `velmo ${u.version} is available. Download it from ${DOWNLOAD_ADDRESS} and install it.`;
  setText(el['update-text'], text);
  el['update-details'].hidden = !(failedInstall && u.error);
  setText(el['update-error'], failedInstall && u.error ? u.error : '');
  const canInstall = Boolean(u.in_place) && !failedInstall;
  el['update-install'].hidden = !canInstall;
  el['update-install'].disabled = u.status === 'downloading' || u.status === 'installing';
  el['update-download'].hidden = canInstall;
}

function showAbout(on) {
  el['main-view'].hidden = on;
  el['about-view'].hidden = !on;
  setText(el['about-link'], on ? 'Back' : 'About');
}

// ---------------------------------------------------------------------------
// The confirmation dialog.
function showConfirm(prompt) {
  pendingPrompt = prompt;
  setText(el['confirm-title'], prompt.title);
  setText(el['confirm-text'], prompt.text);
  setText(el['confirm-primary'], prompt.primary);
  setText(el['confirm-second'], prompt.second);
  if (!el.confirm.open) el.confirm.showModal();
  el['confirm-primary'].focus();
}

function closeConfirm(yes) {
  const prompt = pendingPrompt;
  pendingPrompt = null;
  if (el.confirm.open) el.confirm.close();
  el['mic-switch'].focus();
  if (!prompt) return;
  if (yes) {
    send(prompt.kind === 'restart' ? 'restart_audio_and_start' : 'install_driver_and_start', {});
  } else if (prompt.kind === 'update') {
    setSwitch(el['mic-switch'], true);
    send('set_mic', { on: true });
  }
}

// ---------------------------------------------------------------------------
// Hold for original.
function press() {
  if (holding || el.hold.disabled) return;
  holding = true;
  el.hold.classList.add('held');
  send('set_original', { on: true });
}

function release() {
  if (!holding) return;
  holding = false;
  el.hold.classList.remove('held');
  send('set_original', { on: false });
}

const isPressKey = (event) => event.key === ' ' || event.key === 'Enter';

// ---------------------------------------------------------------------------
// Controls.
function wire() {
  el['filter-switch'].addEventListener('click', () => {
    const on = !(last && (last.running || (last.wanted && !last.error)));
    setSwitch(el['filter-switch'], on);
    send('set_filter', { on });
  });

  const slider = (input, label, command, setDragging) => {
    input.addEventListener('pointerdown', () => setDragging(true));
    input.addEventListener('change', () => setDragging(false));
    input.addEventListener('input', () => {
      setText(label, `${input.value}%`);
      send(command, { value: Number(input.value) / 100 });
    });
  };
  slider(el.strength, el['strength-value'], 'set_strength', (v) => (dragging = v));
  slider(el['mic-strength'], el['mic-strength-value'], 'set_mic_strength', (v) => (micDragging = v));
  const stopDragging = () => {
    dragging = false;
    micDragging = false;
  };
  window.addEventListener('pointerup', stopDragging);
  window.addEventListener('pointercancel', stopDragging);

  const hold = el.hold;
  hold.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    hold.setPointerCapture(event.pointerId);
    press();
  });
  hold.addEventListener('pointerup', release);
  hold.addEventListener('pointercancel', release);
  hold.addEventListener('lostpointercapture', release);
  hold.addEventListener('keydown', (event) => {
    if (!isPressKey(event)) return;
    event.preventDefault();
    if (!event.repeat) press();
  });
  hold.addEventListener('keyup', (event) => {
    if (!isPressKey(event)) return;
    event.preventDefault();
    release();
  });
  hold.addEventListener('blur', release);
  window.addEventListener('blur', release);

  el['perm-open'].addEventListener('click', () => send('open_permission_settings', {}));
  el['mic-notice-open'].addEventListener('click', () => send('open_mic_settings', {}));

  el['mic-switch'].addEventListener('click', () => {
    if (!lastMic || lastMic.driver_action) return;
    const on = !micSwitchOn(lastMic);
    if (on) {
      const prompt = driverPrompt(lastMic);
      if (prompt) {
        showConfirm(prompt);
        return;
      }
    }
    setSwitch(el['mic-switch'], on);
    send('set_mic', { on });
  });

  el['mic-input'].addEventListener('change', () => {
    send('set_mic_input', { uid: el['mic-input'].value || null });
  });

  for (const radio of [el['quality-hq'], el['quality-standard']]) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      micQualityPending = radio.value;
      send('set_mic_quality', { quality: radio.value });
    });
  }
  el['quality-got-it'].addEventListener('click', () => {
    micQualityNoticeDone = true;
    el['quality-notice'].hidden = true;
    send('dismiss_mic_quality_notice', {});
  });

  const toggle = (node, command) =>
    node.addEventListener('click', () => {
      const on = !isOn(node);
      setSwitch(node, on);
      send(command, { on });
    });
  toggle(el['monitor-switch'], 'set_mic_monitor');
  toggle(el['default-switch'], 'set_mic_default_input');
  toggle(el['updates-switch'], 'set_check_updates');

  el['driver-first'].addEventListener('click', () => {
    if (!lastMic) return;
    const action = driverButton(lastMic);
    if (action.command) send(action.command, {});
  });
  el['driver-second'].addEventListener('click', () => send('uninstall_driver', {}));

  el['confirm-primary'].addEventListener('click', () => closeConfirm(true));
  el['confirm-second'].addEventListener('click', () => closeConfirm(false));
  // Escape: the dialog's own cancel, answered as the second button.
  el.confirm.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeConfirm(false);
  });

  el['site-button'].addEventListener('click', () => send('open_page', { page: 'site' }));
  el['update-download'].addEventListener('click', () => send('open_page', { page: 'download' }));
  el['update-install'].addEventListener('click', () => send('install_update', {}));

  el['about-link'].addEventListener('click', () => showAbout(el['about-view'].hidden));
  el['back-button'].addEventListener('click', () => showAbout(false));
}

document.body.classList.add(navigator.userAgent.includes('Mac') ? 'macos' : 'other');
setText(el['site-button'], SITE_ADDRESS);
wire();
tick();
