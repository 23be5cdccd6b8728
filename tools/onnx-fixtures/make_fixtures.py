#!/usr/bin/python3
"""Builds the ONNX fixtures of the onnx-stream tests and benchmark.

Run with Debian's interpreter (it has torch and onnx):
    /usr/bin/python3 tools/onnx-fixtures/make_fixtures.py [--full OUTDIR]

Without arguments it writes the small committed fixtures into
onnx-stream/tests/data/: three graphs shaped like the speech-enhancement
encoder and its two decoders (exact interface names and shapes, small
hidden sizes), exported at opsets 12 and 14, hand-made single-op graphs and
error cases. Each graph X.onnx has a reference X.ref.onnx: a weightless
model whose initializers are named "in:<input>" and "out:<output>" and hold
whole-sequence inputs and the outputs PyTorch (or numpy) computed for them.

--full OUTDIR writes full-size graphs (hidden 256, 64 channels, about 2.1 M
multiply-adds per frame for the three) with random weights for the
benchmark; they are not committed. They differ from the small ones in three
places that set the cost: a plain input conv on the two spectrum channels,
an ERB-mask decoder that projects the embedding with a grouped linear layer
instead of running a second GRU over it, and a single-layer GRU in the
deep-filter decoder.
"""
import argparse
import math
import os
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.normpath(os.path.join(HERE, "..", "..", "onnx-stream", "tests", "data"))
FRAMES = 7


def causal_pad(kt):
    # Time is axis 2; pad only the past so each output frame needs no future.
    return nn.ConstantPad2d((0, 0, kt - 1, 0), 0.0)


