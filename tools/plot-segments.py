#!/usr/bin/python3
"""Draws a WAV file's waveform with the speech segments ktvad finds shaded.

usage: plot-segments.py WAV OUT.png [--model PATH] [--library PATH]

Needs Debian's python3-matplotlib (run with /usr/bin/python3). Reads mono or
multi-channel 16-bit PCM and 32-bit float WAV files; segmentation itself goes
through the library, which accepts mono 16 kHz only.
"""

import argparse
import os
import struct
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import ktvad  # noqa: E402


def read_wav(path):
    """(samples as floats in -1..1, mixed to one channel; sample rate)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF/WAVE file: %s" % path)
    fmt = None
    pos = 12
    while pos + 8 <= len(data):
        cid, size = struct.unpack_from("<4sI", data, pos)
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt " and size >= 16:
            fmt = struct.unpack_from("<HHIIHH", body)
        elif cid == b"data":
            if fmt is None:
                raise ValueError("data chunk before fmt chunk: %s" % path)
            code, channels, rate, _, _, bits = fmt
            if code == 1 and bits == 16:
                samples = np.frombuffer(body[:len(body) // 2 * 2], dtype="<i2") / 32768.0
            elif code == 3 and bits == 32:
                samples = np.frombuffer(body[:len(body) // 4 * 4], dtype="<f4").astype(np.float64)
            else:
                raise ValueError("unsupported wav format (fmt=%d bits=%d): %s" % (code, bits, path))
            frames = len(samples) // channels
            return samples[:frames * channels].reshape(frames, channels).mean(axis=1), rate
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk in wav: %s" % path)


def envelope(samples, columns):
    """Per-column minimum and maximum, so long files draw as a filled band."""
    n = len(samples)
    columns = max(1, min(columns, n))
    edges = np.linspace(0, n, columns + 1).astype(int)
    lows = np.minimum.reduceat(samples, edges[:-1]) if n else np.zeros(1)
    highs = np.maximum.reduceat(samples, edges[:-1]) if n else np.zeros(1)
    return edges[:-1], lows, highs


def plot(wav_path, samples, rate, segments, out_path):
    duration = len(samples) / rate
    starts, lows, highs = envelope(samples, 2000)
    fig, ax = plt.subplots(figsize=(10, 3.2), dpi=100)
    for i, (t0, t1) in enumerate(segments):
        ax.axvspan(t0 / 1000, t1 / 1000, color="tab:orange", alpha=0.3, lw=0,
                   label="speech" if i == 0 else None)
    ax.fill_between(starts / rate, lows, highs, color="tab:blue", lw=0.6, step="post")
    ax.set_xlim(0, max(duration, 1e-3))
    ax.set_ylim(-1, 1)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("amplitude")
    count = "%d speech segment%s" % (len(segments), "" if len(segments) == 1 else "s")
    ax.set_title("%s \u2014 %s" % (os.path.basename(wav_path), count))
    if segments:
        ax.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(out_path, format="png")
    plt.close(fig)


def default_library():
    if os.environ.get("KTVAD_LIBRARY"):
        return None  # ktvad.find_library reads it
    built = os.path.join(ROOT, "build", "libktvad.so")
    return built if os.path.exists(built) else None


def main(argv=None):
    parser = argparse.ArgumentParser(description="Draw a WAV file's waveform with its speech segments shaded.")
    parser.add_argument("wav", help="the WAV file (mono, 16 kHz, 16-bit PCM or 32-bit float)")
    parser.add_argument("out", help="the PNG file to write")
    parser.add_argument("--model", default=os.environ.get("KTVAD_MODEL",
                        os.path.join(ROOT, ".deps", "models", "ggml-silero-v5.bin")),
                        help="VAD model (default: $KTVAD_MODEL or .deps/models/ggml-silero-v5.bin)")
    parser.add_argument("--library", default=default_library(),
                        help="the ktvad shared library (default: $KTVAD_LIBRARY or build/libktvad.so)")
    args = parser.parse_args(argv)
    try:
        lib = ktvad.Library(args.library)
        lib.load(args.model)
        try:
            segments = lib.segments(args.wav)
        finally:
            lib.unload()
        samples, rate = read_wav(args.wav)
    except (ktvad.KtvadError, ValueError, OSError) as e:
        print("plot-segments: %s" % e, file=sys.stderr)
        return 1
    plot(args.wav, samples, rate, segments, args.out)
    print("%s: %d speech segments -> %s" % (args.wav, len(segments), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
