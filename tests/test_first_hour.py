"""The first hour of a new user: in a fresh clone, the main job alone
(scripts/run-sample.sh), then the README's "After the main job" commands as
written, from the clone's root. The clone's .deps/ points at this checkout's
(the set-up then finds everything done); the main job's build is real.

The main job's standard output is the document alone, its standard error
one line naming the command (the build log stays in a file), and a failing
build shows that log."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_readme_snippets import fenced_blocks  # noqa: E402
from ctest_env import project_fact  # noqa: E402

JFK_DOC = ('{"segments":[{"t0_ms":320,"t1_ms":2270},{"t0_ms":3270,"t1_ms":4410},'
           '{"t0_ms":5380,"t1_ms":7680},{"t0_ms":8160,"t1_ms":10620}]}')
JFK_SEGMENTS = "[(320, 2270), (3270, 4410), (5380, 7680), (8160, 10620)]"
HEADING = "After the main job"


def run(cmd, cwd, check=True):
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, universal_newlines=True, timeout=1800)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(cmd), result.returncode,
                                                         result.stdout, result.stderr))
    return result


def fresh_clone(folder):
    """A clone of this checkout with its tracked files as they are now
    (uncommitted edits included), and .deps/ pointing at this checkout's."""
    run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, folder], cwd=ROOT)
    tracked = run(["git", "ls-files", "-z"], cwd=ROOT).stdout.split("\0")
    for name in filter(None, tracked):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source) and not os.path.islink(source):
            shutil.copy2(source, os.path.join(folder, name))
    os.symlink(os.path.join(ROOT, ".deps"), os.path.join(folder, ".deps"))


class FirstHourTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-first-hour-")
        cls.clone = os.path.join(cls.tmp.name, "ktvad")
        fresh_clone(cls.clone)
        cls.main_job = run(["bash", "scripts/run-sample.sh"], cwd=cls.clone, check=False)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_main_job_prints_the_document_and_names_its_command(self):
        job = self.main_job
        self.assertEqual(job.returncode, 0, job.stderr)
        self.assertEqual(job.stdout, JFK_DOC + "\n")
        self.assertEqual(job.stderr, "run-sample: made by build-sample/ktvad-segments --model "
                         ".deps/models/%s .deps/samples/jfk.wav (in %s)\n"
                         % (project_fact("model_file"), self.clone))

    def test_readme_commands_after_the_main_job(self):
        self.assertEqual(self.main_job.returncode, 0, self.main_job.stderr)
        with open(os.path.join(self.clone, "README.md"), encoding="utf-8") as f:
            blocks = [(lang, code) for heading, lang, code in fenced_blocks(f.read()) if heading == HEADING]
        self.assertEqual([lang for lang, _ in blocks], ["sh"], "one sh block under %r" % HEADING)
        result = run(["bash", "-e", "-o", "pipefail", "-c", blocks[0][1]], cwd=self.clone)
        self.assertEqual(result.stdout.splitlines(), [
            '{"path":".deps/samples/jfk.wav",' + JFK_DOC[1:],
            JFK_SEGMENTS,
        ])
        # ktvad.quiet() keeps the engine's lines off standard error.
        self.assertNotIn("whisper_vad", result.stderr)

    def test_a_failing_build_shows_its_log(self):
        self.assertEqual(self.main_job.returncode, 0, self.main_job.stderr)
        source = os.path.join(self.clone, "tools", "ktvad-segments.c")
        with open(source, encoding="utf-8") as f:
            text = f.read()
        try:
            with open(source, "w", encoding="utf-8") as f:
                f.write(text + "\n#error first-hour test: a broken build\n")
            job = run(["bash", "scripts/run-sample.sh"], cwd=self.clone, check=False)
        finally:
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
        self.assertNotEqual(job.returncode, 0)
        self.assertEqual(job.stdout, "")
        self.assertIn("first-hour test: a broken build", job.stderr)
        self.assertIn("run-sample: failed (cmake --build", job.stderr)


if __name__ == "__main__":
    unittest.main()