class ConvBlock(nn.Module):
    """Conv over (time, freq) with causal time padding, optionally separable."""

    def __init__(self, cin, cout, k=(1, 3), fstride=1, separable=True, act=True):
        super().__init__()
        kt, kf = k
        layers = []
        if kt > 1:
            layers.append(causal_pad(kt))
        groups = math.gcd(cin, cout) if separable else 1
        layers.append(nn.Conv2d(cin, cout, k, stride=(1, fstride), padding=(0, kf // 2),
                                groups=groups, bias=False))
        if separable and groups > 1:
            layers.append(nn.Conv2d(cout, cout, 1, bias=False))
        layers.append(nn.BatchNorm2d(cout))
        if act:
            layers.append(nn.ReLU())
        self.net = nn.Sequential(*layers)

    def forward(self, x):
        return self.net(x)


class ConvTBlock(nn.Module):
    """Frequency upsampling by 2 with a transposed conv (time kernel 1)."""

    def __init__(self, c):
        super().__init__()
        self.net = nn.Sequential(
            nn.ConvTranspose2d(c, c, (1, 3), stride=(1, 2), padding=(0, 1),
                               output_padding=(0, 1), groups=c, bias=False),
            nn.Conv2d(c, c, 1, bias=False), nn.BatchNorm2d(c), nn.ReLU())

    def forward(self, x):
        return self.net(x)


class GroupedLinear(nn.Module):
    def __init__(self, i, o, groups):
        super().__init__()
        self.groups = groups
        self.weight = nn.Parameter(torch.randn(groups, i // groups, o // groups) / np.sqrt(i / groups))

    def forward(self, x):
        b, t, _ = x.shape
        x = x.view(b, t, self.groups, -1)
        x = torch.einsum("btgi,gih->btgh", x, self.weight)
        return x.flatten(2)


class SqueezedGRU(nn.Module):
    def __init__(self, i, h, o, groups, layers=1, skip=False):
        super().__init__()
        self.lin_in = nn.Sequential(GroupedLinear(i, h, groups), nn.ReLU())
        self.gru = nn.GRU(h, h, num_layers=layers, batch_first=True)
        self.lin_out = nn.Sequential(GroupedLinear(h, o, groups), nn.ReLU()) if o else None
        self.skip = GroupedLinear(i, o, groups) if skip else None

    def forward(self, x):
        y, _ = self.gru(self.lin_in(x))
        if self.lin_out is not None:
            y = self.lin_out(y)
        if self.skip is not None:
            y = y + self.skip(x)
        return y


class Encoder(nn.Module):
    def __init__(self, c, h, groups, full=False):
        super().__init__()
        self.erb_conv0 = ConvBlock(1, c, (3, 3), separable=False)
        self.erb_conv1 = ConvBlock(c, c, (1, 3), fstride=2)
        self.erb_conv2 = ConvBlock(c, c, (1, 3), fstride=2)
        self.erb_conv3 = ConvBlock(c, c, (1, 3), fstride=1)
        # Two input channels: splitting them into groups only adds a c x c
        # pointwise conv over all 96 bins, so the full graph convolves directly.
        self.df_conv0 = ConvBlock(2, c, (3, 3), separable=not full)
        self.df_conv1 = ConvBlock(c, c, (1, 3), fstride=2)
        self.df_fc_emb = nn.Sequential(GroupedLinear(c * 48, c * 8, groups), nn.ReLU())
        self.emb_gru = SqueezedGRU(c * 8, h, c * 8, groups)
        self.lsnr_fc = nn.Sequential(nn.Linear(c * 8, 1), nn.Sigmoid())

    def forward(self, feat_erb, feat_spec):
        e0 = self.erb_conv0(feat_erb)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(feat_spec)
        c1 = self.df_conv1(c0)
        cemb = c1.permute(0, 2, 3, 1).flatten(2)
        cemb = self.df_fc_emb(cemb)
        emb = e3.permute(0, 2, 3, 1).flatten(2)
        emb = emb + cemb
        emb = self.emb_gru(emb)
        lsnr = self.lsnr_fc(emb) * 50.0 - 15.0
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    def __init__(self, c, h, groups, full=False):
        super().__init__()
        self.c = c
        if full:
            # The encoder's GRU already carries the recurrence of the embedding.
            self.emb_gru = nn.Sequential(GroupedLinear(c * 8, c * 8, groups), nn.ReLU())
        else:
            self.emb_gru = SqueezedGRU(c * 8, h, c * 8, groups, layers=1)
        self.conv3p = ConvBlock(c, c, (1, 1), separable=False)
        self.convt3 = ConvBlock(c, c, (1, 3))
        self.conv2p = ConvBlock(c, c, (1, 1), separable=False)
        self.convt2 = ConvTBlock(c)
        self.conv1p = ConvBlock(c, c, (1, 1), separable=False)
        self.convt1 = ConvTBlock(c)
        self.conv0p = ConvBlock(c, c, (1, 1), separable=False)
        self.conv0_out = nn.Sequential(nn.Conv2d(c, 1, (1, 3), padding=(0, 1)), nn.Sigmoid())

    def forward(self, emb, e3, e2, e1, e0):
        b, _, t, f8 = e3.shape
        emb = self.emb_gru(emb)
        emb = emb.view(b, t, f8, -1).permute(0, 3, 1, 2)
        e3 = self.convt3(self.conv3p(e3) + emb)
        e2 = self.convt2(self.conv2p(e2) + e3)
        e1 = self.convt1(self.conv1p(e1) + e2)
        m = self.conv0_out(self.conv0p(e0) + e1)
        return m


class DfDecoder(nn.Module):
    def __init__(self, c, h, groups, full=False):
        super().__init__()
        self.df_gru = SqueezedGRU(c * 8, h, 0, groups, layers=1 if full else 2)
        self.df_skip = GroupedLinear(c * 8, h, groups)
        self.df_convp = ConvBlock(c, 10, (5, 1), separable=True)
        self.df_out = nn.Sequential(GroupedLinear(h, 96 * 10, groups), nn.Tanh())

    def forward(self, emb, c0):
        b, t, _ = emb.shape
        c = self.df_gru(emb) + self.df_skip(emb)
        c0 = self.df_convp(c0).permute(0, 2, 3, 1)
        coefs = self.df_out(c).view(b, t, 96, 10)
        return coefs + c0


def randomise(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.running_mean.copy_(torch.randn(m.num_features, generator=g) * 0.1)
                m.running_var.copy_(torch.rand(m.num_features, generator=g) + 0.5)
                m.weight.copy_(torch.rand(m.num_features, generator=g) + 0.5)
                m.bias.copy_(torch.randn(m.num_features, generator=g) * 0.1)
    model.eval()
    return model


def export(model, args, in_names, out_names, path, opset):
    dyn = {n: {a: "S" for a in [i for i, _ in enumerate(x.shape) if _ == FRAMES]}
           for n, x in zip(in_names, args)}
    with torch.no_grad():
        torch.onnx.export(model, args, path, input_names=in_names, output_names=out_names,
                          opset_version=opset, dynamic_axes=dyn, do_constant_folding=True)


def save_ref(path, inputs, outputs):
    inits = [numpy_helper.from_array(np.ascontiguousarray(v, dtype=np.float32), "in:" + k)
             for k, v in inputs.items()]
    inits += [numpy_helper.from_array(np.ascontiguousarray(v, dtype=np.float32), "out:" + k)
              for k, v in outputs.items()]
    graph = helper.make_graph([], "reference", [], [], initializer=inits)
    onnx.save(helper.make_model(graph), path)


def torch_fixture(name, model, inputs, in_names, out_names, out_dir, opsets, save_inputs=True):
    # One reference serves both opsets. The decoders' inputs are the encoder's
    # outputs, so their references leave them out to keep the fixtures small.
    with torch.no_grad():
        outs = model(*inputs)
    if not isinstance(outs, tuple):
        outs = (outs,)
    for opset in opsets:
        export(model, tuple(inputs), in_names, out_names,
               os.path.join(out_dir, f"{name}_op{opset}.onnx"), opset)
    ins = {k: v.numpy() for k, v in zip(in_names, inputs)} if save_inputs else {}
    save_ref(os.path.join(out_dir, f"{name}.ref.onnx"), ins,
             {k: v.numpy() for k, v in zip(out_names, outs)})


def macs_per_frame(model, args):
    # Multiply-adds of one frame: matrix products count their weights once;
    # convolutions once per output position along frequency, transposed ones
    # once per input position (each input scatters through every weight).
    total = [0]

    def conv_hook(m, inp, out):
        width = out.shape[-1] if isinstance(m, nn.Conv2d) else inp[0].shape[-1]
        total[0] += m.weight.numel() * width

    def lin_hook(m, inp, out):
        total[0] += m.weight.numel()

    hooks = []
    for m in model.modules():
        if isinstance(m, (nn.Conv2d, nn.ConvTranspose2d)):
            hooks.append(m.register_forward_hook(conv_hook))
        elif isinstance(m, (nn.Linear, GroupedLinear)):
            hooks.append(m.register_forward_hook(lin_hook))
        elif isinstance(m, nn.GRU):
            total[0] += sum(p.numel() for n, p in m.named_parameters() if "weight" in n)
    one = [a[:, :, :1] if a.dim() == 4 else a[:, :1] for a in args]
    with torch.no_grad():
        model(*one)
    for h in hooks:
        h.remove()
    return total[0]


def dfn3_like(out_dir, c, h, groups, opsets, seed, full=False):
    torch.manual_seed(seed)
    g = torch.Generator().manual_seed(seed + 1)
    s = FRAMES
    enc = randomise(Encoder(c, h, groups, full), seed)
    feat_erb = torch.randn(1, 1, s, 32, generator=g)
    feat_spec = torch.randn(1, 2, s, 96, generator=g)
    enc_outs = ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]
    torch_fixture("enc", enc, [feat_erb, feat_spec], ["feat_erb", "feat_spec"], enc_outs,
                  out_dir, opsets)
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, _ = enc(feat_erb, feat_spec)
    erb = randomise(ErbDecoder(c, h, groups, full), seed + 2)
    torch_fixture("erb_dec", erb, [emb, e3, e2, e1, e0], ["emb", "e3", "e2", "e1", "e0"],
                  ["m"], out_dir, opsets, save_inputs=False)
    df = randomise(DfDecoder(c, h, groups, full), seed + 3)
    torch_fixture("df_dec", df, [emb, c0], ["emb", "c0"], ["coefs"], out_dir, opsets, save_inputs=False)
    macs = {"enc": macs_per_frame(enc, [feat_erb, feat_spec]),
            "erb_dec": macs_per_frame(erb, [emb, e3, e2, e1, e0]),
            "df_dec": macs_per_frame(df, [emb, c0])}
    for name, n in macs.items():
        print(f"{out_dir}: {name} {n} multiply-adds per frame")
    total = sum(macs.values())
    print(f"{out_dir}: {total} ({total / 1e6:.2f} M) multiply-adds per frame for the three graphs")


# ---- hand-made single-op graphs -------------------------------------------

def save_hand(name, nodes, inputs, outputs, inits, feeds, refs, opset=13):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(DATA, name + ".onnx"))
    save_ref(os.path.join(DATA, name + ".ref.onnx"), feeds, refs)


def vi(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gru_ref(x, w, r, b, h0, lbr):
    # x [T, 1, I]; ONNX gate order z, r, h.
    hid = r.shape[-1]
    wz, wr, wh = np.split(w[0], 3)
    rz, rr, rh = np.split(r[0], 3)
    bw, br = np.split(b[0], 2)
    h = h0[0, 0].astype(np.float64)
    ys = []
    for t in range(x.shape[0]):
        xt = x[t, 0].astype(np.float64)
        z = sigmoid(xt @ wz.T + bw[:hid] + h @ rz.T + br[:hid])
        rg = sigmoid(xt @ wr.T + bw[hid:2 * hid] + h @ rr.T + br[hid:2 * hid])
        if lbr:
            n = np.tanh(xt @ wh.T + bw[2 * hid:] + rg * (h @ rh.T + br[2 * hid:]))
        else:
            n = np.tanh(xt @ wh.T + bw[2 * hid:] + (rg * h) @ rh.T + br[2 * hid:])
        h = (1 - z) * n + z * h
        ys.append(h.copy())
    return np.stack(ys)[:, None, None, :].astype(np.float32)


def hand_fixtures():
    rng = np.random.default_rng(7)
    s = FRAMES
    f = lambda *shape: rng.standard_normal(shape).astype(np.float32)

    # GRU in both reset modes, with a given initial state.
    for lbr in (0, 1):
        i, hid = 5, 4
        x, w, r, b, h0 = f(s, 1, i), f(1, 3 * hid, i), f(1, 3 * hid, hid), f(1, 6 * hid), f(1, 1, hid)
        node = helper.make_node("GRU", ["x", "W", "R", "B", "", "h0"], ["y"], hidden_size=hid,
                                linear_before_reset=lbr, name="gru")
        save_hand(f"gru_lbr{lbr}", [node], [vi("x", ["S", 1, i])], [vi("y", ["S", 1, 1, hid])],
                  [numpy_helper.from_array(a, n) for a, n in ((w, "W"), (r, "R"), (b, "B"), (h0, "h0"))],
                  {"x": x}, {"y": gru_ref(x, w, r, b, h0, lbr)})

    # Gemm with transB and a bias row, time as the row axis.
    x, w, b = f(s, 6), f(3, 6), f(3)
    save_hand("gemm", [helper.make_node("Gemm", ["x", "w", "b"], ["y"], transB=1, alpha=0.5,
                                        beta=2.0, name="gemm")],
              [vi("x", ["S", 6])], [vi("y", ["S", 3])],
              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")],
              {"x": x}, {"y": 0.5 * x @ w.T + 2.0 * b})

    # Slice with a negative step off the time axis, then Pad on frequency.
    x = f(1, 2, s, 7)
    nodes = [
        helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["s1"], name="rev"),
        helper.make_node("Pad", ["s1", "pads"], ["y"], mode="constant", name="pad"),
    ]
    inits = [numpy_helper.from_array(np.array(v, np.int64), n) for n, v in (
        ("st", [-2]), ("en", [-9223372036854775807]), ("ax", [3]), ("sp", [-2]),
        ("pads", [0, 1, 0, 2, 0, 0, 0, 1]))]
    sl = x[:, :, :, -2::-2]
    ref = np.pad(sl, ((0, 0), (1, 0), (0, 0), (2, 1)))
    save_hand("slice_pad", nodes, [vi("x", [1, 2, "S", 7])], [vi("y", [1, 3, "S", ref.shape[3]])],
              inits, {"x": x}, {"y": ref})

    # Elementwise set with broadcasting and the unary ops.
    x, y = f(1, s, 4), f(4)
    nodes = [
        helper.make_node("Sub", ["x", "c"], ["a"], name="sub"),
        helper.make_node("Div", ["a", "c2"], ["b"], name="div"),
        helper.make_node("Mul", ["b", "b"], ["sq"], name="mul"),
        helper.make_node("Sqrt", ["sq"], ["rt"], name="sqrt"),
        helper.make_node("Pow", ["rt", "two"], ["pw"], name="pow"),
        helper.make_node("LeakyRelu", ["x"], ["lr"], alpha=0.2, name="leaky"),
        helper.make_node("Softplus", ["lr"], ["sp"], name="softplus"),
        helper.make_node("ReduceMean", ["sp"], ["rm"], axes=[2], keepdims=1, name="mean"),
        helper.make_node("Add", ["pw", "rm"], ["y"], name="add"),
    ]
    c2 = np.abs(y) + 0.5
    inits = [numpy_helper.from_array(y, "c"), numpy_helper.from_array(c2, "c2"),
             numpy_helper.from_array(np.array(2.0, np.float32), "two")]
    b = (x - y) / c2
    lr = np.where(x > 0, x, 0.2 * x)
    sp = np.log1p(np.exp(lr))
    ref = np.sqrt(b * b) ** 2 + sp.mean(axis=2, keepdims=True)
    save_hand("elementwise", nodes, [vi("x", [1, "S", 4])], [vi("y", [1, "S", 4])], inits,
              {"x": x}, {"y": ref}, opset=12)

    # Split (opset 13, input form) and Concat back in swapped order.
    x = f(1, s, 6)
    nodes = [helper.make_node("Split", ["x", "sz"], ["a", "b"], axis=2, name="split"),
             helper.make_node("Concat", ["b", "a"], ["y"], axis=2, name="concat")]
    save_hand("split_concat", nodes, [vi("x", [1, "S", 6])], [vi("y", [1, "S", 6])],
              [numpy_helper.from_array(np.array([2, 4], np.int64), "sz")], {"x": x},
              {"y": np.concatenate([x[:, :, 2:], x[:, :, :2]], axis=2)})

    # A time conv padded on both sides: each output needs one future frame,
    # so the pulsed output lags by one frame.
    x, w = f(1, 1, s, 4), f(2, 1, 3, 1)
    pad = np.pad(x, ((0, 0), (0, 0), (1, 1), (0, 0)))
    ref = np.zeros((1, 2, s, 4), np.float32)
    for o in range(2):
        for t in range(s):
            ref[0, o, t] = sum(w[o, 0, k, 0] * pad[0, 0, t + k] for k in range(3))
    save_hand("delay_one", [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 0, 1, 0],
                                             name="lookahead_conv")],
              [vi("x", [1, 1, "S", 4])], [vi("y", [1, 2, "S", 4])],
              [numpy_helper.from_array(w, "w")], {"x": x}, {"y": ref})

    # Branches of different delay meet: the direct path must wait a frame.
    x, w = f(1, 1, s, 4), f(2, 1, 3, 1)
    pad = np.pad(x, ((0, 0), (0, 0), (1, 1), (0, 0)))
    conv = np.zeros((1, 2, s, 4), np.float32)
    for o in range(2):
        for t in range(s):
            conv[0, o, t] = sum(w[o, 0, k, 0] * pad[0, 0, t + k] for k in range(3))
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 0, 1, 0], name="lookahead_conv"),
             helper.make_node("Add", ["c", "x"], ["y"], name="join")]
    save_hand("delay_align", nodes, [vi("x", [1, 1, "S", 4])], [vi("y", [1, 2, "S", 4])],
              [numpy_helper.from_array(w, "w")], {"x": x}, {"y": conv + x})

    # A causal time pad before a dilated time conv folds into its history.
    x, w = f(1, 2, s, 3), f(3, 2, 3, 2)
    nodes = [helper.make_node("Pad", ["x", "pads"], ["p"], mode="constant", name="causal_pad"),
             helper.make_node("Conv", ["p", "w"], ["y"], dilations=[2, 1], pads=[0, 1, 0, 0],
                              name="dilated_conv")]
    padded = np.pad(x, ((0, 0), (0, 0), (4, 0), (1, 0)))
    ref = np.zeros((1, 3, s, 3), np.float32)
    for o in range(3):
        for t in range(s):
            for fq in range(3):
                ref[0, o, t, fq] = sum(w[o, c, k, j] * padded[0, c, t + 2 * k, fq + j]
                                       for c in range(2) for k in range(3) for j in range(2))
    save_hand("dilated_causal", nodes, [vi("x", [1, 2, "S", 3])], [vi("y", [1, 3, "S", 3])],
              [numpy_helper.from_array(w, "w"),
               numpy_helper.from_array(np.array([0, 0, 4, 0, 0, 0, 0, 0], np.int64), "pads")],
              {"x": x}, {"y": ref})

    # A mean over the time axis cannot be streamed.
    x = f(1, s, 4)
    save_hand("unsupported_time", [helper.make_node("ReduceMean", ["x"], ["y"], axes=[1],
                                                    keepdims=1, name="time_mean")],
              [vi("x", [1, "S", 4])], [vi("y", [1, 1, 4])], [], {"x": x},
              {"y": x.mean(axis=1, keepdims=True)})

    # Squeeze/Unsqueeze in attribute form (opset 12).
    x = f(1, s, 1, 3)
    nodes = [helper.make_node("Squeeze", ["x"], ["a"], axes=[2], name="sq"),
             helper.make_node("Unsqueeze", ["a"], ["y"], axes=[0], name="unsq")]
    save_hand("squeeze_attr", nodes, [vi("x", [1, "S", 1, 3])], [vi("y", [1, 1, "S", 3])], [],
              {"x": x}, {"y": x[None, :, :, 0, :]}, opset=12)

    # External data is refused by the reader.
    t = helper.make_tensor("w", TensorProto.FLOAT, [2], [1.0, 2.0])
    t.ClearField("float_data")
    t.data_location = TensorProto.EXTERNAL
    e = t.external_data.add()
    e.key, e.value = "location", "weights.bin"
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"], name="add")],
                              "external", [vi("x", ["S", 2])], [vi("y", ["S", 2])],
                              initializer=[t])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]),
              os.path.join(DATA, "external_data.onnx"))


