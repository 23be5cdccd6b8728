#!/usr/bin/python3
"""Trains the voice-mask network and exports it as a ZKR model file.

The network is tools/zkr/reference.py's VoiceMaskNet (the same modules and
tensor names the model file holds); training runs it over whole sequences
with the processor's framing: frame t is the previous 480 input samples and
the current 480 under the square-root Hann window, features ln(|X| + 1e-5),
and the GRU stepping forward in time only, so the trained mask is the one the
processor computes frame by frame.

Three forms: the plain GRU stack (model file version 1); --stable, a GRU per
layer with a LayerNorm before it and a residual projection around it
(version 4); --long adds the log spectrum of the last 1920 input samples
under a Hann window to the features (version 5, with or without --stable). The
checkpoint records the form; one without it is the plain stack.

    train.py train [--hidden 256 --layers 2] [--stable [--long]] [--minutes M]   resumes from the checkpoint
    train.py export OUT.zkr [--logit-shift S]                latest checkpoint -> ZKR
    train.py verify MODEL.zkr --filter PATH/velmo-filter     C++ against the reference
    train.py deepen OUT.pt --layers N                        more stable-stack layers, same output
    train.py local OUT.pt [--channels 16 --kernel 15]        a local encoder on the stable stack, same output

Run it under `nice -n 19`; it keeps to --threads (3) threads. The checkpoint
(checkpoints/latest.pt, the latest only) is written every --checkpoint-minutes
and on SIGTERM/SIGINT; the learning curve is appended to learning-curve.csv.
"""
import argparse
import copy
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "zkr"))

# Spinning OpenMP workers on a machine shared with other jobs slow every
# small operation down many times over; sleeping ones do not.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import torch  # noqa: E402

from mixtures import BIN_HZ, FRAME, FULL_BAND_HZ, OTHER_ALONE, RATE, Mixer  # noqa: E402
from reference import BINS, LONG_N, N_FFT, VoiceMaskNet, read_zkr  # noqa: E402

CHECKPOINT = os.path.join(HERE, "checkpoints", "latest.pt")
CURVE = os.path.join(HERE, "learning-curve.csv")
CURVE_FIELDS = ["step", "frames", "train_seconds", "frames_per_s", "lr", "train_loss_db", "val_loss_db"]
DEFAULT_CACHE = os.environ.get("VELMO_TRAIN_CACHE", "/work/cache/velmo-train")
# Errors below this share of the mixture's energy (-30 dB) count as none: it
# keeps a nearly perfect sequence from dominating the log loss.
LOSS_FLOOR = 1e-3


def zkr_layout(hidden, layers, stable=False, long=False, local_channels=0, local_kernel=0):
    """The model file's version and meta for a network form.

    Version 1 is the plain stack; version 4 holds the stable stack, with or
    without the local encoder (meta[5..6]); version 5 the long window, with
    or without the stable stack (meta[9]). The deep filter stays off
    (meta[7..8] zero)."""
    meta = [BINS, hidden, layers, N_FFT, FRAME]
    if local_channels and (long or not stable):
        raise ValueError("the local encoder is trained only on the stable stack without the long window")
    if local_channels and not (local_channels <= 64 and local_kernel % 2 == 1 and 1 <= local_kernel <= 31):
        raise ValueError("the local encoder takes 1..64 channels and an odd kernel of 1..31")
    if long:
        return 5, meta + [0, 0, 0, 0, int(stable), 1]
    if stable:
        return 4, meta + [local_channels, local_kernel if local_channels else 0, 0, 0, 1]
    return 1, meta


def describe(arch):
    form = "stable+long" if arch["long"] and arch["stable"] else (
        "long" if arch["long"] else ("stable" if arch["stable"] else "plain"))
    if arch.get("local_channels"):
        form += "+local C%d K%d" % (arch["local_channels"], arch["local_kernel"])
    return "%s H%d L%d (ZKR%d)" % (form, arch["hidden"], arch["layers"], zkr_layout(**arch)[0])


def new_net(hidden, layers, stable=False, long=False, local_channels=0, local_kernel=0):
    version, meta = zkr_layout(hidden, layers, stable, long, local_channels, local_kernel)
    meta = torch.tensor(meta, dtype=torch.float64)
    return VoiceMaskNet(version, 0, {"meta": meta}, dtype=torch.float32, load=False)


