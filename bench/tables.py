"""Markdown tables (and the real-time factor chart) from the records that
scripts/bench.sh writes: one line per measurement of key=value pairs, after a
first line with when=, load= and small=.

usage: /usr/bin/python3 bench/tables.py JOB RECORDS        markdown on stdout
       /usr/bin/python3 bench/tables.py plot RECORDS PNG   RECORDS of the rtf job
"""
import os
import statistics
import sys


def read_records(path):
    with open(path, encoding="utf-8") as f:
        lines = [dict(t.split("=", 1) for t in line.split() if "=" in t) for line in f if line.strip()]
    return lines[0], lines[1:]


def fnum(value):
    return float(str(value).rstrip("+"))


def spread(values, digits=3):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def is_number(value):
    try:
        fnum(str(value).replace(",", "").rstrip("x"))
        return True
    except ValueError:
        return False


def rows_table(header, rows):
    """Numbers aligned right, text left."""
    right = [all(is_number(row[i]) for row in rows) for i in range(len(header))]
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if r else "---" for r in right) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def groups(records, *keys):
    out = {}
    for r in records:
        out.setdefault(tuple(r[k] for k in keys), []).append(r)
    return out


def rtf(head, records):
    rows = [(r["build"], r["copy"], r["threads"], r["median_s"], r["rtf"], f"{1 / float(r['rtf']):.0f}")
            for r in records]
    return (f"Raw engine, input {records[0]['audio_s']} s of speech, {records[0]['reps']} runs per row, "
            "median. plain: the library's build (ggml's own thread pool), each engine copy by name; "
            "omp: the same with OpenMP, on the copy this CPU picks.",
            rows_table(["build", "engine copy", "threads", "median s", "real-time factor", "x real time"], rows))


def overhead(head, records):
    keys = ["file_s", "pcm_s", "raw_s", "file_over_raw", "pcm_over_raw", "file_over_raw_per_run",
            "pcm_over_raw_per_run"]
    rows = [[r["threads"], r["input"]] + [r[k] for k in keys] for r in records]
    return (f"{records[0]['reps']} interleaved runs per row, median; the first rows at ktvad_load's "
            "thread count, the others at 1 thread.",
            rows_table(["threads", "input", "ktvad_segments_file s", "ktvad_segments_pcm s", "raw engine s",
                        "file / raw", "pcm / raw", "file / raw per run", "pcm / raw per run"], rows))


def phases(head, records):
    keys = ["read_ms", "decode_ms", "detect_s", "release_ms", "old_buffer_detect_s"]
    return (f"ktvad_load's thread count, {records[0]['reps']} runs, median.",
            rows_table(["input", "read ms", "decode ms", "detection on the decoded buffer s", "free ms",
                        "detection on an older buffer s"], [[r["input"]] + [r[k] for k in keys] for r in records]))


def io(head, records):
    keys = ["bytes", "decode_GBps", "read_decode_GBps", "fread_GBps"]
    return (f"{records[0]['reps']} runs, median; GB/s of file bytes, page cache warm.",
            rows_table(["input", "bytes", "wav_decode in memory GB/s", "read + wav_decode GB/s", "plain fread GB/s"],
                       [[r["input"]] + [r[k] for k in keys] for r in records]))


def rss(head, records):
    load = next(r for r in records if r["case"] == "load")
    engine = next(r for r in records if r["case"] == "file" and "bytes" not in r)
    rows = []
    for r in records:
        if "bytes" not in r:
            continue
        size = int(r["bytes"])
        samples = (size - 44) // (2 if "s16le" in r["input"] else 4)
        # one block: the file, grown to the float samples' size for 16-bit files
        bound = max(size, 4 * samples) // 1024 + int(engine["peak_kib"])
        rows.append((r["input"], size, samples, r["peak_kib"], bound, f"{int(r['peak_kib']) / bound:.3f}"))
    return (f"ru_maxrss of a fresh process; engine working set = peak after one call on jfk.wav (11 s) = "
            f"{engine['peak_kib']} KiB (model loaded only: {load['peak_kib']} KiB).",
            rows_table(["input", "file bytes", "samples", "peak KiB", "bound KiB (max(file, 4 B/sample) + engine)",
                        "peak / bound"], rows))


