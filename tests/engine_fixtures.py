"""Compares this build's detection with the engine fixtures and the goldens.

Makes the recordings (kept between runs, made again when the recordings
script or the jfk sample changes), checks them against SHA256SUMS, runs the
dump tool on each with one engine copy and compares:
- with the unpatched engine's fixtures of that copy: the same number of
  window probabilities, each within TOLERANCE, and the same document bytes.
  Each copy (tests/fixtures/engine/COPY/) and the DLL's build of each
  (tests/fixtures/engine-win64/COPY/) has fixtures of its own: their code
  rounds differently. Where the unpatched engine's own copies give different
  documents for a recording, the document must be one of theirs (every copy
  of this engine gives the same, below, so it cannot match each of them);
- with this engine's goldens, one set that every copy, of the .so and of the
  DLL, is held to: the same probabilities bit for bit
  (tests/fixtures/engine-golden/bits/) and the same document bytes
  (tests/fixtures/engine-golden/documents/).

  engine_fixtures.py --dump TOOL --model MODEL --jfk WAV --work DIR --copy NAME
                     [--fixtures DIR] [--golden DIR | --without-golden REASON] [--threads N]
                     [--emulator WORD]... [--path-prefix Z:]

--copy names the engine copy the dump tool runs; exit status 77 when this
CPU cannot run it. --fixtures defaults to tests/fixtures/engine/COPY,
--golden to tests/fixtures/engine-golden. --without-golden REASON leaves the
goldens out, for a build configured otherwise than theirs (a sanitizer's).
--threads passes a thread count to the dump tool instead of the library's own.
--emulator words go before the tool (wine for a Windows build), and
--path-prefix before every path the tool is given.
"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys

# Probabilities against the unpatched engine's; documents must be the same.
TOLERANCE = 2e-3

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_RECORDINGS = os.path.join(HERE, "recordings", "make-recordings.sh")
SUMS = os.path.join(HERE, "recordings", "SHA256SUMS")
FIXTURES = os.path.join(HERE, "fixtures", "engine")
GOLDEN = os.path.join(HERE, "fixtures", "engine-golden")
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


def read_bits(path):
    """The probabilities' bit patterns, one 8-digit hex word a line."""
    with open(path) as f:
        return [int(line, 16) for line in f if line.strip()]


