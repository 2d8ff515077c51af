#!/usr/bin/python3
"""Convert the 16 kHz Silero VAD ONNX export to the ggml file read by
whisper.cpp's whisper_vad_init_with_params().

The weights that scripts/setup.sh converts are Silero VAD v6.2's (16 kHz):
they equal the 16 kHz tensors of that release's default model, so the
header says 6.2.0, and whisper.cpp names the file ggml-silero-v6.2.0.bin.

usage: convert-silero-onnx.py INPUT.onnx OUTPUT.bin
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

USAGE = "usage: convert-silero-onnx.py INPUT.onnx OUTPUT.bin"

GGML_MAGIC = 0x67676D6C
MODEL_TYPE = b"silero-16k"
VERSION = (6, 2, 0)
WINDOW, CONTEXT = 512, 64
ENCODER = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]  # in, out, kernel
LSTM_IN, LSTM_HIDDEN = 128, 128
FINAL_IN, FINAL_OUT = 128, 1

F32, F16 = 0, 1
NP_TYPE = {F32: "<f4", F16: "<f2"}


def _tensors():
    """Rows of (ggml name, onnx name, onnx shape, output type, squeeze), in file order."""
    rows = []
    for i, (cin, cout, k) in enumerate(ENCODER):
        rows.append((f"encoder.{i}.reparam_conv.weight", (cout, cin, k), F16, False))
        rows.append((f"encoder.{i}.reparam_conv.bias", (cout,), F32, False))
    gates = 4 * LSTM_HIDDEN
    rows += [
        ("decoder.rnn.weight_ih", (gates, LSTM_IN), F32, False),
        ("decoder.rnn.weight_hh", (gates, LSTM_HIDDEN), F32, False),
        ("decoder.rnn.bias_ih", (gates,), F32, False),
        ("decoder.rnn.bias_hh", (gates,), F32, False),
        # 1x1 conv: weight becomes 1-D (128), bias a scalar
        ("decoder.decoder.2.weight", (FINAL_OUT, FINAL_IN, 1), F16, True),
        ("decoder.decoder.2.bias", (FINAL_OUT,), F32, True),
        ("stft.forward_basis_buffer", (258, 1, 256), F16, False),
    ]
    return [("_model." + n, "model." + n, shape, t, sq) for n, shape, t, sq in rows]


TENSORS = _tensors()


def collect(model):
    """Return [(ggml name, type, array)] or raise ValueError naming the bad tensor."""
    inits = {t.name: t for t in model.graph.initializer}
    out = []
    for name, onnx_name, shape, ttype, squeeze in TENSORS:
        if onnx_name not in inits:
            raise ValueError(f"missing tensor {onnx_name} (for {name}), expected shape {shape}")
        data = numpy_helper.to_array(inits[onnx_name])
        if data.shape != shape:
            raise ValueError(f"tensor {onnx_name} has shape {data.shape}, expected {shape}")
        if squeeze:
            data = data.squeeze()
        out.append((name, ttype, data.astype(NP_TYPE[ttype])))
    return out


def write(f, tensors):
    i32 = lambda *v: f.write(struct.pack(f"<{len(v)}i", *v))
    i32(GGML_MAGIC, len(MODEL_TYPE))
    f.write(MODEL_TYPE)
    i32(*VERSION)
    i32(WINDOW, CONTEXT, len(ENCODER))
    for layer in ENCODER:
        i32(*layer)
    i32(LSTM_IN, LSTM_HIDDEN, FINAL_IN, FINAL_OUT)
    for name, ttype, data in tensors:
        raw = name.encode()
        i32(data.ndim, len(raw), ttype)
        i32(*reversed(data.shape))
        f.write(raw)
        f.write(data.tobytes())


def main(argv):
    if len(argv) != 3:
        print(USAGE, file=sys.stderr)
        return 2
    src, dst = argv[1], argv[2]
    try:
        model = onnx.load(src)
    except Exception as e:  # missing file, protobuf decode error, ...
        print(f"{src}: cannot read ONNX model: {e}", file=sys.stderr)
        return 1
    try:
        tensors = collect(model)
    except ValueError as e:
        print(f"{src}: {e}", file=sys.stderr)
        return 1

    # write next to the target and rename, so a failure leaves no partial file
    tmp = f"{dst}.{os.getpid()}.tmp"
    try:
        with open(tmp, "wb") as f:
            write(f, tensors)
        os.replace(tmp, dst)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    print(f"wrote {dst}: {len(tensors)} tensors, {os.path.getsize(dst)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