def window():
    i = torch.arange(N_FFT, dtype=torch.float64)
    return torch.sqrt(0.5 - 0.5 * torch.cos(2 * math.pi * i / N_FFT)).float()


def spectra(x, win):
    """Spectra of the processor's frames of x [B, N] (N a multiple of 480): [B, N/480, 481].

    Frame t holds samples 480(t-1) .. 480(t+1), the first one zeros before the
    input, as a new processor sees it."""
    pad = torch.nn.functional.pad(x, (FRAME, 0))
    return torch.fft.rfft(pad.unfold(-1, N_FFT, FRAME) * win)


def long_spectra(x, frames, lwin):
    """Spectra of the long window for the first `frames` frames of x [B, N]: [B, T, 961].

    Frame t's window is the last 1920 input samples up to the end of its
    frame, 480(t+1), zeros before the input, as the processor's history holds them."""
    pad = torch.nn.functional.pad(x, (LONG_N - FRAME, 0))
    return torch.fft.rfft(pad.unfold(-1, LONG_N, FRAME)[:, :frames] * lwin)


def masks(net, X, x=None):
    """The network's masks for the spectra X [B, T, 481] of the input x [B, N], run causally over T.

    x (the signal X was taken from) is needed only with the long window."""
    feat = net.in_norm(torch.log(X.abs() + 1e-5))
    out_map = None
    if net.has_local:
        # Along the bins of each frame alone: frames are the convolution's batch.
        B, T = feat.shape[:2]
        q = torch.relu(net.local_mix(torch.relu(net.local_conv(feat.reshape(B * T, 1, BINS)))))
        feat = feat + net.local_in(q).view(B, T, BINS)
        out_map = net.local_out(q).view(B, T, BINS)
    parts = [feat]
    if net.has_long:
        L = long_spectra(x, X.shape[1], net.long_window)
        parts.append(net.in_norm2(torch.log(L.abs() + 1e-5)))
    h = torch.relu(net.in_proj(torch.cat(parts, -1))).transpose(0, 1)
    if net.has_stable:
        # Layer by layer over the whole sequence: the norms and projections
        # act on each frame alone, only the GRU carries time.
        h = net.in_ln(h)
        for l in range(net.layers):
            y, _ = net.gru_layers[l](net.ln_layers[l](h))
            h = h + net.res_proj[l](y)
        h = net.out_ln(h)
    else:
        h, _ = net.gru(h)
    logits = net.out_proj(h.transpose(0, 1))
    if out_map is not None:
        logits = logits + out_map
    return torch.sigmoid(logits)


def band_weights(bands):
    """Per-sequence bin weights [B, 1, 481]: bins above band-limited speech's reach count for nothing.

    Material recorded at 16-22 kHz has no voice above 8-11 kHz; scoring those
    bins would teach that high bands are never voice."""
    k = torch.arange(BINS, dtype=torch.float32) * BIN_HZ
    w = [(k < b).float() if b < FULL_BAND_HZ else torch.ones(BINS) for b in bands]
    return torch.stack(w).unsqueeze(1)


def loss_db(net, mix, speech, bands, win, speech_weight=1.0):
    """Mean over sequences of 10·log10(residual energy / mixture energy), energy weighted.

    The residual |m·X − S|² weighs each bin by its energy, so loud music
    that the mask lets through costs what it sounds like; the logarithm gives
    quiet and loud mixtures, high and low SNRs, the same say. speech_weight
    above 1 adds (speech_weight − 1)·|(1 − m)·S|²: speech the mask removes
    then costs more than music it lets through, which moves an unsure mask
    towards keeping the voice.

    Returns the loss to train on and, detached, the plain residual loss
    (without the speech weight) that the learning curve records, so its
    rows stay comparable whatever the weight."""
    X = spectra(mix, win)
    S = spectra(speech, win)
    w = band_weights(bands)
    # |m·X − S|² = m²|X|² − 2m·Re(X·S*) + |S|², in real arithmetic: the
    # gradient then never goes through complex tensors.
    P = X.real ** 2 + X.imag ** 2
    C = X.real * S.real + X.imag * S.imag
    Q = S.real ** 2 + S.imag ** 2
    m = masks(net, X, mix)
    ref = (w * P).sum((1, 2)) + 1e-9

    def db(e):
        err = (w * e).sum((1, 2)).clamp(min=0.0)
        return (10 * torch.log10(err / ref + LOSS_FLOOR)).mean()

    e = m * m * P - 2 * m * C + Q
    plain = db(e)
    if speech_weight == 1.0:
        return plain, plain.detach()
    return db(e + (speech_weight - 1.0) * (1 - m) ** 2 * Q), plain.detach()