def callgrind(head, records):
    rows = []
    for (name,), rs in groups(records, "input").items():
        count = {r["case"]: int(r["instructions"]) for r in rs}
        rows.append((name, f"{count['file']:,}", f"{count['raw']:,}", f"{count['file'] / count['raw']:.4f}"))
    return (f"Instructions between the call's start and end, 1 thread, engine copy {records[0]['copy']} "
            "(valgrind has no AVX-512).",
            rows_table(["input", "ktvad_segments_file", "raw engine", "ratio"], rows))


def contention(head, records):
    rows = []
    for (build, threads), rs in groups(records, "build", "threads").items():
        idle = next(r for r in rs if r["cores"] == "idle")
        busy = next(r for r in rs if r["cores"] == "one_busy")
        rows.append((build, threads, idle["median_s"], f"{busy['median_s']} ({busy['min_s']}-{busy['max_s']})",
                     f"{float(busy['median_s']) / float(idle['median_s']):.1f}x"))
    return (f"Input {records[0]['audio_s']} s, raw engine, {records[0]['reps']} runs, median (min-max); one core "
            "busy: a shell loop. omp-passive: the OpenMP build with OMP_WAIT_POLICY=passive.",
            rows_table(["build", "threads", "idle median s", "one core busy: median s (min-max)", "slowdown"], rows))


def opt(head, records):
    rows = []
    for (build, threads), rs in groups(records, "build", "threads").items():
        values = [r["median_s"] for r in rs]
        rows.append((build, threads, f"{statistics.median(fnum(v) for v in values):.4f}", ", ".join(values)))
    return (f"Input {records[0]['audio_s']} s; the builds alternate round by round, {records[0]['reps']} runs a "
            "round; median of the round medians. O2: the engine and the library at -O2.",
            rows_table(["build", "threads", "median s", "rounds (s)"], rows))


def threads(head, records):
    rows = []
    for (build, copy, t), rs in groups(records, "build", "copy", "threads").items():
        quiet = [fnum(r["median_s"]) for r in rs if r["load"] == "quiet"]
        loaded = [fnum(r["median_s"]) for r in rs if r["load"] == "loaded"]
        rows.append((build, copy, t, spread(quiet), spread(loaded),
                     f"{statistics.median(loaded) / statistics.median(quiet):.1f}x"))
    return ("Detection and segments; interleaved rounds, median (min-max) in seconds. Loaded: another process "
            "detecting on 1 thread in a loop. unpatched: the pinned engine without our patches, with OpenMP. A run "
            "stopped at the time limit counts as the limit (timed_out=1 in the records).",
            rows_table(["build", "engine copy", "threads", "quiet s", "loaded s", "loaded / quiet"], rows))


def paired_rounds(rs, a, b):
    """Builds a and b's medians by round, and a over b in each round."""
    by_round = {}
    for r in rs:
        by_round.setdefault(int(r["round"]), {})[r["build"]] = fnum(r["median_s"])
    first = [v[a] for v in by_round.values()]
    second = [v[b] for v in by_round.values()]
    return first, second, [by_round[k][a] / by_round[k][b] for k in sorted(by_round)]


def sidebyside(head, records):
    rows = []
    for (copy, t), rs in groups(records, "copy", "threads").items():
        wine, linux, ratios = paired_rounds(rs, "wine", "linux")
        rows.append((copy, t, f"{statistics.median(linux):.3f}", f"{statistics.median(wine):.3f}",
                     " ".join(f"{x:.2f}" for x in ratios), f"{statistics.median(ratios):.2f}x"))
    return ("ktvad_detect_bench (detection and segments), the Linux build against the DLL under wine, "
            "alternating run by run; each run the median of its detections, in seconds.",
            rows_table(["engine copy", "threads", "Linux median s", "DLL median s", "DLL / Linux per round",
                        "median of the per-round ratios"], rows))


