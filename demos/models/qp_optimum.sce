// Optimum of the generated model qp5000.nl (tools/nlgen family "qp", 500 blocks of
// 10 variables), computed block by block with Scilab's active-set QP solver
// qpsolve, from the family's definition rather than from the .nl file:
//   min sum_b 0.5 x_b' (s_b Q0) x_b + c' x   s.t.  sum(x_b) = 1, x >= 0,
//   Q0(i,j) = 4 + 0.1 i on the diagonal, 1/(1+|i-j|) off it (i, j from 0),
//   s_b = 1 + 0.25 (b mod 5),  c_j = 0.1 (j mod 7) - 0.3 (b, j from 0).
//   scilab-cli -nb -f demos/models/qp_optimum.sce
K = 10; B = 500;
Q0 = zeros(K, K);
for i = 0:K-1
    for j = 0:K-1
        if i == j then Q0(i+1, j+1) = 4 + 0.1 * i; else Q0(i+1, j+1) = 1 / (1 + abs(i - j)); end
    end
end
fstar = 0;
for b = 0:B-1
    Q = (1 + 0.25 * modulo(b, 5)) * Q0;
    c = 0.1 * modulo(K * b + (0:K-1)', 7) - 0.3;
    [x, iact, iter, f] = qpsolve(Q, c, ones(1, K), 1, zeros(K, 1), [], 1);
    fstar = fstar + f;
end
mprintf("qp5000 optimum %.12f\n", fstar);
exit
