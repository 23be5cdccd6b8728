#!/usr/bin/python3
"""Reference for the hop engine's input features, computed independently in
numpy from the written definition (Vorbis window, 960-point STFT scaled by
1/960, ERB band energies in dB and unit-normalised complex bins, both with
exponential normalisation at alpha = 0.99, i.e. norm_tau = 1).

    /usr/bin/python3 tools/dfn3-fixtures/make_feature_reference.py

Writes velmo-dfn3/tests/data/features.f32: little-endian f32, HOPS hops of
480 input samples, then HOPS x 32 ERB features, then HOPS x 192 complex
features (96 real parts, then 96 imaginary parts).
"""
import math
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.normpath(os.path.join(HERE, "..", "..", "velmo-dfn3", "tests", "data", "features.f32"))
HOPS = 6
ALPHA = np.float32(0.99)


def erb_widths():
    erb = lambda f: 9.265 * math.log1p(f / (24.7 * 9.265))
    freq = lambda e: 24.7 * 9.265 * math.expm1(e / 9.265)
    step = erb(24000.0) / 32
    widths, taken = [], 0
    for i in range(1, 33):
        edge = math.floor(freq(i * step) / 50.0 + 0.5)
        w = max(edge - taken, 2)
        widths.append(w)
        taken += w
    widths[-1] += 1
    widths[-1] -= sum(widths) - 481
    return widths


def main():
    n = np.arange(960)
    window = np.sin(0.5 * np.pi * np.sin(np.pi * (n + 0.5) / 960) ** 2).astype(np.float32)
    rng = np.random.default_rng(21)
    t = np.arange(HOPS * 480) / 48000.0
    x = (0.3 * np.sin(2 * np.pi * 440 * t) + 0.1 * rng.standard_normal(t.size)).astype(np.float32)
    widths = erb_widths()
    erb_norm = np.array([-60 + b * -0.9677419 for b in range(32)], np.float32)
    unit_norm = np.array([0.001 + k * -9.473684e-6 for k in range(96)], np.float32)
    prev = np.zeros(480, np.float32)
    erb_feats, spec_feats = [], []
    for h in range(HOPS):
        hop = x[h * 480:(h + 1) * 480]
        frame = np.concatenate([prev, hop]) * window
        prev = hop
        spec = (np.fft.rfft(frame.astype(np.float64)) / 960.0).astype(np.complex64)
        feats, start = [], 0
        for b, w in enumerate(widths):
            band = spec[start:start + w]
            start += w
            e = np.float32(np.sum(band.real.astype(np.float32) ** 2 + band.imag.astype(np.float32) ** 2) / w)
            db = np.float32(10 * np.log10(e + np.float32(1e-10)))
            erb_norm[b] = erb_norm[b] * ALPHA + db * (1 - ALPHA)
            feats.append((db - erb_norm[b]) / 40)
        erb_feats.append(np.array(feats, np.float32))
        mag = np.abs(spec[:96]).astype(np.float32)
        unit_norm[:] = unit_norm * ALPHA + mag * (1 - ALPHA)
        c = spec[:96] / np.sqrt(unit_norm)
        spec_feats.append(np.concatenate([c.real, c.imag]).astype(np.float32))
    data = np.concatenate([x, np.concatenate(erb_feats), np.concatenate(spec_feats)])
    data.astype("<f4").tofile(OUT)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
