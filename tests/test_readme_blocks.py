"""Every fenced code block of README.md runs as printed, from where the
README says to stand (tests/user_folders.py): the quick starts in new
folders of a user's own, outside the checkout, with $KTVAD_SRC naming a copy
of the checkout's layout whose build/ is the build under test, and HOME a
new folder. Paths are never rewritten. A block that cannot work as printed
is listed in KNOWN_BROKEN with why: its test shows the fault and fails once
the block works, so that the entry goes. A block this file does not know
fails the test, so that a new block gets a run (or a stated reason) here.
Also the blocks of docs/api.md that are programs, and the Windows usage
text's sample results (its blocks run in test_readme_snippets.py, CTest's
snippet_*).

Needs KTVAD_LIBRARY (the built library; its folder is the build tree),
KTVAD_TEST_MODEL and KTVAD_TEST_JFK_WAV, as CTest sets them."""

import ast
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_readme_snippets import fenced_blocks, sections, usage_text  # noqa: E402
from user_folders import blocks_by_place, checkout_copy, new_folder, user_env  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "python"))
import ktvad  # noqa: E402

from ctest_env import project_fact, required_env  # noqa: E402

JFK_SEGMENTS = [(320, 2270), (3270, 4410), (5380, 7680), (8160, 10620)]

# README.md's blocks, (heading, language, n-th of that language under it) ->
# where it runs. Those run here run in the test named.
README_BLOCKS = {
    ("ktvad", "json", 0): "what the C quick start prints, to the byte (test_c_with_cmake, test_c_with_pkg_config)",
    ("After the main job", "sh", 0): "tests/test_first_hour.py, from a fresh clone's root after the main job",
    ("The command line", "sh", 0): "test_command_line, in a new folder",
    ("C and C++", "c", 0): "app.c of test_c_with_cmake and test_c_with_pkg_config",
    ("C and C++", "cmake", 0): "CMakeLists.txt of test_c_with_cmake",
    ("C and C++", "sh", 0): "test_c_with_cmake, in the folder holding app.c and CMakeLists.txt",
    ("C and C++", "sh", 1): "test_c_with_pkg_config, in a folder holding app.c",
    ("From Python", "sh", 0): "tests/test_wheel.py, in a new folder",
    ("From Python", "python", 0): "tests/test_wheel.py, as example.py in that folder, with its .venv/bin/python",
    ("From .NET", "sh", 0): "tests/test_dotnet_package.py (scripts/test-dotnet.sh), in a new console app's folder; "
                            "test_dotnet_source_from_a_new_app_folder here",
    ("From .NET", "csharp", 0): "tests/test_dotnet_package.py, as that app's Program.cs, on Linux and under wine",
    ("Many files, many machines", "python", 0): "tests/test_wheel.py, as many.py in the Python folder",
    ("Many files, many machines", "sh", 0): "tests/test_wheel.py (test_cluster_workers_import_ktvad): the "
                                            "Python the worker command runs, from the Python folder",
    ("Many files, many machines", "sh", 1): "test_many_files_with_xargs, in a new folder holding audio/",
}

# Blocks that do not work as printed today, and why.
KNOWN_BROKEN = {
}

# docs/api.md's blocks that are programs or command lines (the others are
# declarations and sample documents): (heading, language, n) -> the test.
API_BLOCKS = {
    ("Engine output", "python", 0): "test_engine_output_to_a_file",
    ("The command-line host", "", 0): "test_command_line_synopsis",
}


def run(cmd, **kw):
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            universal_newlines=True, timeout=600, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(cmd), result.returncode,
                                                         result.stdout, result.stderr))
    return result


def run_block(code, cwd, env):
    """A shell block as a user pastes it: each line in one bash, stopping at
    the first that fails."""
    return run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=cwd, env=env)


