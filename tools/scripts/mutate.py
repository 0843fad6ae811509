#!/usr/bin/env python3
"""Plants small faults, one at a time, in a scratch copy of the tree and runs the
whole suite without the model corpus against each: every fault must fail at
least one test. Run by hand (it takes about a minute per fault), not in CI:

    python3 tools/scripts/mutate.py [--work DIR] [--jobs N] [--only NAME ...]

The table below gives, per fault: a name, the file, the text replaced (it must
stand exactly once in the file), the replacement, and what it breaks. The
report is a markdown table of the faults and the tests that caught each; the
exit status is 1 when a fault went uncaught (or a pattern no longer matches).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FAULTS = [
    ("swapped-short",
     "src/asl/nl_input.h",
     "        if (swap_) std::reverse(raw, raw + sizeof(T));",
     "        if (swap_ && sizeof(T) != 2) std::reverse(raw, raw + sizeof(T));",
     "16-bit s constants of byte-swapped binary files are not swapped"),
    ("free-keeps-problem",
     "src/host/host_handle.cpp",
     "    if (ProblemValue* h = dynamic_cast<ProblemValue*>(arg)) release(h->owner());",
     "    (void)arg;",
     "ampl_free leaves the problem alive: its copies keep evaluating"),
    ("binary-sol-duals-reversed",
     "src/asl/write_sol.cpp",
     "        for (int i = 0; i < nd; ++i) put_raw<double>(r, y[i]);",
     "        for (int i = nd - 1; i >= 0; --i) put_raw<double>(r, y[i]);",
     "the binary .sol lists the duals in reverse order"),
    ("size-nlvbi-nlvci",
     "src/gateway/sci_ampl/description.cpp",
     "asl->nlvbi, asl->nlvci,",
     "asl->nlvci, asl->nlvbi,",
     "ampl_get_size swaps nlvbi and nlvci"),
    ("div-second-partial",
     "src/asl/op_rules.h",
     "        D[1] = -q / y;",
     "        D[1] = 0;",
     "the partial of a quotient in its divisor is dropped"),
    ("sin-derivative-sign",
     "src/asl/op_rules.h",
     "    static bool d1(double x, double, double& d) { return d = std::cos(x), true; }",
     "    static bool d1(double x, double, double& d) { return d = -std::cos(x), true; }",
     "the derivative of sin has the wrong sign"),
    ("upper-bound-as-lower",
     "src/asl/nl_grammar.h",
     "            case '1':\n                u = in_.real();",
     "            case '1':\n                l = in_.real();",
     "a text bound line of code 1 (upper bound) is read as a lower bound"),
    ("hessian-same-slot-pairs",
     "src/asl/hes_setup.cpp",
     "ho + hidx, -1, -1, (dbl ? 2 : 1) * E[x].c * E[y].c",
     "ho + hidx, -1, -1, E[x].c * E[y].c",
     "a cross second partial whose two operands are one variable is not doubled (the Hessian diagonal)"),
    ("jacobian-order",
     "src/asl/nl_build.cpp",
     "[&next](cgrad& g, int32_t var) { g.goff = next[size_t(var)]++; }",
     "[&next, cs](cgrad& g, int32_t var) { g.goff = cs[var + 1] - 1 - (next[size_t(var)]++ - cs[var]); }",
     "the Jacobian's entries within a column run by decreasing constraint"),
    ("log-failure-swallowed",
     "src/asl/op_rules.h",
     "    NARVEL_FINITE_VALUE(std::log)",
     "    static bool value(double x, double& r) { return r = std::log(x), true; }",
     "log of a negative number or of 0 is not reported as a failure"),
    ("no-current-point",
     "src/gateway/sci_ampl/first_order.cpp",
     "    if (n_con == 0) {\n        xknown(h->asl, const_cast<real*>(x));\n        return true;\n    }\n    return evaluate(call, h, [&](Trap& t) { t.jacval(x, val); });",
     "    if (n_con == 0) return true;\n    return evaluate(call, h, [&](Trap& t) { t.jacval(x, val); });",
     "ampl_eval_spst_g_val on a model without constraints does not make x the current point"),
    ("pow-exponent-partial",
     "src/asl/op_rules.h",
     "        D[0] = y * std::pow(x, y - 1);\n        D[1] = r * lx;",
     "        D[0] = y * std::pow(x, y - 1);\n        D[1] = 0;",
     "the partial of a^b in its exponent is dropped"),
    ("shared-sums-ignore-numbers",
     "src/asl/shared_sums.cpp",
     "    return nd.op == op::var ? uint64_t(uint32_t(nd.index)) : std::bit_cast<uint64_t>(nd.value());",
     "    return nd.op == op::var ? uint64_t(uint32_t(nd.index)) : 0;",
     "two long sums that differ only in a number are computed as one"),
    ("shared-sum-not-a-reference",
     "src/asl/eval_compile.cpp",
     "        } else if (const int32_t j = shared.dv(m, v, self); j >= 0) {\n            out.push_back(j);",
     "        } else if (const int32_t j = shared.dv(m, v, self); j >= 0) {\n            (void)j;",
     "a defined variable that reads a repeated sum may be computed before the sum"),
    ("dense-row-pairs-not-merged",
     "src/asl/hes_setup.cpp",
     "            if (r > 0 && (lo(e) != lo(e0) || hi(e) != hi(e0))) ++nrun;",
     "            if (r > 0) ++nrun;",
     "a pair of two variables reached several times in dense rows is listed as many entries"),
    ("dense-row-pair-listed-twice",
     "src/asl/hes_setup.cpp",
     "        if ((ax ? na.deg : nb.deg) <= kScan) {",
     "        if ((ax ? na.deg : nb.deg) <= kScan && (ax ? nb.deg : na.deg) <= kScan) {",
     "a pair already in a short list is taken for a new one when its other variable has many partners"),
    ("dense-row-recent-pair-unchecked",
     "src/asl/hes_setup.cpp",
     "                if (r.key == key) {  // met again: from now on through the map",
     "                if (r.id != -1) {",
     "a pair of dense rows takes the id of another pair of the same hash"),
    ("dense-row-pair-not-merged-with-listed",
     "src/asl/hes_setup.cpp",
     "        for (size_t e = n; e < m; ++e) id_of_run[run[e]] = p.leaf_pair[e - n];\n",
     "",
     "a pair of dense rows listed again after the elimination is two entries of the structure"),
]


def run(cmd, cwd, log):
    with open(log, "w") as f:
        return subprocess.run(cmd, cwd=cwd, stdout=f, stderr=subprocess.STDOUT).returncode


def failed_tests(log):
    names, on = [], False
    with open(log, errors="replace") as f:
        for line in f:
            if line.startswith("The following tests FAILED"):
                on = True
                continue
            if on:
                m = re.match(r"\s+\d+ - (\S+)", line)
                if m:
                    names.append(m.group(1))
                elif line.strip():
                    on = False
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", help="scratch folder (default: a new temporary one)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", nargs="*", help="names of the faults to plant")
    args = ap.parse_args()
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.abspath(__file__)), check=True).stdout.strip()
    work = args.work or tempfile.mkdtemp(prefix="narvel-mutate-")
    src = os.path.join(work, "src-tree")
    build = os.path.join(work, "build")
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], capture_output=True, text=True,
                           cwd=top, check=True).stdout.split("\n")
    for rel in filter(None, files):
        if not os.path.isfile(os.path.join(top, rel)):
            continue
        dst = os.path.join(src, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(os.path.join(top, rel), dst)
    print(f"mutate: scratch copy in {src}", flush=True)
    jobs = str(args.jobs)
    cfg = ["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DNARVEL_BENCH=OFF",
           "-DNARVEL_CORPUS=" + os.path.join(work, "no-corpus")]
    if run(cfg, work, os.path.join(work, "configure.log")):
        sys.exit("mutate: cmake failed (configure.log)")

    def build_and_test(tag):
        if run(["cmake", "--build", build, "-j" + jobs], work, os.path.join(work, tag + ".build.log")):
            return None
        run(["ctest", "--test-dir", build, "-j" + jobs], work, os.path.join(work, tag + ".test.log"))
        return failed_tests(os.path.join(work, tag + ".test.log"))

    base = build_and_test("baseline")
    if base is None or base:
        sys.exit(f"mutate: the unmutated tree does not pass: {base}")
    rows, missed = [], 0
    for name, rel, find, repl, what in FAULTS:
        if args.only and name not in args.only:
            continue
        path = os.path.join(src, rel)
        text = open(path).read()
        if text.count(find) != 1:
            rows.append((name, what, "PATTERN NOT FOUND"))
            missed += 1
            continue
        open(path, "w").write(text.replace(find, repl))
        print(f"mutate: {name} ...", flush=True)
        caught = build_and_test(name)
        open(path, "w").write(text)
        if caught is None:
            rows.append((name, what, "does not build"))
            missed += 1
        elif not caught:
            rows.append((name, what, "NOT CAUGHT"))
            missed += 1
        else:
            shown = ", ".join(caught[:6]) + (f" (+{len(caught) - 6} more)" if len(caught) > 6 else "")
            rows.append((name, what, f"{len(caught)}: {shown}"))
    build_and_test("restored")
    print("\n| fault | what it breaks | tests that caught it |\n|---|---|---|")
    for r in rows:
        print(f"| {r[0]} | {r[1]} | {r[2]} |")
    print(f"\n{len(rows) - missed} of {len(rows)} faults caught (scratch tree: {work})")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
