// The demo solvers on small models that real ones are made of: a start outside
// the bounds, a range row, a fixed variable, a row without bounds, equations
// and inequalities together, a maximization, an infeasible model, an iteration
// limit; each outcome must reach the result and the .sol file's message.
//
//   scilab-cli -nb -f tests/scilab/demo_robust.sce     (exit status 0 = pass)

exec(get_absolute_file_path("demo_robust.sce") + "narvel_test.sci", -1);
nt_load();
// The solvers come with the project's loader (CTest's loader has the gateway
// only), over the library under test wherever the build folder is.
if ~exists("narvel_ipm") then
    setenv("NARVEL_LIBRARY", getenv("NARVEL_TEST_LIBRARY"));
    exec(getenv("NARVEL_TEST_SOURCE") + "/loader.sce", -1);
end

// Writes the lines of a text .nl file to NT_TMP/name.nl; returns its path.
function nl = rb_model(name, lines)
    if ~isdir(NT_TMP) then mkdir(NT_TMP); end
    nl = NT_TMP + "/" + name + ".nl";
    mputl(lines, nl);
endfunction

// The message of a text .sol file: its lines up to the first empty one.
function msg = rb_sol_message(solfile)
    t = mgetl(solfile);
    k = find(t == "");
    msg = strcat(t(1:k(1) - 1), " ");
endfunction

function rb_check_outcome(r, status, lo, hi, label)
    nt_eq(r.status, status, label + ": status");
    nt_ok(r.solve_result_num >= lo & r.solve_result_num <= hi, ..
          label + ": solve_result_num " + string(r.solve_result_num));
    msg = rb_sol_message(r.solfile);
    nt_ok(strindex(msg, status) <> [] & strindex(msg, "solve_result_num " + string(r.solve_result_num)) <> [], ..
          label + ": the .sol message names the outcome (" + msg + ")");
endfunction

quiet = struct("verbose", %f);

// min (x1 - 3)^2 + (x2 + 1)^2,  1 <= x1 <= 5,  -5 <= x2 <= -2, from (0, 0):
// both coordinates start outside their bounds.
nl = rb_model("outside", ["g3 1 1 0 # start outside the bounds"; " 2 0 1 0 0"; " 0 1"; " 0 0"; ..
    " 0 2 0"; " 0 0 0 1"; " 0 0 0 0 0"; " 0 2"; " 0 0"; " 0 0 0 0 0"; ..
    "O0 0"; "o0"; "o5"; "o0"; "v0"; "n-3"; "n2"; "o5"; "o0"; "v1"; "n1"; "n2"; ..
    "x2"; "0 0"; "1 0"; "b"; "0 1 5"; "0 -5 -2"; "k1"; "0"; "G0 2"; "0 0"; "1 0"]);
r = narvel_ipm(nl, quiet);
rb_check_outcome(r, "optimal", 0, 99, "start outside the bounds");
nt_close(r.x, [3; -2], 1e-7, "start outside the bounds: x");
nt_close(r.f, 1, 1e-7, "start outside the bounds: f");
ro = narvel_optim(nl, quiet);
rb_check_outcome(ro, "optimal", 0, 99, "start outside the bounds, optim");
nt_close(ro.x, [3; -2], 1e-6, "start outside the bounds, optim: x");

// min x1^2 + x2^2 + x3 x1 with x3 fixed at 2 and the rows
//   1 <= x1 + x2 <= 2 (range), x1 - x2 free, x2 - x3 = -1, 3 x1 - x2 <= 5.
// So x2 = 1 and min x1^2 + 2 x1 + 1 over 0 <= x1 <= 1: x = (0, 1, 2), f = 1,
// AMPL duals y = (2, 0, 0, 0) (grad f = J' y on the free variables).
nl = rb_model("mix", ["g3 1 1 0 # ranges, fixed variable, free row, equation"; ..
    " 3 4 1 1 1"; " 0 1"; " 0 0"; " 0 3 0"; " 0 0 0 1"; " 0 0 0 0 0"; " 8 3"; " 0 0"; ..
    " 0 0 0 0 0"; "C0"; "n0"; "C1"; "n0"; "C2"; "n0"; "C3"; "n0"; ..
    "O0 0"; "o54"; "3"; "o5"; "v0"; "n2"; "o5"; "v1"; "n2"; "o2"; "v2"; "v0"; ..
    "x3"; "0 0"; "1 0"; "2 2"; "r"; "0 1 2"; "3"; "4 -1"; "1 5"; "b"; "3"; "3"; "4 2"; ..
    "k2"; "3"; "7"; "J0 2"; "0 1"; "1 1"; "J1 2"; "0 1"; "1 -1"; "J2 2"; "1 1"; "2 -1"; ..
    "J3 2"; "0 3"; "1 -1"; "G0 3"; "0 0"; "1 0"; "2 0"]);
r = narvel_ipm(nl, quiet);
rb_check_outcome(r, "optimal", 0, 99, "range, fixed, free row, equation");
nt_close(r.x, [0; 1; 2], 1e-7, "range, fixed, free row, equation: x");
nt_close(r.f, 1, 1e-7, "range, fixed, free row, equation: f");
nt_close(r.v, [2; 0; 0; 0], 1e-6, "range, fixed, free row, equation: duals");
[asl, x0, bl, bu, v0, cl, cu] = ampl_init(nl);
nt_ok(narvel_kkt_residual(asl, r.x, r.v, bl, bu, cl, cu, "min") <= 1e-7, ..
      "range, fixed, free row, equation: KKT residual");
// Wrong duals show in the residual.
nt_ok(narvel_kkt_residual(asl, r.x, [1; 0; 0; 0], bl, bu, cl, cu, "min") >= 0.1, ..
      "KKT residual of wrong duals");
