"""ktvad.parallel on a local Dask cluster of 2 worker processes over 20
files, against the same files segmented in this process; KTVAD_LIBRARY,
KTVAD_TEST_MODEL and KTVAD_TEST_JFK_WAV as CTest sets them."""

import os
import sys
import tempfile
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ktvad  # noqa: E402
import ktvad.parallel  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402
from test_ktvad import required_env  # noqa: E402


def write_wav(folder, name, frames, channels=1):
    """16-bit 16 kHz frames into folder/name, a WAV file; returns its path."""
    path = os.path.join(folder, name)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(frames)
    return path


def single_process(library, model, paths):
    """The documents of paths as segment_file() gives them, made in this
    process with the library's own calls."""
    lib = ktvad.Library(library)
    docs = {}
    with ktvad.quiet():
        lib.load(model)
        for path in set(paths):
            try:
                segments = lib.segments(path)
                docs[path] = {"path": path, "segments": [{"t0_ms": a, "t1_ms": b} for a, b in segments]}
            except ktvad.KtvadError as e:
                docs[path] = {"path": path, "error": e.message}
    lib.unload()
    return [docs[path] for path in paths]


def worker_state():
    return os.getpid(), dict(ktvad.parallel._state)


class ParallelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = required_env("KTVAD_LIBRARY")
        cls.model = required_env("KTVAD_TEST_MODEL")
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-parallel-")
        with wave.open(required_env("KTVAD_TEST_JFK_WAV"), "rb") as w:
            frames = w.readframes(w.getnframes())
        # jfk cut at 17 lengths (different segments each), silence, a stereo
        # file and a missing one: 20 paths.
        cls.paths = []
        for i in range(17):
            cls.paths.append(write_wav(cls.tmp.name, "jfk-%02d.wav" % i, frames[:len(frames) * (i + 4) // 20 // 2 * 2]))
        cls.paths.append(write_wav(cls.tmp.name, "silence.wav", bytes(32000)))
        cls.paths.append(write_wav(cls.tmp.name, "stereo.wav", frames[:64000], channels=2))
        cls.paths.append(os.path.join(cls.tmp.name, "missing.wav"))
        # The workers import ktvad from here, as this process does.
        os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")]))
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()
        cls.tmp.cleanup()

    def test_two_worker_processes_give_the_single_process_documents(self):
        docs = ktvad.parallel.segment_files(self.client, self.paths, model=self.model, library=self.library)
        self.assertEqual(docs, single_process(self.library, self.model, self.paths))
        # The last two failed, each on its own.
        self.assertEqual([d.get("error", "")[:14] for d in docs[-2:]], ["expected mono ", "cannot open fi"])
        # Two processes, each loading the model once for all its files.
        states = self.client.run(worker_state)
        self.assertEqual(len({pid for pid, _ in states.values()}), 2)
        self.assertEqual(sum(state["files"] for _, state in states.values()), 20)
        for pid, state in states.values():
            with self.subTest(pid=pid):
                self.assertEqual(state["loads"], 1 if state["files"] else 0)


if __name__ == "__main__":
    unittest.main()
