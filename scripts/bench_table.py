#!/usr/bin/env python3
"""Prints the benchmark programs' figures of several toolchains side by side.

    scripts/bench_table.py build/bench-native build/bench-windows build/bench-msvc

Each folder holds the --summary files of calderix_sink_bench,
calderix_host_bench and, native only, bindings/python/bench_stream.py
(scripts/bench writes them): a line per figure, its
name, median, quartiles and extremes, tab-separated. A column is named
after its folder; a figure a toolchain lacks shows as "-".
"""
import os
import sys

PROGRAMS = ("calderix_sink_bench", "calderix_host_bench", "bench_stream", "bench_stream_paced")
COUNTS = ("allocations", "bytes copied", "frames let go", "frames")


def read(folder):
    about, figures = {}, {}
    for program in PROGRAMS:
        path = os.path.join(folder, program + ".tsv")
        if not os.path.exists(path):
            continue
        with open(path) as summary:
            for line in summary:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 6:
                    figures[fields[0]] = [float(value) for value in fields[1:]]
                elif len(fields) == 2:
                    about.setdefault(fields[0], fields[1])
    return about, figures


def shown(name, values):
    if values is None:
        return "-"
    median, low, high = values[:3]
    if name.endswith(COUNTS):
        return f"{median:,.0f}"
    if name.endswith(" ns"):
        decimals = 0
    elif name.endswith(" us"):
        decimals = 1
    elif name.endswith(" %"):
        decimals = 2
    else:
        decimals = 3
    return f"{median:.{decimals}f} ({low:.{decimals}f}-{high:.{decimals}f})"


def main(folders):
    columns = []
    for folder in folders:
        name = os.path.basename(os.path.normpath(folder))
        columns.append((name[len("bench-"):] if name.startswith("bench-") else name, *read(folder)))
    for name, about, _ in columns:
        print(f"{name}: {about.get('toolchain', '?')}; {about.get('rounds', '?')} rounds of "
              f"{about.get('round ms', '?')} ms")
    print("figures: median (interquartile range); ratios: the median of the per-round ratios")
    print()
    names = []
    for _, _, figures in columns:
        names += [name for name in figures if name not in names]
    width = max(len(name) for name in names)
    cells = [[shown(name, figures.get(name)) for _, _, figures in columns] for name in names]
    widths = [max(len(column[0]), *(len(row[i]) for row in cells)) for i, column in enumerate(columns)]
    print(f"{'':<{width}}  " + "  ".join(f"{column[0]:<{widths[i]}}" for i, column in enumerate(columns)).rstrip())
    for name, row in zip(names, cells):
        print(f"{name:<{width}}  " + "  ".join(f"{cell:<{widths[i]}}" for i, cell in enumerate(row)).rstrip())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
