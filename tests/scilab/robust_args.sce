// Robustness against bad calls: every function, every argument replaced in
// turn by a value of the wrong kind (string, strings, boolean, int32,
// complex, sparse, list, empty, wrong length, a matrix, NaN and Inf, stale,
// foreign and null handles, a point where evaluation fails), and called with
// one argument missing and one too many. Each call must raise its error
// (77 with the usage text, 999 naming the argument, 10000 for a point that
// cannot be evaluated) or give results; nothing is printed; no refused call
// assigns a result or writes a file; and after every call the session goes
// on and the problem still gives its reference values, bit for bit.
exec(get_absolute_file_path("robust_args.sce") + "narvel_test.sci", -1);
nt_load();

// gw_trap: f = sqrt(x1) + x2^2, c1 = sqrt(x3) + 2 x2, c2 = x1 x2 + 3 x3.
stub = nt_fixture("gw_trap");
[h, x0, bl, bu, v0, cl, cu] = ampl_init(stub);
NV = 3; NC = 2;
[f0, c0] = ampl_evalf(h, x0);
W0 = ampl_evalw(h, v0);
[g0, J0] = ampl_evalg(h, x0);
xf = [-1; 1; 1];  // sqrt(x1) fails
xc = [1; 1; -1];  // sqrt(x3) fails, f does not
xg = [0; 1; 1];   // the derivative of sqrt(x1) fails
xJ = [1; 1; 0];   // the derivative of sqrt(x3) fails, f, g and c do not
sentinel = rand(4, 4);
sentinel_copy = sentinel;

[hs, u2, u3, u4, u5, u6, u7] = ampl_init(stub);
ampl_free(hs);
have_foreign = getenv("NARVEL_TEST_FOREIGN", "") <> "";
if have_foreign then
    addinter(getenv("NARVEL_TEST_FOREIGN"), "narvel_foreign_", "nt_pointer");
end

// name, results, argument roles, usage text
sigs = list( ..
    list("ampl_free", "", ["handle"], "ampl_free(asl)"), ..
    list("ampl_init", "[o1, o2, o3, o4, o5, o6, o7]", ["name"], "ampl_init: [asl,x,bl,bu,v,cl,cu] = ampl_init(filename)"), ..
    list("ampl_evalf", "[o1, o2]", ["handle", "point"], "[f,c] = ampl_evalf(asl, x)"), ..
    list("ampl_evalg", "[o1, o2]", ["handle", "point"], "[g,Jac] = ampl_evalg(asl,x)"), ..
    list("ampl_eval_sp_g", "[o1, o2]", ["handle", "point"], "[g,spJac] = ampl_eval_sp_g(asl,x)"), ..
    list("ampl_eval_spst_g_rc", "[o1, o2]", ["handle", "point"], "[irow,jcol] = ampl_eval_spst_g_rc(asl,x)"), ..
    list("ampl_eval_spst_g_val", "o1", ["handle", "point"], "val = ampl_eval_spst_g_val(asl,x)"), ..
    list("ampl_evalw", "o1", ["handle", "mult"], "W = ampl_evalw(asl, v)"), ..
    list("ampl_eval_sp_w", "o1", ["handle", "mult"], "spW = ampl_eval_sp_w(asl, v)"), ..
    list("ampl_eval_spst_w_rc", "[o1, o2]", ["handle", "mult"], "[irow,jcol] = ampl_eval_spst_w_rc(asl, v)"), ..
    list("ampl_eval_spst_w_val", "o1", ["handle", "mult"], "val = ampl_eval_spst_w_val(asl, v)"), ..
    list("ampl_write_sol", "", ["handle", "msg", "solx", "solv"], "ampl_write_sol(asl, ''solution message'', x, v [, solve_result_num [, suffixes]])"), ..
    list("ampl_get_compl", "o1", ["handle"], "cvar = ampl_get_compl(asl)"), ..
    list("ampl_get_type", "o1", ["handle"], "var_type = ampl_get_type(asl)"), ..
    list("ampl_get_size", "o1", ["handle"], "info = ampl_get_size(asl)"));

// Points where each evaluating function fails, the label of its message,
// and the point to make current first (the Hessians work at the last point).
function t = fails(name)
    t = [];
    select name
    case "ampl_evalf" then t = ["xf", "f", ""; "xc", "c", ""];
    case "ampl_evalg" then t = ["xg", "g", ""; "xJ", "J", ""];
    case "ampl_eval_sp_g" then t = ["xg", "g", ""; "xJ", "J", ""];
    case "ampl_eval_spst_g_rc" then t = ["xJ", "J", ""];
    case "ampl_eval_spst_g_val" then t = ["xJ", "J", ""];
    case "ampl_evalw" then t = ["v0", "W", "xg"];
    case "ampl_eval_sp_w" then t = ["v0", "W", "xg"];
    case "ampl_eval_spst_w_rc" then t = ["v0", "W", "xg"];
    case "ampl_eval_spst_w_val" then t = ["v0", "W", "xg"];
    end
