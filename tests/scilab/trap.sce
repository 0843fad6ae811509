// The evaluation trap: a point where the objective, the constraints, the
// gradient, the Jacobian or the Hessian cannot be evaluated raises error
// 10000 naming the function, the quantity and the cause; nothing is printed,
// nothing assigned, and the problem stays usable.
exec(get_absolute_file_path("trap.sce") + "narvel_test.sci", -1);
nt_load();

// gw_trap: f = sqrt(x1) + x2^2, c1 = sqrt(x3) + 2 x2, c2 = x1 x2 + 3 x3.
[h, x0, bl, bu, v0, u6, u7] = ampl_init(nt_fixture("gw_trap"));
[h2, y0, u3, u4, u5, u6, u7] = ampl_init(NT_TMP + "/gw_trap");
xf = [-1; 1; 1];  // sqrt(x1) fails
xc = [1; 1; -1];  // sqrt(x3) fails; f is fine
xg = [0; 1; 1];   // sqrt(x1) = 0, its derivative fails
xJ = [1; 1; 0];   // sqrt(x3) = 0, its derivative fails; f, g, c are fine

VAL = "cannot evaluate sqrt(-1) (computing the value)";
DER = "the derivative of sqrt is undefined at (0) (computing the ";
// call, the error message, the point made current first (for the Hessian)
cases = [
    "[f, c] = ampl_evalf(h, xf)", "ampl_evalf: trouble evaluating f: objective 1: " + VAL, ""
    "[f, c] = ampl_evalf(h, xc)", "ampl_evalf: trouble evaluating c: constraint 1: " + VAL, ""
    "f = ampl_evalf(h, xc)", "ampl_evalf: trouble evaluating c: constraint 1: " + VAL, ""
    "[g, J] = ampl_evalg(h, xg)", "ampl_evalg: trouble evaluating g: objective 1: " + DER + "gradient)", ""
    "[g, J] = ampl_evalg(h, xJ)", "ampl_evalg: trouble evaluating J: constraint 1: " + DER + "Jacobian)", ""
    "[g, J] = ampl_eval_sp_g(h, xg)", "ampl_eval_sp_g: trouble evaluating g: objective 1: " + DER + "gradient)", ""
    "[g, J] = ampl_eval_sp_g(h, xJ)", "ampl_eval_sp_g: trouble evaluating J: constraint 1: " + DER + "Jacobian)", ""
    "[r, c] = ampl_eval_spst_g_rc(h, xJ)", "ampl_eval_spst_g_rc: trouble evaluating J: constraint 1: " + DER + "Jacobian)", ""
    "val = ampl_eval_spst_g_val(h, xJ)", "ampl_eval_spst_g_val: trouble evaluating J: constraint 1: " + DER + "Jacobian)", ""
    "W = ampl_evalw(h, v0)", "ampl_evalw: trouble evaluating W: objective 1: " + DER + "Hessian)", "xg"
    "W = ampl_eval_sp_w(h, v0)", "ampl_eval_sp_w: trouble evaluating W: objective 1: " + DER + "Hessian)", "xg"
    "[r, c] = ampl_eval_spst_w_rc(h, v0)", "ampl_eval_spst_w_rc: trouble evaluating W: objective 1: " + DER + "Hessian)", "xg"
    "val = ampl_eval_spst_w_val(h, v0)", "ampl_eval_spst_w_val: trouble evaluating W: objective 1: " + DER + "Hessian)", "xg"
];
for k = 1:size(cases, 1)
    if cases(k, 3) <> "" then
        f = ampl_evalf(h, evstr(cases(k, 3)));
    end
    // Twice in a row, then on the other problem, then as a bare call: each
    // is trapped.
    for pass = 1:4
        cmd = cases(k, 1);
        if pass == 3 then
            cmd = strsubst(cmd, "(h,", "(h2,");
            if cases(k, 3) <> "" then
                f = ampl_evalf(h2, evstr(cases(k, 3)));
            end
        end
        if pass == 4 then
            cmd = strsubst(cmd, part(cmd, 1:strindex(cmd, "=")), "");
        end
        clear f c g J r val W
        nt_raises(cmd, 10000, cases(k, 2), cmd + " (pass " + string(pass) + ")");
        nt_ok(~exists("f") & ~exists("c") & ~exists("g") & ~exists("W") & ~exists("r") & ~exists("val"), cmd + ": no variables made");
    end
    // The problem is usable at a good point afterwards.
    [f, c] = ampl_evalf(h, [4; 2; 9]);
    nt_close([f; c], [6; 7; 35], 1e-14, cmd + ": usable afterwards");
    W = ampl_evalw(h, [2; 3]);
    nt_close(W(1:2, 1:2), [-1/32 3; 3 2], 1e-14, cmd + ": Hessian usable afterwards");
end

// A failed value evaluation does not leave a good gradient behind: f fails
// at xf, then the gradient at xf fails too, then a good point works.
nt_raises_start("ampl_evalf(h, xf);", 10000, "ampl_evalf: trouble evaluating f: ", "f at xf");
nt_raises_start("ampl_evalg(h, xf);", 10000, "ampl_evalg: trouble evaluating g: ", "g at xf after f failed");
g = ampl_evalg(h, x0);
nt_close(g, [0.5; 2; 0], 1e-14, "g at x0 after the failures");

// The Hessian functions use the most recent point passed to an evaluation,
// also one that was then rejected.
f = ampl_evalf(h, [4; 2; 9]);
nt_raises_start("f = ampl_evalf(h, xc)", 10000, "ampl_evalf: trouble evaluating c: ", "c fails at xc");
W = ampl_evalw(h, [0; 0]);
nt_close(W(1, 1), -1/4, 1e-14, "the Hessian is taken at the rejected point xc");

// The line search of the README: a step that cannot be evaluated is halved.
function [x, tries] = line_search(p, x, d)
    t = 1; tries = 0; ok = %f;
    while ~ok
        tries = tries + 1;
        try
            [f, c] = ampl_evalf(p, x + t * d);
            ok = %t;
        catch
            [msg, code] = lasterror();
            if code <> 10000 then
                error(msg, code);  // not a rejected point: a real error
            end
            t = t / 2;
        end
    end
    x = x + t * d;
endfunction
[xs, tries] = line_search(h, [1; 1; 1], [-3; 0; 0]);
nt_close(xs, [0.25; 1; 1], 1e-15, "the line search halves the step twice");
nt_eq(tries, 3, "three trial points");
[txt, ierr, msg] = nt_run("line_search(h, [1; 1], [1; 1])");
nt_ok(ierr == 999, "a wrong argument is not taken for a rejected point (" + msg + ")");

// Trapped calls leave nothing behind: many of them do not grow the process.
function trapped_calls(n)
    for i = 1:n
        for cmd = ["[g, J] = ampl_eval_sp_g(h, xJ)", "[r, c] = ampl_eval_spst_g_rc(h, xJ)", ..
                   "f = ampl_evalf(h, xg)", "W = ampl_eval_sp_w(h, v0)", "[r, c] = ampl_eval_spst_w_rc(h, v0)"]
            execstr(cmd, "errcatch");
        end
    end
endfunction
trapped_calls(2000);
before = nt_rss();
trapped_calls(10000);
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 50000 trapped calls\n", grown);
nt_ok(grown < 96, "trapped calls leave nothing behind (grew " + string(grown) + " kB)");
ampl_free(h);
ampl_free(h2);
nt_done();
