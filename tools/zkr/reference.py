#!/usr/bin/python3
"""Reference run of the voice-mask network in PyTorch, independent of the C++ code.

Reads a ZKR file with its own parser, builds the network from torch modules
whose parameter names are the file's tensor names (torch.nn.GRU for the
recurrent stack, Conv1d for the local encoder), runs it frame by frame over a
raw little-endian f32 input and writes the output samples (and, with
--voice, the per-frame voice values) as raw f32.

Everything runs in float64 so the reference is closer to the exact maths than
the single-precision processor it checks.

    /usr/bin/python3 tools/zkr/reference.py MODEL.zkr IN.f32 OUT.f32 [--voice V.f32]
    /usr/bin/python3 tools/zkr/reference.py MODEL.zkr --time FRAMES
"""
import argparse
import math
import struct
import sys
import time

import numpy as np
import torch
from torch import nn

FRAME = 480
N_FFT = 960
BINS = 481
LONG_N = 1920
LONG_BINS = 961


def read_zkr(path):
    data = open(path, "rb").read()
    if data[:3] != b"ZKR":
        raise ValueError("not a ZKR file")
    version = data[3] - ord("0")
    pos = 4
    required = 0
    if version == 6:
        header_len, required, _optional = struct.unpack_from("<III", data, pos)
        pos += 4 + header_len
    (count,) = struct.unpack_from("<I", data, pos)
    pos += 4
    tensors = {}
    for _ in range(count):
        (n,) = struct.unpack_from("<H", data, pos)
        pos += 2
        name = data[pos:pos + n].decode("utf-8", "replace")
        pos += n
        nd = data[pos]
        pos += 1
        dims = list(struct.unpack_from("<%dI" % nd, data, pos))
        pos += 4 * nd
        size = int(np.prod(dims)) if dims else 1
        values = np.frombuffer(data, dtype="<f4", count=size, offset=pos).astype(np.float64)
        pos += 4 * size
        if name not in tensors:
            tensors[name] = torch.from_numpy(values.reshape(dims) if dims else values)
    return version, required, tensors


