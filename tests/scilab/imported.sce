// Imported functions: ampl_init loads the function libraries that AMPLFUNC
// names when it is called (setenv before it works), so that models calling
// them evaluate as the real ASL evaluates them; without the library the
// load fails with an error naming the function. A function's own failure is
// a trapped evaluation failure with its message.
exec(get_absolute_file_path("imported.sce") + "narvel_test.sci", -1);
nt_load();
AF = getenv("NARVEL_TEST_AMPLFUNC", "");
FUNCLIB = getenv("NARVEL_TEST_FUNCLIB", "");
if ~isfile(AF + "/amplfunc.so") | ~isfile(AF + "/hyp.nl") then
    mprintf("no sample function library at %s: skipped\n", AF);
    exit(77);
end
if ~isdir(NT_TMP) then
    mkdir(NT_TMP);
end
hyp = NT_TMP + "/hyp";
copyfile(AF + "/hyp.nl", hyp + ".nl");

// Without AMPLFUNC (CTest unsets it), or with a library that lacks the function.
NOTHERE = "ampl_init: " + hyp + ".nl: line 13: imported function hypot is not available: no library provides it (";
nt_raises_start("[h, x, bl, bu, v, cl, cu] = ampl_init(hyp)", E_REFUSED, NOTHERE + "AMPLFUNC is not set", "without AMPLFUNC");
setenv("AMPLFUNC", FUNCLIB);
nt_raises_start("[h, x, bl, bu, v, cl, cu] = ampl_init(hyp)", E_REFUSED, NOTHERE + "library tried: " + FUNCLIB + ")", "a library without hypot");
setenv("AMPLFUNC", NT_TMP + "/nothing.so");
nt_raises_start("[h, x, bl, bu, v, cl, cu] = ampl_init(hyp)", E_REFUSED, "ampl_init: " + hyp + ".nl: line 11: imported function hypot: the library " + NT_TMP + "/nothing.so cannot be opened", "a library that is not there");

// With it: hyp.nl as the ASL evaluates it (hyp.nl.gjh.json, hyp.nl.gjh-y1.json).
setenv("AMPLFUNC", AF + "/amplfunc.so");
[h, x, bl, bu, v, cl, cu] = ampl_init(hyp);
nt_eq(x, [3; 4], "x0");
[f, c] = ampl_evalf(h, x);
nt_close([f; c], [16.9705627484771; 5], 1e-9, "f and c");
[g, J] = ampl_evalg(h, x);
nt_close(g, [2.82842712474619; 4.24264068711929], 1e-9, "g");
nt_close(J, [0.6 0.8], 1e-9, "J");
nt_close(ampl_evalw(h, 0), [0.471404520791032 0.707106781186547; 0.707106781186547 0], 1e-9, "W, multiplier 0");
W1 = [0.599404520791032 0.611106781186547; 0.611106781186547 0.072];
nt_close(ampl_evalw(h, 1), W1, 1e-9, "W, multiplier 1");
nt_close(ampl_eval_sp_w(h, 1), W1, 1e-9, "sparse W, multiplier 1");
[r, cc] = ampl_eval_spst_w_rc(h, 1);
nt_eq(double([r cc]), [1 1; 2 1; 1 2; 2 2], "the Hessian structure: the dense block of the call");
nt_close(ampl_eval_hv(h, x, 1, [1; -1]), W1 * [1; -1], 1e-9, "W p");
ampl_free(h);

// Two libraries, one per line; a function's own failure is error 10000 with
// its message, and the problem stays usable.
setenv("AMPLFUNC", AF + "/amplfunc.so" + ascii(10) + FUNCLIB);
[h, x, bl, bu, v, cl, cu] = ampl_init(nt_fixture("gw_funcs"));
[h2, x2, bl, bu, v, cl, cu] = ampl_init(hyp);
// f = errval(x1) + posq(x2, "ab") = x1^3 + (x2 + 4)^2, c = posq("z", x1) = (1 + 2 x1)^2
[f, c] = ampl_evalf(h, x);
nt_close([f; c], [33; 25], 1e-14, "f and c with strings");
[g, J] = ampl_evalg(h, x);
nt_close([g; J'], [12; 10; 20; 0], 1e-14, "g and J");
nt_close(ampl_evalw(h, 2), [12 + 16 0; 0 2], 1e-14, "W");
nt_raises("[f, c] = ampl_evalf(h, [-1; 1])", E_EVAL, "ampl_evalf: trouble evaluating f: objective 1: imported function errval: no value at -1 (computing the value)", "errval fails");
nt_close(ampl_evalf(h2, [3; 4]), 16.9705627484771, 1e-9, "the other problem meanwhile");
nt_close(ampl_evalf(h, [1; 0]), 17, 1e-14, "usable afterwards");
ampl_free(h);
nt_close(ampl_evalf(h2, [3; 4]), 16.9705627484771, 1e-9, "the other problem after the first is freed");
ampl_free(h2);
nt_done();
