#!/usr/bin/python3
"""Builds the small DFN3 graphs the velmo-dfn3 tests pack into archives.

Run with Debian's interpreter (it has onnx):
    /usr/bin/python3 tools/dfn3-fixtures/make_fixtures.py

Writes into velmo-dfn3/tests/data/ graphs with the exact interface of the
DFN3 encoder and decoders (names, shapes, streaming symbol "S") whose
outputs are known constants, so the engine's signal path can be checked
exactly:

  enc.onnx            every output 0 except lsnr = 10 dB
  erb_dec_one.onnx    mask 1 in every band        ("transparent")
  erb_dec_half.onnx   mask 0.5 in every band      ("half mask")
  erb_dec_31.onnx     mask of 31 bands (a hop must fail)
  erb_dec_side_slice.onnx
                      erb_dec_one.onnx plus a Slice of a constant whose
                      sixth input is the streaming e3 (must be refused)
  df_dec_tap2.onnx    coefficient 1 at tap 2: passes the spectrum of 2 hops
                      ago, the one the mask works on with lookahead 2
  df_dec_tap4.onnx    coefficient 1 at tap 4 (lookahead 0)
  df_dec_delay.onnx   a time convolution that needs one future frame, so
                      its pulsed output lags by one frame

Every graph uses each of its inputs (multiplied by 0) so that no input is
dropped as unused. It also writes transparent.dfn3.tar.gz, a whole archive
(lookahead 2) and speech-like.wav (0.25 s of 48 kHz mono 16-bit: a
gliding tone with noise) for the dfn3-enhance test, and sparse-bomb.tar.gz,
an entry that claims a terabyte of holes.
"""
import io
import os
import tarfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.normpath(os.path.join(HERE, "..", "..", "velmo-dfn3", "tests", "data"))
OPSET = 12

CONFIG_L2 = """[deepfilternet]
conv_lookahead = 2
conv_ch = 64

[df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
df_order = 5
df_lookahead = 2
norm_tau = 1

[train]
model = deepfilternet3
"""


