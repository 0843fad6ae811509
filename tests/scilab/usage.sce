// Usage texts and the count rules of every function: which counts each tests,
// in which order, and that a wrong count prints the text and nothing else.
exec(get_absolute_file_path("usage.sce") + "narvel_test.sci", -1);
nt_load();

stub = nt_fixture("gw_trap");
[h, x, bl, bu, v, cl, cu] = ampl_init(stub);
missing = NT_TMP + "/not_there";

U_FREE = "ampl_free(asl)" + NL;
U_INIT = "ampl_init: [asl,x,bl,bu,v,cl,cu] = ampl_init(filename)" + NL;
U_EVALF = "[f,c] = ampl_evalf(asl, x)";  // the one text without a line break
U_EVALG = "[g,Jac] = ampl_evalg(asl,x)" + NL;
U_SPG = "[g,spJac] = ampl_eval_sp_g(asl,x)" + NL;
U_GRC = "[irow,jcol] = ampl_eval_spst_g_rc(asl,x)" + NL;
U_GVAL = "val = ampl_eval_spst_g_val(asl,x)" + NL;
U_EVALW = "W = ampl_evalw(asl, v)" + NL;
U_SPW = "spW = ampl_eval_sp_w(asl, v)" + NL;
U_WRC = "[irow,jcol] = ampl_eval_spst_w_rc(asl, v)" + NL;
U_WVAL = "val = ampl_eval_spst_w_val(asl, v)" + NL;
U_SOL = "ampl_write_sol(asl, ''solution message'', x, v)" + NL;
U_COMPL = "cvar = ampl_get_compl(asl)" + NL;
U_TYPE = "var_type = ampl_get_type(asl)" + NL;
U_SIZE = "info = ampl_get_size(asl)" + NL;

// command, expected console text. A command that asks for results gets none,
// so the interpreter adds its own error about the count of results.
cases = [
    "ampl_free()", U_FREE
    "ampl_free(h, 1)", U_FREE
    "ampl_init(stub)", U_INIT
    "[a,b,c,d,e,f] = ampl_init(missing)", U_INIT
    "[a,b,c,d,e,f,g,i] = ampl_init(missing)", U_INIT
    "[a,b,c,d,e,f,g] = ampl_init(1)", U_INIT
    "[a,b,c,d,e,f,g] = ampl_init()", U_INIT
    "[a,b,c,d,e,f,g] = ampl_init(stub, stub)", U_INIT
    "ampl_evalf(h)", U_EVALF
    "ampl_evalf(h, x, 1)", U_EVALF
    "ampl_evalf()", U_EVALF
    "[f,c] = ampl_evalf(1)", U_EVALF
    "ampl_evalg(h)", U_EVALG
    "[g,J] = ampl_evalg(h, x, x)", U_EVALG
    "ampl_eval_sp_g(h)", U_SPG
    "ampl_eval_spst_g_rc(h)", U_GRC
    "ampl_eval_spst_g_val(h, x, 1)", U_GVAL
    "ampl_evalw(h)", U_EVALW
    "[W1, W2] = ampl_evalw(h, v)", U_EVALW
    "ampl_evalw(1)", U_EVALW
    "ampl_eval_sp_w(h, v, 1)", U_SPW
    "[S1, S2] = ampl_eval_sp_w(h, v)", U_SPW
    "[r, c] = ampl_eval_spst_w_rc(h)", U_WRC
    "r = ampl_eval_spst_w_rc(h, v)", U_WRC
    "[r, c, d] = ampl_eval_spst_w_rc(h, v)", U_WRC
    "ampl_eval_spst_w_val(h)", U_WVAL
    "[a, b] = ampl_eval_spst_w_val(h, v)", U_WVAL
    "ampl_write_sol(h, ''m'', x)", U_SOL
    "ampl_write_sol(h, 1, x, v)", U_SOL
    "ampl_write_sol(h, 1, x)", U_SOL
    "ampl_write_sol()", U_SOL
    "ampl_get_compl(h, 1)", U_COMPL
    "[a, b] = ampl_get_compl(h)", U_COMPL
    "ampl_get_compl(1, 2)", U_COMPL
    "ampl_get_type(h, 1)", U_TYPE
    "[a, b] = ampl_get_type(h)", U_TYPE
    "ampl_get_type()", U_TYPE
    "ampl_get_size(h, 1)", U_SIZE
    "[a, b] = ampl_get_size(h)", U_SIZE
];
for k = 1:size(cases, 1)
    cmd = cases(k, 1);
    [txt, ierr, msg] = nt_run(cmd);
    if txt <> cases(k, 2) then
        nt_fail(cmd + ": usage text");
        mprintf("  got:      [%s]\n  expected: [%s]\n", txt, cases(k, 2));
    end
    if strindex(cmd, "=") <> [] then
        nt_ok(ierr <> 0 & strindex(msg, "Wrong number of output argument") <> [], cmd + ": no results (" + msg + ")");
    else
        nt_ok(ierr == 0, cmd + ": no error (" + msg + ")");
    end
end

nt_ok(~isfile(stub + ".sol"), "usage texts of ampl_write_sol write nothing");

// A usage text is printed without any result being made.
clear a b c d e f g
ierr = execstr("[a,b,c,d,e,f] = ampl_init(stub)", "errcatch");
nt_ok(ierr <> 0 & ~exists("a"), "ampl_init with six results: none made");

// ampl_get_size reads the handle before it tests the counts.
nt_raises("ampl_get_size()", 999, "ampl_get_size: Wrong number of input arguments: argument #1 expected.", "ampl_get_size without arguments");
nt_raises("ampl_get_size(1, 2)", 999, "ampl_get_size: Wrong type for input argument #1: A pointer expected.", "ampl_get_size(1, 2)");
h2 = h;
ampl_free(h2);  // h2 is h: the problem is released, the copy is stale
STALE = ": Wrong value for input argument #1: not a live handle from ampl_init (released by ampl_free, or never made by ampl_init).";
nt_raises("ampl_get_size(h, 1)", 999, "ampl_get_size" + STALE, "ampl_get_size(stale, 1): the handle first");
// The others test their counts before the handle.
nt_prints("ampl_get_type(h, 1)", U_TYPE, "ampl_get_type(stale, 1)");
nt_prints("ampl_evalf(h)", U_EVALF, "ampl_evalf(stale)");

// Functions that do not test Lhs deliver the first result to one-result calls.
[h, x, bl, bu, v, cl, cu] = ampl_init(stub);
nt_prints("f = ampl_evalf(h, x)", "", "f = ampl_evalf(h, x)");
f = ampl_evalf(h, x);
nt_close(f, 2, 1e-15, "one result of ampl_evalf is f");
g = ampl_evalg(h, x);
nt_close(g, [0.5; 2; 0], 1e-15, "one result of ampl_evalg is g");
g = ampl_eval_sp_g(h, x);
nt_close(g, [0.5; 2; 0], 1e-15, "one result of ampl_eval_sp_g is g");
irow = ampl_eval_spst_g_rc(h, x);
nt_eq(typeof(irow), "int32", "one result of ampl_eval_spst_g_rc is irow");
nt_prints("ampl_free(h)", "", "ampl_free prints nothing");
nt_done();
