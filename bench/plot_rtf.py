"""Bar chart of the real-time factor per build and thread count.

usage: /usr/bin/python3 bench/plot_rtf.py bench/results/rtf.tsv docs/performance-rtf.png
The table has lines "build<TAB>threads<TAB>median seconds<TAB>real-time factor".
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(table, image):
    rows = []
    with open(table, encoding="utf-8") as f:
        for line in f:
            build, threads, _, rtf = line.split("\t")
            rows.append((build, int(threads), float(rtf)))
    builds = list(dict.fromkeys(r[0] for r in rows))
    threads = sorted({r[1] for r in rows})
    width = 0.8 / len(threads)
    fig, ax = plt.subplots(figsize=(8, 4.2))
    for k, t in enumerate(threads):
        xs, ys = [], []
        for i, b in enumerate(builds):
            for r in rows:
                if r[0] == b and r[1] == t:
                    xs.append(i + (k - (len(threads) - 1) / 2) * width)
                    ys.append(r[2])
        bars = ax.bar(xs, ys, width, label=f"{t} thread{'s' if t > 1 else ''}")
        ax.bar_label(bars, fmt="%.4f", fontsize=7)
    ax.set_xticks(range(len(builds)), builds)
    ax.set_ylabel("real-time factor (processing s / audio s, lower is faster)")
    ax.set_title("VAD detection, 5 min of speech, raw engine per build")
    ax.legend()
    fig.tight_layout()
    fig.savefig(image, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