def resynth(Y, win, n):
    """Overlap-add of the processor for spectra Y [B, T, 481], aligned with its
    input (its 480-sample lag removed): n samples per sequence."""
    y = torch.fft.irfft(Y, n=N_FFT) * win
    out = torch.zeros(Y.shape[0], (Y.shape[1] + 1) * FRAME, dtype=y.dtype)
    for t in range(Y.shape[1]):
        out[:, t * FRAME:t * FRAME + N_FFT] += y[:, t]
    return out[:, FRAME:FRAME + n].numpy()


def batch(mixer, rng, size, frames):
    n = frames * FRAME
    mixes, speeches, bands = [], [], []
    for _ in range(size):
        mix, speech, band = mixer.draw(rng, n)
        mixes.append(mix)
        speeches.append(speech)
        bands.append(band)
    return torch.from_numpy(np.stack(mixes)), torch.from_numpy(np.stack(speeches)), bands


def save_checkpoint(path, net, opt, state, average):
    """Weights (and their running average) in f32; the optimiser's moments in
    bfloat16 to keep the file small."""
    moments = {}
    for name, p in net.named_parameters():
        s = opt.state.get(p)
        if s:
            moments[name] = {"step": float(s["step"]), "exp_avg": s["exp_avg"].to(torch.bfloat16),
                             "exp_avg_sq": s["exp_avg_sq"].to(torch.bfloat16)}
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".partial"
    torch.save({"model": net.state_dict(), "moments": moments, "average": average, **state}, tmp)
    os.replace(tmp, path)


def load_checkpoint(path):
    return torch.load(path, map_location="cpu")


def restore_moments(net, opt, moments):
    for name, p in net.named_parameters():
        m = moments.get(name)
        if m:
            opt.state[p] = {"step": torch.tensor(m["step"]), "exp_avg": m["exp_avg"].float(),
                            "exp_avg_sq": m["exp_avg_sq"].float()}


def append_curve(path, row):
    new = not os.path.exists(path)
    with open(path, "a") as f:
        if new:
            f.write(",".join(CURVE_FIELDS) + "\n")
        f.write(",".join(str(row[k]) for k in CURVE_FIELDS) + "\n")


def cmd_train(args):
    if args.procs <= 1:
        return train_worker(0, args, None)
    # Data parallel over single-threaded processes: the GRU's small matrix
    # products run several times faster per core on one thread than split
    # across threads, so each process takes its own batch and the gradients
    # are averaged every step.
    import torch.multiprocessing as mp
    with tempfile.TemporaryDirectory() as tmp:
        rendezvous = "file://" + os.path.join(tmp, "rendezvous")
        # The workers see SIGINT/SIGTERM through the parent: it forwards them,
        # and every worker stops at the same step.
        ctx = mp.spawn(train_worker, args=(args, rendezvous), nprocs=args.procs, join=False)
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: [os.kill(p.pid, signal.SIGTERM) for p in ctx.processes if p.is_alive()])
        while not ctx.join():
            pass
    return 0


