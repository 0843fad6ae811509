// The count rules of every function: a wrong number of inputs is error 77
// whose message is the usage text and the counts, a wrong number of outputs
// is Scilab's error 78; both are raised before anything is done (no problem
// released, no file written), print nothing, and assign nothing.
exec(get_absolute_file_path("usage.sce") + "narvel_test.sci", -1);
nt_load();

stub = nt_fixture("gw_trap");
[h, x, bl, bu, v, cl, cu] = ampl_init(stub);
[f0, c0] = ampl_evalf(h, x);

U_FREE = "ampl_free(asl)";
U_INIT = "ampl_init: [asl,x,bl,bu,v,cl,cu] = ampl_init(filename)";
U_EVALF = "[f,c] = ampl_evalf(asl, x)";
U_EVALG = "[g,Jac] = ampl_evalg(asl,x)";
U_SPG = "[g,spJac] = ampl_eval_sp_g(asl,x)";
U_GRC = "[irow,jcol] = ampl_eval_spst_g_rc(asl,x)";
U_GVAL = "val = ampl_eval_spst_g_val(asl,x)";
U_EVALW = "W = ampl_evalw(asl, v)";
U_SPW = "spW = ampl_eval_sp_w(asl, v)";
U_WRC = "[irow,jcol] = ampl_eval_spst_w_rc(asl, v)";
U_WVAL = "val = ampl_eval_spst_w_val(asl, v)";
U_SOL = "ampl_write_sol(asl, ''solution message'', x, v [, solve_result_num [, suffixes]])";
U_COMPL = "cvar = ampl_get_compl(asl)";
U_TYPE = "var_type = ampl_get_type(asl)";
U_SIZE = "info = ampl_get_size(asl)";

function m = inputs(usage, name, given, expected)
    m = usage + NL + name + ": Wrong number of input arguments: " + given + " given, " + expected + " expected.";
endfunction
function m = outputs(name, expected)
    m = name + ": Wrong number of output argument(s): " + expected + " expected.";
endfunction