ampl_free(asl);

// max 4 - (x - 1)^2 s.t. x <= 0.5: x = 0.5, f = 3.75, AMPL dual +1 (raising the
// bound raises the maximum).
nl = rb_model("maximize", ["g3 1 1 0 # a maximization"; " 1 1 1 0 0"; " 0 1"; " 0 0"; ..
    " 0 1 0"; " 0 0 0 1"; " 0 0 0 0 0"; " 1 1"; " 0 0"; " 0 0 0 0 0"; "C0"; "n0"; ..
    "O0 1"; "o1"; "n4"; "o5"; "o0"; "v0"; "n-1"; "n2"; "x1"; "0 0"; "r"; "1 0.5"; "b"; "3"; ..
    "k0"; "J0 1"; "0 1"; "G0 1"; "0 0"]);
r = narvel_ipm(nl, struct("verbose", %f, "sense", "max"));
rb_check_outcome(r, "optimal", 0, 99, "maximization");
nt_close(r.x, 0.5, 1e-7, "maximization: x");
nt_close(r.f, 3.75, 1e-7, "maximization: f");
nt_close(r.v, 1, 1e-6, "maximization: dual");

// min x s.t. x^2 <= -1 has no feasible point.
nl = rb_model("infeasible", ["g3 1 1 0 # infeasible"; " 1 1 1 0 0"; " 1 0"; " 0 0"; ..
    " 1 0 0"; " 0 0 0 1"; " 0 0 0 0 0"; " 1 1"; " 0 0"; " 0 0 0 0 0"; ..
    "C0"; "o5"; "v0"; "n2"; "O0 0"; "n0"; "x1"; "0 3"; "r"; "1 -1"; "b"; "3"; "k0"; ..
    "J0 1"; "0 0"; "G0 1"; "0 1"]);
r = narvel_ipm(nl, quiet);
rb_check_outcome(r, "infeasible", 200, 299, "infeasible model");

// max x s.t. x >= 0 has no maximum.
nl = rb_model("unbounded", ["g3 1 1 0 # unbounded"; " 1 0 1 0 0"; " 0 0"; " 0 0"; ..
    " 0 0 0"; " 0 0 0 1"; " 0 0 0 0 0"; " 0 1"; " 0 0"; " 0 0 0 0 0"; ..
    "O0 1"; "n0"; "b"; "2 0"; "k0"; "G0 1"; "0 1"]);
r = narvel_ipm(nl, struct("verbose", %f, "sense", "max"));
rb_check_outcome(r, "unbounded", 300, 399, "unbounded model");

// The iteration limit.
copyfile(getenv("NARVEL_TEST_SOURCE") + "/demos/models/hs071.nl", NT_TMP + "/limit.nl");
r = narvel_ipm(NT_TMP + "/limit.nl", struct("verbose", %f, "maxiter", 3));
rb_check_outcome(r, "iteration limit", 400, 499, "iteration limit");
nt_eq(r.iters, 3, "iteration limit: iterations");
ro = narvel_optim(NT_TMP + "/outside.nl", struct("verbose", %f, "maxiter", 2));
rb_check_outcome(ro, "iteration limit", 400, 499, "iteration limit, optim");

// The table shows iteration, objective, violation, dual infeasibility, step.
[txt, ierr, msg] = nt_run("r = narvel_ipm(""" + NT_TMP + "/mix.nl"")");
nt_ok(ierr == 0, "verbose solve: " + msg);
nt_ok(strindex(txt, "iter       objective    inf_pr    inf_du") <> [] & strindex(txt, "alpha_pr") <> [], ..
      "verbose solve: the table''s heading");

// The corpus runner fails a model that misses its known optimum or its expected
// outcome, and passes known failures.
T = ascii(9);
mputl(["file" + T + "n_var" + T + "n_con" + T + "sense"; "outside.nl" + T + "2" + T + "0" + T + "min"; ..
       "infeasible.nl" + T + "1" + T + "1" + T + "min"], NT_TMP + "/list.tsv");
cases = ["1", "infeasible", "", "T", "right optimum and outcome";
         "1.5", "infeasible", "", "F", "wrong optimum";
         "1", "unbounded", "", "F", "wrong outcome";
         "1.5", "infeasible", "known failure", "T", "known failure"];
for k = 1:size(cases, 1)
    mputl(["file" + T + "optimum" + T + "source" + T + "expect" + T + "reason";
           "outside.nl" + T + cases(k, 1) + T + "by hand" + T + cases(k, 3) + T + "";
           "infeasible.nl" + T + "" + T + "" + T + cases(k, 2) + T + ""], NT_TMP + "/known.tsv");
    ierr = execstr("[res, cok] = narvel_run_corpus(NT_TMP + ""/list.tsv"", NT_TMP, NT_TMP + ""/runs"", NT_TMP + ""/known.tsv"");", "errcatch");
    nt_ok(ierr == 0, "corpus runner, " + cases(k, 5) + ": " + lasterror());
    if ierr == 0 then
        nt_eq(cok, cases(k, 4) == "T", "corpus runner, " + cases(k, 5));
    end
end

// The corpus's HS71 (start 0, outside 1 <= x <= 5; a range row) reaches its optimum.
hs71 = NT_CORPUS + "/os/hs71.nl";
if NT_CORPUS <> "" & isfile(hs71) then
    copyfile(hs71, NT_TMP + "/hs71.nl");
    r = narvel_ipm(NT_TMP + "/hs71.nl", quiet);
    rb_check_outcome(r, "optimal", 0, 99, "corpus hs71");
    nt_close(r.f, 17.0140173, 1e-8, "corpus hs71: objective");
end

nt_done();