def train_worker(rank, args, rendezvous):
    import torch.distributed as dist
    # Without a rendezvous this is the only process.
    parallel = rendezvous is not None
    procs = args.procs if parallel else 1
    if parallel:
        dist.init_process_group("gloo", init_method=rendezvous, rank=rank, world_size=procs)
    torch.set_num_threads(args.threads)
    win = window()
    state = {"step": 0, "frames": 0, "train_seconds": 0.0, "hidden": args.hidden, "layers": args.layers,
             "stable": args.stable, "long": args.long, "local_channels": args.local_channels,
             "local_kernel": args.local_kernel}
    if os.path.exists(args.checkpoint) and not args.fresh:
        # The checkpoint's form wins over the options; one written before
        # the forms existed is the plain stack.
        ck = load_checkpoint(args.checkpoint)
        state = {k: ck.get(k, False) for k in state}
        net = new_net(**arch_of(state))
        net.load_state_dict(ck["model"])
        if rank == 0:
            print("resumed %s from step %d (%.1f M frames)" % (
                describe(arch_of(state)), state["step"], state["frames"] / 1e6), flush=True)
    else:
        ck = None
        torch.manual_seed(args.seed)
        net = new_net(**arch_of(state))
        if rank == 0:
            print("new %s" % describe(arch_of(state)), flush=True)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    if ck is not None:
        restore_moments(net, opt, ck["moments"])
    params = list(net.parameters())
    # The shipped weights are a running average of the recent steps': one
    # step's weights swing with its batch, and at a large step size the
    # swing shows in the held-out figures.
    average = None
    if rank == 0:
        saved = ck.get("average") if ck is not None else None
        average = {k: (saved[k] if saved else v).detach().clone() for k, v in net.state_dict().items()}

    mixer = Mixer(args.cache, "train")
    if rank == 0:
        print("train pools: speech %.2f h, music %.2f h, noise %.2f h; %d process(es) of %d sequences" % (
            mixer.speech.seconds() / 3600, mixer.music.seconds() / 3600, mixer.noise.seconds() / 3600,
            procs, args.batch), flush=True)
    # A fixed validation set drawn from the training packages: it tracks the
    # fit; the held-out figures come from evaluate.py.
    val = batch(mixer, np.random.default_rng(12345), args.val_size, args.frames) if rank == 0 else None
    # The validation set stays as the packages sound, so the curve spans runs
    # with and without augmentation.
    mixer.augment = args.augment
    mixer.speech_alone = args.speech_alone
    rng = np.random.default_rng([args.seed, state["step"]] + ([rank] if parallel else []))

    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(1))

    deadline = time.time() + args.minutes * 60 if args.minutes else None
    last_ck = time.time()
    losses = []
    frames_since = 0
    t_since = time.time()
    start_step = state["step"]
    step_frames = procs * args.batch * args.frames
    while True:
        t0 = time.time()
        mix, speech, bands = batch(mixer, rng, args.batch, args.frames)
        # Warm the step size up after every (re)start: the moments are rounded.
        warm = min(1.0, (state["step"] - start_step + 1) / 200)
        lr = args.lr * warm
        for g in opt.param_groups:
            g["lr"] = lr
        loss, plain = loss_db(net, mix, speech, bands, win, args.speech_weight)
        opt.zero_grad()
        loss.backward()
        ending = bool(stop) or (deadline is not None and time.time() >= deadline) or (
            args.steps and state["step"] + 1 - start_step >= args.steps)
        due = time.time() - last_ck >= args.checkpoint_minutes * 60
        if parallel:
            # One exchange a step: the gradients, the loss, and whether any
            # worker is stopping or rank 0's checkpoint is due.
            flat = torch.cat([p.grad.reshape(-1) for p in params] +
                             [torch.tensor([float(plain), float(ending), float(due and rank == 0)])])
            dist.all_reduce(flat)
            flat /= procs
            at = 0
            for p in params:
                n = p.numel()
                p.grad.copy_(flat[at:at + n].view_as(p.grad))
                at += n
            plain, ending, due = float(flat[at]), float(flat[at + 1]) > 0, float(flat[at + 2]) > 0
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        if average is not None:
            with torch.no_grad():
                for k, v in net.state_dict().items():
                    average[k].mul_(args.average).add_(v, alpha=1.0 - args.average)
        losses.append(float(plain))
        state["step"] += 1
        state["frames"] += step_frames
        state["train_seconds"] += time.time() - t0
        frames_since += step_frames
        if ending:
            break
        if due:
            if rank == 0:
                checkpoint(net, opt, state, average, losses, val, win, frames_since, t_since, lr, args)
            last_ck = time.time()
            losses, frames_since, t_since = [], 0, time.time()
    if rank == 0:
        checkpoint(net, opt, state, average, losses, val, win, frames_since, t_since, args.lr, args)
    if parallel:
        dist.barrier()
        dist.destroy_process_group()
    return 0


