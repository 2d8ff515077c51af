#!/usr/bin/env python3
"""Writes the fuzz seed corpus: small valid and damaged WAV and model images.

usage: make_seeds.py CORPUS_DIR   (creates CORPUS_DIR/wav and CORPUS_DIR/model)
"""
import math
import os
import struct
import sys


def chunk(tag, body, declared=None):
    size = len(body) if declared is None else declared
    pad = b"\0" if len(body) % 2 else b""
    return tag + struct.pack("<I", size) + body + pad


def fmt(code=1, channels=1, rate=16000, bits=16, extra=b""):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", code, channels, rate, rate * align, align, bits) + extra)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm16(n):
    return b"".join(struct.pack("<h", int(12000 * math.sin(i / 7.0))) for i in range(n))


def f32(n):
    return b"".join(struct.pack("<f", 0.4 * math.sin(i / 5.0)) for i in range(n))


def wav_seeds():
    good16 = riff(fmt(), chunk(b"data", pcm16(300)))
    return {
        "pcm16_300": good16,
        "float_300": riff(fmt(3, bits=32), chunk(b"data", f32(300))),
        "float_nan_inf": riff(fmt(3, bits=32), chunk(b"data", struct.pack("<4f", math.nan, math.inf, -math.inf, 1e30))),
        "list_odd_chunk_first": riff(chunk(b"LIST", b"abc"), fmt(), chunk(b"data", pcm16(40))),
        "fmt_extensible_18": riff(fmt(extra=b"\0\0"), chunk(b"data", pcm16(20))),
        "data_before_fmt": riff(chunk(b"data", pcm16(20)), fmt()),
        "stereo": riff(fmt(channels=2), chunk(b"data", pcm16(40))),
        "rate_44100": riff(fmt(rate=44100), chunk(b"data", pcm16(40))),
        "pcm8": riff(fmt(bits=8), chunk(b"data", bytes(40))),
        "double": riff(fmt(3, bits=64), chunk(b"data", bytes(64))),
        "data_size_huge": riff(fmt(), chunk(b"data", pcm16(10), declared=0xFFFFFFFF)),
        "chunk_size_huge": riff(chunk(b"junk", b"", declared=0xFFFFFFFF), fmt(), chunk(b"data", pcm16(10))),
        "no_data": riff(fmt(), chunk(b"junk", b"1234")),
        "fmt_cut_by_end": riff(chunk(b"LIST", bytes(8)))[:-8] + b"fmt " + struct.pack("<I", 16) + b"\1\0\1\0",
        "empty_data": riff(fmt(), chunk(b"data", b"")),
        "header_43_bytes": good16[:43],
        "cut_inside_data": good16[:200],
    }


# The model format as tests/model_builder.h describes it for the C++ tests;
# a change to the format changes both.
def model_header(magic=0x67676D6C, type_text=b"silero-16k", type_length=None):
    hparams = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]
    length = len(type_text) if type_length is None else type_length
    return (struct.pack("<Ii", magic, length) + type_text + struct.pack("<3i", 6, 2, 0)
            + struct.pack("<19i", *hparams))


def tensor(name, ftype, dims, data_bytes):
    return struct.pack("<3i", len(dims), len(name), ftype) + struct.pack("<%di" % len(dims), *dims) + name + bytes(data_bytes)


def model_seeds():
    header = model_header()
    bias = tensor(b"_model.encoder.0.reparam_conv.bias", 0, [128], 512)
    weight_cut = tensor(b"_model.encoder.0.reparam_conv.weight", 1, [3, 129, 128], 300)
    return {
        "header_only": header,
        "header_one_tensor": header + bias,
        "cut_inside_tensor_data": header + bias + weight_cut,
        "wrong_magic": model_header(magic=0x67676D6D) + bias,
        "type_length_huge": model_header(type_length=0x7FFFFFFF),
        "dims_huge": header + tensor(b"_model.encoder.0.reparam_conv.bias", 0, [0x7FFFFFFF], 16),
        "duplicate_tensor": header + bias + bias,
        "scalar_tensor": header + tensor(b"_model.decoder.decoder.2.bias", 0, [], 4),
    }


def main():
    out = sys.argv[1]
    for kind, seeds in (("wav", wav_seeds()), ("model", model_seeds())):
        os.makedirs(os.path.join(out, kind), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(out, kind, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
