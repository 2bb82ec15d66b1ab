"""Renders bench/results.json as a bar chart (docs/bench.png): python bench/chart.py [results] [png]."""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SHOWN = [
    "ours: log -> null (producer)", "ours: log -> rotating file (end to end)",
    "C floor: log -> file, per-line protocol", "ours: log console -> null",
    "python floor: dict + orjson + os.write", "picologging (text, not JSON)", "structlog + orjson",
    "structlog + json", "stdlib logging + orjson formatter", "stdlib logging + json formatter",
    "loguru serialize=True",
]


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "bench/results.json"
    dst = sys.argv[2] if len(sys.argv) > 2 else "docs/bench.png"
    with open(src) as f:
        data = json.load(f)
    names = [n for n in SHOWN if n in data["cases"]]
    values = [data["cases"][n]["median_ns"] / 1000 for n in names]
    colors = ["#2b7bb9" if n.startswith("ours") else "#6aa84f" if n.startswith("C floor") else "#999999"
              for n in names]
    fig, ax = plt.subplots(figsize=(9, 0.45 * len(names) + 1.2))
    ax.barh(names[::-1], values[::-1], color=colors[::-1])
    for y, v in enumerate(values[::-1]):
        ax.text(v, y, f" {v:.2f}", va="center", fontsize=8)
    ax.set_xlabel(f"µs per record (median, {data['n']:,} records x {data['rounds']} rounds, Python {data['python']})")
    ax.set_title("One structured JSON log record, same record for every library")
    fig.tight_layout()
    fig.savefig(dst, dpi=110)
    print(f"wrote {dst}")


if __name__ == "__main__":
    main()