def save_unchecked(name, nodes, inputs, outputs, inits, opset):
    # Graphs a hostile file could hold: the checker would refuse them, the
    # engine must refuse them too, without crashing.
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    onnx.save(model, os.path.join(DATA, name + ".onnx"))


def side_stream_fixtures():
    """Nodes whose stream enters through an input other than the first."""
    c = numpy_helper.from_array(np.ones((2, 4), np.float32), "c")
    # Slice before opset 10 reads its bounds from attributes; a second input
    # is ignored by typing but still streams.
    nodes = [helper.make_node("Slice", ["c", "x"], ["s"], starts=[0], ends=[1], axes=[0],
                              name="side_slice"),
             helper.make_node("Add", ["s", "x"], ["y"], name="join")]
    save_unchecked("side_stream_slice", nodes, [vi("x", ["S", 4])], [vi("y", ["S", 4])], [c], 9)
    r = numpy_helper.from_array(np.ones((1, 4), np.float32), "r")
    nodes = [helper.make_node("Flatten", ["r", "x"], ["s"], axis=1, name="side_flatten"),
             helper.make_node("Add", ["s", "x"], ["y"], name="join")]
    save_unchecked("side_stream_flatten", nodes, [vi("x", ["S", 4])], [vi("y", ["S", 4])], [r], 9)
    # The second operand of a concatenation along time streams, the first not.
    nodes = [helper.make_node("Concat", ["c", "x"], ["y"], axis=0, name="side_concat")]
    save_unchecked("side_stream_concat", nodes, [vi("x", ["S", 4])], [vi("y", ["S", 4])], [c], 13)
    # A constant first operand of an elementwise product still streams.
    w = numpy_helper.from_array(np.full((1, 4), 2.0, np.float32), "w")
    nodes = [helper.make_node("Mul", ["w", "x"], ["y"], name="side_mul")]
    save_unchecked("side_stream_mul", nodes, [vi("x", ["S", 4])], [vi("y", ["S", 4])], [w], 13)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", help="write full-size benchmark graphs into this folder")
    a = ap.parse_args()
    if a.full:
        os.makedirs(a.full, exist_ok=True)
        dfn3_like(a.full, 64, 256, 16, [14], seed=11, full=True)
        return 0
    os.makedirs(DATA, exist_ok=True)
    # 16 channels instead of 64 (emb width 128 instead of 512) keeps the
    # committed fixtures small; the structure and names are the same.
    dfn3_like(DATA, 16, 16, 8, [12, 14], seed=3)
    hand_fixtures()
    side_stream_fixtures()
    return 0


if __name__ == "__main__":
    sys.exit(main())
