#!/usr/bin/python3
"""Picks the mask's logit shift for a voice-mask model file on training-package mixtures.

    calibrate.py MODEL.zkr [--count 40] [--shifts 0,-0.25,...] [--speech-limit 1.2]

The loss counts removed speech twice (train.py --speech-weight 2), so a
trained mask keeps more of the music than the best SI-SDR would. A shift s
added to every mask logit (train.py export --logit-shift s folds it into
"out_proj.bias") moves that balance without retraining. For each shift this
prints, on mixtures of the training packages (never the held-out test packs,
which stay for evaluate.py), the SI-SDR improvement at -5..+15 dB, the music
and speech attenuation at 0 dB and the voices and music alone, and names the
shift with the best mean SI-SDR improvement whose speech attenuation at 0 dB
stays within --speech-limit: held-out voices lose about 0.3 dB more than
these (1.22 against 0.88 dB at the 795.9 M frames models), and the goal there
is 1.5 dB.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "zkr"))
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import torch  # noqa: E402

from evaluate import SNRS, evaluate  # noqa: E402
from mixtures import FRAME, RATE, Mixer  # noqa: E402
from reference import VoiceMaskNet, read_zkr  # noqa: E402


def shifts(text):
    return [float(v) for v in text.split(",")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--cache", default=os.environ.get("VELMO_TRAIN_CACHE", "/work/cache/velmo-train"))
    ap.add_argument("--count", type=int, default=40)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--shifts", type=shifts, default=[0.0, -0.25, -0.5, -0.75, -1.0])
    ap.add_argument("--speech-limit", type=float, default=1.2)
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    net = VoiceMaskNet(*read_zkr(args.model), dtype=torch.float32)
    bias = net.out_proj.bias.data.clone()
    mixer = Mixer(args.cache, "train")
    n = 4 * RATE // FRAME * FRAME
    print("training-package mixtures, %d of 4 s per row" % args.count)
    print("| shift | %s | mean | 0 dB music att. | 0 dB speech att. | speech alone p10 | music alone att. |" %
          " | ".join("%+d dB" % s for s in SNRS))
    print("|---" * (len(SNRS) + 6) + "|")
    best = None
    for s in args.shifts:
        net.out_proj.bias.data = bias + s
        gains = []
        for snr in SNRS:
            r = evaluate(net, mixer, snr, args.count, n, "mix", args.seed)
            gains.append(r["si_sdri"])
            if snr == 0:
                music, speech = r["music_att"], r["speech_att"]
        alone = evaluate(net, mixer, 0, args.count, n, "speech", args.seed)["si_sdr_p10"]
        music_alone = evaluate(net, mixer, 0, args.count, n, "music", args.seed)["music_att"]
        mean = float(np.mean(gains))
        print("| %+.2f | %s | %.2f | %.2f | %.2f | %.1f | %.1f |" % (
            s, " | ".join("%.2f" % g for g in gains), mean, music, speech, alone, music_alone), flush=True)
        if speech <= args.speech_limit and (best is None or mean > best[1]):
            best = (s, mean)
    if best is None:
        print("no shift keeps the speech attenuation within %.2f dB" % args.speech_limit)
        return 1
    print("shift %+.2f (mean SI-SDRi %.2f dB)" % best)
    return 0


if __name__ == "__main__":
    sys.exit(main())
