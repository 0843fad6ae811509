#!/usr/bin/env python3
"""Reports the tests that skipped in CTest runs, each with its reason.

    skipped_tests.py CORPUS JUNIT.xml...

JUNIT files are written by `ctest --output-junit`. When the model corpus is
present (CORPUS/MANIFEST.tsv exists), a skipped corpus test (its name or its
reason mentions the corpus) is a failure: exit status 1."""
import os, re, sys
import xml.etree.ElementTree as ET


def reason(out):
    """The skip message: GoogleTest's line after "Skipped", else the first
    line that says why (the scripts print "...: skipped")."""
    lines = [l.strip() for l in (out or "").splitlines()]
    for i, l in enumerate(lines):
        if l.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1]:
            return lines[i + 1]
    for l in lines:
        if re.search(r"skip", l, re.I) and not l.startswith("[") and l:
            return l
    return "no reason given"


corpus, files = sys.argv[1], sys.argv[2:]
have_corpus = os.path.exists(os.path.join(corpus, "MANIFEST.tsv"))
skipped = []
for f in files:
    run = os.path.basename(os.path.dirname(os.path.abspath(f)))
    for tc in ET.parse(f).getroot().iter("testcase"):
        if tc.find("skipped") is None:
            continue
        name = tc.get("name", "").split("  #")[0]
        why = reason(tc.findtext("system-out"))
        skipped.append((run, name, why, "corpus" in (name + why).lower()))

bar = "=" * 72
print(bar)
print(f"{len(skipped)} test(s) skipped" + (":" if skipped else "."))
for run, name, why, _ in skipped:
    print(f"  [{run}] {name}: {why}")
bad = [s for s in skipped if s[3]] if have_corpus else []
if bad:
    print(f"FAILED: the corpus is at {corpus}, yet {len(bad)} corpus test(s) skipped.")
elif not have_corpus and any(s[3] for s in skipped):
    print(f"WARNING: no corpus at {corpus}: {sum(s[3] for s in skipped)} corpus test(s) did not run (CI runs them).")
print(bar)
sys.exit(1 if bad else 0)
