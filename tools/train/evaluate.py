#!/usr/bin/python3
"""Held-out evaluation of a voice-mask model file.

    evaluate.py MODEL.zkr [--count 100] [--seconds 4] [--filter PATH/velmo-filter] [--out TABLE.md]

Mixtures come only from the test packs of fetch-data (packages, speakers,
languages and composers the training never saw): for each SNR, --count
mixtures of --seconds of speech over music, plus as many of speech alone and
of music alone. The model runs as the processor does (train.py's sequence
form of the reference network, which `train.py verify` checks against the
reference and the C++ engine); the mask found on the mixture is also applied
to its speech and its music apart, which gives each one's attenuation.
With --filter the first 20 mixtures of each SNR also run through the C++
engine; its SI-SDRi stands beside this script's figure for the same 20.

Figures are means over the mixtures:
  SI-SDRi        SI-SDR of the output minus that of the input, against the speech
  music att.     music energy in / music energy left by the mask (dB)
  speech att.    speech energy in / speech energy left by the mask (dB)
  IRM SI-SDRi    the ideal ratio mask on the same mixtures, for scale (its
                 music and speech attenuation follow the table)
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "zkr"))

# Spinning OpenMP workers on a machine shared with other jobs slow every
# small operation down many times over; sleeping ones do not.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import torch  # noqa: E402

from mixtures import FRAME, RATE, Mixer  # noqa: E402
from reference import VoiceMaskNet, read_zkr  # noqa: E402
from train import masks, resynth, run_filter, spectra, window  # noqa: E402

SNRS = (-5, 0, 5, 10, 15)


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    scale = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    target = scale * ref
    noise = est - target
    return 10 * np.log10((np.dot(target, target) + 1e-12) / (np.dot(noise, noise) + 1e-12))


def att_db(a, b):
    return 10 * np.log10((np.dot(a, a) + 1e-12) / (np.dot(b, b) + 1e-12))


def evaluate(net, mixer, snr, count, n, kind, seed, filter_tool=None, model=None):
    rng = np.random.default_rng([seed, snr + 100, {"mix": 0, "speech": 1, "music": 2}[kind]])
    items, pkgs = [], []
    for _ in range(count):
        items.append(mixer.draw(rng, n, snr_db=snr, kind=kind, music_only=True))
        pkgs.append(mixer.speech.last_pkg if kind == "speech" else None)
    mix = np.stack([m for m, _, _ in items])
    speech = np.stack([s for _, s, _ in items])
    music = mix - speech
    # One frame of silence flushes the last output samples out of the overlap-add.
    pad = lambda a: torch.from_numpy(np.pad(a, ((0, 0), (0, FRAME))))  # noqa: E731
    win = window()
    rows = {"si_sdri": [], "music_att": [], "speech_att": [], "si_sdr": [], "irm": [], "irm_music_att": [],
            "irm_speech_att": [], "cpp": [], "py20": []}
    with torch.no_grad():
        x = pad(mix)
        X, S, M = spectra(x, win), spectra(pad(speech), win), spectra(pad(music), win)
        mask = masks(net, X, x)
        out = resynth(mask * X, win, n)
        out_s = resynth(mask * S, win, n)
        out_m = resynth(mask * M, win, n)
        irm = torch.sqrt(S.abs() ** 2 / (S.abs() ** 2 + M.abs() ** 2 + 1e-12))
        out_irm = resynth(irm * X, win, n)
        irm_s = resynth(irm * S, win, n)
        irm_m = resynth(irm * M, win, n)
    for i in range(count):
        if kind == "mix":
            rows["si_sdri"].append(si_sdr(out[i], speech[i]) - si_sdr(mix[i], speech[i]))
            rows["music_att"].append(att_db(music[i], out_m[i]))
            rows["speech_att"].append(att_db(speech[i], out_s[i]))
            rows["irm"].append(si_sdr(out_irm[i], speech[i]) - si_sdr(mix[i], speech[i]))
            rows["irm_music_att"].append(att_db(music[i], irm_m[i]))
            rows["irm_speech_att"].append(att_db(speech[i], irm_s[i]))
            if filter_tool and i < 20:
                cpp = run_filter(filter_tool, model, mix[i])
                rows["cpp"].append(si_sdr(cpp[:n], speech[i]) - si_sdr(mix[i], speech[i]))
                rows["py20"].append(rows["si_sdri"][-1])
        elif kind == "speech":
            rows["si_sdr"].append(si_sdr(out[i], speech[i]))
        else:
            rows["music_att"].append(att_db(mix[i], out[i]))
    out = {k: float(np.mean(v)) for k, v in rows.items() if v}
    if rows["si_sdr"]:
        # An untouched utterance scores near float precision (70 dB and more)
        # and hides the damaged ones in the mean; the lowest tenth shows them.
        out["si_sdr_p10"] = float(np.percentile(rows["si_sdr"], 10))
        out["si_sdr_median"] = float(np.median(rows["si_sdr"]))
        # The tail is usually one package's voices: say whose.
        by_pkg = {}
        for p, v in zip(pkgs, rows["si_sdr"]):
            by_pkg.setdefault(p, []).append(v)
        out["si_sdr_by_pkg"] = {p: (len(v), float(np.median(v))) for p, v in sorted(by_pkg.items())}
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--cache", default=os.environ.get("VELMO_TRAIN_CACHE", "/work/cache/velmo-train"))
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--filter", help="also run the first 20 mixtures per SNR through this velmo-filter")
    ap.add_argument("--out", help="write the table here as well")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    net = VoiceMaskNet(*read_zkr(args.model), dtype=torch.float32)
    mixer = Mixer(args.cache, "test")
    n = int(args.seconds * RATE) // FRAME * FRAME
    lines = ["model %s, held-out test packs: %d mixtures of %.0f s per row" % (
        os.path.basename(args.model), args.count, n / RATE), "",
        "| input | SI-SDRi dB | music att. dB | speech att. dB | IRM SI-SDRi dB |%s" % (
            " C++ SI-SDRi dB (first 20) | same 20 here |" if args.filter else ""),
        "|---|---|---|---|---|%s" % ("---|---|" if args.filter else "")]
    ideal = []
    for snr in SNRS:
        r = evaluate(net, mixer, snr, args.count, n, "mix", args.seed, args.filter, args.model)
        ideal.append("%+d dB %.2f / %.2f" % (snr, r["irm_music_att"], r["irm_speech_att"]))
        line = "| speech + music, %+d dB | %.2f | %.2f | %.2f | %.2f |" % (
            snr, r["si_sdri"], r["music_att"], r["speech_att"], r["irm"])
        if args.filter:
            line += " %.2f | %.2f |" % (r["cpp"], r["py20"])
        lines.append(line)
        print(line, flush=True)
    # The attenuation goals read against what the ideal mask itself attains.
    lines.append("")
    lines.append("ideal ratio mask, music / speech att. dB: " + "; ".join(ideal))
    r = evaluate(net, mixer, 0, args.count, n, "speech", args.seed)
    lines.append("")
    lines.append("speech alone: SI-SDR %.2f dB (median %.2f, lowest tenth below %.2f)" % (
        r["si_sdr"], r["si_sdr_median"], r["si_sdr_p10"]))
    lines.append("speech alone by package, median SI-SDR: " + "; ".join(
        "%s %.2f dB (%d)" % (p, med, k) for p, (k, med) in r["si_sdr_by_pkg"].items()))
    r = evaluate(net, mixer, 0, args.count, n, "music", args.seed)
    lines.append("music alone: attenuation %.2f dB" % r["music_att"])
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        open(args.out, "w").write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