endfunction

// The bad values tried in each role, as Scilab expressions (n: the length
// the argument should have).
KINDS = ["real", "1"; "string", "string(ones(n, 1))"; "strings", "[''a'', ''b'']";
         "boolean", "ones(n, 1) == 1"; "int32", "int32(ones(n, 1))"; "complex", "ones(n, 1) + %i";
         "sparse", "sparse(ones(n, 1))"; "list", "list(ones(n, 1))"; "empty", "[]";
         "short", "ones(n - 1, 1)"; "long", "ones(n + 1, 1)"; "matrix", "ones(n, 2)";
         "nan", "[%nan; ones(n - 1, 1)]"; "inf", "[ones(n - 1, 1); %inf]"; "-inf", "-%inf * ones(n, 1)";
         "stale", "hs"; "foreign", "nt_pointer(1)"; "null", "nt_pointer(0)"];
function k = kinds_for(role)
    select role
    case "handle" then k = ["real", "string", "strings", "boolean", "int32", "complex", "sparse", "list", "empty", "stale"];
        if have_foreign then k = [k, "foreign", "null"]; end
    case "name" then k = ["real", "strings", "boolean", "int32", "complex", "sparse", "list", "empty"];
    case "msg" then k = ["real", "strings", "boolean", "int32", "complex", "sparse", "list", "empty"];
    else k = ["string", "boolean", "int32", "complex", "sparse", "list", "empty", "short", "long", "matrix", "nan", "inf", "-inf"];
    end
endfunction

function n = length_of(role)
    n = 1;
    if or(role == ["point", "solx"]) then n = NV; end
    if or(role == ["mult", "solv"]) then n = NC; end
endfunction

function e = good_arg(role)
    select role
    case "handle" then e = "h";
    case "name" then e = "stub";
    case "msg" then e = "''m''";
    case "point" then e = "x0";
    case "solx" then e = "x0";
    else e = "v0";
    end
endfunction

STALE = ": Wrong value for input argument #1: not a live handle from ampl_init (released by ampl_free).";

// What a call with argument pos (role, kind) replaced should do:
// "refused" (error 999 with message expect), "nothing" (no error, no
// output), "eval" (results or error 10000), "solrefused" (write_sol's
// refusal of a non-finite value).
function [what, expect] = expected(name, pos, role, kind)
    what = "refused"; expect = "";
    wrong_type = name + ": Wrong type for input argument #" + string(pos);
    if role == "handle" then
        if kind == "stale" then
            expect = name + STALE;
        else
            expect = wrong_type + ": A problem handle from ampl_init expected.";
        end
    elseif role == "name" | role == "msg" then
        expect = wrong_type + ": A single string expected.";
    else
        n = length_of(role);
        if or(kind == ["string", "boolean", "int32", "complex", "sparse", "list", "matrix"]) then
            expect = wrong_type + ": A real vector expected.";
        elseif or(kind == ["empty", "short", "long"]) then
            if name == "ampl_write_sol" then
                if kind == "long" then
                    what = "nothing";
                else
                    expect = name + ": Wrong size for input argument #" + string(pos) + ": at least " + string(n) + " elements expected.";
                end
            else
                expect = name + ": Wrong size for input argument #" + string(pos) + ": " + string(n) + " elements expected.";
            end
        elseif name == "ampl_write_sol" then
            what = "solrefused";
        else
            what = "eval";
        end
    end
endfunction

global ncases
ncases = 0;

