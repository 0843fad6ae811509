#!/usr/bin/env python3
"""Checks nlgen's models against the real ASL: for every family at a few small
sizes, text and binary, gjh_asl_json's sizes, bounds, starting point and
initial evaluations must match the generator's hand-written reference values.

usage: check_asl.py NLGEN GJH_ASL_JSON SCRATCH_DIR
"""
import json
import math
import os
import subprocess
import sys

FAMILIES = ["rosenbrock", "lsq", "control", "qp", "compl", "shared"]
SIZES = [4, 13, 40]


def close(a, b):
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= 1e-10 * max(1.0, abs(a), abs(b))


def compare(what, ref, got, errors):
    keys = set(ref) | set(got)
    for k in sorted(keys):
        a, b = ref.get(k, 0.0), got.get(k, 0.0)
        if isinstance(a, list):
            if len(a) != len(b) or not all(close(p, q) for p, q in zip(a, b)):
                errors.append(f"{what}[{k}]: reference {a}, ASL {b}")
        elif not close(a, b):
            errors.append(f"{what}[{k}]: reference {a}, ASL {b}")


def main():
    nlgen, gjh, scratch = sys.argv[1:4]
    os.makedirs(scratch, exist_ok=True)
    failures = 0
    for fam in FAMILIES:
        for size in SIZES:
            for binary in (False, True):
                stem = os.path.join(scratch, f"{fam}{size}{'b' if binary else 't'}")
                args = [nlgen, fam, str(size), stem + ".nl", "--ref", stem + ".ref.json"]
                if binary:
                    args.insert(4, "--binary")
                subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
                run = subprocess.run([gjh, stem + ".nl"], capture_output=True, text=True)
                errors = []
                if run.returncode != 0:
                    errors.append(f"gjh_asl_json failed: {run.stdout}{run.stderr}")
                else:
                    with open(stem + ".ref.json") as f:
                        ref = json.load(f)
                    with open(stem + ".json") as f:
                        asl = json.load(f)
                    st = asl["problem statistics"]
                    for key, ours in (("total no. of variables", "n_var"),
                                      ("total no. of constraints", "n_con"),
                                      ("no. of nonzeros in constraints' Jacobian", "nzc"),
                                      ("no. of nonzeros in all objective gradients", "nzo")):
                        if st[key] != ref[ours]:
                            errors.append(f"{key}: reference {ref[ours]}, ASL {st[key]}")
                    ev = asl["initial evaluations"]
                    obj = ev["objective function"]["0"]
                    compare("variable bounds", ref["variable bounds"], asl["variable bounds"], errors)
                    compare("constraint bounds", ref["constraint bounds"], asl["constraint bounds"], errors)
                    compare("primal", ref["primal"], asl["supplied starting points"]["primal"], errors)
                    compare("value", {"f": ref["value"]}, {"f": obj["value"]}, errors)
                    compare("gradient", ref["gradient"], obj["gradient"], errors)
                    compare("hessian", ref["hessian"], obj["lagrangian hessian"], errors)
                    compare("constraints", ref["constraints"], ev.get("constraints", {}), errors)
                    compare("jacobian", ref["jacobian"], ev.get("constraints' jacobian", {}), errors)
                name = os.path.basename(stem)
                if errors:
                    failures += 1
                    print(f"FAIL {name}")
                    for e in errors[:20]:
                        print("   ", e)
                else:
                    print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
