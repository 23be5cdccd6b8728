// "state" answers for the page tests: a full record as the program sends
// it (filter off, microphone installed and off), and a merge helper so a
// case names only what it changes.

export function baseMic() {
  return {
    wanted: false,
    running: false,
    error: null,
    driver: 'installed',
    driver_notice: null,
    driver_route: null,
    driver_offer_restart: false,
    mic_pending: false,
    permission: 'granted',
    inputs: [
      { uid: 'builtin-mic', name: 'Built-in Microphone', is_default: true },
      { uid: 'usb-mic', name: 'USB Microphone', is_default: false },
    ],
    input: null,
    device: null,
    latency_ms: null,
    engine_latency_ms: null,
    quality: 'high-quality',
    quality_running: 'standard',
    quality_note: null,
    quality_note_code: null,
    quality_hq_available: true,
    quality_notice: false,
    strength: 1.0,
    in_db: -120.0,
    out_db: -120.0,
    underruns: 0,
    monitor_wanted: false,
    monitor: 'off',
    monitor_detail: null,
    model: 'voice mask (mic)',
    beta: true,
    monitor_supported: true,
    driver_bundled: true,
    driver_action: null,
    driver_phase: null,
    driver_starting_mic: false,
    driver_message: null,
    driver_error: false,
    driver_stale: false,
    filter_on: false,
    default_input: { supported: true, wanted: false, managing: false, note: null },
  };
}

export function baseState() {
  return {
    wanted: false,
    running: false,
    error: null,
    permission: 'granted',
    device: null,
    backend: null,
    sample_rate: null,
    latency_ms: null,
    device_latency_ms: null,
    strength: 1.0,
    original: false,
    meters: { voice: 0.0, in_db: -120.0, out_db: -120.0, load: 0.0, silent_ms: 0.0 },
    model: 'voice mask v6',
    platform: 'macos',
    version: '0.11.3',
    check_updates: true,
    update: { status: 'idle', version: null, progress: null, error: null, in_place: false },
    mic: baseMic(),
  };
}

// The filter running on the built-in speakers.
export const RUNNING = {
  wanted: true,
  running: true,
  device: 'Built-in Speakers',
  backend: 'process tap',
  sample_rate: 48000,
  latency_ms: 31.6,
  device_latency_ms: 2.0,
  meters: { voice: 0.5, in_db: -12.0, out_db: -18.0, load: 0.042, silent_ms: 0.0 },
};

export const MIC_RUNNING = {
  wanted: true,
  running: true,
  device: 'Built-in Microphone',
  latency_ms: 26.2,
  engine_latency_ms: 20.0,
  in_db: -20.0,
  out_db: -24.0,
};

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A deep merge of plain objects; arrays and other values replace.
export function merge(base, ...overrides) {
  const out = structuredClone(base);
  for (const o of overrides) {
    for (const [k, v] of Object.entries(o ?? {})) {
      out[k] = isObject(v) && isObject(out[k]) ? merge(out[k], v) : structuredClone(v);
    }
  }
  return out;
}

// A state with the filter part and the microphone part changed.
export function state(filter = {}, mic = {}) {
  return merge(baseState(), filter, { mic: merge(baseMic(), mic) });
}
