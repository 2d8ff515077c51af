"""ktvad.parallel on a cluster started as README.md says: a scheduler and
`dask worker` commands, each its own process on 127.0.0.1, run by the Python
of a venv that has the wheel of the library under test installed. Workers
are killed midway, and workers from a Python without ktvad are turned away
before any file is sent. KTVAD_LIBRARY, KTVAD_TEST_MODEL and
KTVAD_TEST_JFK_WAV as CTest sets them.

Every process is started in its own process group, killed with it when its
test ends; the command's first process dies with the test process, however
that ends, and the workers' processes a minute after their scheduler."""

import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import ktvad  # noqa: E402
import ktvad.parallel  # noqa: E402
from dask.distributed import Client  # noqa: E402
from test_ktvad import required_env  # noqa: E402
from test_parallel import single_process, write_wav  # noqa: E402

# The slowest step a test waits for: a cluster starting on one busy core.
STARTUP_S = 120
# How long the workers' check may take before segment_files() answers.
CHECK_S = 60
# What the loopback test adds to the README's commands: nothing listens
# beyond 127.0.0.1, and nothing is left behind for long.
SCHEDULER_OPTIONS = ["--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                     "--idle-timeout", "300"]
WORKER_OPTIONS = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                  "--death-timeout", "60"]


def run(cmd, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            universal_newlines=True, timeout=600, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(cmd), result.returncode, result.stdout))
    return result.stdout


