"""Compiles and runs the code blocks of the Windows usage text as written,
adapting only the library's name, in a directory holding the model and a
2-second speech.wav, and checks what they print.

usage: test_readme_snippets.py README {c,csharp,python} --model M --wav JFK.wav
           --library LIB [--include DIR] [--cc CC] [--runner CMD]
           [--mcs MCS --mono MONO --references DIR [--facades DIR]]
For c, LIB is the import library (Windows, with --runner) or the shared
library; the DLL is taken from next to the import library. For csharp, the
text is the zip's, with Ktvad.Net.dll beside it, and DIR holds the
System.Text.Json package's netstandard2.0 assemblies."""

import argparse
import ast
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ctest_env import project_fact  # noqa: E402

# The first 2 s of jfk: speech from 320 ms to the end of the audio.
SPEECH = {"segments": [{"t0_ms": 320, "t1_ms": 2000}]}
SILENCE = {"segments": []}


def sections(text):
    """{heading: [code block, ...]} for headings underlined with dashes ("" for
    the text above the first); a code block is a run of lines indented by
    four spaces (blank lines inside)."""
    lines = text.splitlines()
    heading = ""
    found = {heading: []}
    block = None
    for i, line in enumerate(lines):
        if i + 1 < len(lines) and line and re.fullmatch(r"-+", lines[i + 1]) and len(lines[i + 1]) == len(line):
            heading, block = line, None
            found[heading] = []
            continue
        if line.startswith("    "):
            if block is None:
                block = []
                found[heading].append(block)
            block.append(line[4:])
        elif line.strip() == "" and block is not None:
            block.append("")
        else:
            block = None
    return {h: ["\n".join(b).strip("\n") + "\n" for b in blocks] for h, blocks in found.items()}


def fenced_blocks(markdown):
    """[(heading, language, code), ...] of a Markdown text's fenced code
    blocks in order, each with the nearest heading above it."""
    found = []
    heading = None
    lines = markdown.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"```([A-Za-z0-9_+-]*)", line)
        if fence:
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            found.append((heading, fence.group(1), "".join(lines[i + 1:end])))
            i = end + 1
            continue
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        i += 1
    return found


def usage_text(path):
    """The Windows usage text as scripts/package-windows.sh ships it: with the
    model's file name written in (the version appears in no code block)."""
    with open(path, encoding="utf-8") as f:
        return f.read().replace("@MODEL_FILE@", project_fact("model_file"))


def block_of(blocks, heading, index=0):
    for h, code in blocks.items():
        if h.startswith(heading):
            return code[index]
    raise SystemExit("no section %r in the usage text" % heading)


def replace_once(code, old, new):
    if code.count(old) != 1:
        raise SystemExit("expected %r exactly once in the snippet" % old)
    return code.replace(old, new)


def run(cmd, cwd):
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, timeout=600)
    out = result.stdout.decode("utf-8", "replace").replace("\r", "")
    if result.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s\n%s" % (cmd[0], result.returncode, out,
                                                      result.stderr.decode("utf-8", "replace")))
    return out


def expect_lines(out, parse, wanted):
    got = [parse(line) for line in out.splitlines() if line.strip()]
    if got != wanted:
        raise SystemExit("printed %r, expected %r" % (got, wanted))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("readme")
    p.add_argument("language", choices=["c", "csharp", "python"])
    p.add_argument("--model", required=True)
    p.add_argument("--wav", required=True)
    p.add_argument("--library", required=True)
    p.add_argument("--include")
    p.add_argument("--cc")
    p.add_argument("--runner")
    p.add_argument("--mcs")
    p.add_argument("--mono")
    p.add_argument("--references")
    p.add_argument("--facades", default="/usr/lib/mono/4.5/Facades")
    a = p.parse_args()

    blocks = sections(usage_text(a.readme))
    work = tempfile.mkdtemp(prefix="ktvad-snippet-")
    try:
        shutil.copy(a.model, os.path.join(work, project_fact("model_file")))
        with wave.open(a.wav, "rb") as src, wave.open(os.path.join(work, "speech.wav"), "wb") as dst:
            dst.setparams(src.getparams())
            dst.writeframes(src.readframes(32000))

        if a.language == "c":
            with open(os.path.join(work, "app.c"), "w") as f:
                f.write(block_of(blocks, "C and C++", 0))
            shutil.copy(os.path.join(a.include, "ktvad.h"), work)
            if a.runner:
                # The MinGW-w64 command line of the text, with the cross compiler.
                build = [line for line in block_of(blocks, "C and C++", 1).splitlines()
                         if line.startswith("x86_64-w64-mingw32-gcc ")]
                if len(build) != 1:
                    raise SystemExit("no MinGW-w64 build line in the usage text")
                shutil.copy(a.library, work)
                shutil.copy(os.path.join(os.path.dirname(a.library), "ktvad.dll"), work)
                cmd = [a.cc] + build[0].split()[1:] + ["-o", "app.exe"]
                run(cmd, work)
                out = run(a.runner.split() + ["app.exe"], work)
            else:
                run([a.cc, "-I.", "app.c", "-o", "app", a.library,
                     "-Wl,-rpath," + os.path.dirname(a.library)], work)
                out = run([os.path.join(work, "app")], work)
            expect_lines(out, json.loads, [SPEECH])
        elif a.language == "csharp":
            # The program of the text built by its csc line with Mono's
            # compiler, against the Ktvad.Net.dll beside the text and the
            # System.Text.Json package's assemblies (--references); Mono's
            # netstandard.dll is in its Facades folder (--facades).
            folder = os.path.dirname(a.readme)
            shutil.copy(os.path.join(folder, "Ktvad.Net.dll"), work)
            for name in os.listdir(a.references):
                if name.endswith(".dll"):
                    shutil.copy(os.path.join(a.references, name), work)
            # DllImport("ktvad") is libktvad.so here.
            shutil.copy(a.library, os.path.join(work, "libktvad.so"))
            with open(os.path.join(work, "Program.cs"), "w") as f:
                f.write(block_of(blocks, "C# (.NET)", 0))
            build = [line for line in block_of(blocks, "C# (.NET)", 1).splitlines()
                     if line.startswith("csc ")]
            if len(build) != 1:
                raise SystemExit("no csc build line in the usage text")
            run([a.mcs, "-nologo", "-out:app.exe", "-lib:" + a.facades] + build[0].split()[1:], work)
            out = run([a.mono, "app.exe"], work)
            speech = ["%d %d" % (s["t0_ms"], s["t1_ms"]) for s in SPEECH["segments"]]
            expect_lines(out, str, speech + [str(len(SILENCE["segments"]))])
        else:
            code = replace_once(block_of(blocks, "Python (ctypes)"), '"ktvad.dll"', repr(a.library))
            with open(os.path.join(work, "app.py"), "w") as f:
                f.write(code)
            out = run([sys.executable, "app.py"], work)
            expect_lines(out, ast.literal_eval, [SPEECH, SILENCE])
        print("%s snippet: ok" % a.language)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
