#!/usr/bin/env python3
"""Runs nldump on every corpus file: a file the ASL reads gives one JSON object
with arrays of the model's sizes (exit 0, or 2 when its evaluation fails at the
starting point, which only the models listed below may do, for the reason
given); a file it rejects gives a message on stderr and exit 1.  For a
text file, the listed operators are those of the file's own `o` lines and the
listed functions those of its `F` segments; the suffixes are those the
manifest names."""
import csv, json, os, re, subprocess, sys


def text_opcodes_and_funcs(path):
    """Opcodes of the `oN` lines and names of the `F` segments of a text .nl file."""
    ops, funcs = set(), []
    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")
    for line in lines[10:]:  # past the header
        m = re.match(r"o(\d+)", line)
        if m:
            ops.add(int(m.group(1)))
        m = re.match(r"F\d+ \d+ -?\d+ (\S+)", line)
        if m:
            funcs.append(m.group(1))
    return sorted(ops), funcs


# Models whose evaluation fails at the file's starting point (unset values 0).
START_FAILURES = {
    "ampl-mp/test.nl": "constraint 1: cannot evaluate log(0)",
    "minotaur/allfuns.nl": "constraint 2: cannot evaluate acosh(0)",
    "os/NLP_unbounded1_discrete.nl": "objective 1: cannot evaluate log(-0.5)",
    "os/muer.nl": "constraint 1: division by zero in 1.96009 / 0",
    "os/qptest.nl": "constraint 2: cannot evaluate log(0)",
    "couenne/log.nl": "objective 1: cannot evaluate log(0)",
    "shot/ncvx_max_div.nl": "objective 1: division by zero in 0 / 0",
    "shot/ncvx_min_div.nl": "objective 1: division by zero in 0 / 0",
    "shot/ncvx_max_ndiv.nl": "objective 1: cannot evaluate pow(0, -1)",
    "shot/ncvx_min_ndiv.nl": "objective 1: cannot evaluate pow(0, -1)",
    "scip/commonexpr2.nl": "defined variable 2: the derivative of sqrt is undefined at (0)",
}

nldump, corpus = sys.argv[1], sys.argv[2]
manifest = os.path.join(corpus, "MANIFEST.tsv")
if not os.path.exists(manifest):
    print("corpus absent: skipped")
    sys.exit(77)
bad = 0
with open(manifest, newline="") as f:
    rows = list(csv.DictReader(f, delimiter="\t"))
for row in rows:
    path = os.path.join(corpus, row["file"])
    r = subprocess.run([nldump, path], capture_output=True, text=True, timeout=120)
    if row["asl_reads"] != "yes":
        if r.returncode != 1 or not r.stderr.strip():
            print(f"{row['file']}: expected a read error, got exit {r.returncode}")
            bad += 1
        continue
    expected = 2 if row["file"] in START_FAILURES else 0
    if r.returncode != expected:
        print(f"{row['file']}: exit {r.returncode}, expected {expected}: {r.stderr.strip()[:200]}")
        bad += 1
        continue
    d = json.loads(r.stdout)
    n_var, n_con = int(row["n_var"]), int(row["n_con"])
    ok = (d["sizes"]["n_var"] == n_var and d["sizes"]["n_con"] == n_con
          and len(d["x0"]) == n_var and len(d["bl"]) == n_var and len(d["cu"]) == n_con
          and len(d["jacobian_structure"]["row"]) == d["sizes"]["nzc"])
    if r.returncode == 0:
        e = d["eval"]
        ok = ok and len(e["c"]) == n_con and len(e["g"]) == n_var \
            and len(e["jacobian"]) == d["sizes"]["nzc"] \
            and len(e["hessian"]["row"]) == len(e["hessian"]["val"])
    else:
        ok = ok and START_FAILURES[row["file"]] in d["eval"].get("error", "")
    if ok and row["format"] == "text":
        ops, funcs = text_opcodes_and_funcs(path)
        if d["operators"] != ops or d["funcs"] != funcs:
            print(f"{row['file']}: operators {d['operators']} / functions {d['funcs']}, "
                  f"the file has {ops} / {funcs}")
            bad += 1
            continue
    if ok and set(d["suffixes"]) != set(row["suffix_names"].split()):
        print(f"{row['file']}: suffixes {d['suffixes']}, the manifest lists {row['suffix_names']}")
        bad += 1
        continue
    if not ok:
        print(f"{row['file']}: output does not match the model's sizes")
        bad += 1
print(f"{len(rows) - bad} passed, {bad} failed")
sys.exit(1 if bad else 0)