def arch_of(state):
    arch = {k: state.get(k, False) for k in ("hidden", "layers", "stable", "long")}
    arch.update({k: int(state.get(k) or 0) for k in ("local_channels", "local_kernel")})
    return arch


def checkpoint(net, opt, state, average, losses, val, win, frames_since, t_since, lr, args):
    with torch.no_grad():
        val_loss = float(loss_db(net, *val, win)[1])
        averaged = copy.deepcopy(net)
        averaged.load_state_dict(average)
        val_average = float(loss_db(averaged, *val, win)[1])
    fps = frames_since / max(1e-9, time.time() - t_since)
    row = dict(state, frames_per_s="%.0f" % fps, lr="%.2g" % lr,
               train_loss_db="%.3f" % (sum(losses) / len(losses) if losses else float("nan")),
               val_loss_db="%.3f" % val_loss, train_seconds="%.0f" % state["train_seconds"])
    if losses:
        append_curve(args.curve, row)
    save_checkpoint(args.checkpoint, net, opt, state, average)
    print("step %d frames %.2fM loss %s val %s, averaged %.3f (%s frames/s)" % (
        state["step"], state["frames"] / 1e6, row["train_loss_db"], row["val_loss_db"], val_average,
        row["frames_per_s"]), flush=True)
    return time.time()


def write_zkr(path, version, tensors):
    """A ZKR file (versions 1-5 layout) of (name, array) records in order, written whole then renamed."""
    out = bytearray(b"ZKR" + str(version).encode())
    out += struct.pack("<I", len(tensors))
    for name, arr in tensors:
        arr = np.asarray(arr, dtype="<f4")
        raw = name.encode()
        out += struct.pack("<H", len(raw)) + raw + struct.pack("<B", arr.ndim)
        out += struct.pack("<%dI" % arr.ndim, *arr.shape) + arr.tobytes()
    tmp = path + ".partial"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, path)


def export(checkpoint_path, out, logit_shift=0.0):
    ck = load_checkpoint(checkpoint_path)
    arch = arch_of(ck)
    version, meta = zkr_layout(**arch)
    # The running average where the checkpoint has one (see train_worker).
    weights = dict(ck.get("average") or ck["model"])
    if logit_shift:
        # Every mask logit moves by the shift (calibrate.py picks it).
        weights["out_proj.bias"] = weights["out_proj.bias"] + logit_shift
    tensors = [("meta", np.array(meta, np.float32))] + [(k, v.numpy()) for k, v in weights.items()]
    write_zkr(out, version, tensors)
    return arch


def grow(args, ck, new_arch, zero):
    """Writes a checkpoint of new_arch from the checkpoint ck:
    the tensors it lacks come from a new network, with zero() setting those
    that must start at zero so the output stays what it was; the trained
    tensors keep their weights, running average and optimiser moments."""
    torch.manual_seed(args.seed)
    net = new_net(**new_arch)
    with torch.no_grad():
        zero(net)
    fresh = net.state_dict()
    missing = set(fresh) - set(ck["model"])
    net.load_state_dict(dict(fresh, **ck["model"]))
    average = ck.get("average")
    if average is not None:
        average = dict({k: fresh[k].clone() for k in missing}, **average)
    state = {k: ck[k] for k in ("step", "frames", "train_seconds") if k in ck}
    state.update(new_arch)
    opt = torch.optim.Adam(net.parameters())
    restore_moments(net, opt, ck["moments"])
    save_checkpoint(args.out, net, opt, state, average)
    print("wrote %s (%s at step %d, %d new tensors)" % (
        args.out, describe(arch_of(state)), state.get("step", 0), len(missing)))
    return 0


def cmd_deepen(args):
    """A checkpoint of the stable stack with more layers that computes what the old one did.

    The new layers go on top with their residual projection at zero, so each
    passes its input through unchanged until training moves it."""
    ck = load_checkpoint(args.checkpoint)
    arch = arch_of(ck)
    if not arch["stable"]:
        print("deepen: only the stable stack has residual layers", file=sys.stderr)
        return 2
    if args.layers <= arch["layers"]:
        print("deepen: the checkpoint already has %d layers" % arch["layers"], file=sys.stderr)
        return 2

    def zero(net):
        for l in range(arch["layers"], args.layers):
            net.res_proj[l].weight.zero_()
            net.res_proj[l].bias.zero_()
    return grow(args, ck, dict(arch, layers=args.layers), zero)