// Runs cmd, whose results are named o1 .. o7, and checks the outcome.
function run_case(cmd, outs, what, expect, label)
    global ncases
    ncases = ncases + 1;
    clear o1 o2 o3 o4 o5 o6 o7
    if isfile(stub + ".sol") then deletefile(stub + ".sol"); end
    nt_begin();
    ierr = execstr(cmd, "errcatch");
    txt = nt_end();
    msg = "";
    if ierr <> 0 then msg = strcat(lasterror(), NL); end
    nouts = size(strindex(outs, "o"), "*");
    made = 0;
    for k = 1:nouts
        made = made + bool2s(exists("o" + string(k), "local") == 1);
    end
    wants_outs = nouts > 0;
    select what
    case "usage" then
        ok = ierr == 77 & msg == expect & made == 0;
    case "refused" then
        ok = ierr == 999 & msg == expect & made == 0;
    case "nothing" then
        ok = ierr == 0;
    case "trap" then
        ok = ierr == 10000 & msg == expect & made == 0;
    case "eval" then
        ok = (ierr == 0 & made == nouts) | (ierr == 10000 & part(msg, 1:length(expect)) == expect & made == 0);
    case "solrefused" then
        ok = ierr == 999 & part(msg, 1:16) == "ampl_write_sol: ";
    end
    ok = ok & txt == "";
    // A refused or failed call wrote no .sol.
    if ierr <> 0 then ok = ok & ~isfile(stub + ".sol"); end
    if ~ok then
        nt_fail(label + ": " + cmd);
        mprintf("  wanted %s [%s]\n  got error %d [%s], console [%s], %d of %d results\n", what, expect, ierr, msg, txt, made, nouts);
    else
        nt_ok(%t, label);
    end
    // The session and the problem are unharmed.
    [f, c] = ampl_evalf(h, x0);
    W = ampl_evalw(h, v0);
    [g, J] = ampl_evalg(h, x0);
    nt_ok(and(f == f0) & and(c == c0) & and(W == W0) & and(g == g0) & and(J == J0), label + ": the problem afterwards, bit for bit");
    nt_ok(and(sentinel == sentinel_copy), label + ": the session''s variables afterwards");
endfunction

function cmd = call_text(name, outs, args)
    a = "";
    if args <> [] then a = strcat(args, ", "); end
    cmd = name + "(" + a + ")";
    if outs <> "" then cmd = outs + " = " + cmd; end
endfunction

for s = 1:length(sigs)
    sig = sigs(s);
    name = sig(1); outs = sig(2); roles = sig(3); usage = sig(4);
    good = [];
    for p = 1:size(roles, "*")
        good(p) = good_arg(roles(p));
    end
    // Each argument in turn replaced by each bad value.
    for p = 1:size(roles, "*")
        kinds = kinds_for(roles(p));
        n = length_of(roles(p));
        for kind = kinds
            args = good;
            args(p) = KINDS(find(KINDS(:, 1) == kind), 2);
            [what, expect] = expected(name, p, roles(p), kind);
            if what == "eval" then expect = name + ": trouble evaluating "; end
            run_case(call_text(name, outs, args), outs, what, expect, name + " argument " + string(p) + " " + kind);
        end
    end
    // A point where the evaluation fails.
    t = fails(name);
    for k = 1:size(t, 1)
        if t(k, 3) <> "" then
            f = ampl_evalf(h, evstr(t(k, 3)));
        end
        args = good;
        args(2) = t(k, 1);
        [txt, ierr, msg] = nt_run(call_text(name, outs, args));
        lead = name + ": trouble evaluating " + t(k, 2) + ": ";
        run_case(call_text(name, outs, args), outs, "trap", lead + part(msg, length(lead) + 1:length(msg)), name + " failing at " + t(k, 1));
        nt_ok(part(msg, 1:length(lead)) == lead & length(msg) > length(lead) + 10, name + " failing at " + t(k, 1) + ": the cause is given (" + msg + ")");
        if t(k, 3) <> "" then
            f = ampl_evalf(h, evstr(t(k, 3)));
        end
    end
    // One argument missing, one too many (ampl_write_sol takes two optional ones).
    nin = size(roles, "*");
    counts = string(nin); extra = ["1"];
    if name == "ampl_write_sol" then counts = "4 to 6"; extra = ["0"; "struct()"; "1"]; end
    expect = usage + NL + name + ": Wrong number of input arguments: " + string(nin - 1) + " given, " + counts + " expected.";
    run_case(call_text(name, outs, good(1:$-1)), outs, "usage", expect, name + " missing argument");
    expect = usage + NL + name + ": Wrong number of input arguments: " + string(nin + size(extra, "*")) + " given, " + counts + " expected.";
    run_case(call_text(name, outs, [good; extra]), outs, "usage", expect, name + " extra argument");
end

// ampl_free twice: the second is refused and nothing else happens.
[h2, u2, u3, u4, u5, u6, u7] = ampl_init(stub);
run_case("ampl_free(h2)", "", "nothing", "", "ampl_free once");
nt_raises("f = ampl_evalf(h2, x0)", 999, "ampl_evalf" + STALE, "released by ampl_free");
run_case("ampl_free(h2)", "", "refused", "ampl_free" + STALE, "ampl_free twice");
run_case("ampl_free(h2)", "", "refused", "ampl_free" + STALE, "ampl_free three times");

mprintf("%d bad calls, the session and the problem survived each\n", ncases);
ampl_free(h);
nt_done();
