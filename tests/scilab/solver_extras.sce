// What a solver asks beyond the fifteen functions: ampl_get_info (sense,
// objective in use, names, kinds, suffixes), ampl_set_objective,
// ampl_get_suffix, the Hessian at an explicit point, and the .sol file's
// solve result number and suffixes.
exec(get_absolute_file_path("solver_extras.sce") + "narvel_test.sci", -1);
nt_load();
TOL = 1e-14;

// gw_multi: objective 1 (x0 - 1)^2 minimized, objective 2 x0 - (x1 - 2)^2
// maximized, constraint x0 x1 <= 4; suffixes sstatus (variables [1 3],
// constraints [2]), zl (real, variables [0 1.5]), nprob (problem, 7).
stub = nt_fixture("gw_multi");
mputl(["x"; "y"], stub + ".col");
mputl(["prod"; "dist"; "gain"], stub + ".row");
[h, x0, bl, bu, v0, cl, cu] = ampl_init(stub);
info = ampl_get_info(h);
nt_eq(typeof(info), "st", "ampl_get_info gives a struct");
nt_eq(info.file, stub + ".nl", "file");
nt_eq([info.n_var info.n_con info.n_obj info.n_lcon info.nzc info.nzo info.n_cc], [2 1 2 0 2 3 0], "sizes");
nt_eq(info.obj_sense, ["min"; "max"], "obj_sense");
nt_eq(info.objective, 1, "objective 1 in use");
nt_eq(info.var_names, ["x"; "y"], "var_names from the .col file");
nt_eq(info.con_names, "prod", "con_names from the .row file");
nt_eq(info.obj_names, ["dist"; "gain"], "obj_names after the constraints in the .row file");
nt_eq(info.var_kind, ["continuous"; "continuous"], "var_kind");
nt_eq(info.var_nonlinear, [%t; %t], "var_nonlinear");
nt_eq(info.con_nonlinear, %t, "con_nonlinear");
nt_eq(info.con_kind, "upper", "con_kind");
nt_eq(info.suffixes.name, ["sstatus"; "zl"; "sstatus"; "nprob"], "suffix names");
nt_eq(info.suffixes.kind, ["variable"; "variable"; "constraint"; "problem"], "suffix kinds");

// Names without their files: AMPL's defaults; a short file names what it has.
deletefile(stub + ".col");
mputl("prod", stub + ".row");
[h2, u1, u2, u3, u4, u5, u6] = ampl_init(stub);
i2 = ampl_get_info(h2);
nt_eq(list(i2.var_names, i2.con_names, i2.obj_names), list(["_svar[1]"; "_svar[2]"], "prod", ["_sobj[1]"; "_sobj[2]"]), "default names");
ampl_free(h2);

// Variable and constraint kinds of other models.
kinds = list( ..
    list("gw_nlvint", ["continuous"; "integer"; "continuous"; "integer"; "integer"; "continuous"; "integer"; "integer"; "integer"; "continuous"], ..
         [%t; %t; %t; %t; %t; %t; %t; %t; %t; %f], ["upper"; "range"]), ..
    list("gw_compl", [], [], ["complementarity"; "lower"; "complementarity"; "complementarity"]), ..
    list("gw_trap", [], [], ["upper"; "equality"]), ..
    list("gw_nocon", [], [], []));
for k = 1:length(kinds)
    m = kinds(k);
    [p, u1, u2, u3, u4, u5, u6] = ampl_init(nt_fixture(m(1)));
    ip = ampl_get_info(p);
    if m(2) <> [] then
        nt_eq(ip.var_kind, m(2), m(1) + ": var_kind");
        nt_eq(ip.var_nonlinear, m(3), m(1) + ": var_nonlinear");
    end
    nt_eq(ip.con_kind, m(4), m(1) + ": con_kind");
    ampl_free(p);
end
[p, u1, u2, u3, u4, u5, u6] = ampl_init(nt_fixture("gw_kinds"));
ip = ampl_get_info(p);
t = ampl_get_type(p);
nt_eq(ip.var_kind(strindex(t, "b")), emptystr(size(strindex(t, "b"), "*"), 1) + "binary", "gw_kinds: linear binaries");
nt_eq(ip.var_kind(strindex(t, "i")), "integer", "gw_kinds: the linear integer");
ampl_free(p);

