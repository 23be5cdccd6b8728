#!/bin/sh
# Regenerates the voice-mask reference fixtures in velmo-core/tests/data/:
# one small model of each feature set (written by zkr-gen), a shared input,
# and the PyTorch reference's output and voice values for each model.
# Needs zkr-gen built (pass its path) and Debian's python3-torch.
#   tools/zkr/make_fixtures.sh build/release/tools/zkr/zkr-gen
set -eu
gen=$1
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../velmo-core/tests/data"
mkdir -p "$out"
"$gen" --version 1 --hidden 12 --layers 2 --seed 11 "$out/vm_v1.zkr"
"$gen" --version 2 --hidden 8 --local 3,5 --seed 12 "$out/vm_v2_local.zkr"
"$gen" --version 3 --hidden 8 --df 24,3 --gain 2.0 --seed 13 "$out/vm_v3_df_gain.zkr"
"$gen" --version 4 --hidden 8 --layers 2 --df 481,2 --seed 14 "$out/vm_v4_stable.zkr"
"$gen" --version 5 --hidden 8 --stable --seed 15 "$out/vm_v5_long.zkr"
"$gen" --version 6 --hidden 8 --layers 2 --cues 5,4 --df 16,2 --stable --seed 16 "$out/vm_v6_cues.zkr"
/usr/bin/python3 - "$out/vm_input.f32" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(7)
n = 16 * 480
t = np.arange(n) / 48000.0
x = 0.2 * np.sin(2 * np.pi * 220 * t) + 0.1 * np.sin(2 * np.pi * 1375 * t) + 0.05 * rng.standard_normal(n)
x[6 * 480:9 * 480] *= 3.0  # a loud stretch for the limiter
x[12 * 480:13 * 480] = 0.0  # and a silent frame
x.astype("<f4").tofile(sys.argv[1])
PY
for m in vm_v1 vm_v2_local vm_v3_df_gain vm_v4_stable vm_v5_long vm_v6_cues; do
    /usr/bin/python3 "$here/reference.py" "$out/$m.zkr" "$out/vm_input.f32" \
        "$out/$m.expected.f32" --voice "$out/$m.voice.f32"
done
