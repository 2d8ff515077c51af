#!/usr/bin/python3
"""Tests for convert-silero-onnx.py.

Run from the repo root:
    /usr/bin/python3 -m unittest discover -s tools -p 'test_*.py'
Set KTVAD_SILERO_ONNX to the real silero_vad_16k_op15.onnx to also convert it.
"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx
from onnx import helper, numpy_helper

CONVERTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "convert-silero-onnx.py")
REAL_SIZE = 885098
PINNED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "lib", "pinned.sh")


def pinned_model_sha256():
    """The SHA-256 of the converted model, as scripts/lib/pinned.sh pins it."""
    with open(PINNED, encoding="utf-8") as f:
        return re.search(r"^model_sha256=([0-9a-f]{64})$", f.read(), re.M).group(1)

# (onnx name, onnx shape, ggml type, ggml dims) in file order
EXPECTED = [
    ("model.encoder.0.reparam_conv.weight", (128, 129, 3), 1, [3, 129, 128]),
    ("model.encoder.0.reparam_conv.bias", (128,), 0, [128]),
    ("model.encoder.1.reparam_conv.weight", (64, 128, 3), 1, [3, 128, 64]),
    ("model.encoder.1.reparam_conv.bias", (64,), 0, [64]),
    ("model.encoder.2.reparam_conv.weight", (64, 64, 3), 1, [3, 64, 64]),
    ("model.encoder.2.reparam_conv.bias", (64,), 0, [64]),
    ("model.encoder.3.reparam_conv.weight", (128, 64, 3), 1, [3, 64, 128]),
    ("model.encoder.3.reparam_conv.bias", (128,), 0, [128]),
    ("model.decoder.rnn.weight_ih", (512, 128), 0, [128, 512]),
    ("model.decoder.rnn.weight_hh", (512, 128), 0, [128, 512]),
    ("model.decoder.rnn.bias_ih", (512,), 0, [512]),
    ("model.decoder.rnn.bias_hh", (512,), 0, [512]),
    ("model.decoder.decoder.2.weight", (1, 128, 1), 1, [128]),
    ("model.decoder.decoder.2.bias", (1,), 0, []),
    ("model.stft.forward_basis_buffer", (258, 1, 256), 1, [256, 1, 258]),
]
SHAPES = {name: shape for name, shape, _, _ in EXPECTED}


def make_model(path, drop=None, shapes=None, extra=()):
    """Write an ONNX file holding the expected initializers with random values.

    drop: onnx name to leave out; shapes: {onnx name: replacement shape};
    extra: additional (name, array) initializers. Returns {name: array}.
    """
    rng = np.random.default_rng(1)
    arrays = {}
    for name, shape, _, _ in EXPECTED:
        if name != drop:
            shape = (shapes or {}).get(name, shape)
            arrays[name] = rng.standard_normal(shape).astype(np.float32)
    arrays.update(extra)
    inits = [numpy_helper.from_array(a, name) for name, a in arrays.items()]
    graph = helper.make_graph([], "silero", [], [], initializer=inits)
    onnx.save(helper.make_model(graph), path)
    return arrays


def convert(*args):
    return subprocess.run([sys.executable, CONVERTER, *args], capture_output=True, text=True)


def parse(path):
    """Read a converted file back: (header dict, [(name, type, dims, array)])."""
    with open(path, "rb") as f:
        buf = f.read()
    pos = 0

    def ints(n):
        nonlocal pos
        v = struct.unpack_from(f"<{n}i", buf, pos)
        pos += 4 * n
        return list(v)

    def raw(n):
        nonlocal pos
        pos += n
        if pos > len(buf):
            raise ValueError("truncated file")
        return buf[pos - n:pos]

    hdr = {"magic": ints(1)[0]}
    hdr["type"] = raw(ints(1)[0]).decode()
    hdr["version"] = ints(3)
    hdr["window"], hdr["context"], n_layers = ints(3)
    hdr["encoder"] = [tuple(ints(3)) for _ in range(n_layers)]
    hdr["lstm"] = ints(2)
    hdr["final"] = ints(2)
    tensors = []
    while pos < len(buf):
        n_dims, name_len, ttype = ints(3)
        dims = ints(n_dims)
        name = raw(name_len).decode()
        dtype = {0: "<f4", 1: "<f2"}[ttype]
        count = int(np.prod(dims))  # 1 for a scalar
        data = np.frombuffer(raw(count * np.dtype(dtype).itemsize), dtype=dtype)
        tensors.append((name, ttype, dims, data))
    return hdr, tensors


class ConverterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.onnx = os.path.join(self.dir, "in.onnx")
        self.out = os.path.join(self.dir, "out.bin")

    def tearDown(self):
        self.tmp.cleanup()

    def check_against(self, src, arrays):
        """Convert src and check the output holds `arrays` as expected."""
        r = convert(src, self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        hdr, tensors = parse(self.out)
        self.assertEqual(hdr, {
            "magic": 0x67676D6C, "type": "silero-16k", "version": [6, 2, 0],
            "window": 512, "context": 64,
            "encoder": [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)],
            "lstm": [128, 128], "final": [128, 1],
        })
        self.assertEqual([t[0] for t in tensors],
                         ["_" + name for name, _, _, _ in EXPECTED])
        for (name, ttype, dims, data), (onnx_name, _, want_type, want_dims) in zip(tensors, EXPECTED):
            with self.subTest(tensor=name):
                self.assertEqual((ttype, dims), (want_type, want_dims))
                want = arrays[onnx_name].astype(data.dtype).ravel()
                np.testing.assert_array_equal(data, want)
        self.assertEqual(os.path.getsize(self.out), REAL_SIZE)


class RoundTripTest(ConverterTest):
    def test_synthetic_model(self):
        # an unrelated initializer (as in a combined 8k/16k export) is ignored
        arrays = make_model(self.onnx, extra=[("model_8k.x", np.ones(4, np.float32))])
        self.check_against(self.onnx, arrays)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.onnx", "out.bin"])


class RefusalTest(ConverterTest):
    CASES = [
        # (onnx name, replacement shape or None to drop it)
        ("model.encoder.2.reparam_conv.weight", None),
        ("model.decoder.rnn.weight_hh", None),
        ("model.decoder.decoder.2.bias", None),
        ("model.stft.forward_basis_buffer", None),
        ("model.encoder.0.reparam_conv.weight", (128, 128, 3)),
        ("model.encoder.3.reparam_conv.bias", (64,)),
        ("model.decoder.rnn.weight_ih", (128, 512)),
        ("model.decoder.decoder.2.weight", (1, 128)),
        ("model.stft.forward_basis_buffer", (258, 256)),
    ]

    def test_bad_tensor_is_refused(self):
        for name, shape in self.CASES:
            with self.subTest(tensor=name, shape=shape):
                if shape is None:
                    make_model(self.onnx, drop=name)
                else:
                    make_model(self.onnx, shapes={name: shape})
                r = convert(self.onnx, self.out)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(name, r.stderr)
                self.assertIn(str(SHAPES[name]), r.stderr)
                if shape is not None:
                    self.assertIn(str(shape), r.stderr)
                self.assertEqual(os.listdir(self.dir), ["in.onnx"])

    def test_refusal_keeps_existing_output(self):
        make_model(self.onnx, drop="model.decoder.rnn.bias_hh")
        with open(self.out, "wb") as f:
            f.write(b"previous")
        r = convert(self.onnx, self.out)
        self.assertNotEqual(r.returncode, 0)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), b"previous")
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.onnx", "out.bin"])

    def test_unreadable_input(self):
        for label, content in [("missing", None), ("not onnx", b"\xff" * 64)]:
            with self.subTest(input=label):
                if content is not None:
                    with open(self.onnx, "wb") as f:
                        f.write(content)
                r = convert(self.onnx, self.out)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(self.onnx, r.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_usage(self):
        for args in [(), ("in.onnx",), ("a", "b", "c")]:
            with self.subTest(args=args):
                r = convert(*args)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith("usage:"), r.stderr)


@unittest.skipUnless(os.environ.get("KTVAD_SILERO_ONNX"),
                     "set KTVAD_SILERO_ONNX to silero_vad_16k_op15.onnx to convert the real model")
class RealModelTest(ConverterTest):
    def test_real_model(self):
        src = os.environ["KTVAD_SILERO_ONNX"]
        model = onnx.load(src)
        self.assertEqual(sorted(t.name for t in model.graph.initializer), sorted(SHAPES))
        arrays = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
        self.check_against(src, arrays)
        # The pinned file: any change to the converter's output shows here.
        with open(self.out, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), pinned_model_sha256())


if __name__ == "__main__":
    unittest.main()
