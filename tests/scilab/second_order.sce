// The Hessian of the Lagrangian, dense, sparse and as triplets, against
// hand-derived values; the point is the problem's most recent one.
exec(get_absolute_file_path("second_order.sce") + "narvel_test.sci", -1);
nt_load();
TOL = 1e-14;

// gw_trap: W = Hess(sqrt(x1) + x2^2) + y1 Hess(sqrt(x3)) + y2 Hess(x1 x2).
function W = trap_hessian(x, y)
    W = [-0.25 * x(1)^(-1.5), y(2), 0; y(2), 2, 0; 0, 0, -0.25 * y(1) * x(3)^(-1.5)];
endfunction

// The four forms agree with each other and with Wref.
function check_hessian(h, y, Wref, label)
    W = ampl_evalw(h, y);
    S = ampl_eval_sp_w(h, y);
    [irow, jcol] = ampl_eval_spst_w_rc(h, y);
    val = ampl_eval_spst_w_val(h, y);
    n = size(Wref, 1);
    nt_close(W, Wref, TOL, label + ": dense W");
    nt_eq(W, W', label + ": W is symmetric");
    nt_eq(typeof(S), "sparse", label + ": spW is sparse");
    nt_eq(size(S), [n n], label + ": spW is n_var x n_var");
    nt_eq(full(S), W, label + ": spW equals W");
    nt_eq(typeof(irow) + typeof(jcol), "int32int32", label + ": irow, jcol are int32");
    m = size(val, "*");
    nt_eq([size(irow, "*") size(jcol, "*")], [m m], label + ": triplets of one length");
    if m > 0 then
        r = double(irow); c = double(jcol);
        nt_eq(matrix(W(r + (c - 1) * n), -1, 1), val, label + ": W(irow(k), jcol(k)) = val(k)");
        d = diff(c);
        nt_ok(and(d >= 0), label + ": jcol never decreases");
        nt_ok(and(diff(r)(d == 0) > 0), label + ": irow increases within a column");
        P = sparse([r c], ones(m, 1), [n n]);
        nt_eq(full(P), full(P'), label + ": the pattern has both triangles");
        nt_ok(modulo(sum(r <> c), 2) == 0, label + ": an even number of off-diagonal triplets");
        nt_eq(full(sparse([r c], val, [n n])), W, label + ": the triplets rebuild W");
    end
endfunction

[h, x0, bl, bu, v0, u6, u7] = ampl_init(nt_fixture("gw_trap"));
// Before any evaluation: at the starting point.
check_hessian(h, v0, trap_hessian(x0, v0), "gw_trap at X0");
// After an evaluation: at that point.
x = [4; 2; 9];
f = ampl_evalf(h, x);
check_hessian(h, [2; 3], trap_hessian(x, [2; 3]), "gw_trap after ampl_evalf");
[r1, c1] = ampl_eval_spst_w_rc(h, [2; 3]);
g = ampl_evalg(h, [0.25; 1; 4]);
check_hessian(h, [-1; 0.5], trap_hessian([0.25; 1; 4], [-1; 0.5]), "gw_trap after ampl_evalg");
nt_eq(double([r1 c1]), [1 1; 2 1; 1 2; 2 2; 3 3], "the pattern: the true nonzeros, column by column");
// The pattern depends neither on the point nor on the multipliers.
[r2, c2] = ampl_eval_spst_w_rc(h, [0; 0]);
nt_eq(list(r2, c2), list(r1, c1), "same pattern for other x and v = 0");
val = ampl_eval_spst_w_val(h, [-1; 0.5]);
W = trap_hessian([0.25; 1; 4], [-1; 0.5]);
nt_close(val, W(double(r1) + (double(c1) - 1) * 3), TOL, "an earlier pattern pairs with later values");
S = ampl_eval_sp_w(h, [-1; 0.5]);
[ij, sv] = spget(S);
nt_eq(size(sv, "*"), size(val, "*"), "spW stores as many entries as there are triplets");
nt_eq(double([c1 r1]), ij, "spW stores the entries in the order of the triplets");
nt_eq(sv, val, "spW stores the values of the triplets");

// Multipliers that are not n_con reals never reach the engine.
WRONG_SIZE = ": Wrong size for input argument #2: 2 elements expected.";
WRONG_TYPE = ": Wrong type for input argument #2: A real vector expected.";
bads = list(1, [1; 2; 3], []);
types = list([1; 2] + %i, int8([1; 2]), [%t; %f], sparse([1; 2]), ["1"; "2"], ones(2, 2));
fns = ["W = ampl_evalw", "W = ampl_eval_sp_w", "[r, c] = ampl_eval_spst_w_rc", "val = ampl_eval_spst_w_val"];
for fn = fns
    name = stripblanks(part(fn, strindex(fn, "=") + 1:length(fn)));
    for k = 1:length(bads)
        vb = bads(k);
        nt_raises(fn + "(h, vb)", 999, name + WRONG_SIZE, name + ": wrong size " + string(k));
    end
    for k = 1:length(types)
        vb = types(k);
        nt_raises(fn + "(h, vb)", 999, name + WRONG_TYPE, name + ": wrong type " + string(k));
    end
end
ampl_free(h);

// No constraints: v is empty; the objective's Hessian at X0 = 0.
[h, x0, bl, bu, v0, u6, u7] = ampl_init(nt_fixture("gw_nocon"));
check_hessian(h, [], diag([2 1 0]), "gw_nocon");
f = ampl_evalf(h, [3; 2; 1]);
check_hessian(h, v0, diag([2 exp(2) 0]), "gw_nocon after ampl_evalf");
ampl_free(h);

// No objective: the constraints' part only.
[h, x0, u3, u4, u5, u6, u7] = ampl_init(nt_fixture("gw_noobj"));
check_hessian(h, 3, [0 3; 3 0], "gw_noobj");
ampl_free(h);

// Linear: zero everywhere, no entries.
[h, x0, u3, u4, u5, u6, u7] = ampl_init(nt_fixture("gw_linear"));
check_hessian(h, [1; 1], zeros(4, 4), "gw_linear");
S = ampl_eval_sp_w(h, [1; 1]);
nt_eq(nnz(S), 0, "gw_linear: spW has no entries");
[irow, jcol] = ampl_eval_spst_w_rc(h, [1; 1]);
val = ampl_eval_spst_w_val(h, [1; 1]);
nt_eq(list(typeof(irow), typeof(jcol), size(irow, "*"), size(jcol, "*"), val), list("int32", "int32", 0, 0, []), "gw_linear: empty triplets");
ampl_free(h);
// A dense Hessian with more elements than a Scilab matrix holds is refused
// before anything is evaluated; the sparse form works.
n = 46341;
j = string(0:n-1)';
hdr = ["g3 1 1 0"; " " + string(n) + " 0 1 0 0"; " 0 1"; " 0 0"; " 0 " + string(n) + " 0"; " 0 0 0 1"; ..
       " 0 0 0 0 0"; " 0 " + string(n); " 0 0"; " 0 0 0 0 0"];
terms = matrix([emptystr(n, 1) + "o5", "v" + j, emptystr(n, 1) + "n2"]', -1, 1);    // sum of x_j^2
lines = [hdr; "O0 0"; "o54"; string(n); terms; "b"; emptystr(n, 1) + "3"; "G0 " + string(n); j + " 0"];
mputl(lines, NT_TMP + "/gw_wide.nl");
[h, x0, u3, u4, v0, u6, u7] = ampl_init(NT_TMP + "/gw_wide");
nt_raises("W = ampl_evalw(h, v0)", 999, ..
    "ampl_evalw: Can not create a 46341 x 46341 result: more elements than a Scilab matrix holds.", ..
    "ampl_evalw on 46341 variables");
S = ampl_eval_sp_w(h, v0);
nt_eq(nnz(S), n, "wide model: the sparse Hessian has its diagonal");
ampl_free(h);
nt_done();