// The objective in use: every evaluation follows it.
x = [0.5; 0.5];
[f, c] = ampl_evalf(h, x);
nt_close([f; c], [0.25; 0.25], TOL, "objective 1: f, c");
nt_close(ampl_evalg(h, x), [-1; 0], TOL, "objective 1: g");
nt_close(ampl_evalw(h, 0), [2 0; 0 0], TOL, "objective 1: W");
ampl_set_objective(h, 2);
nt_eq(ampl_get_info(h).objective, 2, "objective 2 in use");
[f, c] = ampl_evalf(h, x);
nt_close([f; c], [-1.75; 0.25], TOL, "objective 2: f, c");
[g, J] = ampl_evalg(h, x);
nt_close(g, [1; 3], TOL, "objective 2: g");
nt_close(ampl_evalw(h, 0), [0 0; 0 -2], TOL, "objective 2: W");
nt_close(full(ampl_eval_sp_w(h, 1)), [0 1; 1 -2], TOL, "objective 2: sparse W with the constraint");
[r, cc] = ampl_eval_spst_w_rc(h, 1);
val = ampl_eval_spst_w_val(h, 1);
nt_close(full(sparse(double([r cc]), val, [2 2])), [0 1; 1 -2], TOL, "objective 2: triplets");
E = ": Wrong value for input argument #2: an objective from 1 to 2 expected.";
for bad = ["3", "0", "-1"]
    nt_raises("ampl_set_objective(h, " + bad + ")", 999, "ampl_set_objective" + E, "objective " + bad);
end
nt_raises("ampl_set_objective(h, 1.5)", 999, "ampl_set_objective: Wrong value for input argument #2: An integer value expected.", "objective 1.5");
nt_raises("ampl_set_objective(h, [1 2])", 999, "ampl_set_objective: Wrong type for input argument #2: A real scalar expected.", "two objectives");
nt_eq(ampl_get_info(h).objective, 2, "a refused choice keeps the objective");
[p, u1, u2, u3, u4, u5, u6] = ampl_init(nt_fixture("gw_noobj"));
ampl_set_objective(p, 0);
ampl_set_objective(p, 1);
nt_eq(ampl_get_info(p).objective, 0, "no objective: none in use");
nt_raises("ampl_set_objective(p, 2)", 999, "ampl_set_objective: Wrong value for input argument #2: the model has no objective: 0 or 1 expected.", "no objective: 2");
nt_eq(ampl_evalf(p, [2; 3]), 0, "no objective: f = 0");
ampl_free(p);
ampl_set_objective(h, 1);

// Suffixes, by name and, where the name is on several kinds of items, kind.
nt_eq(ampl_get_suffix(h, "sstatus", "variable"), [1; 3], "sstatus on variables");
nt_eq(ampl_get_suffix(h, "sstatus", "constraint"), 2, "sstatus on constraints");
nt_eq(ampl_get_suffix(h, "zl"), [0; 1.5], "a real suffix, zero where the file gives none");
nt_eq(ampl_get_suffix(h, "nprob"), 7, "a problem suffix is a scalar");
nt_raises("ampl_get_suffix(h, ''sstatus'')", 999, "ampl_get_suffix: the model has suffixes sstatus on several kinds of items: give the kind as argument #3.", "ambiguous name");
nt_raises("ampl_get_suffix(h, ''absent'')", 999, "ampl_get_suffix: the model has no suffix absent.", "unknown suffix");
nt_raises("ampl_get_suffix(h, ''zl'', ''objective'')", 999, "ampl_get_suffix: the model has no suffix zl on its objectives.", "suffix of another kind");
nt_raises("ampl_get_suffix(h, ''zl'', ''var'')", 999, "ampl_get_suffix: Wrong value for input argument #3: ""variable"", ""constraint"", ""objective"" or ""problem"" expected.", "unknown kind");
nt_raises("ampl_get_suffix(h, 1)", 999, "ampl_get_suffix: Wrong type for input argument #2: A single string expected.", "a number for the name");

// The Hessian at an explicit point, with a weight on the objective: the
// same structure and order as ampl_eval_spst_w_rc, whatever the last point.
// Objective 1: sigma diag(2, 0) + v [0 1; 1 0].
f = ampl_evalf(h, [3; 3]);
W = ampl_eval_sp_w_at(h, x, 2, -1);
nt_close(full(W), [-2 2; 2 0], TOL, "sp_w_at with sigma = -1");
[r1, c1] = ampl_eval_spst_w_rc(h, 2);
[r2, c2, v2] = ampl_eval_spst_w_at(h, [9; 9], 2, 0.5);
nt_eq(list(r2, c2), list(r1, c1), "spst_w_at: the structure of spst_w_rc");
nt_close(full(sparse(double([r2 c2]), v2, [2 2])), [1 2; 2 0], TOL, "spst_w_at with sigma = 0.5");
nt_close(full(ampl_eval_sp_w_at(h, x, 0)), [2 0; 0 0], TOL, "sp_w_at: sigma defaults to 1");