class VoiceMaskNet(nn.Module):
    def __init__(self, version, required, t, dtype=torch.float64, load=True):
        """load=False keeps torch's initial weights and needs only "meta" (and the
        cue tensors) in t: the training starts from such a network."""
        super().__init__()
        self.dtype = dtype
        self.cdtype = torch.complex128 if dtype == torch.float64 else torch.complex64
        meta = [int(v) for v in t["meta"].tolist()]
        meta += [0] * (11 - len(meta))
        self.hidden, self.layers = meta[1], meta[2]
        H, L = self.hidden, self.layers
        local_c, local_k, df_bins, df_order = meta[5], meta[6], meta[7], meta[8]
        self.has_cues = version == 6 and (required & 1) != 0
        self.has_long = version == 5 or (version == 6 and meta[10] == 1)
        self.has_local = version >= 2 and local_c > 0
        self.has_df = version == 3 or (version >= 4 and df_bins > 0)
        self.has_stable = (version == 4) or (version >= 5 and meta[9] == 1)
        self.gain = float(t["output_gain"].reshape(-1)[0]) if "output_gain" in t and version >= 3 else 1.0

        cue_in = 0
        if self.has_cues:
            cm = t["cue_meta"].tolist()
            self.cue_b, self.cue_t = int(cm[0]), int(cm[1])
            self.cue_clamp, self.cue_floor = float(np.float32(cm[2])), float(np.float32(cm[3]))
            self.cue_widths = [int(w) for w in t["cue_band_widths"].tolist()]
            self.cue_level = t["cue_level_kernel"].numpy()
            self.cue_tail = t["cue_tail_kernel"].numpy()
            cue_in = 2 * self.cue_b + 2
            self.cue_norm = nn.LayerNorm(cue_in, eps=1e-5)
        self.in_norm = nn.LayerNorm(BINS, eps=1e-5)
        if self.has_long:
            self.in_norm2 = nn.LayerNorm(LONG_BINS, eps=1e-5)
        F = BINS + (LONG_BINS if self.has_long else 0) + cue_in
        self.in_proj = nn.Linear(F, H)
        if self.has_stable:
            self.gru_layers = nn.ModuleList([nn.GRU(H, H, 1) for _ in range(L)])
            self.ln_layers = nn.ModuleList([nn.LayerNorm(H, eps=1e-5) for _ in range(L)])
            self.res_proj = nn.ModuleList([nn.Linear(H, H) for _ in range(L)])
            self.in_ln = nn.LayerNorm(H, eps=1e-5)
            self.out_ln = nn.LayerNorm(H, eps=1e-5)
        else:
            self.gru = nn.GRU(H, H, L)
        self.out_proj = nn.Linear(H, BINS)
        if self.has_local:
            self.local_conv = nn.Conv1d(1, local_c, local_k, padding=local_k // 2)
            self.local_mix = nn.Conv1d(local_c, local_c, 5, padding=2)
            self.local_in = nn.Conv1d(local_c, 1, 1)
            self.local_out = nn.Conv1d(local_c, 1, 1)
        if self.has_df:
            self.df_bins, self.df_order = df_bins, df_order
            self.df_out = nn.Linear(H, 2 * df_bins * df_order)
        self.to(dtype)
        if load:
            state = self.state_dict()
            for name in state:
                state[name] = t[name].reshape(state[name].shape).to(dtype)
            self.load_state_dict(state)

        self.window = torch.sqrt(0.5 - 0.5 * torch.cos(
            2 * math.pi * torch.arange(N_FFT, dtype=torch.float64) / N_FFT)).to(dtype)
        self.long_window = 0.5 - 0.5 * torch.cos(
            2 * math.pi * torch.arange(LONG_N, dtype=torch.float64) / LONG_N).to(dtype)
        self.reset()

    def reset(self):
        H, L = self.hidden, self.layers
        self.prev = torch.zeros(FRAME, dtype=self.dtype)
        self.ola = torch.zeros(FRAME, dtype=self.dtype)
        self.h = [torch.zeros(1, 1, H, dtype=self.dtype) for _ in range(L)]
        self.h_all = torch.zeros(L, 1, H, dtype=self.dtype)
        if self.has_df:
            self.df_hist = torch.zeros(self.df_order, self.df_bins, dtype=self.cdtype)
        self.long_hist = torch.zeros(LONG_N - FRAME, dtype=self.dtype)
        if self.has_cues:
            self.cue_hist = np.zeros((self.cue_t, self.cue_b + 1))
            self.cue_pos = 0
        self.limiter = 1.0

    def cue_features(self, frame):
        # Cue maths is double precision by definition, whatever the network runs in.
        spec = np.fft.rfft(frame.numpy().astype(np.float64))
        power = spec.real ** 2 + spec.imag ** 2
        edges = np.cumsum([0] + self.cue_widths)
        bands = np.array([power[edges[b]:edges[b + 1]].sum() for b in range(self.cue_b)])
        energies = np.append(bands + self.cue_floor, bands.sum() + self.cue_floor)
        level = np.zeros(self.cue_b + 1)
        tail = np.zeros(self.cue_b + 1)
        for p in range(self.cue_t):
            row = self.cue_hist[(self.cue_pos - 1 - p) % self.cue_t]
            level += self.cue_level[p] * row
            tail += self.cue_tail[p] * row
        lf = np.clip(np.log(energies) - np.log(level + self.cue_floor), -self.cue_clamp, self.cue_clamp)
        tf = np.clip(np.log(energies) - np.log(tail + self.cue_floor), -self.cue_clamp, self.cue_clamp)
        self.cue_hist[self.cue_pos] = energies
        self.cue_pos = (self.cue_pos + 1) % self.cue_t
        cues = np.concatenate([lf, tf]).astype(np.float32).astype(np.float64)
        return torch.from_numpy(spec), torch.from_numpy(cues).to(self.dtype)

    def frame(self, x):
        frame = torch.cat([self.prev, x]) * self.window
        self.prev = x.clone()
        X = torch.fft.rfft(frame)
        parts = []
        if self.has_cues:
            cue_spec, cues = self.cue_features(frame)
            feat = torch.log(torch.abs(cue_spec) + 1e-5).to(self.dtype)
        else:
            feat = torch.log(torch.abs(X) + 1e-5)
        feat = self.in_norm(feat)
        out_map = None
        if self.has_local:
            q = torch.relu(self.local_mix(torch.relu(self.local_conv(feat.view(1, 1, BINS)))))
            feat = feat + self.local_in(q).view(BINS)
            out_map = self.local_out(q).view(BINS)
        parts.append(feat)
        if self.has_cues:
            parts.append(self.cue_norm(cues))
        if self.has_long:
            g = torch.cat([self.long_hist, x]) * self.long_window
            self.long_hist = torch.cat([self.long_hist[FRAME:], x])
            parts.append(self.in_norm2(torch.log(torch.abs(torch.fft.rfft(g)) + 1e-5)))
        h = torch.relu(self.in_proj(torch.cat(parts)))
        if self.has_stable:
            h = self.in_ln(h)
            for l in range(self.layers):
                u = self.ln_layers[l](h)
                y, self.h[l] = self.gru_layers[l](u.view(1, 1, -1), self.h[l])
                h = h + self.res_proj[l](y.view(-1))
            h = self.out_ln(h)
        else:
            y, self.h_all = self.gru(h.view(1, 1, -1), self.h_all)
            h = y.view(-1)
        logits = self.out_proj(h)
        if out_map is not None:
            logits = logits + out_map
        mask = torch.sigmoid(logits)
        power = X.real ** 2 + X.imag ** 2
        energy = float(power.sum())
        voice = float((mask * power).sum()) / energy if energy > 1e-12 else 1.0
        Y = mask * X
        if self.has_df:
            D, O = self.df_bins, self.df_order
            d = self.df_out(h).view(O, D, 2)
            coef = torch.complex(d[..., 0], d[..., 1])
            self.df_hist = torch.cat([X[:D].view(1, D), self.df_hist[:-1]])
            Y = Y.clone()
            Y[:D] = Y[:D] + (coef * self.df_hist).sum(0)
        Y = Y.clone()
        Y[0] = complex(float(Y[0].real), 0.0)
        Y[BINS - 1] = complex(float(Y[BINS - 1].real), 0.0)
        y = torch.fft.irfft(Y, n=N_FFT) * N_FFT  # unnormalised inverse
        y = y / N_FFT * self.window
        out = self.ola + y[:FRAME]
        self.ola = y[FRAME:].clone()
        if self.gain != 1.0:
            finite = out[torch.isfinite(out)]
            peak = float(finite.abs().max()) if finite.numel() else 0.0
            peak *= self.gain
            g = min(self.limiter * 1.01, 1.0)
            if peak > 0.98 and 0.98 / peak < g:
                g = 0.98 / peak
            self.limiter = max(g, 1e-3)
            out = out * (g * self.gain)
        return out, voice


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("input", nargs="?")
    ap.add_argument("output", nargs="?")
    ap.add_argument("--voice")
    ap.add_argument("--time", type=int, help="time this many frames of noise, one at a time")
    ap.add_argument("--float32", action="store_true",
                    help="run in float32 (for timing; the fixtures use float64)")
    args = ap.parse_args()
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    dtype = torch.float32 if args.float32 else torch.float64
    net = VoiceMaskNet(*read_zkr(args.model), dtype=dtype)
    if args.time:
        rng = np.random.default_rng(1)
        frames = [torch.from_numpy(rng.uniform(-0.3, 0.3, FRAME)).to(dtype) for _ in range(args.time)]
        for f in frames[:10]:
            net.frame(f)
        samples = []
        for f in frames:
            start = time.perf_counter()
            net.frame(f)
            samples.append(time.perf_counter() - start)
        samples.sort()
        mean = sum(samples) / len(samples)
        print("frames %d mean %.1f us p50 %.1f us p99 %.1f us" % (
            len(samples), mean * 1e6, samples[len(samples) // 2] * 1e6,
            samples[int(len(samples) * 0.99)] * 1e6))
        return 0
    x = np.fromfile(args.input, dtype="<f4").astype(np.float64)
    outs, voices = [], []
    for i in range(len(x) // FRAME):
        out, voice = net.frame(torch.from_numpy(x[i * FRAME:(i + 1) * FRAME].copy()))
        outs.append(out.numpy())
        voices.append(voice)
    np.concatenate(outs).astype("<f4").tofile(args.output)
    if args.voice:
        np.array(voices, dtype="<f4").tofile(args.voice)
    return 0


if __name__ == "__main__":
    sys.exit(main())
