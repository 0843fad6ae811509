#!/usr/bin/env python3
"""Lists the smooth continuous models of a folder of .nl files.

    smooth_models.py NLDUMP FOLDER MAXVARS OUT.tsv

A model qualifies when nldump reads it and it has at most MAXVARS variables, no
integer or binary variables, no complementarity conditions, no logical
constraints, no imported functions, no SOS sets, and only smooth operators in its
expressions (arithmetic, powers, sums and the elementary functions; no abs,
min, max, if-then-else, floor, ceil, round, mod, piecewise-linear terms, ...).
OUT.tsv gets one row per qualifying model: file (relative to FOLDER), n_var,
n_con, the sense of its first objective (min, max, or none).  Each model left
out is printed with the reason."""
import json, os, subprocess, sys

# + - * / ^ unary-minus, tanh tan sqrt sinh sin log10 log exp cosh cos atanh atan2
# atan asinh asin acosh acos, sum, logistic.
SMOOTH_OPS = {0, 1, 2, 3, 5, 16, *range(37, 55), 79}


def reason_left_out(d, maxvars):
    s = d["sizes"]
    if s["n_var"] > maxvars:
        return f"{s['n_var']} variables"
    if s["nbv"] + s["niv"] + s["nlvbi"] + s["nlvci"] + s["nlvoi"] > 0:
        return "integer variables"
    if s["n_cc"] > 0:
        return "complementarity"
    if s["n_lcon"] > 0:
        return "logical constraints"
    if d["funcs"]:
        return "imported functions"
    if "sosno" in d["suffixes"] or "ref" in d["suffixes"]:
        return "SOS sets (suffixes sosno, ref)"
    rough = [op for op in d["operators"] if op not in SMOOTH_OPS]
    if rough:
        return "non-smooth operators " + ",".join(f"o{op}" for op in rough)
    return None


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    nldump, folder, maxvars, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    files = []
    for top, _, names in os.walk(folder):
        files += [os.path.relpath(os.path.join(top, n), folder) for n in names if n.endswith(".nl")]
    rows = []
    for f in sorted(files):
        r = subprocess.run([nldump, os.path.join(folder, f)], capture_output=True, text=True,
                           timeout=120)
        if r.returncode not in (0, 2):
            print(f"  left out {f}: not readable")
            continue
        d = json.loads(r.stdout)
        why = reason_left_out(d, maxvars)
        if why:
            print(f"  left out {f}: {why}")
            continue
        sense = d["obj_sense"][0] if d["obj_sense"] else "none"
        rows.append(f"{f}\t{d['sizes']['n_var']}\t{d['sizes']['n_con']}\t{sense}\n")
    with open(out, "w") as o:
        o.write("file\tn_var\tn_con\tsense\n")
        o.writelines(rows)
    print(f"{len(rows)} smooth continuous models of {len(files)} in {folder}")


main()
