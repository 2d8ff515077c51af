"""The Python wheel as a user gets it: scripts/build-wheel.sh builds it from
the library under test; README.md's Python quick start and its Dask
examples as printed, from a new folder outside the checkout. Also the
platform tag's rules.

Needs KTVAD_LIBRARY (the built library; its folder is the build tree) and
KTVAD_TEST_JFK_WAV, as CTest sets them."""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wheel_tag  # noqa: E402
from package_notices import notice_names  # noqa: E402
from test_readme_snippets import fenced_blocks  # noqa: E402
from user_folders import blocks_by_place, checkout_copy, new_folder, user_env  # noqa: E402

from ctest_env import project_fact, required_env  # noqa: E402

JFK_SEGMENTS = [(320, 2270), (3270, 4410), (5380, 7680), (8160, 10620)]


MODEL_FILE = project_fact("model_file")


def run(cmd, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, universal_newlines=True, timeout=900, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(cmd), result.returncode,
                                                         result.stdout, result.stderr))
    return result.stdout


def undefined(*symbols):
    """objdump -T lines importing the given name@VERSION symbols."""
    lines = ["0000000000000000      DF *UND*\t0000000000000000 (%s) %s" % (v, n)
             for n, v in (s.split("@") for s in symbols)]
    return "\n".join(lines)


class WheelTagTest(unittest.TestCase):
    def test_tags(self):
        x86 = "file format elf64-x86-64"
        base = ["libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"]
        exported = "0000000000001000 g    DF .text\t0000000000000010  KTVAD_1 ktvad_load\n"
        cases = [
            ("old glibc only", undefined("memcpy@GLIBC_2.14", "free@GLIBC_2.2.5"), base, x86,
             "manylinux_2_17_x86_64"),
            ("glibc 2.34 and GLIBCXX 3.4.30", undefined("pthread_create@GLIBC_2.34", "x@GLIBCXX_3.4.30",
                                                        "y@CXXABI_1.3.13"), base, x86, "manylinux_2_35_x86_64"),
            ("GLIBCXX 3.4.29 with old glibc", undefined("free@GLIBC_2.2.5", "x@GLIBCXX_3.4.29"), base, x86,
             "manylinux_2_35_x86_64"),
            ("GCC_12 needs 2_36", undefined("free@GLIBC_2.2.5", "__x@GCC_12.0.0"), base, x86,
             "manylinux_2_36_x86_64"),
            ("CXXABI_TM_1 is allowed", undefined("free@GLIBC_2.17", "t@CXXABI_TM_1"), base, x86,
             "manylinux_2_17_x86_64"),
            ("exports do not count", exported + undefined("free@GLIBC_2.2.5"), base, x86,
             "manylinux_2_17_x86_64"),
            ("glibc newer than any policy", undefined("f@GLIBC_2.38"), base, x86, "linux_x86_64"),
            ("a library outside the policy", undefined("free@GLIBC_2.2.5"), base + ["libgomp.so.1"], x86,
             "linux_x86_64"),
            ("not x86-64", undefined("free@GLIBC_2.17"), base, "file format elf64-littleaarch64",
             "linux_x86_64"),
        ]
        for name, symbols, linked, elf, expected in cases:
            with self.subTest(name):
                self.assertEqual(wheel_tag.tag(symbols, linked, elf)[0], expected)


class WheelInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = required_env("KTVAD_LIBRARY")
        cls.jfk = required_env("KTVAD_TEST_JFK_WAV")
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-wheel-")
        out = os.path.join(cls.tmp.name, "dist")
        cls.wheel = run(["bash", os.path.join(ROOT, "scripts", "build-wheel.sh"),
                         os.path.dirname(os.path.realpath(cls.library)), out]).strip().splitlines()[-1]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_wheel_name_and_contents(self):
        plat = run([sys.executable, os.path.join(ROOT, "scripts", "lib", "wheel_tag.py"), self.library]).strip()
        self.assertEqual(os.path.basename(self.wheel), "ktvad-%s-py3-none-%s.whl" % (project_fact("version"), plat))
        with zipfile.ZipFile(self.wheel) as z:
            names = set(z.namelist())
            info = "ktvad-%s.dist-info/" % project_fact("version")
            wheel_meta = z.read(info + "WHEEL").decode()
            metadata = z.read(info + "METADATA").decode()
        for name in ("ktvad/__init__.py", "ktvad/parallel.py", "ktvad/libktvad.so.1", "ktvad/" + MODEL_FILE):
            with self.subTest(name):
                self.assertIn(name, names)
        # The licences of what is inside, and nothing else.
        licences = {n[len("ktvad/licenses/"):] for n in names if n.startswith("ktvad/licenses/")}
        self.assertEqual(licences, notice_names(dll=False))
        self.assertIn("\nLicense: MIT\n", metadata)
        self.assertIn("Classifier: License :: OSI Approved :: MIT License", metadata)
        self.assertIn("Root-Is-Purelib: false", wheel_meta)
        self.assertIn("Tag: py3-none-%s" % plat, wheel_meta)


class ReadmeQuickStartTest(unittest.TestCase):
    """README.md's Python quick start as printed, in a new folder outside the
    checkout: the wheel built into the checkout's dist/, installed offline
    into the folder's venv (pip's own settings, not the commands, say
    offline), then the examples run with the venv's Python and
    KTVAD_LIBRARY unset."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            cls.blocks = blocks_by_place(fenced_blocks(f.read()))
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-quick-start-")
        cls.checkout = checkout_copy(cls.tmp.name, os.path.dirname(os.path.realpath(required_env("KTVAD_LIBRARY"))))
        cls.env = user_env(cls.tmp.name, cls.checkout)
        cls.work = new_folder(cls.tmp.name, "elsewhere")
        run(["bash", "-e", "-o", "pipefail", "-c", cls.blocks[("From Python", "sh", 0)]], cwd=cls.work,
            env=dict(cls.env, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1"))
        cls.venv = os.path.join(cls.work, ".venv")
        cls.python = os.path.join(".venv", "bin", "python")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_example(self, name, place):
        with open(os.path.join(self.work, name), "w", encoding="utf-8") as f:
            f.write(self.blocks[place])
        return run([self.python, name], cwd=self.work, env=self.env).splitlines()

    def test_example(self):
        out = self.run_example("example.py", ("From Python", "python", 0))
        self.assertEqual(out, [repr(JFK_SEGMENTS), repr(JFK_SEGMENTS)])
        # The library and model it used are the wheel's, inside the venv.
        where = run([self.python, "-c", "import ktvad; print(ktvad.library().path); print(ktvad.model_path())"],
                    cwd=self.work, env=self.env).splitlines()
        for path in where:
            with self.subTest(path):
                self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(self.venv) + os.sep), path)

    def test_many_files_on_a_local_cluster(self):
        out = self.run_example("many.py", ("Many files, many machines", "python", 0))
        jfk_doc = {"path": "speech.wav", "segments": [{"t0_ms": a, "t1_ms": b} for a, b in JFK_SEGMENTS]}
        self.assertEqual([json.loads(line) for line in out], [jfk_doc] * 8)

    def test_cluster_workers_import_ktvad(self):
        # The Python that the README's worker command runs, from the Python
        # folder, must import the wheel (Debian's dask command would run the
        # system's Python, which does not see the venv).
        lines = self.blocks[("Many files, many machines", "sh", 0)].splitlines()
        worker = [shlex.split(line) for line in lines if " worker " in line]
        self.assertEqual(len(worker), 1, lines)
        prefix = worker[0][:worker[0].index("worker")]
        if prefix == ["dask"]:
            dask = shutil.which("dask", path=self.env["PATH"])
            self.assertIsNotNone(dask, "no dask command")
            with open(dask, encoding="utf-8") as f:
                interpreter = shlex.split(f.readline()[2:])
        else:
            interpreter = prefix[:1]
        result = subprocess.run(interpreter + ["-c", "import ktvad.parallel"], cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, "%s cannot import ktvad:\n%s" % (" ".join(interpreter), result.stdout))


if __name__ == "__main__":
    unittest.main()