def read_blocks(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return blocks_by_place(fenced_blocks(f.read()))


class ReadmeBlocksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = required_env("KTVAD_LIBRARY")
        cls.build = os.path.dirname(os.path.realpath(cls.library))
        cls.model = required_env("KTVAD_TEST_MODEL")
        cls.jfk = required_env("KTVAD_TEST_JFK_WAV")
        cls.blocks = read_blocks("README.md")
        cls.api_blocks = read_blocks(os.path.join("docs", "api.md"))
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-readme-")
        cls.checkout = checkout_copy(cls.tmp.name, cls.build)
        cls.env = user_env(cls.tmp.name, cls.checkout)
        # The command-line quick start installs into ~/.local; the C and
        # xargs quick starts use that install.
        cls.cli_folder = new_folder(cls.tmp.name, "cli")
        cls.cli = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", cls.blocks[("The command line", "sh", 0)]],
                                 cwd=cls.cli_folder, env=cls.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, universal_newlines=True, timeout=600)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def require_install(self):
        self.assertEqual(self.cli.returncode, 0, "the command-line quick start failed:\n%s%s"
                         % (self.cli.stdout, self.cli.stderr))

    def test_every_block_is_known(self):
        self.assertEqual(sorted(set(self.blocks) - set(README_BLOCKS)), [], "README.md blocks that no test runs")
        self.assertEqual(sorted(set(README_BLOCKS) - set(self.blocks)), [], "README_BLOCKS names blocks that are gone")
        self.assertLessEqual(set(KNOWN_BROKEN), set(README_BLOCKS))
        for place in API_BLOCKS:
            self.assertIn(place, self.api_blocks)

    def test_command_line(self):
        # Installed, then on jfk by path and through the ffmpeg pipe.
        self.require_install()
        doc = self.blocks[("ktvad", "json", 0)].strip()
        path = os.path.join(self.checkout, ".deps", "samples", "jfk.wav")
        # cmake --install lists what it installs first.
        self.assertEqual(self.cli.stdout.splitlines()[-2:], ['{"path":%s,%s' % (json.dumps(path), doc[1:]), doc])
        # The installed program is the one that ran: it lies under ~/.local.
        self.assertTrue(os.path.isfile(os.path.join(self.env["HOME"], ".local", "bin", "ktvad-segments")))

    def c_folder(self, name):
        self.require_install()
        folder = new_folder(self.tmp.name, name)
        with open(os.path.join(folder, "app.c"), "w", encoding="utf-8") as f:
            f.write(self.blocks[("C and C++", "c", 0)])
        return folder

    def test_c_with_cmake(self):
        folder = self.c_folder("c-cmake")
        with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(self.blocks[("C and C++", "cmake", 0)])
        printed = run_block(self.blocks[("C and C++", "sh", 0)], folder, self.env).stdout
        # The build's own output comes first; the document is the last line.
        self.assertEqual(printed.splitlines()[-1] + "\n", self.blocks[("ktvad", "json", 0)])

    def test_c_with_pkg_config(self):
        folder = self.c_folder("c-pkg-config")
        printed = run_block(self.blocks[("C and C++", "sh", 1)], folder, self.env).stdout
        self.assertEqual(printed, self.blocks[("ktvad", "json", 0)])

    def test_c_usage_and_load_failure(self):
        # The example's own failures: a wrong argument count, and (built with
        # a model path that names no file) a model it cannot load.
        folder = self.c_folder("c-failures")
        build = "\n".join(self.blocks[("C and C++", "sh", 1)].splitlines()[:-1])
        self.assertIn("$(pkg-config --variable=model ktvad)", build)
        run_block(build, folder, self.env)
        os.rename(os.path.join(folder, "app"), os.path.join(folder, "app-installed-model"))
        run_block(build.replace("$(pkg-config --variable=model ktvad)", "missing.bin"), folder, self.env)
        for program, args, message in (("app-installed-model", [], "usage: app WAV"),
                                       ("app-installed-model", ["a.wav", "b.wav"], "usage: app WAV"),
                                       ("app", ["x.wav"], "failed to load VAD model")):
            with self.subTest(program=program, args=args):
                result = subprocess.run(["./" + program] + args, cwd=folder, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn(message, result.stderr)

    def test_many_files_with_xargs(self):
        # 3 batches of the first 1.5 s of jfk, under audio/ of a new folder.
        self.require_install()
        folder = new_folder(self.tmp.name, "many")
        short = os.path.join(self.tmp.name, "short.wav")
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
        run_block(self.blocks[("Many files, many machines", "sh", 1)], folder, self.env)
        with open(os.path.join(folder, "segments.jsonl"), encoding="utf-8") as f:
            docs = [json.loads(line) for line in f]
        self.assertEqual(sorted(d.pop("path") for d in docs), sorted(names))
        self.assertEqual(docs, [want] * len(names))

    def test_dotnet_source_from_a_new_app_folder(self):
        # The package source as printed, as the shell sees it in a new app's
        # folder: the checkout's own build-dotnet/nupkg, whatever the folder
        # (scripts/test-dotnet.sh runs the block itself with dotnet).
        place = ("From .NET", "sh", 0)
        source = re.search(r"--source\s+(\S+)", self.blocks[place]).group(1)
        app = new_folder(self.tmp.name, "dotnet-app")
        seen = subprocess.run(["bash", "-c", "printf %s " + source], cwd=app, env=self.env,
                              stdout=subprocess.PIPE, universal_newlines=True).stdout
        self.assertEqual(seen, os.path.join(self.env["KTVAD_SRC"], "build-dotnet", "nupkg"))

    def test_command_line_synopsis(self):
        # The synopsis is the one the program itself prints.
        synopsis = self.api_blocks[("The command-line host", "", 0)].strip()
        cli = os.path.join(self.build, "ktvad-segments")
        self.assertIn(synopsis, run([cli, "--help"]).stdout.replace("usage: ", ""))

    def test_engine_output_to_a_file(self):
        # With python/ on the path, the module finds the checkout's model.
        folder = new_folder(self.tmp.name, "diagnostics")
        shutil.copy(self.jfk, os.path.join(folder, "speech.wav"))
        with open(os.path.join(folder, "example.py"), "w") as f:
            f.write(self.api_blocks[("Engine output", "python", 0)])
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


# The Markdown files whose links are checked, and what their links may name.
LINKED_DOCS = ["README.md", "docs/api.md", "docs/engine.md", "docs/layout.md", "docs/performance.md",
               "docs/testing.md", "docs/windows.md", "engine/README.md"]


def anchors(markdown):
    """The anchors a renderer gives the headings: lower case, punctuation
    other than hyphens dropped, spaces as hyphens."""
    found = set()
    in_code = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


class DocsLinksTest(unittest.TestCase):
    def test_relative_links_resolve(self):
        for name in LINKED_DOCS:
            with open(os.path.join(ROOT, name), encoding="utf-8") as f:
                text = f.read()
            # Links outside code spans and blocks.
            prose = re.sub(r"```.*?```", "", text, flags=re.S)
            prose = re.sub(r"`[^`]*`", "", prose)
            for target in re.findall(r"\]\(([^)\s]+)\)", prose):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(doc=name, link=target):
                    path, _, anchor = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                    self.assertTrue(os.path.exists(os.path.join(ROOT, linked)), "%s links to %s" % (name, linked))
                    if anchor:
                        with open(os.path.join(ROOT, linked), encoding="utf-8") as f:
                            self.assertIn(anchor, anchors(f.read()), "%s has no heading #%s" % (linked, anchor))


if __name__ == "__main__":
    unittest.main()
