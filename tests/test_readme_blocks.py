"""Every fenced code block of README.md runs, as written: the install
command (into a temporary prefix instead of /usr/local), the CMake lines
around the C example, the C example itself, its JSON output, and the Python
examples. A block this file does not know fails the test, so that a new
block gets a run (or a stated reason) here.

Needs KTVAD_LIBRARY (the built library; its folder is the build tree),
KTVAD_TEST_MODEL and KTVAD_TEST_JFK_WAV, as CTest sets them."""

import ast
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_readme_snippets import fenced_blocks  # noqa: E402

JFK_SEGMENTS = [(320, 2270), (3270, 4410), (5380, 7680), (8160, 10620)]

# Blocks run elsewhere: (heading, language) -> where.
RUN_ELSEWHERE = {
    ("From Python", "python"): "tests/test_wheel.py runs it in a fresh venv with the wheel installed",
}


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set (run the tests through CTest)" % name)
    return value


def run(cmd, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            universal_newlines=True, timeout=600, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(cmd), result.returncode,
                                                         result.stdout, result.stderr))
    return result


def replace_once(text, old, new):
    if text.count(old) != 1:
        raise AssertionError("expected %r exactly once in %r" % (old, text))
    return text.replace(old, new)


class ReadmeBlocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = required_env("KTVAD_LIBRARY")
        cls.build = os.path.dirname(os.path.realpath(cls.library))
        cls.model = required_env("KTVAD_TEST_MODEL")
        cls.jfk = required_env("KTVAD_TEST_JFK_WAV")
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            cls.blocks = fenced_blocks(f.read())
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-readme-")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def block(self, heading, language):
        found = [code for h, lang, code in self.blocks if (h, lang) == (heading, language)]
        self.assertEqual(len(found), 1, "one %s block under %r" % (language, heading))
        return found[0]

    def work_folder(self, name):
        folder = os.path.join(self.tmp.name, name)
        os.makedirs(folder)
        shutil.copy(self.model, os.path.join(folder, "ggml-silero-v5.bin"))
        shutil.copy(self.jfk, os.path.join(folder, "speech.wav"))
        return folder

    def test_every_block_is_known(self):
        known = {("ktvad", "json"), ("Using the library", "c"), ("Installing", "sh"), ("Installing", "cmake"),
                 ("Keeping the engine's output off a console", "python")} | set(RUN_ELSEWHERE)
        unknown = [(h, lang) for h, lang, _ in self.blocks if (h, lang) not in known]
        self.assertEqual(unknown, [], "README.md blocks that no test runs")

    def test_install_cmake_and_c_example(self):
        # The install line, into a temporary prefix.
        prefix = os.path.join(self.tmp.name, "prefix")
        install = self.block("Installing", "sh").split("#")[0].split()
        install = [self.build if a == "build" else prefix if a == "/usr/local" else a for a in install]
        self.assertEqual(install[:2], ["cmake", "--install"])
        run(install)

        # The C example as the body of main(), built by the CMake lines.
        code = self.block("Using the library", "c").splitlines(keepends=True)
        includes = "".join(line for line in code if line.startswith("#include"))
        body = "".join(line for line in code if not line.startswith("#include"))
        app = os.path.join(self.tmp.name, "app")
        os.makedirs(app)
        with open(os.path.join(app, "app.c"), "w") as f:
            f.write("#include <stdio.h>\n" + includes + "\nint main(void) {\n" + body + "return 0;\n}\n")
        with open(os.path.join(app, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(app LANGUAGES C)\n"
                    "add_executable(app app.c)\n" + self.block("Installing", "cmake"))
        out = os.path.join(app, "build")
        run(["cmake", "-S", app, "-B", out, "-DCMAKE_PREFIX_PATH=" + prefix])
        run(["cmake", "--build", out])

        folder = self.work_folder("c")
        printed = run([os.path.join(out, "app")], cwd=folder).stdout
        # What it prints is the JSON shown at the top, to the byte.
        self.assertEqual(printed, self.block("ktvad", "json"))

    def test_diagnostics_to_a_file(self):
        folder = self.work_folder("diagnostics")
        with open(os.path.join(folder, "example.py"), "w") as f:
            f.write(self.block("Keeping the engine's output off a console", "python"))
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        result = run(["/usr/bin/python3", "example.py"], cwd=folder, env=env)
        self.assertEqual(ast.literal_eval(result.stdout), JFK_SEGMENTS)
        self.assertNotIn("whisper_vad", result.stderr)
        with open(os.path.join(folder, "vad.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("whisper_vad", log)


if __name__ == "__main__":
    unittest.main()
