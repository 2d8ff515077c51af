"""The numbers of README.md and docs/ that follow from the code, the test
recordings, the engine's own output or a bench job's results table: each
statement is found by its words and its number compared with the source.

Needs KTVAD_LIBRARY, KTVAD_TEST_MODEL and KTVAD_TEST_JFK_WAV, as CTest sets
them."""

import os
import re
import subprocess
import sys
import unittest
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import ktvad  # noqa: E402

from ctest_env import required_env  # noqa: E402

README = "README.md"
PERFORMANCE = os.path.join("docs", "performance.md")
API = os.path.join("docs", "api.md")
ENGINE = os.path.join("docs", "engine.md")
USAGE_TEXT = os.path.join("packaging", "windows", "README.txt")
INT_MAX = 2**31 - 1
RATE = 16000
WAV_HEADER = 44
JFK_SEGMENTS = 4
# The same 5 minutes of speech throughout the bench jobs.
BENCH_SECONDS = 300


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def one_line(text):
    return " ".join(text.split())


def table_rows(path):
    """The cells of a Markdown table's rows, per row."""
    return [[c.strip() for c in line.strip().strip("|").split("|")]
            for line in read(path).splitlines() if line.startswith("|") and "---" not in line]


def engine_lines():
    """(lines of a load, lines of a segmentation call on jfk, the load's text)."""
    code = ("import os, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import ktvad\n"
            "lib = ktvad.Library(sys.argv[2])\n"
            "lib.load(sys.argv[3])\n"
            "os.write(2, b'--\\n')\n"
            "lib.segments(sys.argv[4])\n")
    result = subprocess.run([sys.executable, "-c", code, os.path.join(ROOT, "python"), required_env("KTVAD_LIBRARY"),
                             required_env("KTVAD_TEST_MODEL"), required_env("KTVAD_TEST_JFK_WAV")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    load, _, call = result.stderr.partition("--\n")
    return len(load.splitlines()), len(call.splitlines()), load


class DocsNumbersTest(unittest.TestCase):
    def check(self, cases):
        for path, pattern, expected in cases:
            with self.subTest(path=path, pattern=pattern):
                found = re.findall(pattern, one_line(read(path)))
                self.assertTrue(found, "%s: no %r" % (path, pattern))
                for value in found:
                    self.assertEqual(value, expected)

    def test_counts_and_limits_from_the_code(self):
        with open(os.path.join(ROOT, "tests", "recordings", "SHA256SUMS")) as f:
            recordings = str(sum(1 for line in f if line.strip()))
        hours = INT_MAX / RATE / 3600
        pcm16 = (INT_MAX - WAV_HEADER) // 2 / RATE / 3600
        float32 = (INT_MAX - WAV_HEADER) // 4 / RATE / 3600
        hour_of_floats = "%.0f" % (3600 * RATE * 4 / 2**20)
        self.check([
            (ENGINE, r"on the (\d+) recordings that", recordings),
            (PERFORMANCE, r"on (\d+) (?:test )?recordings", recordings),
            (README, r"`INT_MAX` samples, ([\d.]+) hours", "%.2f" % hours),
            (README, r"INT_MAX` samples, [\d.]+ hours \((\d+) GiB of floats", "%d" % ((INT_MAX + 1) * 4 // 2**30)),
            (README, r"so ([\d.]+) hours of 16-bit", "%.2f" % pcm16),
            (README, r"or ([\d.]+) hours of float samples", "%.2f" % float32),
            (PERFORMANCE, r"= ([\d.]+) hours \(the `pcm_int_max_samples`", "%.2f" % hours),
            (PERFORMANCE, r"16-bit samples, ([\d.]+) hours", "%.2f" % pcm16),
            (PERFORMANCE, r"float samples, ([\d.]+) hours", "%.2f" % float32),
            (README, r"the caller's (\d+) MiB of floats", hour_of_floats),
            (PERFORMANCE, r"57,600,000 samples, (\d+) MiB", hour_of_floats),
            (API, r"when the peak reaches (\d+) or more", "%g" % ktvad._UNSCALED_PEAK),
        ])

    def test_headline_arithmetic(self):
        # The loaded measurements have no results table; what is derived from
        # them must at least follow from the times given beside it.
        text = one_line(read(PERFORMANCE))
        times = re.search(r"took ([\d., ]+) s \(16-bit\) and ([\d., ]+) s \(float\)", text)
        seconds = [float(t) for group in times.groups() for t in group.split(", ")]
        before, after = (int(v.replace(",", "")) for v in re.search(
            r"peak of ([\d,]+) KiB before `ktvad.segments\(samples\)` and ([\d,]+) KiB after", text).groups())
        self.check([
            (PERFORMANCE, r"\(float\), (\d+x-\d+x) real time",
             "%dx-%dx" % (round(BENCH_SECONDS / max(seconds)), round(BENCH_SECONDS / min(seconds)))),
            (PERFORMANCE, r"KiB \(23.65 s, (\d+)x real time\)", "%d" % round(3600 / 23.65)),
            (PERFORMANCE, r"KiB \(22.38 s, (\d+)x\)", "%d" % round(3600 / 22.38)),
            (PERFORMANCE, r"so the call added ([\d,]+) KiB", "{:,}".format(after - before)),
            (PERFORMANCE, r"2,147,483,647 / 16,000 = ([\d,]+) s", "{:,}".format(round(INT_MAX / RATE))),
            (PERFORMANCE, r"\(2\^31 - 1 - 44\) / 2 = ([\d,]+) 16-bit samples",
             "{:,}".format((INT_MAX - WAV_HEADER) // 2)),
            (PERFORMANCE, r"or ([\d,]+) float samples", "{:,}".format((INT_MAX - WAV_HEADER) // 4)),
        ])

    def test_engine_lines_as_the_engine_prints_them(self):
        load, call, load_text = engine_lines()
        # The library's workers: the processors this process may run on.
        usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        workers = min(usable, 8)
        # At one worker a load prints this many lines, plus one per further worker.
        per_load = str(load - (workers - 1))
        per_call = str(call - JFK_SEGMENTS)
        buffer = re.search(r"compute buffer \(VAD\)\s*=\s*([\d.]+) MB", load_text).group(1)
        self.check([
            (API, r"\((\d+) lines per load plus one per worker thread past the first", per_load),
            (API, r"so (\d+) on 2 cores", str(int(per_load) + 1)),
            (API, r"; (\d+) per segmentation call plus one per segment found", per_call),
            (API, r"so (\d+) for jfk.wav", str(call)),
            (USAGE_TEXT, r"standard error: (\d+) lines per load plus one per worker thread", per_load),
            (USAGE_TEXT, r"(\d+) per segmentation call plus one per segment found", per_call),
            (PERFORMANCE, r"compute buffer of ([\d.]+) MB, as the engine prints at load", buffer),
        ])

    def test_jfk_duration_and_last_end(self):
        jfk = required_env("KTVAD_TEST_JFK_WAV")
        with wave.open(jfk, "rb") as w:
            duration_ms = w.getnframes() * 1000 // w.getframerate()
        lib = ktvad.Library(required_env("KTVAD_LIBRARY"))
        lib.load(required_env("KTVAD_TEST_MODEL"))
        self.addCleanup(lib.unload)
        last_end = lib.segments(jfk)[-1][1]
        self.check([
            (API, r"jfk.wav is ([\d,]+) ms", "{:,}".format(duration_ms)),
            (API, r"its last end, ([\d,]+), is not cut", "{:,}".format(last_end)),
        ])

    def test_speed_and_memory_from_the_bench_results(self):
        # The README quotes the newest copy (the table's last) at the library's 2 threads.
        at_two_threads = [row for row in table_rows(os.path.join("bench", "results", "sidebyside.md")) if row[1] == "2"]
        newest_copy = at_two_threads[-1]
        linux, dll = newest_copy[2:4]
        rss = {row[0]: row for row in table_rows(os.path.join("bench", "results", "rss.md"))}
        working_set = re.search(r"engine working set = peak after one call on jfk.wav \(11 s\) = (\d+) KiB",
                                read(os.path.join("bench", "results", "rss.md"))).group(1)

        def times(seconds):
            return "{:,}".format(round(BENCH_SECONDS / float(seconds)))

        def mib(kib):
            return "%.0f" % (int(kib) / 1024)

        self.check([
            (README, r"\| ([\d,]+)x real time: 5 minutes of speech in", times(linux)),
            (README, r"5 minutes of speech in ([\d.]+) s", linux),
            (README, r"the DLL ([\d.]+) s, [\d,]+x\)", dll),
            (README, r"the DLL [\d.]+ s, ([\d,]+)x\)", times(dll)),
            (PERFORMANCE, r"5 minutes of speech in ([\d.]+) s of detection", linux),
            (PERFORMANCE, r"detection, ([\d,]+)x real time \(the DLL", times(linux)),
            (PERFORMANCE, r"the DLL under wine ([\d.]+) s, [\d,]+x\)", dll),
            (PERFORMANCE, r"the DLL under wine [\d.]+ s, ([\d,]+)x\)", times(dll)),
            (README, r"a 16-bit WAV file: (\d+) MiB peak", mib(rss["jfk-3600s-s16le.wav"][3])),
            (README, r"a float WAV file: (\d+) MiB", mib(rss["jfk-3600s-f32le.wav"][3])),
            (README, r"the engine's working set \(([\d,]+) KiB for jfk.wav", "{:,}".format(int(working_set))),
        ])


if __name__ == "__main__":
    unittest.main()