def bits_value(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def compare_bits(name, want, got):
    """(windows that differ, failure message or None); bit for bit."""
    if len(want) != len(got):
        return None, "%s: %d probabilities, golden has %d" % (name, len(got), len(want))
    differ = [i for i, (a, b) in enumerate(zip(want, got)) if a != b]
    if not differ:
        return 0, None
    i = differ[0]
    return len(differ), "%s: %d windows differ from the golden bits, first window %d: got %08x (%.9g), golden %08x (%.9g)" % (
        name, len(differ), i, got[i], bits_value(got[i]), want[i], bits_value(want[i]))


def compare_documents(name, want, got, what="fixture"):
    """Failure message, or None when the bytes are the same."""
    if want == got:
        return None
    at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
    return "%s: document differs from the %s's from byte %d\n  got:  %s\n  %s: %s" % (
        name, what, at, got.decode("utf-8", "replace"), what, want.decode("utf-8", "replace"))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def check_golden(name, golden_root, got_bits_path, got_doc):
    """(windows that differ or None, failure messages): the bits and the
    document against the one set every copy gives."""
    bits = os.path.join(golden_root, "bits", name + ".bits")
    document = os.path.join(golden_root, "documents", name + ".json")
    missing = [path for path in (bits, document) if not os.path.exists(path)]
    if missing:
        return None, ["%s: missing %s" % (name, ", ".join(missing))]
    differ, bits_failure = compare_bits(name, read_bits(bits), read_bits(got_bits_path))
    doc_failure = compare_documents(name, read_bytes(document), got_doc, "golden")
    return differ, [m for m in (bits_failure, doc_failure) if m]


def unpatched_documents(fixtures_dir, name):
    """The documents the unpatched engine's copies give for name: this copy's
    first, then the other copies' of the same build (the fixtures' siblings)
    that differ from it."""
    own = read_bytes(os.path.join(fixtures_dir, name + ".json"))
    parent = os.path.dirname(os.path.normpath(fixtures_dir))
    others = []
    for sibling in sorted(os.listdir(parent)):
        path = os.path.join(parent, sibling, name + ".json")
        if os.path.isfile(path) and read_bytes(path) not in [own] + others:
            others.append(read_bytes(path))
    return [own] + others


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--jfk", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--copy", required=True)
    parser.add_argument("--fixtures", default="")
    parser.add_argument("--golden", default=GOLDEN)
    parser.add_argument("--without-golden", default="")
    parser.add_argument("--threads", default="")
    parser.add_argument("--emulator", action="append", default=[])
    parser.add_argument("--path-prefix", default="")
    args = parser.parse_args()
    fixtures_dir = args.fixtures or os.path.join(FIXTURES, args.copy)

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
    options = ["--copy", args.copy] + (["--threads", args.threads] if args.threads else [])
    names = [wav[:-len(".wav")] for wav in sorted(sums)]
    for name in names:
        for ext in (".probs", ".bits", ".json"):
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
    moved = 0
    split = []
    print("%-24s %6s  %-34s  %s" % ("", "", "against the unpatched engine", "against the goldens"))
    for name in names:
        out = os.path.join(outputs, name)
        fixture = os.path.join(fixtures_dir, name)
        wanted = [out + ".probs", out + ".bits", out + ".json", fixture + ".probs", fixture + ".json"]
        missing = [path for path in wanted if not os.path.exists(path)]
        if missing:
            failures.append("%s: missing %s" % (name, ", ".join(missing)))
            continue
        got_doc = read_bytes(out + ".json")
        want_probs = read_probs(fixture + ".probs")
        worst, failure = compare_probs(name, want_probs, read_probs(out + ".probs"))
        unpatched = unpatched_documents(fixtures_dir, name)
        doc_failure = None if got_doc in unpatched else compare_documents(
            name, unpatched[0], got_doc, "unpatched engine")
        if len(unpatched) > 1:
            split.append(name)
        failures += [m for m in (failure, doc_failure) if m]
        if worst is not None:
            overall = max(overall, worst)
        against_golden = "not compared"
        if not args.without_golden:
            differ, golden_failures = check_golden(name, args.golden, out + ".bits", got_doc)
            failures += golden_failures
            moved += differ or 0
            against_golden = "bits %-15s document %s" % (
                "same" if differ == 0 else "%s differ" % ("count" if differ is None else differ),
                "differs" if any("document" in m for m in golden_failures) else "same")
        unpatched_doc = "differs" if doc_failure else "same" if got_doc == unpatched[0] else "another copy's"
        print("%-24s %6d  max |diff| %-9s document %-7s  %s" % (
            name, len(want_probs), "-" if worst is None else "%.3g" % worst, unpatched_doc,
            against_golden), flush=True)

    print("overall max |diff| %.3g (tolerance %g) over %d recordings" % (overall, TOLERANCE, len(sums)))
    if args.without_golden:
        print("goldens not compared: this build is not configured as theirs (%s)" % args.without_golden)
    else:
        print("%d windows off the golden bits" % moved)
    if split:
        print("the unpatched engine's copies give different documents for: %s; "
              "any of theirs is accepted there" % " ".join(split))
    if failures:
        print("\nFAILED:")
        print("\n".join(failures))
        if any("golden" in m for m in failures):
            print("\nWhere a change is meant to move them, make the goldens again with "
                  "scripts/make-engine-fixtures.sh --golden (then --golden --windows checks the DLL) "
                  "and say why in the commit.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
