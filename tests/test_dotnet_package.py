"""The Ktvad NuGet package as a .NET developer takes it: its file list and
metadata, a version that follows its contents, its build targets' conditions
for .NET Framework projects, and the README's commands run as printed from a
fresh folder outside the checkout, with the README's C# example as the app's
Program.cs, taking the package from the local build output (and the offline
folder, nothing else); the app runs on Linux and, published self-contained
for win-x64, under wine; built for net472 too, and run on Mono.

Needs KTVAD_NUPKG (scripts/pack-nuget.sh's package, made in the checkout's
build-dotnet/nupkg/), KTVAD_BUILD and KTVAD_WINDOWS_BUILD (the builds it was
made from), KTVAD_TEST_JFK_WAV and KTVAD_WINEPREFIX (a wine prefix made with
wineboot); scripts/test-dotnet.sh sets them."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_notices import notice_names  # noqa: E402
from test_readme_blocks import required_env, run  # noqa: E402
from test_readme_snippets import fenced_blocks  # noqa: E402
from ctest_env import project_fact  # noqa: E402

JFK_LINES = ["320-2270 ms", "3270-4410 ms", "5380-7680 ms", "8160-10620 ms"]
OFFLINE = "/opt/nuget/packages"


MODEL_FILE = project_fact("model_file")


def package_version(nupkg):
    return re.fullmatch(r"Ktvad\.(.+)\.nupkg", os.path.basename(nupkg)).group(1)


def readme_block(language):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        found = [code for heading, lang, code in fenced_blocks(f.read())
                 if heading == "From .NET" and lang == language]
    if len(found) != 1:
        raise AssertionError("README.md's From .NET section should hold one %s block" % language)
    return found[0]


def nuget_config(folder, sources, only=True):
    """A NuGet.config that adds these sources, and with only, names no other."""
    adds = "".join('    <add key="s%d" value="%s" />\n' % (i, s) for i, s in enumerate(sources))
    with open(os.path.join(folder, "NuGet.config"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<configuration>\n  <packageSources>\n' +
                ("    <clear />\n" if only else "") + adds + "  </packageSources>\n</configuration>\n")


class PackageContentsTest(unittest.TestCase):
    def setUp(self):
        self.nupkg = required_env("KTVAD_NUPKG")
        with zipfile.ZipFile(self.nupkg) as z:
            self.names = set(z.namelist())
            self.nuspec = z.read("Ktvad.nuspec").decode("utf-8")

    def test_file_list(self):
        # NuGet's own bookkeeping aside, exactly these files.
        files = {n for n in self.names
                 if not (n.startswith(("_rels/", "package/")) or n in ("[Content_Types].xml", "Ktvad.nuspec"))}
        # The assembly is Ktvad.Net.dll: Windows would take Ktvad.dll for ktvad.dll.
        expected = {"lib/netstandard2.0/Ktvad.Net.dll", "lib/netstandard2.0/Ktvad.Net.xml",
                    "lib/net8.0/Ktvad.Net.dll", "lib/net8.0/Ktvad.Net.xml",
                    "runtimes/win-x64/native/ktvad.dll", "runtimes/linux-x64/native/libktvad.so",
                    "model/" + MODEL_FILE, "build/Ktvad.targets", "buildTransitive/Ktvad.targets",
                    "README.md"}
        expected |= {"licenses/" + name for name in notice_names(dll=True)}
        self.assertEqual(files, expected)

    def test_metadata(self):
        ns = {"n": re.match(r"\{(.*)\}", ET.fromstring(self.nuspec).tag).group(1)}
        meta = ET.fromstring(self.nuspec).find("n:metadata", ns)
        self.assertEqual(meta.find("n:id", ns).text, "Ktvad")
        # A build from the checkout: the project's version, and a hash of the contents.
        self.assertRegex(meta.find("n:version", ns).text, r"^%s-dev-[0-9a-f]{12}$" % re.escape(project_fact("version")))
        self.assertEqual(meta.find("n:version", ns).text, package_version(self.nupkg))
        licence = meta.find("n:license", ns)
        self.assertEqual((licence.get("type"), licence.text), ("expression", "MIT"))
        self.assertEqual(meta.find("n:readme", ns).text, "README.md")
        # System.Text.Json is a package on netstandard2.0 only; net8.0 has it inside.
        groups = {g.get("targetFramework"): sorted(d.get("id") for d in g.findall("n:dependency", ns))
                  for g in meta.find("n:dependencies", ns).findall("n:group", ns)}
        self.assertEqual(groups, {".NETStandard2.0": ["System.Memory", "System.Text.Json"], "net8.0": []})

    def test_readme_example_is_the_projects(self):
        # The package's own README shows the example the consumer test runs.
        with zipfile.ZipFile(self.nupkg) as z:
            readme = z.read("README.md").decode("utf-8")
        self.assertIn("```csharp\n" + readme_block("csharp") + "```", readme)

    def test_native_libraries(self):
        with zipfile.ZipFile(self.nupkg) as z:
            dll = z.read("runtimes/win-x64/native/ktvad.dll")
            so = z.read("runtimes/linux-x64/native/libktvad.so")
        # PE32+ for x86-64, and a 64-bit ELF for x86-64.
        pe = int.from_bytes(dll[0x3C:0x40], "little")
        self.assertEqual(dll[pe:pe + 6], b"PE\0\0\x64\x86")
        self.assertEqual(so[:5], b"\x7fELF\x02")
        self.assertEqual(int.from_bytes(so[18:20], "little"), 62)


class VersionTest(unittest.TestCase):
    """NuGet's cache keeps a package by id and version: a build of other
    contents must have a version of its own, the same contents the same."""

    def version(self, build, *flags):
        out = os.path.join(self.tmp.name, "nupkg")
        return run(["bash", os.path.join(ROOT, "scripts", "pack-nuget.sh")] + list(flags) +
                   ["--print-version", build, required_env("KTVAD_WINDOWS_BUILD"), out]).stdout.strip()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ktvad-version-")
        self.addCleanup(self.tmp.cleanup)

    def test_version_follows_the_contents(self):
        build = required_env("KTVAD_BUILD")
        changed = os.path.join(self.tmp.name, "changed")
        os.makedirs(changed)
        with open(os.path.join(build, "libktvad.so.1"), "rb") as f:
            so = f.read()
        with open(os.path.join(changed, "libktvad.so.1"), "wb") as f:
            f.write(so + b"\0")   # a byte more after the sections: strip keeps it working
        made = package_version(required_env("KTVAD_NUPKG"))
        self.assertEqual(self.version(build), made)
        self.assertNotEqual(self.version(changed), made)
        self.assertRegex(self.version(changed), r"^%s-dev-[0-9a-f]{12}$" % re.escape(project_fact("version")))
        self.assertEqual(self.version(build, "--release"), project_fact("version"))


class TargetsFileTest(unittest.TestCase):
    """The build targets evaluated by MSBuild for the project kinds that
    matter; .NET Framework itself cannot build or run here."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-targets-")
        package = os.path.join(cls.tmp.name, "package")
        with zipfile.ZipFile(required_env("KTVAD_NUPKG")) as z:
            z.extractall(package)
        project = os.path.join(cls.tmp.name, "probe.proj")
        with open(project, "w", encoding="utf-8") as f:
            f.write('<Project>\n  <Import Project="%s" />\n'
                    '  <Target Name="Files" DependsOnTargets="KtvadCheckPlatform">\n'
                    '    <Message Importance="high" Text="copied: %%(None.Link)" Condition="\'@(None)\' != \'\'" />\n'
                    "  </Target>\n</Project>\n" % os.path.join(package, "buildTransitive", "Ktvad.targets"))
        cls.project = project

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def msbuild(self, **props):
        cmd = ["dotnet", "msbuild", self.project, "-t:Files", "-nologo", "-v:m"]
        cmd += ["-p:%s=%s" % kv for kv in props.items()]
        result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                universal_newlines=True, timeout=300)
        copied = sorted(re.findall(r"copied: (\S+)", result.stdout))
        return result.returncode, copied, result.stdout

    def test_conditions(self):
        fx = ".NETFramework"
        cases = [
            # (name, properties, fails, files copied next to the program)
            ("fx x64", dict(TargetFrameworkIdentifier=fx, PlatformTarget="x64", OutputType="Exe"), False,
             [MODEL_FILE, "ktvad.dll"]),
            ("fx AnyCPU", dict(TargetFrameworkIdentifier=fx, PlatformTarget="AnyCPU", Prefer32Bit="false",
                               OutputType="Exe"), False, [MODEL_FILE, "ktvad.dll"]),
            ("fx x86", dict(TargetFrameworkIdentifier=fx, PlatformTarget="x86", OutputType="Exe"), True, None),
            ("fx Prefer32Bit", dict(TargetFrameworkIdentifier=fx, PlatformTarget="AnyCPU", Prefer32Bit="true",
                                    OutputType="Exe"), True, None),
            ("fx Prefer32Bit, no platform", dict(TargetFrameworkIdentifier=fx, Prefer32Bit="true",
                                                 OutputType="WinExe"), True, None),
            ("fx library, Prefer32Bit", dict(TargetFrameworkIdentifier=fx, PlatformTarget="AnyCPU",
                                             Prefer32Bit="true", OutputType="Library"), False,
             [MODEL_FILE, "ktvad.dll"]),
            # .NET resolves runtimes/ itself: only the model is added.
            (".NET x86 is not checked here", dict(TargetFrameworkIdentifier=".NETCoreApp", PlatformTarget="x86",
                                                  OutputType="Exe"), False, [MODEL_FILE]),
        ]
        for name, props, fails, copied in cases:
            with self.subTest(name):
                code, got, out = self.msbuild(**props)
                if fails:
                    self.assertNotEqual(code, 0, out)
                    self.assertIn("Ktvad: ktvad.dll is for x64 only", out)
                else:
                    self.assertEqual(code, 0, out)
                    self.assertEqual(got, copied, out)


