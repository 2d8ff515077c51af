#!/usr/bin/python3
"""Draws a WAV file's waveform with the speech segments ktvad finds shaded.

usage: plot-segments.py WAV OUT.{png,svg,pdf} [--start S] [--end S]
                        [--width PIXELS|INCHESin] [--model PATH] [--library PATH]
                        [--verbose]

Needs Debian's python3-matplotlib (run with /usr/bin/python3). Reads mono or
multi-channel 16-bit PCM and 32-bit float WAV files, WAVE_FORMAT_EXTENSIBLE
and streamed ones (data size 0xFFFFFFFF) included; segmentation itself goes
through the library, which accepts mono 16 kHz only. The output's format
follows its extension. The library and the model are found as the ktvad
package finds them (bundled, $KTVAD_LIBRARY, the checkout's build/ and
build-sample/); the engine's lines on standard error show with --verbose.
Times read as seconds, or as m:ss when a minute or more is drawn.
"""

import argparse
import contextlib
import os
import struct
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, MultipleLocator  # noqa: E402
import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import ktvad  # noqa: E402


FORMAT_PCM = 1
FORMAT_FLOAT = 3
FORMAT_EXTENSIBLE = 0xFFFE
# The tail shared by the PCM and float SubFormat GUIDs of the extensible form.
GUID_TAIL = bytes([0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
DATA_SIZE_UNKNOWN = 0xFFFFFFFF
OUTPUT_FORMATS = ("png", "svg", "pdf")
DPI = 100
# From this many seconds drawn, the time axis reads m:ss (h:mm:ss past an hour).
CLOCK_FROM = 60
# Steps between clock ticks, in seconds: the smallest that gives at most
# CLOCK_TICKS intervals is taken.
CLOCK_STEPS = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400)
CLOCK_TICKS = 8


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
        if cid == b"data" and size == DATA_SIZE_UNKNOWN:
            size = len(data) - pos - 8
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt " and len(body) >= 16:
            code, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if code == FORMAT_EXTENSIBLE and len(body) >= 40 and body[28:40] == GUID_TAIL:
                code = struct.unpack_from("<I", body, 24)[0]
            fmt = code, channels, rate, bits
        elif cid == b"data":
            if fmt is None:
                raise ValueError("data chunk before fmt chunk: %s" % path)
            code, channels, rate, bits = fmt
            if code == FORMAT_PCM and bits == 16:
                samples = np.frombuffer(body[:len(body) // 2 * 2], dtype="<i2") / 32768.0
            elif code == FORMAT_FLOAT and bits == 32:
                samples = np.frombuffer(body[:len(body) // 4 * 4], dtype="<f4").astype(np.float64)
            else:
                raise ValueError("unsupported wav format (fmt=%d bits=%d): %s" % (code, bits, path))
            if channels < 1:
                raise ValueError("no channels in wav: %s" % path)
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


def plot(wav_path, samples, rate, segments, out_path, out_format, start, end, width_in):
    """Draws start..end seconds; returns how many segments show there."""
    first = int(start * rate)
    last = min(len(samples), int(np.ceil(end * rate)))
    starts, lows, highs = envelope(samples[first:last], int(width_in * DPI * 2))
    shown = [(t0, t1) for t0, t1 in segments if t1 / 1000 > start and t0 / 1000 < end]
    fig, ax = plt.subplots(figsize=(width_in, 3.2), dpi=DPI)
    for i, (t0, t1) in enumerate(shown):
        ax.axvspan(max(t0 / 1000, start), min(t1 / 1000, end), color="tab:orange", alpha=0.3, lw=0,
                   label="speech" if i == 0 else None)
    ax.fill_between((starts + first) / rate, lows, highs, color="tab:blue", lw=0.6, step="post")
    ax.set_xlim(start, max(end, start + 1e-3))
    ax.set_ylim(-1, 1)
    if end - start >= CLOCK_FROM:
        ax.xaxis.set_major_locator(MultipleLocator(clock_step(end - start)))
        ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: clock(x)))
        ax.set_xlabel("time (h:mm:ss)" if end >= 3600 else "time (m:ss)")
    else:
        ax.set_xlabel("time (s)")
    ax.set_ylabel("amplitude")
    count = "%d speech segment%s" % (len(shown), "" if len(shown) == 1 else "s")
    ax.set_title("%s \u2014 %s" % (os.path.basename(wav_path), count))
    if shown:
        ax.legend(loc="upper right")
    fig.tight_layout()
    try:
        fig.savefig(out_path, format=out_format)
    finally:
        plt.close(fig)
    return len(shown)


def clock_step(span):
    """Seconds between ticks over span seconds: a step a clock reads (10 s,
    30 s, 1 min, 5 min, ...), not matplotlib's 100 s."""
    for step in CLOCK_STEPS:
        if span / step <= CLOCK_TICKS:
            return step
    return CLOCK_STEPS[-1] * int(span // (CLOCK_STEPS[-1] * CLOCK_TICKS) + 1)


def clock(seconds):
    """m:ss, or h:mm:ss from an hour on; fractions of a second are dropped."""
    whole = int(seconds)
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return "%d:%02d:%02d" % (hours, minutes, secs) if hours else "%d:%02d" % (minutes, secs)


def output_format(path):
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if ext not in OUTPUT_FORMATS:
        raise argparse.ArgumentTypeError("output must end in .png, .svg or .pdf: %s" % path)
    return ext


def width_inches(text):
    """PIXELS (at 100 per inch) or INCHES followed by "in"."""
    try:
        value = float(text[:-2]) if text.endswith("in") else float(text) / DPI
    except ValueError:
        value = 0
    if not 1 <= value <= 1000:
        raise argparse.ArgumentTypeError("width must be 100 to 100000 pixels or 1in to 1000in: %s" % text)
    return value


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = -1
    if not value >= 0:
        raise argparse.ArgumentTypeError("not a time in seconds: %s" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description="Draw a WAV file's waveform with its speech segments shaded.")
    parser.add_argument("wav", help="the WAV file (mono, 16 kHz, 16-bit PCM or 32-bit float)")
    parser.add_argument("out", help="the picture to write; .png, .svg or .pdf")
    parser.add_argument("--start", type=seconds, default=0.0, help="first second drawn (default 0)")
    parser.add_argument("--end", type=seconds, default=None, help="last second drawn (default: the end)")
    parser.add_argument("--width", type=width_inches, default=10.0,
                        help="picture width in pixels, or in inches as e.g. 40in (default 1000 pixels)")
    parser.add_argument("--model", default=None,
                        help="VAD model (default: the ktvad package's, in a checkout the one in .deps/models/)")
    parser.add_argument("--library", default=None,
                        help="the ktvad shared library (default: as the ktvad package finds it: bundled, "
                             "$KTVAD_LIBRARY, build/, build-sample/)")
    parser.add_argument("--verbose", action="store_true", help="let the engine's lines through to standard error")
    args = parser.parse_args(argv)
    try:
        out_format = output_format(args.out)
    except argparse.ArgumentTypeError as e:
        parser.error(str(e))
    if args.end is not None and args.end <= args.start:
        parser.error("--end must be after --start")
    try:
        lib = ktvad.Library(args.library)
        model = args.model
        if model is None:
            try:
                model = ktvad.model_path()
            except ktvad.KtvadError as e:
                raise ktvad.KtvadError("%s (or name one with --model PATH)" % e) from None
        with contextlib.nullcontext() if args.verbose else ktvad.quiet():
            lib.load(model)
            try:
                segments = lib.segments(args.wav)
            finally:
                lib.unload()
        samples, rate = read_wav(args.wav)
        duration = len(samples) / rate
        end = duration if args.end is None else min(args.end, duration)
        if args.start >= end:
            raise ValueError("--start %g is not before the end of the audio (%g s)" % (args.start, duration))
        shown = plot(args.wav, samples, rate, segments, args.out, out_format, args.start, end, args.width)
    except (ktvad.KtvadError, ValueError, OSError) as e:
        print("plot-segments: %s" % e, file=sys.stderr)
        return 1
    print("%s: %d speech segments, %d from %.2f to %.2f s -> %s"
          % (args.wav, len(segments), shown, args.start, end, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
