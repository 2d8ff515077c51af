"""Every fenced code block of README.md runs, as written: the install
command (into a temporary prefix instead of /usr/local), the CMake lines
around the C example, the C example itself, its JSON output, and the Python
examples. The Windows usage text's blocks are run by test_readme_snippets.py
(CTest's snippet_*); its sample results are compared here with the
library's. A block this file does not know fails the test, so that a new
block gets a run (or a stated reason) here.

Needs KTVAD_LIBRARY (the built library; its folder is the build tree),
KTVAD_TEST_MODEL and KTVAD_TEST_JFK_WAV, as CTest sets them."""

import ast
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_readme_snippets import fenced_blocks, sections, usage_text  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "python"))
import ktvad  # noqa: E402

from ctest_env import project_fact, required_env  # noqa: E402

JFK_SEGMENTS = [(320, 2270), (3270, 4410), (5380, 7680), (8160, 10620)]

# Blocks run elsewhere: (heading, language) -> where.
RUN_ELSEWHERE = {
    ("From Python", "python"): "tests/test_wheel.py runs it in a fresh venv with the wheel installed",
    ("From .NET", "sh"): "tests/test_dotnet_package.py adds the package with it to a fresh console app",
    ("From .NET", "csharp"): "tests/test_dotnet_package.py runs it in that app, on Linux and under wine",
    ("From Python", "sh"): "tests/test_wheel.py makes that venv with these commands",
    ("After the main job", "sh"): "tests/test_first_hour.py runs the commands in a fresh clone after the main "
                                  "job; the other block is scripts/build.sh, which scripts/test.sh runs",
}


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
        shutil.copy(self.model, os.path.join(folder, project_fact("model_file")))
        shutil.copy(self.jfk, os.path.join(folder, "speech.wav"))
        return folder

    def test_every_block_is_known(self):
        known = {("ktvad", "json"), ("Using the library", "c"), ("Installing", "sh"), ("Installing", "cmake"),
                 ("Keeping the engine's output off a console", "python"), ("Command-line host", ""),
                 ("Command-line host", "sh"), ("Many files, many machines", "python"),
                 ("Many files, many machines", "sh")} | set(RUN_ELSEWHERE)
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

    def test_cli_synopsis_and_pipe(self):
        cli = os.path.join(self.build, "ktvad-segments")
        # The synopsis is the one the program itself prints.
        synopsis = self.block("Command-line host", "").strip()
        self.assertIn(synopsis, run([cli, "--help"]).stdout.replace("usage: ", ""))
        # The pipe example, as written, from the checkout's root.
        printed = run(["bash", "-o", "pipefail", "-c", self.block("Command-line host", "sh")], cwd=ROOT).stdout
        self.assertEqual(printed, self.block("ktvad", "json"))

    def test_many_files(self):
        section = "Many files, many machines"
        folder = self.work_folder("many")
        jfk_doc = {"path": "speech.wav", "segments": [{"t0_ms": a, "t1_ms": b} for a, b in JFK_SEGMENTS]}
        # The Dask example, on its local cluster.
        with open(os.path.join(folder, "example.py"), "w") as f:
            f.write(self.block(section, "python"))
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
        out = run(["/usr/bin/python3", "example.py"], cwd=folder, env=env).stdout
        self.assertEqual([json.loads(line) for line in out.splitlines()], [jfk_doc] * 8)
        # The xargs recipe, in a folder that holds the build and the model
        # where the checkout does, over 3 batches of the first 1.5 s of jfk.
        os.symlink(self.build, os.path.join(folder, "build"))
        os.symlink(os.path.join(ROOT, ".deps"), os.path.join(folder, ".deps"))
        short = os.path.join(folder, "short.wav")
        with wave.open(self.jfk, "rb") as src, wave.open(short, "wb") as dst:
            dst.setparams(src.getparams())
            dst.writeframes(src.readframes(24000))
        lib = ktvad.Library(self.library)
        lib.load(self.model)
        self.addCleanup(lib.unload)
        want = {"segments": [{"t0_ms": a, "t1_ms": b} for a, b in lib.segments(short)]}
        self.assertEqual(len(want["segments"]), 1)
        names = ["audio/%s/%03d.wav" % (part, i) for part in ("a", "b") for i in range(120)]
        for name in names:
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            os.link(short, os.path.join(folder, name))
        run(["bash", "-e", "-o", "pipefail", "-c", self.block(section, "sh")], cwd=folder)
        with open(os.path.join(folder, "segments.jsonl"), encoding="utf-8") as f:
            docs = [json.loads(line) for line in f]
        self.assertEqual(sorted(d.pop("path") for d in docs), sorted(names))
        self.assertEqual(docs, [want] * len(names))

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


# The usage text's blocks: (heading, index) -> how each is checked.
USAGE_TEXT_BLOCKS = {
    ("", 0): "sample results, compared with the library's below",
    ("Contents", 0): "the zip's file list, not code",
    ("C and C++", 0): "snippet_c compiles and runs it (Linux, and under wine)",
    ("C and C++", 1): "snippet_c under wine builds with the MinGW-w64 line; the cl line needs MSVC",
    ("C# (.NET)", 0): "tests/test_windows_zip.py builds it with the zip's Ktvad.Net.dll (Mono) and Ktvad.cs (.NET)",
    ("C# (.NET)", 1): "tests/test_windows_zip.py builds with this csc line (Mono's mcs)",
    ("Python (ctypes)", 0): "snippet_python runs it",
}


class UsageTextBlocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.blocks = sections(usage_text(os.path.join(ROOT, "packaging", "windows", "README.txt")))

    def test_every_block_is_known(self):
        present = {(h, i) for h, code in self.blocks.items() for i in range(len(code))}
        self.assertEqual(present, set(USAGE_TEXT_BLOCKS))

    def test_sample_results_are_the_library_results(self):
        lib = ktvad.Library(required_env("KTVAD_LIBRARY"))
        lib.load(required_env("KTVAD_TEST_MODEL"))
        self.addCleanup(lib.unload)
        shown = [json.loads(line) for line in self.blocks[""][0].splitlines() if line.strip()]
        self.assertEqual(len(shown), 2)
        # The segments shown are the first of jfk's.
        segments = [(s["t0_ms"], s["t1_ms"]) for s in shown[0]["segments"]]
        self.assertEqual(segments, lib.segments(required_env("KTVAD_TEST_JFK_WAV"))[:len(segments)])
        self.assertTrue(segments)
        # The error shown is the library's for a stereo file.
        with tempfile.TemporaryDirectory() as tmp:
            stereo = os.path.join(tmp, "stereo.wav")
            with wave.open(stereo, "wb") as w:
                w.setnchannels(2)
                w.setsampwidth(2)
                w.setframerate(16000)
                w.writeframes(bytes(6400))
            with self.assertRaises(ktvad.KtvadError) as caught:
                lib.segments(stereo)
        self.assertEqual(caught.exception.message, shown[1]["error"])


if __name__ == "__main__":
    unittest.main()
