// ampl_init and ampl_free: the seven results, the file name rules, the errors
// for files that cannot be opened or read, several problems at once, the
// handle as a Scilab value (type, display, copies), and the refusal of
// handles that are not live.
exec(get_absolute_file_path("lifecycle.sce") + "narvel_test.sci", -1);
nt_load();

// The results, against the fixture's own lines.
stub = nt_fixture("gw_trap");
[h, x, bl, bu, v, cl, cu] = ampl_init(stub);
nt_eq(typeof(h), "ampl_problem", "asl is a problem handle");
nt_eq(x, [1; 1; 1], "x: the file''s primal starting values");
nt_eq(bl, [0; -%inf; 0], "bl");
nt_eq(bu, [%inf; %inf; 10], "bu");
nt_eq(v, [0.5; -1], "v: the file''s dual starting values");
nt_eq(cl, [-%inf; 4], "cl");
nt_eq(cu, [5; 4], "cu");
ampl_free(h);

// Binary file: the same problem.
[hb, xb, blb, bub, vb, clb, cub] = ampl_init(nt_fixture("gw_trap_bin"));
nt_eq(list(xb, blb, bub, vb, clb, cub), list(x, bl, bu, v, cl, cu), "binary twin: same results");
ampl_free(hb);

// No starting values: zeros. No constraints: empty multipliers and bounds.
[h, x, bl, bu, v, cl, cu] = ampl_init(nt_fixture("gw_nocon"));
nt_eq(x, zeros(3, 1), "no x segment: x = 0");
nt_eq(list(v, cl, cu), list([], [], []), "no constraints: v, cl, cu empty");
ampl_free(h);
[h, x, bl, bu, v, cl, cu] = ampl_init(nt_fixture("gw_linear"));
nt_eq(v, zeros(2, 1), "no d segment: v = 0");
ampl_free(h);

// No objective: a warning, then a normal load (the only text ampl_init prints).
nt_fixture("gw_noobj");
nt_prints("[h, x, bl, bu, v, cl, cu] = ampl_init(NT_TMP + ''/gw_noobj''), ampl_free(h)", "ampl_init: warning: objective == 0" + NL, "no objective: the warning");

// Name rules: name.nl first, then the name itself when it ends in .nl;
// trailing blanks dropped.
copyfile(NT_DATA + "/gw_linear.nl", NT_TMP + "/gw_trap.nl.nl");
[h, x, u3, u4, u5, u6, u7] = ampl_init(stub + ".nl");
nt_eq(size(x, 1), 4, "name.nl is tried as name.nl.nl first");
ampl_free(h);
deletefile(NT_TMP + "/gw_trap.nl.nl");
[h, x, u3, u4, u5, u6, u7] = ampl_init(stub + ".nl");
nt_eq(size(x, 1), 3, "then name.nl itself");
ampl_free(h);
[h, x, u3, u4, u5, u6, u7] = ampl_init(stub + "   ");
nt_eq(size(x, 1), 3, "trailing blanks are dropped");
ampl_free(h);
cd(NT_TMP);
[h, x, u3, u4, u5, u6, u7] = ampl_init("gw_trap");
nt_eq(size(x, 1), 3, "a relative name");
ampl_free(h);
// A name beyond ASCII: the handle's display shows it as given.
mkdir(NT_TMP + "/dír ü");
copyfile(NT_DATA + "/gw_trap.nl", NT_TMP + "/dír ü/mödel.nl");
[h, x, u3, u4, u5, u6, u7] = ampl_init(NT_TMP + "/dír ü/mödel");
nt_eq(strindex(string(h), "ampl problem read from " + NT_TMP + "/dír ü/mödel.nl" + ascii(10)), 1, "the display shows a UTF-8 name");
ampl_free(h);

// Files that cannot be opened: error 999 with the caller's own string.
function try_init(name)
    [h, x, bl, bu, v, cl, cu] = ampl_init(name);