// command, error code, message
cases = [
    "ampl_free()", "77", inputs(U_FREE, "ampl_free", "0", "1")
    "ampl_free(h, 1)", "77", inputs(U_FREE, "ampl_free", "2", "1")
    "r = ampl_free(h)", "78", outputs("ampl_free", "0")
    "[a,b,c,d,e,f,g] = ampl_init()", "77", inputs(U_INIT, "ampl_init", "0", "1")
    "[a,b,c,d,e,f,g] = ampl_init(stub, stub)", "77", inputs(U_INIT, "ampl_init", "2", "1")
    "ampl_init(stub)", "78", outputs("ampl_init", "7")
    "a = ampl_init(stub)", "78", outputs("ampl_init", "7")
    "[a,b,c,d,e,f] = ampl_init(stub)", "78", outputs("ampl_init", "7")
    "[a,b,c,d,e,f,g,i] = ampl_init(stub)", "78", outputs("ampl_init", "7")
    "ampl_evalf(h)", "77", inputs(U_EVALF, "ampl_evalf", "1", "2")
    "ampl_evalf(h, x, 1)", "77", inputs(U_EVALF, "ampl_evalf", "3", "2")
    "ampl_evalf()", "77", inputs(U_EVALF, "ampl_evalf", "0", "2")
    "[a,b,c] = ampl_evalf(h, x)", "78", outputs("ampl_evalf", "1 to 2")
    "ampl_evalg(h)", "77", inputs(U_EVALG, "ampl_evalg", "1", "2")
    "[a,b,c] = ampl_evalg(h, x)", "78", outputs("ampl_evalg", "1 to 2")
    "ampl_eval_sp_g(h, x, x)", "77", inputs(U_SPG, "ampl_eval_sp_g", "3", "2")
    "[a,b,c] = ampl_eval_sp_g(h, x)", "78", outputs("ampl_eval_sp_g", "1 to 2")
    "ampl_eval_spst_g_rc(h)", "77", inputs(U_GRC, "ampl_eval_spst_g_rc", "1", "2")
    "[a,b,c] = ampl_eval_spst_g_rc(h, x)", "78", outputs("ampl_eval_spst_g_rc", "1 to 2")
    "ampl_eval_spst_g_val(h, x, 1)", "77", inputs(U_GVAL, "ampl_eval_spst_g_val", "3", "2")
    "[a,b] = ampl_eval_spst_g_val(h, x)", "78", outputs("ampl_eval_spst_g_val", "1")
    "ampl_evalw(h)", "77", inputs(U_EVALW, "ampl_evalw", "1", "2")
    "[a,b] = ampl_evalw(h, v)", "78", outputs("ampl_evalw", "1")
    "ampl_eval_sp_w(h, v, 1)", "77", inputs(U_SPW, "ampl_eval_sp_w", "3", "2")
    "[a,b] = ampl_eval_sp_w(h, v)", "78", outputs("ampl_eval_sp_w", "1")
    "[a,b] = ampl_eval_spst_w_rc(h)", "77", inputs(U_WRC, "ampl_eval_spst_w_rc", "1", "2")
    "[a,b,c] = ampl_eval_spst_w_rc(h, v)", "78", outputs("ampl_eval_spst_w_rc", "1 to 2")
    "ampl_eval_spst_w_val()", "77", inputs(U_WVAL, "ampl_eval_spst_w_val", "0", "2")
    "[a,b] = ampl_eval_spst_w_val(h, v)", "78", outputs("ampl_eval_spst_w_val", "1")
    "ampl_write_sol(h, ''m'', x)", "77", inputs(U_SOL, "ampl_write_sol", "3", "4 to 6")
    "ampl_write_sol()", "77", inputs(U_SOL, "ampl_write_sol", "0", "4 to 6")
    "ampl_write_sol(h, ''m'', x, v, 0, struct(), 1)", "77", inputs(U_SOL, "ampl_write_sol", "7", "4 to 6")
    "r = ampl_write_sol(h, ''m'', x, v)", "78", outputs("ampl_write_sol", "0")
    "ampl_get_compl(h, 1)", "77", inputs(U_COMPL, "ampl_get_compl", "2", "1")
    "[a,b] = ampl_get_compl(h)", "78", outputs("ampl_get_compl", "1")
    "ampl_get_type()", "77", inputs(U_TYPE, "ampl_get_type", "0", "1")
    "[a,b] = ampl_get_type(h)", "78", outputs("ampl_get_type", "1")
    "ampl_get_size(h, 1)", "77", inputs(U_SIZE, "ampl_get_size", "2", "1")
    "[a,b] = ampl_get_size(h)", "78", outputs("ampl_get_size", "1")
    "narvel_functions(1)", "77", inputs("names = narvel_functions()", "narvel_functions", "1", "0")
];
for k = 1:size(cases, 1)
    cmd = cases(k, 1);
    clear a b c d e f g i r
    nt_raises(cmd, evstr(cases(k, 2)), cases(k, 3), cmd);
    nt_ok(~exists("a") & ~exists("r"), cmd + ": nothing assigned");
    // Nothing was done: the problem is there, unchanged, and no .sol written.
    [f1, c1] = ampl_evalf(h, x);
    nt_ok(f1 == f0 & and(c1 == c0), cmd + ": the problem is untouched");
    nt_ok(~isfile(stub + ".sol"), cmd + ": no .sol written");
end

// One rule for the outputs of the triplet functions: one or two.
irow = ampl_eval_spst_g_rc(h, x);
nt_eq(typeof(irow), "int32", "one result of ampl_eval_spst_g_rc is irow");
irow = ampl_eval_spst_w_rc(h, v);
[irow2, jcol2] = ampl_eval_spst_w_rc(h, v);
nt_eq(irow, irow2, "one result of ampl_eval_spst_w_rc is irow");

// Functions with two results give the first to a one-result call, and to a
// call made as a statement (ans).
f = ampl_evalf(h, x);
nt_close(f, 2, 1e-15, "one result of ampl_evalf is f");
g = ampl_evalg(h, x);
nt_close(g, [0.5; 2; 0], 1e-15, "one result of ampl_evalg is g");
g = ampl_eval_sp_g(h, x);
nt_close(g, [0.5; 2; 0], 1e-15, "one result of ampl_eval_sp_g is g");
ampl_evalf(h, x);
nt_close(ans, 2, 1e-15, "a statement call gives ans = f");
nt_prints("ampl_free(h)", "", "ampl_free prints nothing");
nt_done();