class Builder:
    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.inits = []
        self.count = 0

    def const(self, value, dtype=np.float32):
        self.count += 1
        name = f"k{self.count}"
        self.inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def op(self, kind, inputs, out=None, **attrs):
        self.count += 1
        out = out or f"t{self.count}"
        self.nodes.append(helper.make_node(kind, inputs, [out], name=out, **attrs))
        return out

    def slice(self, x, axis, start, end):
        return self.op("Slice", [x, self.const([start], np.int64), self.const([end], np.int64),
                                 self.const([axis], np.int64)])

    def zero(self, x):
        # 0 * mean over the last axis: a [.., 1] tensor that depends on x.
        return self.op("Mul", [self.op("ReduceMean", [x], axes=[-1], keepdims=1),
                               self.const(0.0)])

    def save(self, inputs, outputs, path):
        graph = helper.make_graph(self.nodes, self.name, inputs, outputs, initializer=self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        onnx.save(model, path)


def vi(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def encoder(path):
    b = Builder("enc")
    zeros64 = b.const(np.zeros((1, 64, 1, 1)))
    b.op("Mul", [b.op("Identity", ["feat_erb"]), zeros64], "e0")
    for name, width in (("e1", 16), ("e2", 8), ("e3", 8)):
        b.op("Mul", [b.slice("feat_erb", 3, 0, width), zeros64], name)
    row = b.op("Squeeze", ["feat_erb"], axes=[1])                      # [1, S, 32]
    wide = b.op("Concat", [row] * 16, axis=2)                          # [1, S, 512]
    b.op("Mul", [wide, b.const(0.0)], "emb")
    b.op("Mul", [b.slice("feat_spec", 1, 0, 1), zeros64], "c0")        # [1, 64, S, 96]
    first = b.op("Squeeze", [b.slice("feat_erb", 3, 0, 1)], axes=[1])  # [1, S, 1]
    spec = b.op("Squeeze", [b.zero(b.slice(b.slice("feat_spec", 1, 0, 1), 3, 0, 1))], axes=[1])
    b.op("Add", [b.op("Add", [b.op("Mul", [first, b.const(0.0)]), spec]), b.const(10.0)], "lsnr")
    b.save([vi("feat_erb", [1, 1, "S", 32]), vi("feat_spec", [1, 2, "S", 96])],
           [vi("e0", [1, 64, "S", 32]), vi("e1", [1, 64, "S", 16]), vi("e2", [1, 64, "S", 8]),
            vi("e3", [1, 64, "S", 8]), vi("emb", [1, "S", 512]), vi("c0", [1, 64, "S", 96]),
            vi("lsnr", [1, "S", 1])], path)


def erb_decoder(path, gain, bands=32):
    b = Builder("erb_dec")
    zero = b.op("Add", [b.zero(b.slice("e3", 1, 0, 1)), b.zero(b.slice("e2", 1, 0, 1))])
    zero = b.op("Add", [zero, b.zero(b.slice("e1", 1, 0, 1))])
    emb = b.op("Unsqueeze", [b.zero("emb")], axes=[1])                 # [1, 1, S, 1]
    zero = b.op("Add", [zero, emb])
    base = b.op("Mul", [b.slice(b.slice("e0", 1, 0, 1), 3, 0, bands), b.const(0.0)])
    b.op("Add", [b.op("Add", [base, zero]), b.const(gain)], "m")
    b.save([vi("emb", [1, "S", 512]), vi("e3", [1, 64, "S", 8]), vi("e2", [1, 64, "S", 8]),
            vi("e1", [1, 64, "S", 16]), vi("e0", [1, 64, "S", 32])],
           [vi("m", [1, 1, "S", bands])], path)


def erb_decoder_side_slice(path, base):
    # Slice reads starts, ends, axes and steps; a sixth input is ignored by
    # typing yet streams, and the pulsing pass once indexed with the first
    # input's missing streaming axis.
    m = onnx.load(base)
    g = m.graph
    for n in g.node:
        for i, o in enumerate(n.output):
            if o == "m":
                n.output[i] = "m_pre"
    g.initializer.append(numpy_helper.from_array(np.zeros((1,), np.float32), "side_c"))
    for name, value in (("side_st", 0), ("side_en", 1), ("side_ax", 0), ("side_sp", 1)):
        g.initializer.append(numpy_helper.from_array(np.array([value], np.int64), name))
    g.node.extend([helper.make_node("Slice", ["side_c", "side_st", "side_en", "side_ax", "side_sp", "e3"],
                                    ["side_s"], name="side_slice"),
                   helper.make_node("Add", ["m_pre", "side_s"], ["m"], name="side_join")])
    onnx.save(m, path)


def df_decoder(path, tap, delayed=False):
    b = Builder("df_dec")
    c0 = b.slice("c0", 1, 0, 10)                                       # [1, 10, S, 96]
    if delayed:
        w = np.zeros((10, 10, 3, 1), np.float32)
        c0 = b.op("Conv", [c0, b.const(w)], pads=[1, 0, 1, 0])
    base = b.op("Mul", [b.op("Transpose", [c0], perm=[0, 2, 3, 1]), b.const(0.0)])
    coefs = np.zeros((96, 10), np.float32)
    coefs[:, 2 * tap] = 1.0
    emb = b.op("Unsqueeze", [b.zero("emb")], axes=[3])                 # [1, S, 1, 1]
    b.op("Add", [b.op("Add", [base, emb]), b.const(coefs)], "coefs")
    b.save([vi("emb", [1, "S", 512]), vi("c0", [1, 64, "S", 96])],
           [vi("coefs", [1, "S", 96, 10])], path)


def pack(path, members):
    # Fixed mtimes and owners: the same bytes on every run.
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    import gzip
    with open(path, "wb") as f:
        f.write(gzip.compress(raw.getvalue(), mtime=0))


def speech_like(path):
    import wave
    rng = np.random.default_rng(9)
    t = np.arange(12000) / 48000.0
    x = 0.3 * np.sin(2 * np.pi * (200 * t + 400 * t * t)) + 0.05 * rng.standard_normal(t.size)
    pcm = np.clip(x * 32767, -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(pcm.tobytes())


def sparse_bomb(path):
    # A pax sparse entry (GNU 1.0) that claims 1 TB of zeros around one
    # stored byte: tiny on disk, endless when read out.
    real = 10 ** 12
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        info = tarfile.TarInfo("GNUSparseFile.0/zeros")
        sparse_map = b"1\n%d\n1\n" % (real - 1)
        data = sparse_map + b"\0" * (512 - len(sparse_map)) + b"x"
        info.size = len(data)
        info.mtime = 0
        info.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0",
                            "GNU.sparse.name": "zeros", "GNU.sparse.realsize": str(real)}
        tar.addfile(info, io.BytesIO(data))
    import gzip
    with open(path, "wb") as f:
        f.write(gzip.compress(raw.getvalue(), mtime=0))


def main():
    os.makedirs(DATA, exist_ok=True)
    p = lambda n: os.path.join(DATA, n)
    encoder(p("enc.onnx"))
    erb_decoder(p("erb_dec_one.onnx"), 1.0)
    erb_decoder(p("erb_dec_half.onnx"), 0.5)
    erb_decoder(p("erb_dec_31.onnx"), 1.0, bands=31)
    erb_decoder_side_slice(p("erb_dec_side_slice.onnx"), p("erb_dec_one.onnx"))
    df_decoder(p("df_dec_tap2.onnx"), 2)
    df_decoder(p("df_dec_tap4.onnx"), 4)
    df_decoder(p("df_dec_delay.onnx"), 2, delayed=True)
    read = lambda n: open(p(n), "rb").read()
    pack(p("transparent.dfn3.tar.gz"),
         [("model/enc.onnx", read("enc.onnx")), ("model/erb_dec.onnx", read("erb_dec_one.onnx")),
          ("model/df_dec.onnx", read("df_dec_tap2.onnx")),
          ("model/config.ini", CONFIG_L2.encode())])
    speech_like(p("speech-like.wav"))
    sparse_bomb(p("sparse-bomb.tar.gz"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