class ConsumerAppTest(unittest.TestCase):
    """A fresh console app with the README's lines, on Linux and for win-x64."""

    @classmethod
    def setUpClass(cls):
        cls.nupkg = required_env("KTVAD_NUPKG")
        cls.jfk = required_env("KTVAD_TEST_JFK_WAV")
        cls.tmp = tempfile.TemporaryDirectory(prefix="ktvad-consumer-")
        # The README's commands from a fresh folder outside the checkout, as
        # printed, with KTVAD_SRC set as the README says.
        if os.path.dirname(cls.nupkg) != os.path.join(ROOT, "build-dotnet", "nupkg"):
            raise AssertionError("KTVAD_NUPKG should be in the checkout's build-dotnet/nupkg: %s" % cls.nupkg)
        fresh = os.path.join(cls.tmp.name, "fresh")
        os.makedirs(fresh)
        cls.env = dict(os.environ, NUGET_PACKAGES=os.path.join(cls.tmp.name, "packages"),
                       DOTNET_CLI_TELEMETRY_OPTOUT="1", DOTNET_NOLOGO="1", KTVAD_SRC=ROOT)
        # Only this package's folder and the offline one, for what builds need later.
        nuget_config(fresh, [os.path.dirname(cls.nupkg), OFFLINE])
        run(["bash", "-euc", readme_block("sh")], cwd=fresh, env=cls.env)
        cls.app = os.path.join(fresh, "MyApp")
        with open(os.path.join(cls.app, "MyApp.csproj"), encoding="utf-8") as f:
            reference = re.search(r'<PackageReference Include="Ktvad" Version="([^"]+)"', f.read())
        if reference is None or reference.group(1) != package_version(cls.nupkg):
            raise AssertionError("the README's commands did not add Ktvad %s: %r" % (package_version(cls.nupkg),
                                                                                    reference))
        with open(os.path.join(cls.app, "Program.cs"), "w", encoding="utf-8") as f:
            f.write(readme_block("csharp"))
        cls.work = os.path.join(cls.tmp.name, "work")
        os.makedirs(cls.work)
        shutil.copy(cls.jfk, os.path.join(cls.work, "speech.wav"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_linux(self):
        out = os.path.join(self.tmp.name, "linux")
        run(["dotnet", "build", self.app, "-o", out], env=self.env)
        result = run(["dotnet", os.path.join(out, "MyApp.dll")], cwd=self.work, env=self.env)
        self.assertEqual(result.stdout.splitlines(), JFK_LINES)
        # Vad.Quiet kept the engine's lines off.
        self.assertEqual(result.stderr, "")

    def test_win_x64_under_wine(self):
        # The same app, published self-contained for win-x64: the runtime and
        # apphost packs come from the machine's own NuGet source.
        app = os.path.join(self.tmp.name, "app-win")
        shutil.copytree(self.app, app, ignore=shutil.ignore_patterns("bin", "obj"))
        nuget_config(app, [os.path.dirname(self.nupkg), OFFLINE], only=False)
        out = os.path.join(self.tmp.name, "win-x64")
        run(["dotnet", "publish", app, "-r", "win-x64", "--self-contained", "-o", out], env=self.env)
        with zipfile.ZipFile(self.nupkg) as z, open(os.path.join(out, "ktvad.dll"), "rb") as dll:
            self.assertEqual(dll.read(), z.read("runtimes/win-x64/native/ktvad.dll"))
        self.assertTrue(os.path.isfile(os.path.join(out, MODEL_FILE)))
        # wine loads .NET's IL-only assemblies through its mscoree: not disabled here.
        env = dict(self.env, WINEPREFIX=required_env("KTVAD_WINEPREFIX"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mshtml=")
        env.pop("DISPLAY", None)
        result = run(["wine", os.path.join(out, "MyApp.exe")], cwd=self.work, env=env)
        self.assertEqual(result.stdout.replace("\r", "").splitlines(), JFK_LINES)
        self.assertEqual(result.stderr, "")

    def test_net472_on_mono(self):
        # The .NET Framework side as far as it goes here: the same app built
        # for net472 takes the netstandard2.0 assembly and the build targets'
        # copies, an x86 build stops, and Mono, a .NET Framework runtime on
        # Linux, runs the x64 build (with the package's libktvad.so beside it).
        app = os.path.join(self.tmp.name, "app-fx")
        shutil.copytree(self.app, app, ignore=shutil.ignore_patterns("bin", "obj"))
        nuget_config(app, [os.path.dirname(self.nupkg), OFFLINE], only=False)
        project = os.path.join(app, "MyApp.csproj")
        with open(project, encoding="utf-8") as f:
            text = f.read()
        # The framework's reference assemblies come as a package off Windows.
        text = text.replace("<TargetFramework>net10.0</TargetFramework>",
                            "<TargetFramework>net472</TargetFramework><LangVersion>latest</LangVersion>")
        text = text.replace("</Project>", '  <ItemGroup>\n    <PackageReference Include="Microsoft.NETFramework.'
                            'ReferenceAssemblies" Version="1.0.3" PrivateAssets="all" />\n  </ItemGroup>\n</Project>')
        with open(project, "w", encoding="utf-8") as f:
            f.write(text)
        build = ["dotnet", "build", app]
        x86 = subprocess.run(build + ["-p:PlatformTarget=x86", "-o", os.path.join(self.tmp.name, "fx-x86")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             universal_newlines=True, timeout=900, env=self.env)
        self.assertNotEqual(x86.returncode, 0, x86.stdout)
        self.assertIn("Ktvad: ktvad.dll is for x64 only, and this project builds for x86", x86.stdout)
        out = os.path.join(self.tmp.name, "fx-x64")
        run(build + ["-p:PlatformTarget=x64", "-o", out], env=self.env)
        with zipfile.ZipFile(self.nupkg) as z:
            with open(os.path.join(out, "ktvad.dll"), "rb") as dll:
                self.assertEqual(dll.read(), z.read("runtimes/win-x64/native/ktvad.dll"))
            with open(os.path.join(out, "Ktvad.Net.dll"), "rb") as assembly:
                self.assertEqual(assembly.read(), z.read("lib/netstandard2.0/Ktvad.Net.dll"))
            with open(os.path.join(out, "libktvad.so"), "wb") as so:
                so.write(z.read("runtimes/linux-x64/native/libktvad.so"))
        self.assertTrue(os.path.isfile(os.path.join(out, MODEL_FILE)))
        result = run(["mono", os.path.join(out, "MyApp.exe")], cwd=self.work)
        self.assertEqual(result.stdout.splitlines(), JFK_LINES)
        self.assertEqual(result.stderr, "")
