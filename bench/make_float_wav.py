"""Writes a 16-bit mono WAV as a 32-bit float WAV (format code 3, plain
16-byte fmt chunk; ffmpeg would write the extensible form).

usage: /usr/bin/python3 bench/make_float_wav.py IN.wav OUT.wav
"""
import struct
import sys
import wave

import numpy as np


def main(src, dst):
    with wave.open(src, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            sys.exit("need mono 16-bit input")
        rate = w.getframerate()
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    data = (pcm.astype(np.float32) * np.float32(1.0 / 32768)).astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    with open(dst, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)))
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