// gw_trap: a point the model rejects does not move the explicit-point Hessian.
[t, tx, u1, u2, u3, u4, u5] = ampl_init(nt_fixture("gw_trap"));
f = ampl_evalf(t, [4; 2; 9]);
Wgood = full(ampl_eval_sp_w(t, [2; 3]));
nt_raises_start("f = ampl_evalf(t, [-1; 1; 1])", 10000, "ampl_evalf: trouble evaluating f: ", "a rejected point");
nt_close(full(ampl_eval_sp_w_at(t, [4; 2; 9], [2; 3])), Wgood, TOL, "sp_w_at is not moved by the rejected point");
[r, cc, vv] = ampl_eval_spst_w_at(t, [4; 2; 9], [2; 3]);
nt_close(full(sparse(double([r cc]), vv, [3 3])), Wgood, TOL, "spst_w_at likewise");
nt_raises_start("W = ampl_eval_sp_w_at(t, [-1; 1; 1], [2; 3])", 10000, "ampl_eval_sp_w_at: trouble evaluating W: ", "sp_w_at at a point that fails");
nt_raises("W = ampl_eval_sp_w_at(t, [1; 1], [2; 3])", 999, "ampl_eval_sp_w_at: Wrong size for input argument #2: 3 elements expected.", "sp_w_at: a short point");
nt_raises("W = ampl_eval_sp_w_at(t, [4; 2; 9], [2; 3], ''s'')", 999, "ampl_eval_sp_w_at: Wrong type for input argument #4: A real scalar expected.", "sp_w_at: a string weight");
ampl_free(t);

