#!/usr/bin/env python3
"""Before/after figures of two builds of the benchmarks, measured in one run.

    compare_builds.py OLD_BUILD NEW_BUILD [--rounds N] [--programs bench_eval,bench_read]
                      [--counters first_us,sphsetup_us] [BENCHMARK_ARGS...]

Runs every benchmark of each program of OLD_BUILD/bench and NEW_BUILD/bench
alternately, one benchmark at a time so that the two builds meet the same
state of the machine, N rounds (old first in odd rounds, new first in even
ones), and prints one markdown table per program: the median engine time of
each build and its change, the median ratio to the benchmark's baseline of
each build and its change, and the medians of the further counters named by
--counters. The ratio is measured inside one iteration, so it is the steady
figure on a machine whose speed drifts: engine times taken a few seconds apart
can differ by a third there. Arguments it does not know
(--benchmark_filter=...) go to the benchmarks. The benchmarks' own
environment (NARVEL_BENCH_SIZES, NARVEL_BENCH_DIR) applies to both builds.
"""
import argparse
import csv
import io
import re
import statistics
import subprocess
import sys


def listing(build, program, extra):
    cmd = [f"{build}/bench/{program}", "--benchmark_list_tests", *extra]
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()


def run(build, program, extra):
    cmd = [f"{build}/bench/{program}", "--benchmark_format=csv", *extra]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    lines = [l for l in out.splitlines() if l.startswith("name,") or l.startswith('"')]
    rows = {}
    for row in csv.DictReader(io.StringIO("\n".join(lines))):
        if row.get("error_occurred") == "true":
            continue
        name = row["name"].replace("/manual_time", "")
        unit = "engine_us" if "engine_us" in row else "engine_ms"
        extra = {k: float(v) for k, v in row.items() if k and v and k not in ("name", "error_occurred", "error_message", "label") and re.fullmatch(r"[-+0-9.eE]+", v)}
        rows[name] = (float(row[unit]), float(row["ratio"]), unit, extra)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--programs", default="bench_eval,bench_read")
    ap.add_argument("--counters", default="")
    a, extra = ap.parse_known_args()
    a.extra = [x for x in extra if x != "--"]
    counters = [c for c in a.counters.split(",") if c]
    worst = 0.0
    for program in a.programs.split(","):
        got = {"old": [], "new": []}
        for bench in listing(a.old, program, a.extra):
            only = [*a.extra, f"--benchmark_filter=^{re.escape(bench)}$"]
            for r in range(a.rounds):
                order = ("old", "new") if r % 2 == 0 else ("new", "old")
                for which in order:
                    got[which].append(run(getattr(a, which), program, only))
        names = []
        for g in got["old"]:
            names += [n for n in g if n not in names]
        unit = got["old"][0][names[0]][2].replace("engine_", "") if names else "us"
        print(f"\n{program} ({a.rounds} rounds each, medians)\n")
        head = "".join(f" {c} before | {c} after |" for c in counters)
        print(f"| benchmark | before {unit} | after {unit} | change | ratio before | ratio after | change |{head}")
        print("|---|---:|---:|---:|---:|---:|---:|" + "---:|---:|" * len(counters))
        for n in names:
            t = {s: statistics.median(g[n][0] for g in got[s] if n in g) for s in got}
            q = {s: statistics.median(g[n][1] for g in got[s] if n in g) for s in got}
            change = 100.0 * (t["new"] / t["old"] - 1.0)
            qchange = 100.0 * (q["new"] / q["old"] - 1.0)
            worst = max(worst, qchange)
            cols = ""
            for c in counters:
                m = {s: statistics.median(g[n][3].get(c, 0.0) for g in got[s] if n in g) for s in got}
                cols += f" {m['old']:.4g} | {m['new']:.4g} |"
            print(f"| {n} | {t['old']:.4g} | {t['new']:.4g} | {change:+.1f}% "
                  f"| {q['old']:.3g} | {q['new']:.3g} | {qchange:+.1f}% |{cols}")
    print(f"\nlargest change of a ratio: {worst:+.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
