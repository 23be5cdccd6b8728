"""Speech-over-interference mixtures made from the packed data set (fetch-data).

Shared by the training and the evaluation: both draw their mixtures here, the
training from the "train" packs, the evaluation from the held-out "test" packs.
"""
import json
import os

import numpy as np

RATE = 48000
FRAME = 480
BIN_HZ = RATE / 960
# Speech whose content reaches this high counts as full band; below it, the
# bins above the speech's band say nothing about what a voice looks like.
FULL_BAND_HZ = 19000.0
# Share of the training draws that are music or noise with no voice.
OTHER_ALONE = 0.1


class Pool:
    """One packed (kind, split): a file of int16 samples plus its index."""

    def __init__(self, cache, kind, split):
        base = os.path.join(cache, "pack", "%s-%s" % (kind, split))
        meta = json.load(open(base + ".json"))
        self.items = meta["items"]
        if not self.items:
            raise ValueError("%s is empty: run tools/train/fetch-data" % base)
        # Draws are short slices at random places, read with one pread each:
        # through a memory map every page fault would read the disk's whole
        # read-ahead window, or fault page by page, and once the packs
        # outgrow the page cache the training would wait on the disk.
        self.fd = os.open(base + ".i16", os.O_RDONLY)
        self.by_pkg = {}
        # A package of several speakers comes in sets, each drawn as a package.
        for i, item in enumerate(self.items):
            self.by_pkg.setdefault(item.get("set", item["pkg"]), []).append(i)
        self.pkgs = sorted(self.by_pkg)
        # Packages weigh by the square root of their length, so one large
        # package does not drown the rest; items within a package by length.
        lengths = np.array([sum(self.items[i]["length"] for i in self.by_pkg[p]) for p in self.pkgs], float)
        self.pkg_weight = np.sqrt(lengths) / np.sqrt(lengths).sum()
        self.item_weight = {}
        for p in self.pkgs:
            w = np.array([self.items[i]["length"] for i in self.by_pkg[p]], float)
            self.item_weight[p] = w / w.sum()

    def seconds(self):
        return sum(i["length"] for i in self.items) / RATE

    def item(self, i, start=0, count=None):
        """Samples start .. start + count of item i as float (only those are read:
        a music track is minutes long, a training sequence seconds)."""
        it = self.items[i]
        end = it["length"] if count is None else min(it["length"], start + count)
        count = max(0, end - start)
        data = os.pread(self.fd, 2 * count, 2 * (it["offset"] + start))
        return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0

    def pick(self, rng, pkg=None):
        if pkg is None:
            pkg = self.pkgs[rng.choice(len(self.pkgs), p=self.pkg_weight)]
        idx = self.by_pkg[pkg]
        return pkg, idx[rng.choice(len(idx), p=self.item_weight[pkg])]

    def speech(self, rng, n):
        """n samples of utterances of one package (one speaker set) with pauses between.

        Returns the signal and the highest frequency all of its utterances
        reach; last_pkg names the package it came from."""
        pkg, i = self.pick(rng)
        self.last_pkg = pkg
        out = np.zeros(n, np.float32)
        pos = int(rng.uniform(0, 0.5) * RATE)
        band = RATE / 2
        first = True
        while pos < n:
            length = self.items[i]["length"]
            start = int(rng.integers(0, length - n // 2)) if first and length > n else 0
            x = self.item(i, start, n - pos)
            first = False
            take = min(len(x), n - pos)
            out[pos:pos + take] = x[:take]
            band = min(band, self.items[i].get("band_hz", RATE / 2))
            pos += take + int(rng.uniform(0.05, 0.6) * RATE)
            _, i = self.pick(rng, pkg)
        return out, band

    def stretch(self, rng, n):
        """n samples of one package's material, from a random place, joined end to end."""
        pkg, i = self.pick(rng)
        out = np.zeros(n, np.float32)
        start = int(rng.integers(0, max(1, self.items[i]["length"] - FRAME)))
        x = self.item(i, start, n)
        pos = 0
        while True:
            take = min(len(x), n - pos)
            out[pos:pos + take] = x[:take]
            pos += take
            if pos >= n:
                return out
            _, i = self.pick(rng, pkg)
            x = self.item(i, 0, n - pos)


def synthetic_noise(rng, n):
    """Coloured noise with a random spectral slope and a slow level drift (fans, hum, hiss)."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / RATE), 20.0)
    spec *= (f / 1000.0) ** (rng.uniform(-1.0, 0.3))
    x = np.fft.irfft(spec, n).astype(np.float32)
    drift = 1.0 + 0.3 * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * np.arange(n) / RATE + rng.uniform(0, 6.3))
    return x * drift.astype(np.float32)


def smooth_length(k):
    """The smallest 2^a·3^b·5^c ≥ k: a length the FFT handles fast."""
    best = 2 * k
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            p = p35
            while p < k:
                p *= 2
            best = min(best, p)
            p35 *= 3
        p5 *= 5
    return best


def reshape(rng, x, n):
    """x played back len(x)/n times faster, in n samples, through
    a random tone: a tilt of up to ±3 dB an octave and two broad peaks or dips
    of up to ±8 dB (another microphone, another room's colour), and one time
    in three a muffle: 3-9 dB an octave off above 0.5-3 kHz, down to -24 dB
    (a voice through a wall, a dark old recording). Both in one FFT, so the
    speed change is band-limited."""
    import torch
    spec = torch.fft.rfft(torch.from_numpy(np.ascontiguousarray(x, np.float32)))
    k = n // 2 + 1
    out = torch.zeros(k, dtype=spec.dtype)
    take = min(k, spec.shape[0])
    out[:take] = spec[:take]
    # The tone on a coarse log-frequency grid, read off per bin: smooth
    # enough, and far cheaper than evaluating it at every bin.
    grid = np.linspace(np.log2(20.0 / 1000.0), np.log2(RATE / 2 / 1000.0), 256)
    gain_db = rng.uniform(-3.0, 3.0) * grid
    for _ in range(2):
        centre = np.log2(np.exp(rng.uniform(np.log(100.0), np.log(8000.0))) / 1000.0)
        width = rng.uniform(0.3, 1.5)
        gain_db += rng.uniform(-8.0, 8.0) * np.exp(-0.5 * ((grid - centre) / width) ** 2)
    gain_db = np.clip(gain_db, -12.0, 12.0)
    # Voices much darker than any package's are what the held-out set
    # trips on; music gets the same, so darkness never says "voice".
    if rng.uniform() < 1.0 / 3.0:
        corner = rng.uniform(np.log2(0.5), np.log2(3.0))  # octaves from 1 kHz
        gain_db -= rng.uniform(3.0, 9.0) * np.maximum(grid - corner, 0.0)
    octaves = np.log2(np.maximum(np.fft.rfftfreq(n, 1.0 / RATE), 20.0) / 1000.0)
    gain = 10 ** (np.interp(octaves, grid, np.maximum(gain_db, -24.0)) / 20) * (n / len(x))
    out *= torch.from_numpy(gain.astype(np.float32))
    return torch.fft.irfft(out, n).numpy()


def energy(x):
    return float(np.dot(x, x)) + 1e-12


class Mixer:
    """Draws (mixture, speech, band) triples; speech is the target, band its reach in Hz.

    augment: half the voices and half the music at another speed and tone
    (reshape), for voices and recordings the packages do not have."""

    def __init__(self, cache, split, augment=False):
        self.speech = Pool(cache, "speech", split)
        self.music = Pool(cache, "music", split)
        self.noise = Pool(cache, "noise", split)
        self.augment = augment
        # Share of the draws that are a voice alone.
        self.speech_alone = 0.1

    def voice(self, rng, n):
        if not (self.augment and rng.uniform() < 0.5):
            return self.speech.speech(rng, n)
        # ±2 semitones moves pitch and formants together: another speaker.
        m = smooth_length(int(n * rng.uniform(0.88, 1.12)))
        x, band = self.speech.speech(rng, m)
        return reshape(rng, x, n), min(band * m / n, RATE / 2)

    def tune(self, rng, n):
        if not (self.augment and rng.uniform() < 0.5):
            return self.music.stretch(rng, n)
        m = smooth_length(int(n * rng.uniform(0.9, 1.1)))
        return reshape(rng, self.music.stretch(rng, m), n)

    def interference(self, rng, n):
        r = rng.uniform()
        if r < 0.85:
            x = self.tune(rng, n)
            if rng.uniform() < 0.3:
                extra = self.noise.stretch(rng, n) if rng.uniform() < 0.6 else synthetic_noise(rng, n)
                x = x + extra * np.sqrt(energy(x) / energy(extra) * 10 ** (rng.uniform(-15, 0) / 10))
            return x.astype(np.float32)
        if r < 0.95:
            return self.noise.stretch(rng, n)
        return synthetic_noise(rng, n)

    def draw(self, rng, n, snr_db=None, kind=None, music_only=False):
        """kind: "mix" (speech over interference at snr_db), "speech" alone or "music" alone.

        Without kind, mostly mixtures at a random SNR of -5..15 dB, some of each
        alone. music_only: the interference is music, no noise (evaluation)."""
        if kind is None:
            r = rng.uniform()
            alone = 1.0 - OTHER_ALONE
            kind = "mix" if r < alone - self.speech_alone else ("speech" if r < alone else "music")
        if snr_db is None:
            snr_db = rng.uniform(-5.0, 15.0)
        if kind == "music":
            speech, band = np.zeros(n, np.float32), RATE / 2
            other = self.tune(rng, n) if music_only else self.interference(rng, n)
        else:
            speech, band = self.voice(rng, n)
            if kind == "speech":
                other = np.zeros(n, np.float32)
            else:
                other = self.tune(rng, n) if music_only else self.interference(rng, n)
                other *= np.sqrt(energy(speech) / energy(other) * 10 ** (-snr_db / 10))
        mix = speech + other
        peak = float(np.abs(mix).max())
        if peak > 0:
            g = 10 ** (rng.uniform(-24, -1) / 20) / peak
            mix *= g
            speech *= g
        return mix.astype(np.float32), speech.astype(np.float32), float(band)
