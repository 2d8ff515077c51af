"""tools/plot-segments.py as a user runs it: on the jfk sample it writes a
PNG with speech shaded; on silence nothing is shaded; a file the library
refuses gives its message and status 1."""

import os
import struct
import subprocess
import tempfile
import unittest
import wave

import matplotlib.image
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "plot-segments.py")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# tab:orange at alpha 0.3 over white.
SHADE = np.array([1.0, 0.849, 0.717])


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set (run the tests through CTest)" % name)
    return value


class PlotSegmentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = required_env("KTVAD_LIBRARY")
        cls.model = required_env("KTVAD_TEST_MODEL")
        cls.jfk = required_env("KTVAD_TEST_JFK_WAV")
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_tool(self, wav, out):
        return subprocess.run(["/usr/bin/python3", TOOL, wav, out, "--model", self.model, "--library", self.library],
                              capture_output=True, text=True, timeout=120)

    def write_wav(self, name, channels, frames):
        path = os.path.join(self.tmp.name, name)
        with wave.open(path, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(b"\0\0" * channels * frames)
        return path

    def shaded_pixels(self, png):
        rgb = matplotlib.image.imread(png)[:, :, :3]
        return int(np.count_nonzero(np.all(np.abs(rgb - SHADE) < 0.02, axis=2)))

    def test_jfk_picture(self):
        out = os.path.join(self.tmp.name, "jfk.png")
        result = self.run_tool(self.jfk, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("4 speech segments", result.stdout)
        with open(out, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], PNG_SIGNATURE)
        self.assertEqual(head[12:16], b"IHDR")
        width, height = struct.unpack(">II", head[16:24])
        self.assertTrue(400 <= width <= 4000 and 100 <= height < width, (width, height))
        self.assertGreater(os.path.getsize(out), 1000)
        self.assertGreater(self.shaded_pixels(out), 1000)

    def test_silence_has_nothing_shaded(self):
        wav = self.write_wav("silence.wav", 1, 16000)
        out = os.path.join(self.tmp.name, "silence.png")
        result = self.run_tool(wav, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("0 speech segments", result.stdout)
        self.assertEqual(self.shaded_pixels(out), 0)

    def test_refused_file(self):
        wav = self.write_wav("stereo.wav", 2, 1600)
        out = os.path.join(self.tmp.name, "stereo.png")
        result = self.run_tool(wav, out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("expected mono wav, got 2 channels", result.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
