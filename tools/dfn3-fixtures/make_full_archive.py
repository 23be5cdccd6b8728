#!/usr/bin/python3
"""Writes a full-size DFN3 archive (random weights, lookahead 2) for the
benchmark in bench/dfn3. Not committed: about 4 MB.

    /usr/bin/python3 tools/dfn3-fixtures/make_full_archive.py OUT.dfn3.tar.gz

The graphs come from tools/onnx-fixtures/make_fixtures.py --full (64
channels, hidden 256, about 2.1 M multiply-adds per frame for the three,
the interface of the real encoder and decoders).
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_fixtures import CONFIG_L2, pack  # noqa: E402


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    gen = os.path.join(HERE, "..", "onnx-fixtures", "make_fixtures.py")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, gen, "--full", tmp], check=True)
        read = lambda n: open(os.path.join(tmp, n), "rb").read()
        pack(out, [("enc.onnx", read("enc_op14.onnx")), ("erb_dec.onnx", read("erb_dec_op14.onnx")),
                   ("df_dec.onnx", read("df_dec_op14.onnx")), ("config.ini", CONFIG_L2.encode())])
    print(out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