endfunction
nt_raises("try_init(NT_TMP + ''/absent'')", 999, "ampl_init: can''t open " + NT_TMP + "/absent", "missing file");
nt_raises("try_init(''absent  '')", 999, "ampl_init: can''t open absent  ", "missing file: trailing blanks shown");
nt_raises("try_init('''')", 999, "ampl_init: can''t open ", "empty name");

// Files the reader rejects: error 999 with the reader's words; Scilab goes on.
bad = ["gw_badbody", "line 12"; "gw_badhead", "line 2"];
for k = 1:size(bad, 1)
    s = nt_fixture(bad(k, 1));
    [txt, ierr, msg] = nt_run("try_init(s)");
    nt_ok(ierr == 999, bad(k, 1) + ": error 999");
    nt_ok(part(msg, 1:11) == "ampl_init: ", bad(k, 1) + ": message starts with ampl_init: (" + msg + ")");
    nt_ok(strindex(msg, bad(k, 1) + ".nl") <> [] & strindex(msg, bad(k, 2)) <> [], bad(k, 1) + ": message names the file and the place (" + msg + ")");
    nt_eq(txt, "", bad(k, 1) + ": nothing printed");
end
clear h
ierr = execstr("[h, x, bl, bu, v, cl, cu] = ampl_init(NT_TMP + ''/gw_badbody'')", "errcatch");
nt_ok(ierr == 999 & ~exists("h"), "a rejected file gives no results");

// A directory, a header count beyond 64 bits, and one the file cannot hold.
mkdir(NT_TMP + "/adir.nl");
nt_raises("try_init(NT_TMP + ''/adir'')", 999, "ampl_init: " + NT_TMP + "/adir.nl is a directory, not an .nl file", "a directory");
t = mgetl(NT_DATA + "/gw_trap.nl");
t(2) = " 100000000000000000000 2 1 0 1";
mputl(t, NT_TMP + "/huge.nl");
nt_raises("try_init(NT_TMP + ''/huge'')", 999, "ampl_init: " + NT_TMP + "/huge.nl: line 2: count 100000000000000000000 is too large", "a count beyond 64 bits");
t = mgetl(NT_DATA + "/gw_trap.nl");
t(8) = " 5000 2";
mputl(t(1:10), NT_TMP + "/short.nl");
nt_raises_start("try_init(NT_TMP + ''/short'')", 999, "ampl_init: " + NT_TMP + "/short.nl: line 8: nzc 5000 is too large for the file", "a count the file cannot hold");

// Two problems at once; releasing one leaves the other usable.
[h1, x1, u3, u4, u5, u6, u7] = ampl_init(stub);
[h2, x2, u3, u4, u5, u6, u7] = ampl_init(NT_TMP + "/gw_nocon");
f1 = ampl_evalf(h1, x1);
f2 = ampl_evalf(h2, x2);
nt_close([f1 f2], [2 2], 1e-15, "two problems evaluate independently");

// The handle as a Scilab value: display names the file and the sizes;
// copies refer to the same problem.
txt = strcat(string(h1), NL);
nt_ok(strindex(txt, stub + ".nl") <> [] & strindex(txt, "3 variables") <> [] & strindex(txt, "2 constraints") <> [], "display: file and sizes (" + txt + ")");
[txt, ierr] = nt_run("disp(h1)");
nt_ok(ierr == 0 & strindex(txt, stub + ".nl") <> [], "disp of a handle (" + txt + ")");
c1 = h1;
l = list(1, h1);
st = struct("p", h1);
function f = eval_in(p, x)
    f = ampl_evalf(p, x);
endfunction
nt_close([ampl_evalf(c1, x1), ampl_evalf(l(2), x1), ampl_evalf(st.p, x1), eval_in(h1, x1)], [2 2 2 2], 1e-15, "copies, list and struct elements and arguments are the same problem");
nt_ok(h1 == c1 & ~(h1 == h2), "== tells the same problem");

