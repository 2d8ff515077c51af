"""The Python binding against the built library (KTVAD_LIBRARY), with the
model and jfk sample named by KTVAD_TEST_MODEL and KTVAD_TEST_JFK_WAV."""

import array
import importlib.util
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import unittest.mock
import wave

try:
    import numpy
except ImportError:  # the conversions of numpy arrays are then not tested
    numpy = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ktvad  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from ctest_env import PROJECT_FACTS, project_fact, required_env  # noqa: E402

JFK_SEGMENTS = [(320, 2270), (3270, 4410), (5380, 7680), (8160, 10620)]
NO_MODEL = "no VAD model loaded \u2014 call load() first"


def write_wav(path, channels=1, rate=16000, frames=1600):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"\0\0" * channels * frames)


def load_module_file(name, path):
    """Imports the Python file at path as a fresh module called name."""
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module

class BindingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ktvad.Library(required_env("KTVAD_LIBRARY"))
        cls.model = required_env("KTVAD_TEST_MODEL")
        cls.jfk = required_env("KTVAD_TEST_JFK_WAV")
        with wave.open(cls.jfk, "rb") as w:
            raw = w.readframes(w.getnframes())
        cls.jfk_samples = [v / 32768.0 for v in struct.unpack("<%dh" % (len(raw) // 2), raw)]
        cls.tmp = tempfile.TemporaryDirectory()
        cls.clip = os.path.join(cls.tmp.name, "jfk-2.5s.wav")
        with wave.open(cls.clip, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(raw[:80000])

    @classmethod
    def tearDownClass(cls):
        cls.lib.unload()
        cls.tmp.cleanup()

    def setUp(self):
        self.lib.load(self.model)

    def tmp_path(self, name):
        return os.path.join(self.tmp.name, name)

    def assertRaisesMessage(self, message, fn, *args):
        with self.assertRaises(ktvad.KtvadError) as caught:
            fn(*args)
        self.assertEqual(caught.exception.message, message)
        self.assertEqual(str(caught.exception), message)

    def test_version(self):
        self.assertEqual(self.lib.version(), project_fact("version"))

    def test_jfk(self):
        self.assertEqual(self.lib.segments(self.jfk), JFK_SEGMENTS)
        self.assertEqual(self.lib.segments(self.jfk_samples), JFK_SEGMENTS)

    def test_every_kind_of_input_gives_the_same_segments(self):
        # The first 2.5 s of jfk (one stretch of speech), kept short for speed.
        floats = self.jfk_samples[:40000]
        expected = self.lib.segments(self.clip)
        self.assertEqual(len(expected), 1)
        packed = array.array("f", floats)
        cases = [
            ("pathlib path", pathlib.Path(self.clip)),
            ("bytes path", os.fsencode(self.clip)),
            ("list of floats", floats),
            ("tuple of floats", tuple(floats)),
            ("array('f')", packed),
            ("writable float32 memoryview", memoryview(bytearray(packed.tobytes())).cast("f")),
            ("read-only float32 memoryview", memoryview(packed.tobytes()).cast("f")),
            ("strided float32 memoryview", memoryview(array.array("f", [x for x in floats for _ in (0, 1)]))[::2]),
        ]
        for name, audio in cases:
            with self.subTest(name):
                self.assertEqual(self.lib.segments(audio), expected)

    def test_module_level_functions(self):
        ktvad.library(self.lib.path)
        ktvad.load(self.model)
        self.assertEqual(ktvad.version(), project_fact("version"))
        self.assertEqual(ktvad.segments(self.clip), self.lib.segments(self.clip))
        ktvad.unload()
        self.assertRaisesMessage(NO_MODEL, ktvad.segments, self.clip)

    def test_bad_audio_raises_the_library_message(self):
        missing = self.tmp_path("missing.wav")
        garbage = self.tmp_path("garbage.wav")
        with open(garbage, "wb") as f:
            f.write(b"this is not a wav file, it is text, long enough for a header")
        stereo = self.tmp_path("stereo.wav")
        write_wav(stereo, channels=2)
        slow = self.tmp_path("8k.wav")
        write_wav(slow, rate=8000)
        cases = [
            ("missing file", missing, "cannot open file: " + missing),
            ("not a wav", garbage, "not a RIFF/WAVE file"),
            ("stereo", stereo, "expected mono wav, got 2 channels (convert with ffmpeg first)"),
            ("8 kHz", slow, "expected 16000 Hz wav, got 8000 Hz (resample with ffmpeg first)"),
        ]
        for name, audio, message in cases:
            with self.subTest(name):
                self.assertRaisesMessage(message, self.lib.segments, audio)

    def test_other_float_buffers_are_converted(self):
        floats = self.jfk_samples[:40000]
        expected = self.lib.segments(self.clip)
        cases = [
            ("array('d')", array.array("d", floats)),
            ("strided float64 memoryview", memoryview(array.array("d", [x for x in floats for _ in (0, 1)]))[::2]),
        ]
        if numpy is not None:
            cases += [
                ("numpy float64", numpy.array(floats)),
                ("numpy float32", numpy.array(floats, dtype=numpy.float32)),
                ("numpy big-endian float32", numpy.array(floats, dtype=">f4")),
                ("numpy float64, every other sample", numpy.repeat(numpy.array(floats), 2)[::2]),
            ]
        for name, audio in cases:
            with self.subTest(name):
                self.assertEqual(self.lib.segments(audio), expected)

    def test_float32_copies_hold_the_same_values(self):
        # Exact in float16 too.
        values = [0.0, 0.5, -1.0, 0.25, 0.0009765625]
        cases = [
            ("float64", array.array("d", values)),
        ]
        if numpy is not None:
            cases += [
                ("numpy big-endian float32", numpy.array(values, dtype=">f4")),
                ("numpy float16", numpy.array(values, dtype=numpy.float16)),
            ]
        for name, audio in cases:
            with self.subTest(name):
                pcm, n = ktvad._float32_samples(audio)
                self.assertEqual(n, 5)
                self.assertEqual(list(pcm), values)

    def test_samples_of_another_type_are_refused_before_the_call(self):
        cases = [
            ("array('h')", array.array("h", [0] * 1600), TypeError, "int16"),
            ("array('b')", array.array("b", [0] * 1600), TypeError, "int8"),
            ("array('I')", array.array("I", [0] * 1600), TypeError, "uint32"),
            ("bytearray", bytearray(3200), TypeError, "uint8"),
            ("two dimensions", memoryview(bytes(6400)).cast("f", (800, 2)), ValueError, None),
        ]
        if numpy is not None:
            cases += [
                ("numpy int16", numpy.zeros(1600, dtype=numpy.int16), TypeError, "int16"),
                ("numpy int64", numpy.zeros(1600, dtype=numpy.int64), TypeError, "int64"),
                ("numpy uint8", numpy.zeros(1600, dtype=numpy.uint8), TypeError, "uint8"),
                ("numpy bool", numpy.zeros(1600, dtype=bool), TypeError, "bool"),
                ("numpy complex", numpy.zeros(1600, dtype=numpy.complex64), TypeError, None),
            ]
        for name, audio, error, integer in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    self.lib.segments(audio)
                if integer is not None:
                    self.assertEqual(str(caught.exception).split(";")[0],
                                     "expected float samples scaled to -1..1, got " + integer)

    def test_missing_model(self):
        missing = self.tmp_path("no-such-model.bin")
        self.assertRaisesMessage("failed to load VAD model: " + missing, self.lib.load, missing)
        # The model loaded before is gone.
        self.assertRaisesMessage(NO_MODEL, self.lib.segments, self.jfk)
        with self.assertRaises(ValueError) as caught:
            self.lib.load("")
        self.assertEqual(str(caught.exception), "empty model path")

    def test_a_path_with_a_nul_raises_value_error_as_open_does(self):
        # Cut at the NUL, each of these names a file that exists.
        for name, fn, path in (
            ("model str", self.lib.load, self.model + "\0.txt"),
            ("model bytes", self.lib.load, os.fsencode(self.model) + b"\0"),
            ("wav str", self.lib.segments, self.jfk + "\0.txt"),
            ("wav PathLike", self.lib.segments, pathlib.Path(self.jfk + "\0")),
        ):
            with self.subTest(name):
                with self.assertRaises(ValueError) as caught:
                    fn(path)
                with self.assertRaises(ValueError) as opened:
                    open(path, "rb")
                self.assertEqual(str(caught.exception), str(opened.exception))

    def test_no_model(self):
        self.lib.unload()
        for name, audio in (("path", self.jfk), ("samples", self.jfk_samples[:16000])):
            with self.subTest(name):
                self.assertRaisesMessage(NO_MODEL, self.lib.segments, audio)

    def test_mistakes_are_refused_with_how_to_fix_them(self):
        floats = self.jfk_samples[:16000]
        cases = [
            ("44.1 kHz", floats, {"sample_rate": 44100}, ValueError,
             "ktvad needs 16000 samples per second, got sample_rate=44100; resample first, e.g. "
             "scipy.signal.resample_poly(samples, 160, 441), or convert the file with ffmpeg -ar 16000 -ac 1"),
            ("8 kHz", floats, {"sample_rate": 8000}, ValueError, "resample_poly(samples, 2, 1)"),
            ("rate zero", floats, {"sample_rate": 0}, ValueError,
             "sample_rate must be a positive whole number of samples per second, got 0"),
            ("rate for a file", self.clip, {"sample_rate": 44100}, ValueError,
             "sample_rate is for samples; a WAV file carries its own rate"),
            ("int16 values as floats", [x * 32768 for x in floats], {}, ValueError,
             "far outside -1..1: integer samples converted without scaling? divide int16 values by 32768 first"),
            ("stereo memoryview", memoryview(array.array("f", floats * 2).tobytes()).cast("f", (16000, 2)), {},
             ValueError, "got shape (16000, 2); mix the channels down first, e.g. samples.mean(axis=1)"),
            # Anywhere, also between the peak check's probes, and before it.
            ("NaN", floats[:8001] + [float("nan")] + floats[8002:], {}, ValueError,
             "samples hold nan at index 8001; ktvad needs finite samples scaled to -1..1: replace NaN and "
             "infinities first, e.g. numpy.nan_to_num(samples)"),
            ("infinity, last", floats[:-1] + [float("inf")], {}, ValueError, "samples hold inf at index 15999;"),
            ("minus infinity, first", [float("-inf")] + floats[1:], {}, ValueError, "samples hold -inf at index 0;"),
            ("infinity and minus infinity", [float("inf"), float("-inf")] + floats[2:], {}, ValueError,
             "samples hold inf at index 0;"),
            ("no samples", [], {}, ValueError, "no samples"),
            ("empty path", "", {}, ValueError, "empty WAV file path"),
            ("int16 array", array.array("h", [0] * 1600), {}, TypeError, "divide by 32768"),
        ]
        if numpy is not None:
            stereo = numpy.array(floats)[:, None].repeat(2, axis=1)
            cases += [
                ("numpy (n, 2)", stereo, {}, ValueError, "got shape (16000, 2); mix the channels down first, "
                 "e.g. samples.mean(axis=1)"),
                ("numpy (2, n)", stereo.T, {}, ValueError, "samples.mean(axis=0)"),
                ("numpy int16 astype(float32)", (numpy.array(floats) * 32767).astype(numpy.int16)
                 .astype(numpy.float32), {}, ValueError, "divide int16 values by 32768 first"),
                ("numpy float32 with NaN", numpy.full(16000, numpy.nan, dtype=numpy.float32), {}, ValueError,
                 "samples hold nan at index 0;"),
                ("numpy float64 infinity", numpy.append(numpy.zeros(15999), numpy.inf), {}, ValueError,
                 "samples hold inf at index 15999;"),
            ]
        for name, audio, options, error, message in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    self.lib.segments(audio, **options)
                self.assertIn(message, str(caught.exception))
        # Loud (clipped at 1.9) but scaled speech, and silence, pass.
        self.assertTrue(self.lib.segments([min(1.9, max(-1.9, 4 * x)) for x in floats]))
        self.assertEqual(self.lib.segments([0.0] * 16000), [])

    def test_non_finite_samples_found_with_numpy_and_without(self):
        # The finite check takes numpy's pass when the caller has imported
        # numpy and a plain one otherwise: both find a NaN anywhere.
        floats = self.jfk_samples[:16000]
        for numpy_hidden in (False, True):
            with unittest.mock.patch.dict(sys.modules, {"numpy": None} if numpy_hidden else {}):
                for index, value in (0, float("nan")), (7999, float("inf")), (15999, float("-inf")):
                    samples = array.array("f", floats)
                    samples[index] = value
                    with self.subTest(numpy_hidden=numpy_hidden, index=index):
                        with self.assertRaises(ValueError) as caught:
                            self.lib.segments(samples)
                        self.assertIn("samples hold %s at index %d;" % (value, index), str(caught.exception))
                self.assertTrue(self.lib.segments(array.array("f", floats)))

    def test_no_document_error_comes_from_the_call_alone(self):
        # A missing path that is not UTF-8 cannot go into a JSON document, so
        # the call returns NULL. Two threads beside it keep the shared
        # last-error text busy with their own paths; none of it may show.
        bad = os.path.join(os.fsencode(self.tmp.name), b"\xff-missing.wav")
        want = ("cannot read %s: missing, unreadable, empty or too large (the library's message names the "
                "path, which is not UTF-8, so it gives none)" % os.fsdecode(bad))
        stop = threading.Event()

        def busy(path):
            while not stop.is_set():
                try:
                    self.lib.segments(path)
                except ktvad.KtvadError:
                    pass

        threads = [threading.Thread(target=busy, args=(self.tmp_path("other-missing-%d.wav" % i),))
                   for i in range(2)]
        for t in threads:
            t.start()
        seen = {}
        try:
            for _ in range(3000):
                try:
                    self.lib.segments(bad)
                    message = "no error raised"
                except ktvad.KtvadError as e:
                    message = e.message
                seen[message] = seen.get(message, 0) + 1
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(seen, {want: 3000})

    def test_interrupted_calls_free_their_documents(self):
        # SIGINT while the library works: the KeyboardInterrupt comes when the
        # call returns, and the document is freed all the same.
        audio = array.array("f", self.jfk_samples * 20)  # 220 s: some 0.2 s a call
        counts = {"calls": 0, "freed": 0}
        real_pcm, real_free = self.lib._segments_pcm, self.lib._free

        timers = []

        def segments_pcm(*args):
            # The signal is sent once the call has started, not while the
            # samples are still being checked.
            counts["calls"] += 1
            timers[-1].start()
            return real_pcm(*args)

        def free(address):
            counts["freed"] += 1
            real_free(address)

        self.lib._segments_pcm, self.lib._free = segments_pcm, free
        # Python's own SIGINT handler, also when this process was started ignoring SIGINT.
        self.addCleanup(signal.signal, signal.SIGINT, signal.signal(signal.SIGINT, signal.default_int_handler))
        # A wakeup fd, as asyncio sets one: each signal is written to it once.
        wakeup_read, wakeup_write = socket.socketpair()
        for end in (wakeup_read, wakeup_write):
            end.setblocking(False)
            self.addCleanup(end.close)
        self.addCleanup(signal.set_wakeup_fd, signal.set_wakeup_fd(wakeup_write.fileno()))
        interrupted = 0
        try:
            for _ in range(5):
                timer = threading.Timer(0.02, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
                timers.append(timer)
                try:
                    self.lib.segments(audio)
                    timer.join()
                except KeyboardInterrupt:
                    interrupted += 1
                    timer.join()
        finally:
            self.lib._segments_pcm, self.lib._free = real_pcm, real_free
        self.assertEqual(interrupted, 5)
        self.assertEqual(counts, {"calls": 5, "freed": 5})
        self.assertEqual(wakeup_read.recv(100), bytes([signal.SIGINT]) * 5)

    def test_quiet_keeps_the_engine_off_standard_error(self):
        code = ("import sys\n"
                "sys.path.insert(0, sys.argv[1])\n"
                "import ktvad\n"
                "lib = ktvad.library(sys.argv[2])\n"
                "with ktvad.quiet():\n"
                "    with ktvad.quiet():\n"
                "        lib.load(sys.argv[3])\n"
                "    print(lib.segments(sys.argv[4]))\n"
                "print('after', file=sys.stderr, flush=True)\n"
                "lib.segments(sys.argv[4])\n")
        result = subprocess.run([sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__)),
                                 self.lib.path, self.model, self.jfk],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, repr(JFK_SEGMENTS) + "\n")
        before, _, after = result.stderr.partition("after\n")
        self.assertEqual(before, "")
        self.assertIn("whisper_vad", after)

    def test_public_names_are_documented(self):
        self.assertEqual(ktvad.__version__, project_fact("version"))
        names = [getattr(ktvad, name) for name in ktvad.__all__ if callable(getattr(ktvad, name))]
        names += [getattr(ktvad.Library, name) for name in dir(ktvad.Library) if not name.startswith("_")]
        for obj in names:
            with self.subTest(obj.__qualname__):
                self.assertTrue(obj.__doc__ and obj.__doc__.strip())
        self.assertIn("sample_rate", ktvad.segments.__doc__)

    def test_every_document_is_freed(self):
        returned, freed = [], []
        real_file, real_free = self.lib._segments_file, self.lib._free

        def segments_file(path):
            address = real_file(path)
            returned.append(address)
            return address

        def free(address):
            freed.append(address)
            real_free(address)

        self.lib._segments_file, self.lib._free = segments_file, free
        try:
            self.lib.segments(self.clip)
            with self.assertRaises(ktvad.KtvadError):
                self.lib.segments(self.tmp_path("missing.wav"))
        finally:
            self.lib._segments_file, self.lib._free = real_file, real_free
        self.assertEqual(len(returned), 2)
        self.assertTrue(all(returned))
        self.assertEqual(freed, returned)

    def test_threads_see_their_own_errors(self):
        # The last-error text is shared; each thread must get the message of
        # its own call.
        paths = [self.tmp_path("missing-%d.wav" % i) for i in range(3)]
        wrong = []

        def worker(path):
            for _ in range(200):
                try:
                    self.lib.segments(path)
                    wrong.append((path, "no error raised"))
                except ktvad.KtvadError as e:
                    if e.message != "cannot open file: " + path:
                        wrong.append((path, e.message))

        threads = [threading.Thread(target=worker, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])


class LookupTest(unittest.TestCase):
    """Where the module finds its library and model, in a copy of the package
    laid out as in a checkout (python/ktvad/ beside build/ and .deps/)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        self.package = os.path.join(root, "python", "ktvad")
        self.build = os.path.join(root, "build")
        self.models = os.path.join(root, ".deps", "models")
        for folder in (self.package, self.build, self.models):
            os.makedirs(folder)
        with open(ktvad.__file__, "rb") as src, open(os.path.join(self.package, "__init__.py"), "wb") as dst:
            dst.write(src.read())
        os.makedirs(os.path.join(root, "scripts", "lib"))
        shutil.copy(PROJECT_FACTS, os.path.join(root, "scripts", "lib"))
        self.module = load_module_file("ktvad_copy", os.path.join(self.package, "__init__.py"))
        self.model_name = project_fact("model_file")
        self.library_name = self.module._NAMES[0]

    def touch(self, folder, name):
        path = os.path.join(folder, name)
        with open(path, "wb"):
            pass
        return path

    def test_library_order(self):
        # (bundled copy, KTVAD_LIBRARY, checkout build/, the main job's
        # build-sample/) -> which is taken
        cases = [
            ((True, True, True, True), "bundled"),
            ((False, True, True, True), "env"),
            ((False, False, True, True), "build"),
            ((False, False, False, True), "sample"),
            ((True, False, False, False), "bundled"),
            ((False, False, False, False), "system"),
        ]
        env_library = os.path.join(self.tmp.name, "elsewhere", "libktvad.so.1")
        sample_build = os.path.join(self.tmp.name, "build-sample")
        os.makedirs(sample_build)
        for (bundled, env, built, sample), taken in cases:
            with self.subTest(bundled=bundled, env=env, built=built, sample=sample):
                paths = {"bundled": os.path.join(self.package, self.library_name),
                         "build": os.path.join(self.build, self.library_name),
                         "sample": os.path.join(sample_build, self.library_name),
                         "env": env_library}
                for name, present in (("bundled", bundled), ("build", built), ("sample", sample)):
                    if present:
                        self.touch(os.path.dirname(paths[name]), self.library_name)
                    elif os.path.exists(paths[name]):
                        os.remove(paths[name])
                saved = os.environ.pop("KTVAD_LIBRARY", None)
                try:
                    if env:
                        os.environ["KTVAD_LIBRARY"] = env_library
                    found = self.module.find_library()
                    self.assertEqual(self.module.find_library("explicit.so"), "explicit.so")
                finally:
                    os.environ.pop("KTVAD_LIBRARY", None)
                    if saved is not None:
                        os.environ["KTVAD_LIBRARY"] = saved
                if taken == "system":
                    self.assertNotIn(found, paths.values())
                    self.assertIn("ktvad", found)
                else:
                    self.assertEqual(found, paths[taken])

    def test_single_module_beside_library_and_model(self):
        # The Windows zip's layout: ktvad.py with the library and model beside it.
        # The module carries the facts as scripts/package-windows.sh writes
        # them in, and no checkout lies around it.
        folder = os.path.join(self.tmp.name, "zip")
        os.makedirs(folder)
        subprocess.run(["bash", "-c", 'source "$0" && python_module_with_facts "$1" "$2"', PROJECT_FACTS,
                        ktvad.__file__, os.path.join(folder, "ktvad.py")], check=True)
        os.remove(os.path.join(self.tmp.name, "scripts", "lib", "project.sh"))
        library = self.touch(folder, self.library_name)
        model = self.touch(folder, self.model_name)
        module = load_module_file("ktvad_single", os.path.join(folder, "ktvad.py"))
        self.assertEqual(module.find_library(), library)
        self.assertEqual(module.model_path(), model)
        self.assertEqual(module.__version__, project_fact("version"))

    def test_model_path(self):
        with self.assertRaises(self.module.KtvadError) as caught:
            self.module.model_path()
        self.assertIn("pass a model path to load()", caught.exception.message)
        checkout = self.touch(self.models, self.model_name)
        self.assertEqual(self.module.model_path(), checkout)
        bundled = self.touch(self.package, self.model_name)
        self.assertEqual(self.module.model_path(), bundled)


if __name__ == "__main__":
    unittest.main()
