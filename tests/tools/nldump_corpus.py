#!/usr/bin/env python3
"""Runs nldump on every corpus file: a file the ASL reads gives one JSON object
with arrays of the model's sizes (exit 0, or 2 when its evaluation fails at the
starting point); a file it rejects gives a message on stderr and exit 1."""
import csv, json, os, subprocess, sys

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
    if r.returncode not in (0, 2):
        print(f"{row['file']}: exit {r.returncode}: {r.stderr.strip()[:200]}")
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
        ok = ok and "error" in d["eval"]
    if not ok:
        print(f"{row['file']}: output does not match the model's sizes")
        bad += 1
print(f"{len(rows) - bad} passed, {bad} failed")
sys.exit(1 if bad else 0)