// Products at an explicit point, against the matrices they stand for.
[t, tx, u1, u2, u3, u4, u5] = ampl_init(NT_TMP + "/gw_trap");
for xt = list([4; 2; 9], [0.25; -3; 16])
    y = [2; -3]; d = [1; -0.5; 2]; wc = [0.5; 4];
    [g, J] = ampl_evalg(t, xt);
    W = full(ampl_eval_sp_w_at(t, xt, y));
    nt_close(ampl_eval_hv(t, xt, y, d), W * d, TOL, "hv = W d");
    nt_close(ampl_eval_hv(t, xt, y, d, -2), full(ampl_eval_sp_w_at(t, xt, y, -2)) * d, TOL, "hv with sigma = -2");
    nt_close(ampl_eval_jv(t, xt, d), J * d, TOL, "jv = J d");
    nt_close(ampl_eval_jtv(t, xt, wc), J' * wc, TOL, "jtv = J'' w");
end
// The products make x the current point: the Hessian that follows is there.
f = ampl_evalf(t, [4; 2; 9]);
hv = ampl_eval_hv(t, [0.25; -3; 16], [0; 0], [1; 0; 0]);
nt_close(ampl_evalw(t, [0; 0]), full(ampl_eval_sp_w_at(t, [0.25; -3; 16], [0; 0])), TOL, "hv made its x current");
jv = ampl_eval_jv(t, [4; 2; 9], [1; 0; 0]);
nt_close(ampl_evalw(t, [0; 0]), full(ampl_eval_sp_w_at(t, [4; 2; 9], [0; 0])), TOL, "jv made its x current");
nt_raises_start("hv = ampl_eval_hv(t, [0; 1; 1], [1; 1], [1; 1; 1])", 10000, "ampl_eval_hv: trouble evaluating W: objective 1: ", "hv where sqrt''s derivative fails");
nt_raises_start("jv = ampl_eval_jv(t, [1; 1; 0], [1; 1; 1])", 10000, "ampl_eval_jv: trouble evaluating J: constraint 1: ", "jv where sqrt''s derivative fails");
nt_raises_start("jtv = ampl_eval_jtv(t, [1; 1; -1], [1; 1])", 10000, "ampl_eval_jtv: trouble evaluating J: constraint 1: ", "jtv where sqrt fails");
nt_close(ampl_eval_jtv(t, [4; 2; 9], [1; 1]), [2; 6; 3 + 1/6], TOL, "usable after the failures");
nt_raises("hv = ampl_eval_hv(t, [4; 2; 9], [1; 1], [1; 1])", 999, "ampl_eval_hv: Wrong size for input argument #4: 3 elements expected.", "hv: a short direction");
nt_raises("jtv = ampl_eval_jtv(t, [4; 2; 9], 1)", 999, "ampl_eval_jtv: Wrong size for input argument #3: 2 elements expected.", "jtv: short weights");
ampl_free(t);
// A model without constraints: jv is empty, jtv is zero.
[t, tx, u1, u2, u3, u4, u5] = ampl_init(nt_fixture("gw_nocon"));
nt_eq(ampl_eval_jv(t, [1; 2; 3], [1; 1; 1]), [], "no constraints: jv = []");
nt_eq(ampl_eval_jtv(t, [1; 2; 3], []), [0; 0; 0], "no constraints: jtv = 0");
nt_close(ampl_eval_hv(t, [1; 2; 3], [], [1; 1; 1]), [2; exp(2); 0], TOL, "no constraints: hv");
ampl_free(t);

// The README's matrix-free Newton-CG over ampl_eval_hv solves lsq3000.
copyfile(getenv("NARVEL_TEST_SOURCE") + "/demos/models/lsq3000.nl", NT_TMP + "/lsq3000.nl");
setenv("NEWTON_CG_MODEL", NT_TMP + "/lsq3000.nl");
ierr = execstr("exec(getenv(''NARVEL_TEST_SOURCE'') + ''/demos/newton_cg.sce'', -1)", "errcatch");
nt_ok(ierr == 0, "newton_cg.sce runs");
nt_ok(f < 1e-14 & it < 30, "newton_cg.sce reaches the optimum 0 (f = " + string(f) + " after " + string(it) + " iterations)");
sl = mgetl(NT_TMP + "/lsq3000.sol");
nt_eq(sl($), "objno 0 0", "newton_cg.sce: the .sol says solved");

// The .sol file with AMPL's solve result number (the objno line names the
// objective in use, from 0) and integer suffixes.
sol = stub + ".sol";
ampl_write_sol(h, "solved", [1; 2], 0.5, 0);
s = mgetl(sol);
nt_eq(s($), "objno 0 0", "the objno line with the solve result");
ampl_set_objective(h, 2);
ampl_write_sol(h, "limit", [1; 2], 0.5, 400, struct("var_sstatus", [1; 3], "con_sstatus", int32(2)));
s = mgetl(sol);
k = find(s == "objno 1 400");
nt_ok(k <> [], "objective 2 and the iteration limit (" + strcat(s, "|") + ")");
nt_eq(s(k + 1:$), ["suffix 0 2 8 0 0"; "sstatus"; "0 1"; "1 3"; "suffix 1 1 8 0 0"; "sstatus"; "0 2"], "the suffix sections");
deletefile(sol);
bad = [
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 1.5)", "ampl_write_sol: Wrong value for input argument #5: An integer value expected."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, ''x'')", "ampl_write_sol: Wrong type for input argument #5: A real scalar expected."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 0, 1)", "ampl_write_sol: Wrong type for input argument #6: A struct expected."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 0, struct(''sstatus'', [1; 2]))", "ampl_write_sol: Wrong value for input argument #6: field sstatus: a name var_NAME or con_NAME expected (NAME one word)."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 0, struct(''var_a b'', [1; 2]))", "ampl_write_sol: Wrong value for input argument #6: field var_a b: a name var_NAME or con_NAME expected (NAME one word)."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 0, [struct(''var_s'', [1; 2]), struct(''var_s'', [1; 2])])", "ampl_write_sol: Wrong size for input argument #6: A single struct expected, not a struct array."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 0, struct(''var_s'', int64([1; 2])))", "ampl_write_sol: Wrong value for input argument #6: field var_s: 2 integer values expected (doubles, or int32, within +-2147483647)."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 0, struct(''var_s'', [1; 2; 3]))", "ampl_write_sol: Wrong value for input argument #6: field var_s: 2 integer values expected (doubles, or int32, within +-2147483647)."
    "ampl_write_sol(h, ''m'', [1; 2], 0.5, 0, struct(''con_s'', 0.5))", "ampl_write_sol: Wrong value for input argument #6: field con_s: 1 integer values expected (doubles, or int32, within +-2147483647)."
];
for k = 1:size(bad, 1)
    nt_raises(bad(k, 1), 999, bad(k, 2), bad(k, 1));
    nt_ok(~isfile(sol), bad(k, 1) + ": nothing written");
end
nt_raises_start("ampl_write_sol(h, ''m'', [1; 2], 0.5, -2)", 999, "ampl_write_sol: ", "a solve result below -1");
nt_ok(~isfile(sol), "a solve result below -1: nothing written");
ampl_free(h);
nt_done();
