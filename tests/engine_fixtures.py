"""Compares this build's detection with the engine fixtures.

Makes the recordings (kept between runs, made again when the recordings
script or the jfk sample changes), checks them against SHA256SUMS, runs the
dump tool on each and compares with the fixtures of one engine copy: the
same number of window probabilities, each within TOLERANCE, and the same
document bytes. Each copy of the engine (tests/fixtures/engine/VARIANT/) and
the DLL's build of each (tests/fixtures/engine-win64/VARIANT/) has fixtures
of its own: their code rounds differently.

  engine_fixtures.py --dump TOOL --model MODEL --jfk WAV --work DIR --variant NAME
                     [--fixtures DIR] [--threads N] [--emulator WORD]... [--path-prefix Z:]

--variant names the engine copy the dump tool runs; exit status 77 when this
CPU cannot run it. --fixtures defaults to tests/fixtures/engine/VARIANT.
--threads passes a thread count to the dump tool instead of the library's own.
--emulator words go before the tool (wine for a Windows build), and
--path-prefix before every path the tool is given.
"""

import argparse
import hashlib
import os
import subprocess
import sys

TOLERANCE = 1e-4

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_RECORDINGS = os.path.join(HERE, "recordings", "make-recordings.sh")
SUMS = os.path.join(HERE, "recordings", "SHA256SUMS")
FIXTURES = os.path.join(HERE, "fixtures", "engine")
SKIP = 77


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_sums(path):
    """{name: digest} from sha256sum's output format."""
    sums = {}
    with open(path) as f:
        for line in f:
            digest, name = line.split()
            sums[name.lstrip("*")] = digest
    return sums


def make_recordings(directory, jfk):
    """Runs the recordings script unless directory holds its output for this
    script and this jfk sample."""
    stamp_path = os.path.join(directory, ".stamp")
    stamp = sha256(MAKE_RECORDINGS) + " " + sha256(jfk) + "\n"
    try:
        with open(stamp_path) as f:
            if f.read() == stamp:
                return
    except FileNotFoundError:
        pass
    print("making the recordings in", directory, flush=True)
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["bash", MAKE_RECORDINGS, directory, jfk], check=True)
    with open(stamp_path, "w") as f:
        f.write(stamp)


def check_recordings(directory, sums):
    """Failures for recordings whose bytes differ from SHA256SUMS."""
    failures = []
    for name, want in sorted(sums.items()):
        path = os.path.join(directory, name)
        got = sha256(path) if os.path.exists(path) else "missing"
        if got != want:
            failures.append("%s: sha256 %s, SHA256SUMS says %s" % (name, got, want))
    return failures


def read_probs(path):
    with open(path) as f:
        return [float(line) for line in f if line.strip()]


def compare_probs(name, want, got):
    """(max abs difference, failure message or None)."""
    if len(want) != len(got):
        return None, "%s: %d probabilities, fixture has %d" % (name, len(got), len(want))
    worst = 0.0
    failure = None
    for i, (a, b) in enumerate(zip(want, got)):
        diff = abs(a - b)
        if failure is None and not diff <= TOLERANCE:
            failure = "%s: window %d (samples %d..%d): got %.9g, fixture %.9g, difference %.3g > %g" % (
                name, i, i * 512, i * 512 + 511, b, a, diff, TOLERANCE)
        if not diff <= worst:
            worst = diff
    return worst, failure


def compare_documents(name, want, got):
    """Failure message, or None when the bytes are the same."""
    if want == got:
        return None
    at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
    return "%s: document differs from byte %d\n  got:     %s\n  fixture: %s" % (
        name, at, got.decode("utf-8", "replace"), want.decode("utf-8", "replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--jfk", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--variant", required=True)
    parser.add_argument("--fixtures", default="")
    parser.add_argument("--threads", default="")
    parser.add_argument("--emulator", action="append", default=[])
    parser.add_argument("--path-prefix", default="")
    args = parser.parse_args()
    fixtures_dir = args.fixtures or os.path.join(FIXTURES, args.variant)

    recordings = os.path.join(args.work, "recordings")
    outputs = os.path.join(args.work, "out")
    os.makedirs(outputs, exist_ok=True)
    sums = read_sums(SUMS)

    make_recordings(recordings, args.jfk)
    stale = check_recordings(recordings, sums)
    if stale:
        print("The tools made different audio from the audio the fixtures were made from:")
        print("\n".join("  " + s for s in stale))
        print("The fixtures are stale for these tools: make them again with "
              "scripts/make-engine-fixtures.sh (from the unpatched engine) and commit them.")
        return 1

    prefix = args.path_prefix
    emulator = args.emulator
    options = ["--variant", args.variant] + (["--threads", args.threads] if args.threads else [])
    names = [wav[:-len(".wav")] for wav in sorted(sums)]
    for name in names:
        for ext in (".probs", ".json"):
            if os.path.exists(os.path.join(outputs, name + ext)):
                os.remove(os.path.join(outputs, name + ext))
    run = subprocess.run(emulator + [args.dump] + options + [prefix + args.model, prefix + outputs] +
                         [prefix + os.path.join(recordings, wav) for wav in sorted(sums)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode == SKIP:
        print(run.stdout.strip())
        return SKIP
    print(run.stdout.strip(), flush=True)
    failures = [] if run.returncode == 0 else ["dump tool exited with %d" % run.returncode]
    overall = 0.0
    for name in names:
        probs_out = os.path.join(outputs, name + ".probs")
        json_out = os.path.join(outputs, name + ".json")
        if not (os.path.exists(probs_out) and os.path.exists(json_out)):
            failures.append("%s: the dump tool wrote no .probs and .json" % name)
            continue
        fixture = os.path.join(fixtures_dir, name)
        if not (os.path.exists(fixture + ".probs") and os.path.exists(fixture + ".json")):
            failures.append("%s: no fixture %s.probs and .json" % (name, fixture))
            continue
        want_probs = read_probs(fixture + ".probs")
        worst, failure = compare_probs(name, want_probs, read_probs(probs_out))
        with open(fixture + ".json", "rb") as f:
            want_doc = f.read()
        with open(json_out, "rb") as f:
            doc_failure = compare_documents(name, want_doc, f.read())
        failures += [m for m in (failure, doc_failure) if m]
        if worst is not None:
            overall = max(overall, worst)
        print("%-24s %6d windows  max |diff| %-9s  document %s" % (
            name, len(want_probs), "-" if worst is None else "%.3g" % worst,
            "differs" if doc_failure else "same"), flush=True)

    print("overall max |diff| %.3g (tolerance %g) over %d recordings" % (overall, TOLERANCE, len(sums)))
    if failures:
        print("\nFAILED:")
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