def cmd_local(args):
    """A checkpoint of the stable stack with a local encoder that computes what the old one did.

    The encoder's two outputs (into the features and onto the mask logits)
    start at zero; its convolutions start as torch draws them, so the
    outputs' gradients are not zero and the first steps move them."""
    ck = load_checkpoint(args.checkpoint)
    arch = arch_of(ck)
    if not arch["stable"] or arch["long"]:
        print("local: only the stable stack without the long window takes a local encoder", file=sys.stderr)
        return 2
    if arch["local_channels"]:
        print("local: the checkpoint has a local encoder already", file=sys.stderr)
        return 2
    if args.channels < 1:
        print("local: --channels must be at least 1", file=sys.stderr)
        return 2

    def zero(net):
        for m in (net.local_in, net.local_out):
            m.weight.zero_()
            m.bias.zero_()
    return grow(args, ck, dict(arch, local_channels=args.channels, local_kernel=args.kernel), zero)


def cmd_export(args):
    arch = export(args.checkpoint, args.out, args.logit_shift)
    print("wrote %s (%s, %d bytes%s)" % (args.out, describe(arch), os.path.getsize(args.out),
                                         ", logits shifted %+g" % args.logit_shift if args.logit_shift else ""))
    return 0


def write_wav_f32(path, x):
    data = np.asarray(x, "<f4").tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 3, 1, RATE, RATE * 4, 4, 32) + b"data" + struct.pack("<I", len(data))
    open(path, "wb").write(header + data)


