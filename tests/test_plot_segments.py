"""tools/plot-segments.py as a user runs it: on the jfk sample it writes a
PNG with speech shaded; on silence nothing is shaded; a file the library
refuses gives its message and status 1; the extensible and streamed WAVs the
library reads; the output format from the extension; an unwritable output;
a time range and a width."""

import importlib.util
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import wave

import matplotlib.image
import numpy as np

from ctest_env import required_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "tools", "plot-segments.py")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# tab:orange at alpha 0.3 over white.
SHADE = np.array([1.0, 0.849, 0.717])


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

    def run_tool(self, wav, out, *options):
        return subprocess.run(["/usr/bin/python3", TOOL, wav, out, "--model", self.model, "--library", self.library]
                              + list(options), capture_output=True, text=True, timeout=120)

    def png_size(self, png):
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], PNG_SIGNATURE)
        return struct.unpack(">II", head[16:24])

    def jfk_float_wav(self, name, extensible, streamed):
        """jfk as 32-bit float, in the plain or the extensible fmt form, with
        true sizes or with the 0xFFFFFFFF that a writer on a pipe leaves."""
        with wave.open(self.jfk, "rb") as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        data = (pcm / 32768.0).astype("<f4").tobytes()
        if extensible:
            fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 1, 16000, 64000, 4, 32, 22, 32, 4)
            fmt += struct.pack("<I", 3) + bytes([0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
        else:
            fmt = struct.pack("<HHIIHH", 3, 1, 16000, 64000, 4, 32)
        riff_size = 0xFFFFFFFF if streamed else 4 + 8 + len(fmt) + 8 + len(data)
        data_size = 0xFFFFFFFF if streamed else len(data)
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", riff_size) + b"WAVE")
            f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
            f.write(b"data" + struct.pack("<I", data_size) + data)
        return path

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
        self.assertEqual(result.stderr, "")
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

    def test_float_wavs_the_library_reads(self):
        cases = [("float", False, False), ("extensible", True, False), ("extensible, streamed", True, True)]
        for name, extensible, streamed in cases:
            with self.subTest(name):
                wav = self.jfk_float_wav(name.replace(", ", "-") + ".wav", extensible, streamed)
                out = os.path.join(self.tmp.name, name.replace(", ", "-") + ".png")
                result = self.run_tool(wav, out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("4 speech segments", result.stdout)
                self.assertGreater(self.shaded_pixels(out), 1000)

    def test_format_follows_the_extension(self):
        cases = [("png", PNG_SIGNATURE), ("svg", b"<svg"), ("pdf", b"%PDF-"), ("SVG", b"<svg")]
        for ext, mark in cases:
            with self.subTest(ext):
                out = os.path.join(self.tmp.name, "jfk-format." + ext)
                result = self.run_tool(self.jfk, out)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out, "rb") as f:
                    head = f.read(1024)
                self.assertIn(mark, head)
                if ext != "png":
                    self.assertNotIn(PNG_SIGNATURE, head)

    def test_bad_options(self):
        cases = [
            ("unknown extension", "jfk.bmp", [], "output must end in .png, .svg or .pdf"),
            ("no extension", "jfk", [], "output must end in .png, .svg or .pdf"),
            ("end before start", "jfk.png", ["--start", "3", "--end", "2"], "--end must be after --start"),
            ("negative start", "jfk.png", ["--start", "-1"], "not a time in seconds"),
            ("zero width", "jfk.png", ["--width", "0"], "width must be"),
            ("width in feet", "jfk.png", ["--width", "3ft"], "width must be"),
        ]
        for name, out_name, options, message in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp.name, "bad-" + out_name)
                result = self.run_tool(self.jfk, out, *options)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_unwritable_output_is_one_line(self):
        cases = [("missing folder", os.path.join(self.tmp.name, "no", "such", "dir", "x.png")),
                 ("a folder", os.path.join(self.tmp.name, "folder.svg"))]
        os.makedirs(cases[1][1], exist_ok=True)
        for name, out in cases:
            with self.subTest(name):
                result = self.run_tool(self.jfk, out)
                self.assertEqual(result.returncode, 1)
                self.assertNotIn("Traceback", result.stderr)
                # Quiet by default: the tool's own line is all there is.
                own = result.stderr.splitlines()
                self.assertEqual(len(own), 1, result.stderr)
                self.assertTrue(own[0].startswith("plot-segments: "), own[0])
                self.assertIn(out, own[0])

    def test_time_range_and_width(self):
        # jfk's segments: 0.32-2.27, 3.27-4.41, 5.38-7.68, 8.16-10.62 s.
        cases = [
            ([], "4 from 0.00 to 11.00 s", (1000, 320)),
            (["--start", "3", "--end", "5", "--width", "3000"], "1 from 3.00 to 5.00 s", (3000, 320)),
            (["--start", "2", "--end", "5.5", "--width", "20in"], "3 from 2.00 to 5.50 s", (2000, 320)),
            (["--start", "10.7"], "0 from 10.70 to 11.00 s", (1000, 320)),
            (["--end", "60"], "4 from 0.00 to 11.00 s", (1000, 320)),
        ]
        for options, shown, size in cases:
            with self.subTest(options):
                out = os.path.join(self.tmp.name, "range.png")
                result = self.run_tool(self.jfk, out, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("4 speech segments, " + shown, result.stdout)
                self.assertEqual(self.png_size(out), size)
        result = self.run_tool(self.jfk, os.path.join(self.tmp.name, "late.png"), "--start", "12")
        self.assertEqual(result.returncode, 1)
        self.assertIn("is not before the end of the audio", result.stderr)

    def test_engine_lines_only_with_verbose(self):
        # Without --verbose: test_jfk_picture.
        result = self.run_tool(self.jfk, os.path.join(self.tmp.name, "verbose.png"), "--verbose")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("whisper_vad", result.stderr)

    def test_library_found_as_the_package_finds_it(self):
        # A checkout without builds, then with the main job's build-sample/.
        checkout = os.path.join(self.tmp.name, "checkout")
        shutil.copytree(os.path.join(ROOT, "python", "ktvad"), os.path.join(checkout, "python", "ktvad"))
        os.makedirs(os.path.join(checkout, "scripts", "lib"))
        shutil.copy(os.path.join(ROOT, "scripts", "lib", "project.sh"), os.path.join(checkout, "scripts", "lib"))
        os.makedirs(os.path.join(checkout, "tools"))
        tool = shutil.copy(TOOL, os.path.join(checkout, "tools"))
        env = {k: v for k, v in os.environ.items() if k not in ("KTVAD_LIBRARY", "PYTHONPATH")}
        out = os.path.join(self.tmp.name, "found.png")

        def run(*model):
            return subprocess.run(["/usr/bin/python3", tool, self.jfk, out] + list(model or ("--model", self.model)),
                                  capture_output=True, text=True, timeout=120, env=env)

        result = run()
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot load the ktvad library", result.stderr)
        self.assertIn("bash scripts/run-sample.sh", result.stderr)
        self.assertFalse(os.path.exists(out))
        os.makedirs(os.path.join(checkout, "build-sample"))
        os.symlink(os.path.realpath(self.library), os.path.join(checkout, "build-sample", "libktvad.so.1"))
        result = run()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("4 speech segments", result.stdout)
        # No model in this checkout's .deps/ either.
        os.remove(out)
        result = run("--verbose")
        self.assertEqual(result.returncode, 1)
        self.assertIn("(or name one with --model PATH)", result.stderr)
        self.assertFalse(os.path.exists(out))

    def tool(self):
        module_spec = importlib.util.spec_from_file_location("plot_segments", TOOL)
        tool = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(tool)
        return tool

    def test_clock_labels(self):
        tool = self.tool()
        cases = [(0, "0:00"), (59.9, "0:59"), (60, "1:00"), (754.5, "12:34"), (3599, "59:59"),
                 (3600, "1:00:00"), (37 * 3600 + 61, "37:01:01")]
        for seconds, label in cases:
            with self.subTest(seconds):
                self.assertEqual(tool.clock(seconds), label)

    def test_clock_ticks_fall_at_natural_steps(self):
        # (span in seconds, seconds between ticks); 10 minutes once gave 1:40.
        tool = self.tool()
        cases = [(60, 10), (80, 10), (81, 15), (240, 30), (300, 60), (600, 120), (1200, 300),
                 (3600, 600), (4 * 3600, 1800), (10 * 24 * 3600, 2 * 86400)]
        for span, step in cases:
            with self.subTest(span=span):
                self.assertEqual(tool.clock_step(span), step)


if __name__ == "__main__":
    unittest.main()
