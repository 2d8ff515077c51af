"""The Python wheel as a user gets it: scripts/build-wheel.sh builds it from
the library under test, a fresh virtual environment installs it offline, and
the Python example of README.md runs verbatim from a folder outside the
checkout with KTVAD_LIBRARY unset. Also the platform tag's rules.

Needs KTVAD_LIBRARY (the built library; its folder is the build tree) and
KTVAD_TEST_JFK_WAV, as CTest sets them."""

import os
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

    def test_readme_example_in_a_fresh_venv(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            blocks = [(lang, code) for heading, lang, code in fenced_blocks(f.read()) if heading == "From Python"]
        self.assertEqual([lang for lang, _ in blocks], ["sh", "python"],
                         "README.md's From Python section: the venv's commands, then one example")
        # The venv commands as written, in a folder whose dist/ holds the wheel;
        # offline (pip's own settings, not the commands, say so).
        work = os.path.join(self.tmp.name, "elsewhere")
        os.makedirs(os.path.join(work, "dist"))
        shutil.copy(self.wheel, os.path.join(work, "dist"))
        env = {k: v for k, v in os.environ.items() if k not in ("KTVAD_LIBRARY", "PYTHONPATH")}
        run(["bash", "-e", "-c", blocks[0][1]], cwd=work,
            env=dict(env, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1"))
        venv = os.path.join(work, ".venv")
        python = os.path.join(venv, "bin", "python")
        with open(self.jfk, "rb") as src, open(os.path.join(work, "speech.wav"), "wb") as dst:
            dst.write(src.read())
        with open(os.path.join(work, "example.py"), "w", encoding="utf-8") as f:
            f.write(blocks[1][1])
        out = run([python, "example.py"], cwd=work, env=env).splitlines()
        self.assertEqual(out, [repr(JFK_SEGMENTS), repr(JFK_SEGMENTS), project_fact("version")])

        # The library and model it used are the wheel's, inside the venv.
        where = run([python, "-c", "import ktvad; print(ktvad.library().path); print(ktvad.model_path())"],
                    cwd=work, env=env).splitlines()
        for path in where:
            with self.subTest(path):
                self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(venv) + os.sep), path)


if __name__ == "__main__":
    unittest.main()