def read_wav_f32(path):
    data = open(path, "rb").read()
    pos = 12
    while pos + 8 <= len(data):
        cid, size = struct.unpack_from("<4sI", data, pos)
        if cid == b"data":
            return np.frombuffer(data, "<f4", count=size // 4, offset=pos + 8)
        pos += 8 + size + (size & 1)
    raise ValueError("%s: no data chunk" % path)


def run_filter(tool, model, x):
    """The C++ engine's output for x (aligned to the input by velmo-filter)."""
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.wav")
        write_wav_f32(src, x)
        subprocess.run([tool, "--model", model, src, dst], check=True, stdout=subprocess.DEVNULL)
        return read_wav_f32(dst).copy()


def cmd_verify(args):
    """Checks the exported model on a held-out clip: the training's sequence
    network (float32, as trained) and the C++ engine each against the float64
    reference run frame by frame; the largest difference must stay below 1e-4."""
    torch.set_num_threads(args.threads)
    mixer = Mixer(args.cache, "test")
    mix, _speech, _band = mixer.draw(np.random.default_rng(7), 4 * RATE, snr_db=0.0, kind="mix")
    with torch.no_grad():
        ref = VoiceMaskNet(*read_zkr(args.model), dtype=torch.float64)
        frames = [ref.frame(torch.from_numpy(mix[i:i + FRAME].astype(np.float64)))[0].numpy()
                  for i in range(0, len(mix), FRAME)]
        ref_out = np.concatenate(frames)
        # The sequence form: the same masks on the same spectra, resynthesised
        # with the processor's overlap-add and aligned with the input.
        net = VoiceMaskNet(*read_zkr(args.model), dtype=torch.float32)
        win = window()
        x = torch.from_numpy(np.pad(mix, (0, FRAME))).unsqueeze(0)
        X = spectra(x, win)
        seq_out = resynth(masks(net, X, x) * X, win, len(mix))[0]
        ref_out = ref_out[FRAME:]
    d_seq = float(np.abs(seq_out[:len(ref_out)] - ref_out).max())
    print("training network vs reference: max |diff| %.3g" % d_seq)
    ok = d_seq < 1e-4
    if args.filter:
        cpp = run_filter(args.filter, args.model, mix)
        # velmo-filter removes the engine's delay, as ref_out's alignment did.
        d_cpp = float(np.abs(cpp[:len(ref_out)] - ref_out).max())
        print("C++ velmo-filter vs reference: max |diff| %.3g (peak %.3g)" % (
            d_cpp, float(np.abs(ref_out).max())))
        ok = ok and d_cpp < 1e-4
    print("verify: %s" % ("ok" if ok else "FAILED"))
    return 0 if ok else 1


def share(text):
    """A share of the draws beside those that are music or noise alone."""
    value = float(text)
    if not 0.0 <= value <= 1.0 - OTHER_ALONE:
        raise argparse.ArgumentTypeError("%s is not between 0 and %g" % (text, 1.0 - OTHER_ALONE))
    return value


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("train")
    t.add_argument("--cache", default=DEFAULT_CACHE)
    t.add_argument("--checkpoint", default=CHECKPOINT)
    t.add_argument("--curve", default=CURVE, help="learning-curve CSV to append to")
    t.add_argument("--hidden", type=int, default=256)
    t.add_argument("--layers", type=int, default=2)
    t.add_argument("--stable", action="store_true",
                   help="a GRU per layer with LayerNorm before it and a residual projection (ZKR4)")
    t.add_argument("--long", action="store_true",
                   help="add the spectrum of the last 1920 input samples to the features (ZKR5)")
    t.add_argument("--local-channels", type=int, default=0,
                   help="a local encoder of this many channels along the bins (stable stack only)")
    t.add_argument("--local-kernel", type=int, default=15, help="the local encoder's first kernel (odd)")
    t.add_argument("--batch", type=int, default=16)
    t.add_argument("--frames", type=int, default=300, help="frames per training sequence (3 s)")
    t.add_argument("--lr", type=float, default=1e-3)
    t.add_argument("--speech-weight", type=float, default=2.0,
                   help="weight of removed speech against leaked music in the loss")
    t.add_argument("--threads", type=int, default=3, help="threads per process")
    t.add_argument("--procs", type=int, default=1,
                   help="data-parallel processes, each with --batch sequences a step")
    t.add_argument("--seed", type=int, default=1)
    t.add_argument("--val-size", type=int, default=48)
    t.add_argument("--minutes", type=float, default=0, help="stop after this long (0: until killed)")
    t.add_argument("--steps", type=int, default=0, help="stop after this many steps (0: no limit)")
    t.add_argument("--checkpoint-minutes", type=float, default=4)
    t.add_argument("--fresh", action="store_true", help="ignore an existing checkpoint")
    t.add_argument("--average", type=float, default=0.998,
                   help="decay a step of the running average of the weights that export writes")
    t.add_argument("--augment", action="store_true",
                   help="half the voices and music at another speed (pitch) and tone")
    t.add_argument("--speech-alone", type=share, default=0.1,
                   help="share of the training sequences that are a voice alone (kept whole by the mask)")
    e = sub.add_parser("export")
    e.add_argument("out")
    e.add_argument("--checkpoint", default=CHECKPOINT)
    e.add_argument("--logit-shift", type=float, default=0.0,
                   help="added to every mask logit (out_proj.bias); calibrate.py picks it")
    d = sub.add_parser("deepen", help="add layers to a stable-stack checkpoint without changing its output")
    d.add_argument("out")
    d.add_argument("--layers", type=int, required=True)
    d.add_argument("--checkpoint", default=CHECKPOINT)
    d.add_argument("--seed", type=int, default=1)
    lo = sub.add_parser("local", help="add a local encoder to a stable-stack checkpoint without changing its output")
    lo.add_argument("out")
    lo.add_argument("--channels", type=int, default=16)
    lo.add_argument("--kernel", type=int, default=15)
    lo.add_argument("--checkpoint", default=CHECKPOINT)
    lo.add_argument("--seed", type=int, default=1)
    v = sub.add_parser("verify")
    v.add_argument("model")
    v.add_argument("--filter", help="path of the built velmo-filter")
    v.add_argument("--cache", default=DEFAULT_CACHE)
    v.add_argument("--threads", type=int, default=3)
    args = ap.parse_args()
    return {"train": cmd_train, "export": cmd_export, "deepen": cmd_deepen, "local": cmd_local,
            "verify": cmd_verify}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
