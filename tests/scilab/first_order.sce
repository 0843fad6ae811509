// Function values, gradients and Jacobians (dense, sparse, triplets) against
// hand-derived values, and the pairing of the three Jacobian forms.
exec(get_absolute_file_path("first_order.sce") + "narvel_test.sci", -1);
nt_load();
TOL = 1e-14;

// gw_trap: f = sqrt(x1) + x2^2, c1 = sqrt(x3) + 2 x2, c2 = x1 x2 + 3 x3.
function [f, c, g, J] = trap_ref(x)
    f = sqrt(x(1)) + x(2)^2;
    c = [sqrt(x(3)) + 2 * x(2); x(1) * x(2) + 3 * x(3)];
    g = [0.5 / sqrt(x(1)); 2 * x(2); 0];
    J = [0, 2, 0.5 / sqrt(x(3)); x(2), x(1), 3];
endfunction

// The Jacobian forms at x agree with each other and with Jref.
function check_jacobian(h, x, Jref, label)
    [g, J] = ampl_evalg(h, x);
    [g2, S] = ampl_eval_sp_g(h, x);
    [irow, jcol] = ampl_eval_spst_g_rc(h, x);
    val = ampl_eval_spst_g_val(h, x);
    nt_close(J, Jref, TOL, label + ": dense Jacobian");
    nt_eq(g2, g, label + ": the two gradients");
    nt_eq(typeof(S), "sparse", label + ": spJac is sparse");
    nt_eq(size(S), [size(J, 2) size(J, 1)], label + ": spJac is n_var x n_con");
    nt_eq(full(S), J', label + ": spJac is the transpose of Jac");
    nt_eq(typeof(irow) + typeof(jcol), "int32int32", label + ": irow, jcol are int32");
    n = size(val, "*");
    nt_eq([size(irow, "*") size(jcol, "*")], [n n], label + ": triplets of one length");
    if n > 0 then
        r = double(irow); c = double(jcol);
        nt_eq(matrix(J(r + (c - 1) * size(J, 1)), -1, 1), val, label + ": Jac(irow(k), jcol(k)) = val(k)");
        d = diff(c);
        nt_ok(and(d >= 0), label + ": jcol never decreases");
        nt_ok(and(diff(r)(d == 0) > 0), label + ": irow increases within a column");
        nt_eq(full(sparse([r c], val, size(J))), J, label + ": the triplets rebuild Jac");
        nt_eq(full(sparse([c r], val, size(S))), full(S), label + ": swapped, they rebuild spJac");
    end
endfunction

[h, x0, bl, bu, v0, u6, u7] = ampl_init(nt_fixture("gw_trap"));
pts = list(x0, [4; 2; 9], [0.25; -3; 16]);
for k = 1:length(pts)
    x = pts(k);
    [fr, cr, gr, Jr] = trap_ref(x);
    [f, c] = ampl_evalf(h, x);
    nt_close(f, fr, TOL, "gw_trap f at point " + string(k));
    nt_close(c, cr, TOL, "gw_trap c at point " + string(k));
    [g, J] = ampl_evalg(h, x);
    nt_close(g, gr, TOL, "gw_trap g at point " + string(k));
    check_jacobian(h, x, Jr, "gw_trap point " + string(k));
end
// A row vector is a vector too.
[f, c] = ampl_evalf(h, [4 2 9]);
nt_close(f, 6, TOL, "x as a row");
// The structure does not depend on the point.
[r1, c1] = ampl_eval_spst_g_rc(h, x0);
[r2, c2] = ampl_eval_spst_g_rc(h, [4; 2; 9]);
nt_eq(list(r1, c1), list(r2, c2), "same structure at two points");
nt_eq(double([r1 c1]), [2 1; 1 2; 2 2; 1 3; 2 3], "the structure, column by column");
// Triplets from one call pair with values from a later call.
val = ampl_eval_spst_g_val(h, [0.25; -3; 16]);
[fr, cr, gr, Jr] = trap_ref([0.25; -3; 16]);
nt_close(val, Jr(double(r1) + (double(c1) - 1) * 2), TOL, "pattern pairs with later values");

// Arguments that are not n_var reals never reach the engine.
WRONG_SIZE = ": Wrong size for input argument #2: 3 elements expected.";
WRONG_TYPE = ": Wrong type for input argument #2: A real vector expected.";
bads = list([1; 2], [1; 2; 3; 4], []);
types = list([1; 2; 3] + %i, int32([1; 2; 3]), [%t; %f; %t], sparse([1; 2; 3]), ["1"; "2"; "3"], ones(3, 3), [1 2; 3 4]);
fns = ["ampl_evalf", "ampl_evalg", "ampl_eval_sp_g", "ampl_eval_spst_g_rc", "ampl_eval_spst_g_val"];
for fn = fns
    for k = 1:length(bads)
        xb = bads(k);
        nt_raises(fn + "(h, xb)", 999, fn + WRONG_SIZE, fn + ": wrong size " + string(k));
    end
    for k = 1:length(types)
        xb = types(k);
        nt_raises(fn + "(h, xb)", 999, fn + WRONG_TYPE, fn + ": wrong type " + string(k));
    end
end
nt_close(ampl_evalf(h, x0), 2, TOL, "usable after the refusals");
ampl_free(h);

// gw_linear: a listed coefficient 0 stays in the structure; variable 4 is in
// no constraint.
[h, x0, u3, u4, u5, u6, u7] = ampl_init(nt_fixture("gw_linear"));
x = [1; 2; 3; 4];
[f, c] = ampl_evalf(h, x);
nt_close([f; c], [7; 1; 1], TOL, "gw_linear f, c");
Jr = [1 0 0 0; 0 2 -1 0];
check_jacobian(h, x, Jr, "gw_linear");
[irow, jcol] = ampl_eval_spst_g_rc(h, x);
val = ampl_eval_spst_g_val(h, x);
nt_eq(double([irow jcol]), [1 1; 1 2; 2 2; 2 3], "gw_linear: the zero entry is listed");
nt_eq(val, [1; 0; 2; -1], "gw_linear: its value is 0");
[g, S] = ampl_eval_sp_g(h, x);
[ij, sv, mn] = spget(S);
nt_eq(mn, [4 2], "gw_linear: spJac size");
nt_ok(~or(ij(:, 1) == 4), "gw_linear: the row of variable 4 is empty");
nt_close(g, [3; 0; 0; 1], TOL, "gw_linear g");
ampl_free(h);

// gw_nocon: empty Jacobian in every form.
[h, x0, u3, u4, u5, u6, u7] = ampl_init(nt_fixture("gw_nocon"));
[f, c] = ampl_evalf(h, x0);
nt_close(f, 2, TOL, "gw_nocon f at 0");
nt_eq(c, [], "gw_nocon c is empty");
[g, J] = ampl_evalg(h, x0);
nt_close(g, [-2; 1; 4], TOL, "gw_nocon g at 0");
nt_eq(J, [], "gw_nocon Jac is empty");
[g, S] = ampl_eval_sp_g(h, [1; 1; 1]);
nt_close(g, [0; exp(1); 4], TOL, "gw_nocon g at 1");
nt_eq(typeof(S), "sparse", "gw_nocon spJac is sparse");
nt_eq(nnz(S), 0, "gw_nocon spJac has no entries");
[irow, jcol] = ampl_eval_spst_g_rc(h, x0);
val = ampl_eval_spst_g_val(h, x0);
nt_eq(list(typeof(irow), typeof(jcol), size(irow, "*"), size(jcol, "*"), val), list("int32", "int32", 0, 0, []), "gw_nocon triplets are empty");
ampl_free(h);

// gw_noobj: objective 0 and a zero gradient.
[h, x0, u3, u4, u5, u6, u7] = ampl_init(nt_fixture("gw_noobj"));
[f, c] = ampl_evalf(h, [2; 3]);
nt_eq(f, 0, "no objective: f = 0");
nt_close(c, 8, TOL, "no objective: c");
[g, J] = ampl_evalg(h, [2; 3]);
nt_eq(g, [0; 0], "no objective: g = 0");
check_jacobian(h, [2; 3], [4 2], "gw_noobj");
[g, S] = ampl_eval_sp_g(h, [2; 3]);
nt_eq(g, [0; 0], "no objective: sparse g = 0");
ampl_free(h);

// Every first-order function makes x the current point, with constraints
// and without: the Hessian that follows is the one taken right after
// ampl_evalf at that point (both models' Hessians depend on the point:
// sqrt(x1) in gw_trap, exp(x2) in gw_nocon).
firsts = ["f = ampl_evalf(p, y)", "g = ampl_evalg(p, y)", "g = ampl_eval_sp_g(p, y)", ..
          "r = ampl_eval_spst_g_rc(p, y)", "val = ampl_eval_spst_g_val(p, y)"];
models = list(list("gw_trap", [4; 2; 9], [0.25; 1; 1], [0; 0]), list("gw_nocon", [1; 1; 1], [2; 0.5; 3], []));
for m = 1:length(models)
    md = models(m);
    [p, u1, u2, u3, u4, u5, u6] = ampl_init(nt_fixture(md(1)));
    f = ampl_evalf(p, md(3));
    Wref = ampl_evalw(p, md(4));
    for k = 1:size(firsts, "*")
        f = ampl_evalf(p, md(2));  // another point first
        y = md(3);
        execstr(firsts(k));
        nt_eq(ampl_evalw(p, md(4)), Wref, md(1) + ": " + firsts(k) + " makes y the current point");
    end
    ampl_free(p);
end
nt_done();
