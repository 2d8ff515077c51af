"""The Windows zip as scripts/package-windows.sh makes it: its files are the
usage text's contents list (and the licences of packaging/notices.txt), its
C# and Python sources are the packages' own, and the usage text's C# example
builds and runs: with Mono against the zip's Ktvad.Net.dll, and on .NET with
the zip's Ktvad.cs, each against the Linux library.

Needs KTVAD_LIBRARY (the Linux library), KTVAD_TEST_MODEL,
KTVAD_TEST_JFK_WAV and KTVAD_NETSTANDARD_ASSETS (project.assets.json of the
Ktvad project, which names System.Text.Json's netstandard2.0 assemblies);
scripts/test-dotnet.sh sets them."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_notices import notice_names  # noqa: E402
from test_readme_blocks import required_env, run  # noqa: E402
from test_readme_snippets import block_of, sections  # noqa: E402
from ctest_env import project_fact  # noqa: E402

MODEL_FILE = project_fact("model_file")


def netstandard_assemblies(assets_path, dest):
    """Copies the netstandard2.0 runtime assemblies of a restored project's
    packages (System.Text.Json and what it needs) into dest."""
    with open(assets_path, encoding="utf-8") as f:
        assets = json.load(f)
    folders = list(assets["packageFolders"])
    for name, package in assets["targets"]["netstandard2.0"].items():
        for path in package.get("runtime", {}):
            if path.endswith(".dll"):
                shutil.copy(os.path.join(folders[0], assets["libraries"][name]["path"], path), dest)


class WindowsZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-zip-")
        out = run(["bash", os.path.join(ROOT, "scripts", "package-windows.sh")]).stdout
        cls.zip = os.path.join(ROOT, re.search(r"^package: (\S+)$", out, re.M).group(1))
        with zipfile.ZipFile(cls.zip) as z:
            z.extractall(cls.tmp.name)
            names = z.namelist()
        top = {n.split("/")[0] for n in names}
        if len(top) != 1:
            raise AssertionError("the zip should hold one folder, not %r" % sorted(top))
        cls.folder = os.path.join(cls.tmp.name, top.pop())
        cls.files = {n.split("/", 1)[1] for n in names if not n.endswith("/")}
        cls.readme = os.path.join(cls.folder, "README.txt")
        with open(cls.readme, encoding="utf-8") as f:
            cls.blocks = sections(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_files_are_the_contents_list(self):
        listed = [line.split()[0] for line in block_of(self.blocks, "Contents").splitlines()
                  if line.strip() and not line.startswith(" ")]
        self.assertIn("licenses\\", listed)
        expected = {name for name in listed if not name.endswith("\\")} | {"README.txt"}
        expected |= {"licenses/" + name for name in notice_names(dll=True)}
        self.assertEqual(self.files, expected)

    def test_sources_are_the_packages(self):
        # Each is the package's source with the project's facts written in,
        # since no checkout lies beside it: Ktvad.cs with the facts class
        # appended, ktvad.py with its _PACKAGED_FACTS line filled.
        with open(os.path.join(self.folder, "Ktvad.cs"), encoding="utf-8") as f:
            shipped = f.read()
        with open(os.path.join(ROOT, "dotnet", "Ktvad", "Ktvad.cs"), encoding="utf-8") as f:
            source = f.read()
        self.assertEqual(shipped[:len(source)], source)
        self.assertIn('public const string ModelFileName = "%s";' % MODEL_FILE, shipped[len(source):])
        with open(os.path.join(self.folder, "ktvad.py"), encoding="utf-8") as f:
            shipped = f.read().splitlines()
        with open(os.path.join(ROOT, "python", "ktvad", "__init__.py"), encoding="utf-8") as f:
            source = f.read().splitlines()
        self.assertEqual(len(shipped), len(source))
        differ = [(a, b) for a, b in zip(shipped, source) if a != b]
        facts = '_PACKAGED_FACTS = {"version": "%s", "model_file": "%s"}' % (project_fact("version"), MODEL_FILE)
        self.assertEqual(differ, [(facts, "_PACKAGED_FACTS = None")])

    def test_csharp_example_with_mono(self):
        references = os.path.join(self.tmp.name, "netstandard2.0")
        os.makedirs(references)
        netstandard_assemblies(required_env("KTVAD_NETSTANDARD_ASSETS"), references)
        mcs, mono = shutil.which("mcs"), shutil.which("mono")
        self.assertTrue(mcs and mono, "Mono's mcs and mono (scripts/setup.sh installs them)")
        out = run([sys.executable, os.path.join(ROOT, "tests", "test_readme_snippets.py"), self.readme, "csharp",
                   "--model", required_env("KTVAD_TEST_MODEL"), "--wav", required_env("KTVAD_TEST_JFK_WAV"),
                   "--library", required_env("KTVAD_LIBRARY"), "--mcs", mcs, "--mono", mono,
                   "--references", references]).stdout
        self.assertEqual(out.strip(), "csharp snippet: ok")

    def test_csharp_example_on_dotnet_with_ktvad_cs(self):
        # A console project of the example and the zip's Ktvad.cs, nothing
        # else: System.Text.Json is .NET's own.
        app = os.path.join(self.tmp.name, "app")
        os.makedirs(app)
        with open(os.path.join(app, "app.csproj"), "w", encoding="utf-8") as f:
            f.write('<Project Sdk="Microsoft.NET.Sdk">\n  <PropertyGroup>\n    <OutputType>Exe</OutputType>\n'
                    "    <TargetFramework>net10.0</TargetFramework>\n    <PlatformTarget>x64</PlatformTarget>\n"
                    "  </PropertyGroup>\n</Project>\n")
        with open(os.path.join(app, "Program.cs"), "w", encoding="utf-8") as f:
            f.write(block_of(self.blocks, "C# (.NET)", 0))
        shutil.copy(os.path.join(self.folder, "Ktvad.cs"), app)
        out = os.path.join(self.tmp.name, "app-out")
        env = dict(os.environ, NUGET_PACKAGES=os.path.join(self.tmp.name, "packages"),
                   DOTNET_CLI_TELEMETRY_OPTOUT="1", DOTNET_NOLOGO="1")
        run(["dotnet", "build", app, "-o", out, "--source", "/opt/nuget/packages"], env=env)
        shutil.copy(required_env("KTVAD_LIBRARY"), os.path.join(out, "libktvad.so"))
        work = os.path.join(self.tmp.name, "work")
        os.makedirs(work)
        shutil.copy(os.path.join(self.folder, MODEL_FILE), work)
        shutil.copy(required_env("KTVAD_TEST_JFK_WAV"), os.path.join(work, "speech.wav"))
        printed = run(["dotnet", os.path.join(out, "app.dll")], cwd=work, env=env).stdout
        self.assertEqual(printed.splitlines(),
                         ["320 2270", "3270 4410", "5380 7680", "8160 10620", "0"])


if __name__ == "__main__":
    unittest.main()
