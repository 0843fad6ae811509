#!/usr/bin/env python3
"""Splits Scilab .sci files into one file per function, for genlib.

    split_functions.py OUTDIR FILE.sci...

A Scilab 6 library makes public only the function named like its file, so a
file holding several functions that call each other across files is split:
OUTDIR/NAME.sci gets the function NAME with the comment lines right above it
(and, for the function named like its source file, that file's opening
comments).  Only functions, comments and blank lines may stand at a file's top
level; anything else, a function without its endfunction, or two functions of
one name, is an error.
"""
import re
import sys
from pathlib import Path

FUNCTION = re.compile(r"^function\b(?:[^=(]*=)?\s*([A-Za-z_%#!$?][A-Za-z0-9_#!$?]*)")
END = re.compile(r"^endfunction\b")
COMMENT = re.compile(r"^\s*//")


def split(path):
    """The functions of one file: a list of (name, lines)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    out, pending, header, body, name = [], [], None, None, None
    for number, line in enumerate(lines, 1):
        if body is not None:
            body.append(line)
            if END.match(line):
                out.append((name, body))
                body = None
            continue
        m = FUNCTION.match(line)
        if m:
            name, body = m.group(1), pending + [line]
            if header is None:
                header = []
            pending = []
        elif COMMENT.match(line):
            pending.append(line)
        elif line.strip() == "":
            if header is None and pending:
                header = pending
            pending = []
        else:
            sys.exit(f"{path}:{number}: not a function, a comment or a blank line")
    if body is not None:
        sys.exit(f"{path}: function {name} has no endfunction")
    header = header or []
    return [(n, (header + [""] if n == path.stem and header else []) + b) for n, b in out]


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: split_functions.py OUTDIR FILE.sci...")
    outdir = Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    seen = {}
    for arg in sys.argv[2:]:
        src = Path(arg)
        for name, body in split(src):
            if name in seen:
                sys.exit(f"{src}: function {name} is also in {seen[name]}")
            seen[name] = src
            origin = f"// {name}: from {src.parent.name}/{src.name}, one function per file for genlib."
            (outdir / f"{name}.sci").write_text("\n".join([origin] + body) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
