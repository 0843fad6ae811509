#!/usr/bin/env python3
"""Writes a dense QP as a text .nl file: one objective, the sum of c_ij x_i x_j over
every pair i <= j of n variables in [-1, 1] (a portfolio's shape), so that every row of
its Hessian is full; with K > 0, plus K defined variables, each the square of a linear
form over all n variables, in the objective too (the same dense rows met again and
again). For the Hessian set-up's dense rows (bench/README.md):

    python3 bench/dense_qp.py N OUT.nl [K]
"""
import sys


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: dense_qp.py N OUT.nl [K]")
    n, out = int(sys.argv[1]), sys.argv[2]
    k = int(sys.argv[3]) if len(sys.argv) == 4 else 0
    pairs = [(i, j) for i in range(n) for j in range(i, n)]
    with open(out, "w") as f:
        f.write("g3 1 1 0\n %d 0 1 0 0\n 0 1\n 0 0\n 0 %d 0\n 0 0 0 1\n 0 0 0 0 0\n 0 %d\n 0 0\n 0 0 %d 0 0\n"
                % (n, n, n, k))
        for d in range(k):
            f.write("V%d 0 0\no5\no54\n%d\n" % (n + d, n))
            f.write("".join("o2\nn%g\nv%d\n" % (0.01 * ((j * 7 + d * 3) % 11) - 0.05, j) for j in range(n)))
            f.write("n2\n")
        f.write("O0 0\no54\n%d\n" % (len(pairs) + k))
        for i, j in pairs:
            c = ((i * 31 + j * 17) % 13 - 6) / 7.0 or 0.5
            f.write("o2\nn%g\no5\nv%d\nn2\n" % (c, i) if i == j else "o2\nn%g\no2\nv%d\nv%d\n" % (c, i, j))
        f.write("".join("v%d\n" % (n + d) for d in range(k)))
        f.write("x%d\n" % n + "".join("%d 0.1\n" % j for j in range(n)))
        f.write("b\n" + "0 -1 1\n" * n)
        f.write("G0 %d\n" % n + "".join("%d 0\n" % j for j in range(n)))


if __name__ == "__main__":
    main()