def readme_commands():
    """The README's scheduler and worker commands, as argument lists."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = [line.strip() for block in re.findall(r"```sh\n(.*?)```", f.read(), re.S)
                 for line in block.splitlines()]
    found = {}
    for role in ("scheduler", "worker"):
        commands = [line for line in lines if line.startswith(".venv/bin/python -m dask %s" % role)]
        if len(commands) != 1:
            raise AssertionError("README.md gives %d `.venv/bin/python -m dask %s ...` commands, not one"
                                 % (len(commands), role))
        found[role] = shlex.split(commands[0])
    return found


def within(seconds, fn, *args, **kw):
    """fn(*args, **kw)'s result or exception, failing the test if neither
    comes in seconds (the call goes on in a daemon thread)."""
    outcome = {}

    def call():
        try:
            outcome["result"] = fn(*args, **kw)
        except BaseException as e:  # noqa: BLE001 - raised again in the test's thread
            outcome["error"] = e

    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        raise AssertionError("%s still running after %g s" % (fn.__name__, seconds))
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def files_done():
    # Local, so that it travels to the workers by value.
    def count():
        import ktvad.parallel as worker_parallel
        return worker_parallel._state["files"]
    return count


class Cluster:
    """A scheduler and worker commands, each in a process group of its own,
    with its log in folder."""

    def __init__(self, folder, env):
        self.folder = folder
        self.env = env
        self.processes = []

    def start(self, cmd, name, env=None):
        log = open(os.path.join(self.folder, name + ".log"), "w")
        # setpriv (util-linux) has it killed when the test process ends, however that ends.
        process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--"] + cmd, cwd=self.folder,
                                   env=env or self.env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        process.name = name
        self.processes.append(process)
        return process

    def scheduler(self, python, cmd, env=None):
        """Starts the scheduler and returns its address."""
        address_file = os.path.join(self.folder, "scheduler.json")
        process = self.start([python] + cmd[1:] + SCHEDULER_OPTIONS + ["--scheduler-file", address_file],
                             "scheduler", env)
        deadline = time.monotonic() + STARTUP_S
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with open(address_file, encoding="utf-8") as f:
                    return json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        raise AssertionError("the scheduler did not start:\n" + self.logs())

    def workers(self, python, cmd, address, name):
        """Starts one worker command (with the nanny in its first process)."""
        cmd = [python] + [address if a == "tcp://SCHEDULER:8786" else a for a in cmd[1:]]
        return self.start(cmd + WORKER_OPTIONS + ["--local-directory", os.path.join(self.folder, name)], name)

    def kill(self, process):
        """SIGKILL to the command's whole process group: the machine is gone."""
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=30)

    def close(self):
        for process in self.processes:
            self.kill(process)

    def logs(self):
        tails = []
        for process in self.processes:
            with open(os.path.join(self.folder, process.name + ".log"), encoding="utf-8", errors="replace") as f:
                tails.append("--- %s (exit %s)\n%s" % (process.name, process.poll(), f.read()[-3000:]))
        return "\n".join(tails)


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-cluster-")
        cls.commands = readme_commands()
        library = required_env("KTVAD_LIBRARY")
        wheel = run(["bash", os.path.join(ROOT, "scripts", "build-wheel.sh"),
                     os.path.dirname(os.path.realpath(library)), os.path.join(cls.tmp.name, "dist")])
        # The processes see neither the checkout nor the library under test,
        # only what their Python imports from where they run.
        cls.env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KTVAD_LIBRARY")}
        venv = os.path.join(cls.tmp.name, "venv")
        run([sys.executable, "-m", "venv", "--system-site-packages", venv])
        cls.venv_python = os.path.join(venv, "bin", "python")
        run([cls.venv_python, "-m", "pip", "install", "-q", "--no-index", wheel.strip().splitlines()[-1]],
            env=dict(cls.env, PIP_DISABLE_PIP_VERSION_CHECK="1"))
        # This interpreter has Dask but, outside the checkout, no ktvad.
        cls.bare_python = sys.executable
        probe = subprocess.run([cls.bare_python, "-c", "import ktvad"], cwd=cls.tmp.name, env=cls.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        assert probe.returncode != 0, "%s imports ktvad outside the checkout" % cls.bare_python

        # A 3-minute file (jfk over and over) many times, so that a run lasts
        # long enough to lose a worker in; jfk cut short, silence, and two
        # files that fail on their own.
        with wave.open(required_env("KTVAD_TEST_JFK_WAV"), "rb") as w:
            frames = w.readframes(w.getnframes())
        long_file = write_wav(cls.tmp.name, "long.wav", frames * 16)
        cls.paths = [long_file] * 48
        for i in range(8):
            cut = frames[:len(frames) * (i + 2) // 10 // 2 * 2]
            cls.paths.insert(i * 6, write_wav(cls.tmp.name, "jfk-%d.wav" % i, cut))
        cls.paths.append(write_wav(cls.tmp.name, "silence.wav", bytes(32000)))
        cls.paths.append(write_wav(cls.tmp.name, "stereo.wav", frames[:64000], channels=2))
        cls.paths.append(os.path.join(cls.tmp.name, "missing.wav"))
        cls.expected = single_process(library, required_env("KTVAD_TEST_MODEL"), cls.paths)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def cluster(self, scheduler_env=None):
        """A new cluster's folder, scheduler address and client; the
        processes are killed when the test ends."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        cluster = Cluster(folder, self.env)
        self.addCleanup(cluster.close)
        address = cluster.scheduler(self.venv_python, self.commands["scheduler"],
                                    dict(self.env, **(scheduler_env or {})))
        client = Client(address, timeout=STARTUP_S, set_as_default=False)
        self.addCleanup(client.close)
        return cluster, address, client

    def wait_for_workers(self, cluster, client, n):
        try:
            client.wait_for_workers(n, timeout=STARTUP_S)
        except Exception as e:  # noqa: BLE001 - Dask's TimeoutError differs across versions
            raise AssertionError("%d workers did not connect: %s\n%s" % (n, e, cluster.logs())) from None

    def addresses_of(self, client, process):
        """The addresses of the worker processes that command started."""
        return sorted(a for a, ppid in client.run(os.getppid).items() if ppid == process.pid)

    def run_and_kill(self, cluster, client, victim, kill, **kw):
        """segment_files() over self.paths while kill() is called once a
        quarter of the files are done and victim (a worker address) holds a
        task; the documents, and the seconds from kill to return."""
        result = {}

        def segment():
            try:
                result["docs"] = ktvad.parallel.segment_files(client, self.paths, **kw)
            except BaseException as e:  # noqa: BLE001 - reported by the test's thread
                result["error"] = e
            result["end"] = time.monotonic()

        counter = files_done()
        start = sum(n for n in client.run(counter, on_error="return").values() if isinstance(n, int))
        thread = threading.Thread(target=segment, daemon=True)
        thread.start()
        killed = None
        while thread.is_alive() and killed is None:
            done = sum(n for n in client.run(counter, on_error="return").values() if isinstance(n, int)) - start
            if done >= len(self.paths) // 4 and client.processing([victim]).get(victim):
                kill()
                killed = time.monotonic()
            else:
                time.sleep(0.02)
        thread.join(timeout=STARTUP_S)
        self.assertFalse(thread.is_alive(),
                         "segment_files() still running after %d s\n%s" % (STARTUP_S, cluster.logs()))
        if "error" in result:
            raise AssertionError("segment_files() raised %r\n%s" % (result["error"], cluster.logs()))
        self.assertIsNotNone(killed, "the files were done before the victim could be killed midway")
        return result["docs"], result["end"] - killed

    def test_workers_lost_midway_lose_no_document(self):
        cluster, address, client = self.cluster()
        machines = [cluster.workers(self.venv_python, self.commands["worker"], address, name)
                    for name in ("machine-a", "machine-b")]
        self.wait_for_workers(cluster, client, 4)
        a, b = machines
        pids = client.run(os.getpid)

        # One worker process dies: its nanny starts another.
        victim = self.addresses_of(client, a)[0]
        docs, _ = self.run_and_kill(cluster, client, victim, lambda: os.kill(pids[victim], signal.SIGKILL))
        self.assertEqual(docs, self.expected)
        self.assertNotIn(victim, client.nthreads())

        # A whole machine goes: the other does the rest.
        self.wait_for_workers(cluster, client, 4)
        docs, _ = self.run_and_kill(cluster, client, self.addresses_of(client, a)[0], lambda: cluster.kill(a))
        self.assertEqual(docs, self.expected)
        self.assertEqual(sorted(client.nthreads()), self.addresses_of(client, b))

        # The last machine goes: what was done comes back, the rest fails
        # once the scheduler has had no worker for the timeout.
        timeout = 3
        docs, seconds = self.run_and_kill(cluster, client, self.addresses_of(client, b)[0],
                                          lambda: cluster.kill(b), timeout=timeout)
        self.assertEqual([d["path"] for d in docs], self.paths)
        lost = [i for i, d in enumerate(docs) if d != self.expected[i]]
        self.assertTrue(lost)
        self.assertLess(len(lost), len(docs))
        no_result = "the task gave no result: no worker left for 3 s"
        for i in lost:
            self.assertEqual(docs[i], {"path": self.paths[i], "error": no_result})
        self.assertGreaterEqual(seconds, timeout)
        self.assertLess(seconds, timeout + CHECK_S)

    def test_a_file_whose_task_is_given_up_gets_an_error_document(self):
        # A scheduler that gives a task up on its first lost worker.
        cluster, address, client = self.cluster({"DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "0"})
        cluster.workers(self.venv_python, self.commands["worker"], address, "machine")
        self.wait_for_workers(cluster, client, 2)
        pids = client.run(os.getpid)
        victim = sorted(pids)[0]
        docs, _ = self.run_and_kill(cluster, client, victim, lambda: os.kill(pids[victim], signal.SIGKILL))
        self.assertEqual([d["path"] for d in docs], self.paths)
        lost = [i for i, d in enumerate(docs) if d != self.expected[i]]
        self.assertTrue(lost, "no task was given up")
        for i in lost:
            with self.subTest(path=self.paths[i]):
                self.assertRegex(docs[i]["error"], r"^the task failed: KilledWorker: ")
                self.assertEqual(set(docs[i]), {"path", "error"})

    def test_workers_that_cannot_run_files_fail_at_once(self):
        cluster, address, client = self.cluster()

        # No worker yet: nothing to do needs none, files get a message once
        # the timeout is over.
        self.assertEqual(within(CHECK_S, ktvad.parallel.segment_files, client, [], timeout=2), [])
        began = time.monotonic()
        with self.assertRaises(ktvad.parallel.WorkerCheckError) as raised:
            within(2 + CHECK_S, ktvad.parallel.segment_files, client, self.paths, timeout=2)
        self.assertEqual(str(raised.exception), "no worker connected to the scheduler in 2 s")
        self.assertLess(time.monotonic() - began, 2 + CHECK_S)

        # The README's worker command from the venv, and the same command from
        # a Python without ktvad (as Debian's own `dask` command would be).
        good = cluster.workers(self.venv_python, self.commands["worker"], address, "good")
        bare = cluster.workers(self.bare_python, self.commands["worker"], address, "bare")
        self.wait_for_workers(cluster, client, 4)
        good_workers, bare_workers = self.addresses_of(client, good), self.addresses_of(client, bare)
        self.assertEqual((len(good_workers), len(bare_workers)), (2, 2))
        cannot_import = "cannot import ktvad (ModuleNotFoundError: No module named 'ktvad')"
        cannot_load = "cannot load the model (KtvadError: failed to load VAD model: /nowhere/model.bin)"
        cases = [
            ("the installed model", {}, "2 of 4", {w: cannot_import for w in bare_workers},
             [".venv/bin/python -m dask worker"]),
            ("a model the workers do not have", {"model": "/nowhere/model.bin"}, "4 of 4",
             dict({w: cannot_load for w in good_workers}, **{w: cannot_import for w in bare_workers}),
             [".venv/bin/python -m dask worker", "as the workers see them"]),
        ]
        for name, kw, count, failures, hints in cases:
            with self.subTest(name):
                began = time.monotonic()
                with self.assertRaises(ktvad.parallel.WorkerCheckError) as raised:
                    within(2 * CHECK_S, ktvad.parallel.segment_files, client, self.paths, **kw)
                self.assertLess(time.monotonic() - began, CHECK_S)
                message = str(raised.exception)
                self.assertTrue(message.startswith(count + " workers cannot run files: "), message)
                for worker in good_workers + bare_workers:
                    if worker in failures:
                        self.assertIn("%s: %s" % (worker, failures[worker]), message)
                    else:
                        self.assertNotIn(worker, message)
                for hint in hints:
                    self.assertIn(hint, message)
        # No file reached a worker: the ones without ktvad are still there.
        self.assertEqual(sorted(client.nthreads()), sorted(good_workers + bare_workers))
        self.assertEqual(client.run(files_done(), workers=good_workers), {w: 0 for w in good_workers})
        # And the good ones alone run the files.
        cluster.kill(bare)
        deadline = time.monotonic() + STARTUP_S
        while set(client.nthreads()) != set(good_workers) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(within(600, ktvad.parallel.segment_files, client, self.paths), self.expected)


if __name__ == "__main__":
    unittest.main()