def compare(head, records):
    rows = []
    times = [r for r in records if r["kind"] == "time"]
    for (copy, t), rs in groups(times, "copy", "threads").items():
        ref, this, ratios = paired_rounds(rs, "ref", "this")
        rows.append((copy, t, spread(ref), spread(this), f"{statistics.median(ref) / statistics.median(this):.2f}x",
                     f"{statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})"))
    out = rows_table(["engine copy", "threads", f"{head['ref']} s", f"{head['this']} s", "medians' ratio",
                      "per round: median (min-max)"], rows)
    counts = {(r["build"], r["case"]): int(r["instructions"]) for r in records if r["kind"] == "instructions"}
    if counts:
        crows = []
        for case, name in (("raw", "raw engine"), ("file", "ktvad_segments_file")):
            ref, this = counts[("ref", case)], counts[("this", case)]
            crows.append((name, f"{ref:,}", f"{this:,}", f"{ref / this:.2f}x"))
        copy = next(r["copy"] for r in records if r["kind"] == "instructions")
        out += (f"\n\nInstructions of one call on the same input, 1 thread, engine copy {copy} (callgrind; "
                "valgrind has no AVX-512), which the machine's load does not move:\n\n")
        out += rows_table(["call", f"{head['ref']}", f"{head['this']}", "ratio"], crows)
    return (f"Detection and segments of {times[0]['audio_s']} s (ktvad_detect_bench), {head['ref']} beside "
            f"{head['this']}: rounds alternate which goes first, each run the median of {times[0]['runs']} "
            "detections, in seconds: median (min-max) of the rounds. Ratios: earlier over this, above 1 is faster.",
            out)


def plot(records_path, image):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    _, records = read_records(records_path)
    builds = list(dict.fromkeys(f"{r['build']} {r['copy']}" for r in records))
    counts = sorted({int(r["threads"]) for r in records})
    width = 0.8 / len(counts)
    fig, ax = plt.subplots(figsize=(8, 4.2))
    for k, t in enumerate(counts):
        xs, ys = [], []
        for i, b in enumerate(builds):
            for r in records:
                if f"{r['build']} {r['copy']}" == b and int(r["threads"]) == t:
                    xs.append(i + (k - (len(counts) - 1) / 2) * width)
                    ys.append(float(r["rtf"]))
        bars = ax.bar(xs, ys, width, label=f"{t} thread{'s' if t > 1 else ''}")
        ax.bar_label(bars, fmt="%.4f", fontsize=7)
    ax.set_xticks(range(len(builds)), builds)
    ax.set_ylabel("real-time factor (processing s / audio s, lower is faster)")
    ax.set_title("VAD detection, raw engine per build and engine copy")
    ax.legend()
    fig.tight_layout()
    fig.savefig(image, dpi=110)


JOBS = {f.__name__: f for f in (rtf, overhead, phases, io, rss, callgrind, contention, opt, threads, sidebyside, compare)}


def main(argv):
    if len(argv) == 4 and argv[1] == "plot":
        plot(argv[2], argv[3])
        return 0
    if len(argv) != 3 or argv[1] not in JOBS:
        sys.exit(__doc__ + "JOB: " + " ".join(JOBS))
    head, records = read_records(argv[2])
    if not records:
        sys.exit(f"tables: no records in {argv[2]}")
    intro, table = JOBS[argv[1]](head, records)
    small = " A check run on a short input, not a measurement." if head.get("small") == "1" else ""
    print(f"Measured {head['when']}, 1-min load at start {head['load']}; {os.path.basename(argv[2])}.{small}\n")
    print(intro + "\n")
    print(table)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