// ampl_free releases at once: every copy is dead, the others live on.
ampl_free(c1);
nt_close(ampl_evalf(h2, [1; 0; 1]), 5, 1e-15, "the other problem survives ampl_free");
[h3, x3, u3, u4, u5, u6, u7] = ampl_init(stub);  // may reuse the memory of h1's problem
txt = strcat(string(h1), NL);
nt_ok(strindex(txt, "released") <> [], "display of a released handle (" + txt + ")");

// Handles that are not live, and values that are not handles: refused by
// every function before any use, ampl_free included (no double release).
STALE = ": Wrong value for input argument #1: not a live handle from ampl_init (released by ampl_free).";
NOT_HANDLE = ": Wrong type for input argument #1: A problem handle from ampl_init expected.";
calls = [
    "ampl_free", "ampl_free(p)"
    "ampl_evalf", "[f, c] = ampl_evalf(p, x1)"
    "ampl_evalg", "[g, J] = ampl_evalg(p, x1)"
    "ampl_eval_sp_g", "[g, J] = ampl_eval_sp_g(p, x1)"
    "ampl_eval_spst_g_rc", "[r, c] = ampl_eval_spst_g_rc(p, x1)"
    "ampl_eval_spst_g_val", "val = ampl_eval_spst_g_val(p, x1)"
    "ampl_evalw", "W = ampl_evalw(p, [1; 1])"
    "ampl_eval_sp_w", "W = ampl_eval_sp_w(p, [1; 1])"
    "ampl_eval_spst_w_rc", "[r, c] = ampl_eval_spst_w_rc(p, [1; 1])"
    "ampl_eval_spst_w_val", "val = ampl_eval_spst_w_val(p, [1; 1])"
    "ampl_write_sol", "ampl_write_sol(p, ''m'', x1, [1; 1])"
    "ampl_get_compl", "cv = ampl_get_compl(p)"
    "ampl_get_type", "t = ampl_get_type(p)"
    "ampl_get_size", "s = ampl_get_size(p)"
];
function check_refused(p, why, label)
    for k = 1:size(calls, 1)
        nt_raises(calls(k, 2), 999, calls(k, 1) + why, label + ": " + calls(k, 2));
    end
endfunction
check_refused(h1, STALE, "released handle");
check_refused(l(2), STALE, "released handle in a list");
check_refused(st.p, STALE, "released handle in a struct");
check_refused(h1, STALE, "released handle, again");
// Once every problem is released and new ones are loaded, old handles stay dead.
ampl_free(h2);
ampl_free(h3);
[h4, x4, u3, u4, u5, u6, u7] = ampl_init(stub);
[h5, x5, u3, u4, u5, u6, u7] = ampl_init(NT_TMP + "/gw_nocon");
check_refused(h1, STALE, "released handle after every problem was released and new ones loaded");
check_refused(h2, STALE, "the other released handle, likewise");

addinter(getenv("NARVEL_TEST_FOREIGN"), "narvel_foreign_", "nt_pointer");
check_refused(nt_pointer(1), NOT_HANDLE, "pointer to a static block");
check_refused(nt_pointer(2), NOT_HANDLE, "pointer to a block of 0xff bytes");
check_refused(nt_pointer(0), NOT_HANDLE, "the null pointer");
check_refused(1, NOT_HANDLE, "a number");
check_refused("h", NOT_HANDLE, "a string");
check_refused(list(h4), NOT_HANDLE, "a list holding a handle");

// The live problems were not disturbed.
nt_close(ampl_evalf(h4, x4), 2, 1e-15, "a new problem after the refusals");
nt_close(ampl_evalf(h5, [1; 0; 1]), 5, 1e-15, "another new problem after the refusals");
ampl_free(h4);
clear h5  // released with its last value
nt_done();
