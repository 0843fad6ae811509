// The evaluation trap: a point where the objective, the constraints, the
// gradient, the Jacobian or the Hessian cannot be evaluated gives one line
// naming the function and the quantity, no results, and a usable problem.
exec(get_absolute_file_path("trap.sce") + "narvel_test.sci", -1);
nt_load();

// gw_trap: f = sqrt(x1) + x2^2, c1 = sqrt(x3) + 2 x2, c2 = x1 x2 + 3 x3.
[h, x0, bl, bu, v0, u6, u7] = ampl_init(nt_fixture("gw_trap"));
[h2, y0, u3, u4, u5, u6, u7] = ampl_init(NT_TMP + "/gw_trap");
xf = [-1; 1; 1];  // sqrt(x1) fails
xc = [1; 1; -1];  // sqrt(x3) fails; f is fine
xg = [0; 1; 1];   // sqrt(x1) = 0, its derivative fails
xJ = [1; 1; 0];   // sqrt(x3) = 0, its derivative fails; f, g, c are fine

// call, console text, the point made current first (for the Hessian)
cases = [
    "[f, c] = ampl_evalf(h, xf)", "ampl_evalf: trouble evaluating f", ""
    "[f, c] = ampl_evalf(h, xc)", "ampl_evalf: trouble evaluating c", ""
    "[g, J] = ampl_evalg(h, xg)", "ampl_evalg: trouble evaluating g", ""
    "[g, J] = ampl_evalg(h, xJ)", "ampl_evalg: trouble evaluating J", ""
    "[g, J] = ampl_eval_sp_g(h, xg)", "ampl_eval_sp_g: trouble evaluating g", ""
    "[g, J] = ampl_eval_sp_g(h, xJ)", "ampl_eval_sp_g: trouble evaluating J", ""
    "[r, c] = ampl_eval_spst_g_rc(h, xJ)", "ampl_eval_spst_g_rc: trouble evaluating J", ""
    "val = ampl_eval_spst_g_val(h, xJ)", "ampl_eval_spst_g_val: trouble evaluating J", ""
    "W = ampl_evalw(h, v0)", "ampl_evalw: trouble evaluating W", "xg"
    "W = ampl_eval_sp_w(h, v0)", "ampl_eval_sp_w: trouble evaluating W", "xg"
    "[r, c] = ampl_eval_spst_w_rc(h, v0)", "ampl_eval_spst_w_rc: trouble evaluating W", "xg"
    "val = ampl_eval_spst_w_val(h, v0)", "ampl_eval_spst_w_val: trouble evaluating W", "xg"
];
for k = 1:size(cases, 1)
    if cases(k, 3) <> "" then
        f = ampl_evalf(h, evstr(cases(k, 3)));
    end
    // Twice in a row, then on the other problem: each call is trapped.
    for pass = 1:3
        cmd = cases(k, 1);
        if pass == 3 then
            cmd = strsubst(cmd, "(h,", "(h2,");
            if cases(k, 3) <> "" then
                f = ampl_evalf(h2, evstr(cases(k, 3)));
            end
        end
        clear f c g J r val W
        nt_begin();
        ierr = execstr(cmd, "errcatch");
        txt = nt_end();
        msg = lasterror();
        nt_eq(txt, cases(k, 2) + NL, cmd + " (pass " + string(pass) + "): the trap message");
        nt_ok(ierr <> 0 & strindex(msg, "Wrong number of output argument") <> [], cmd + ": no results assigned (" + string(msg) + ")");
        nt_ok(~exists("f") & ~exists("c") & ~exists("g") & ~exists("W") & ~exists("r") & ~exists("val"), cmd + ": no variables made");
    end
    // A bare call prints the message and raises nothing.
    // (ampl_eval_spst_w_rc wants exactly two results.)
    bare = strsubst(cmd, part(cmd, 1:strindex(cmd, "=")), "");
    if strindex(cmd, "spst_w_rc") == [] then
        nt_prints(bare, cases(k, 2) + NL, cmd + ": bare call");
    end
    // The problem is usable at a good point afterwards.
    [f, c] = ampl_evalf(h, [4; 2; 9]);
    nt_close([f; c], [6; 7; 35], 1e-14, cmd + ": usable afterwards");
    W = ampl_evalw(h, [2; 3]);
    nt_close(W(1:2, 1:2), [-1/32 3; 3 2], 1e-14, cmd + ": Hessian usable afterwards");
end

// A failed value evaluation does not leave a good gradient behind: f fails
// at xf, then the gradient at xf fails too, then a good point works.
nt_prints("ampl_evalf(h, xf);", "ampl_evalf: trouble evaluating f" + NL, "f at xf");
nt_prints("ampl_evalg(h, xf);", "ampl_evalg: trouble evaluating g" + NL, "g at xf after f failed");
g = ampl_evalg(h, x0);
nt_close(g, [0.5; 2; 0], 1e-14, "g at x0 after the failures");

// Scratch memory is given back on the trapped way out: many trapped calls
// of the functions that take it do not grow the process.
function trapped_calls(n)
    for i = 1:n
        ampl_eval_sp_g(h, xJ);
        ampl_eval_spst_g_rc(h, xJ);
        ampl_evalf(h, xg);
        ampl_eval_sp_w(h, v0);
        try
            [r, c] = ampl_eval_spst_w_rc(h, v0);
        catch
        end
    end
endfunction
trapped_calls(2000);
before = nt_rss();
trapped_calls(10000);
grown = nt_rss() - before;
mprintf("resident memory grew by %d kB over 50000 trapped calls\n", grown);
nt_ok(grown < 96, "trapped calls give their scratch memory back (grew " + string(grown) + " kB)");
ampl_free(h);
ampl_free(h2);
nt_done();
