// Robustness against bad problems and bad circumstances: broken files (cut,
// with bytes changed, empty, a directory, the fuzzing fixtures) through
// ampl_init, every function on every problem that does load, many problems
// open at once, a .sol file that cannot be created, names and messages with
// printf directives, a problem without objective. The session survives every
// call; a failure is an error 999 or the trap's error 10000, never the end
// of Scilab.
exec(get_absolute_file_path("robust_problems.sce") + "narvel_test.sci", -1);
nt_load();

// Every function once on a loaded problem: each gives results, or the
// trap's error and no results, or (ampl_write_sol) error 999. The Hessians
// are asked at the last point, x after ampl_evalf.
CALLS = ["[o1, o2] = ampl_evalf(h, x)", "ampl_evalf";
         "[o1, o2] = ampl_evalg(h, x)", "ampl_evalg";
         "[o1, o2] = ampl_eval_sp_g(h, x)", "ampl_eval_sp_g";
         "[o1, o2] = ampl_eval_spst_g_rc(h, x)", "ampl_eval_spst_g_rc";
         "o1 = ampl_eval_spst_g_val(h, x)", "ampl_eval_spst_g_val";
         "[o1, o2] = ampl_evalf(h, x)", "ampl_evalf";
         "o1 = ampl_evalw(h, v)", "ampl_evalw";
         "o1 = ampl_eval_sp_w(h, v)", "ampl_eval_sp_w";
         "[o1, o2] = ampl_eval_spst_w_rc(h, v)", "ampl_eval_spst_w_rc";
         "o1 = ampl_eval_spst_w_val(h, v)", "ampl_eval_spst_w_val";
         "o1 = ampl_get_size(h)", "";
         "o1 = ampl_get_type(h)", "";
         "o1 = ampl_get_compl(h)", "";
         "ampl_write_sol(h, ''robust'', x, v)", "ampl_write_sol"];
function bad = exercise(h, x, v)
    bad = [];
    for k = 1:size(CALLS, 1)
        clear o1 o2
        nt_begin();
        ierr = execstr(CALLS(k, 1), "errcatch");
        txt = nt_end();
        msg = "";
        if ierr <> 0 then msg = strcat(lasterror(), " "); end
        name = CALLS(k, 2);
        eq = strindex(CALLS(k, 1), "=");
        nouts = 0;
        if eq <> [] then nouts = size(strindex(part(CALLS(k, 1), 1:eq(1) - 1), "o"), "*"); end
        made = bool2s(exists("o1", "local") == 1) + bool2s(exists("o2", "local") == 1);
        ok = ierr == 0 & made == nouts & txt == "";
        if ~ok & name == "ampl_write_sol" then
            ok = ierr == 999 & part(msg, 1:16) == "ampl_write_sol: ";
        elseif ~ok & name <> "" then
            trap = name + ": trouble evaluating ";
            ok = ierr == 10000 & part(msg, 1:length(trap)) == trap & made == 0 & txt == "";
        end
        if ~ok then
            bad = [bad; CALLS(k, 1) + ": error " + string(ierr) + " [" + msg + "], console [" + txt + "]"];
        end
    end
endfunction

// Loads bytes as NT_TMP/m.nl: [] when loaded (and every function was
// tried), else the error message. fault is set when anything was wrong.
function [msg, fault] = try_bytes(b)
    fault = "";
    msg = [];
    fd = mopen(NT_TMP + "/m.nl", "wb");
    if b <> [] then mput(b, "uc", fd); end
    mclose(fd);
    clear h
    ierr = execstr("[h, x, bl, bu, v, cl, cu] = ampl_init(NT_TMP + ''/m'')", "errcatch");
    if ierr <> 0 then
        msg = lasterror();
        if ierr <> 999 | part(msg, 1:11) <> "ampl_init: " | exists("h", "local") == 1 then
            fault = "a refused load: error " + string(ierr) + " [" + msg + "]";
        end
        return;
    end
    bad = exercise(h, x, v);
    if bad <> [] then fault = bad(1); end
    ampl_free(h);
endfunction

// Text of a message that may be [] (no error, nothing found).
function s = text_of(m)
    s = "";
    if m <> [] then s = strcat(string(m), "; "); end
endfunction

function b = bytes_of(file)
    fd = mopen(file, "rb");
    b = mget(1000000, "uc", fd);
    mclose(fd);
endfunction

// Broken files: cut at every third byte, bytes changed and dropped.
sources = ["gw_trap.nl", "gw_trap_bin.nl", "gw_compl.nl", "sweep_model.nl", "sweep_model_bin.nl"];
nloaded = 0; nrefused = 0; nfaults = 0;
for s = sources
    orig = bytes_of(NT_DATA + "/" + s);
    n = size(orig, "*");
    variants = list();
    for k = 0:3:n-1
        variants($+1) = orig(1:k);
    end
    vals = [1 48 57 10 0 255 45];
    for k = 1:4:n
        b = orig;
        b(k) = vals(modulo(k, size(vals, "*")) + 1);
        variants($+1) = b;
        variants($+1) = orig([1:k-1, k+1:n]);
    end
    for i = 1:length(variants)
        [msg, fault] = try_bytes(variants(i));
        if msg == [] then nloaded = nloaded + 1; else nrefused = nrefused + 1; end
        if fault <> "" then
            nfaults = nfaults + 1;
            if nfaults <= 5 then nt_fail(s + " variant " + string(i) + ": " + fault); end
        end
    end
end
mprintf("%d broken files: %d loaded (every function tried), %d refused\n", nloaded + nrefused, nloaded, nrefused);
nt_ok(nfaults == 0 & nrefused > 0 & nloaded > 0, "broken files: loaded or refused with error 999");

// Empty, a directory, the fuzzing fixtures.
[msg, fault] = try_bytes([]);
nt_ok(fault == "" & msg <> [], "an empty file is refused (" + text_of(msg) + ")");
mkdir(NT_TMP + "/dir.nl");
ierr = execstr("[h, x, bl, bu, v, cl, cu] = ampl_init(NT_TMP + ''/dir'')", "errcatch");
nt_ok(ierr == 999 & lasterror() == "ampl_init: " + NT_TMP + "/dir.nl is a directory, not an .nl file", "a directory is refused (" + text_of(lasterror()) + ")");
found = listfiles(NT_DATA + "/fuzz_*.nl");
for k = 1:size(found, "*")
    [msg, fault] = try_bytes(bytes_of(found(k)));
    nt_ok(fault == "", basename(found(k)) + ": " + fault);
end

// printf directives in a name and in a message reach nobody as a format.
name = NT_TMP + "/no%s%n%d%%such";
ierr = execstr("[h, x, bl, bu, v, cl, cu] = ampl_init(name)", "errcatch");
nt_ok(ierr == 999 & lasterror() == "ampl_init: can''t open " + name, "a name with printf directives: " + text_of(lasterror()));
stub = nt_fixture("gw_trap");
[h, x0, bl, bu, v0, cl, cu] = ampl_init(stub);
ampl_write_sol(h, "100%s %n %d%%", x0, v0);
t = mgetl(stub + ".sol");
nt_ok(or(t == "100%s %n %d%%"), "a message with printf directives is written as it is");

// A .sol file that cannot be created: error 999, the problem goes on.
deletefile(stub + ".sol");
mkdir(stub + ".sol");
ierr = execstr("ampl_write_sol(h, ''m'', x0, v0)", "errcatch");
nt_ok(ierr == 999 & strindex(lasterror(), stub + ".sol") <> [], "a .sol that cannot be created: " + text_of(lasterror()));
nt_eq(ampl_evalf(h, x0), 2, "the problem after the failed write");
rmdir(stub + ".sol");
ampl_write_sol(h, "m", x0, v0);
nt_ok(isfile(stub + ".sol"), "the next write succeeds");
ampl_free(h);

// A problem without objective: every function answers, Scilab goes on.
[h, x, bl, bu, v, cl, cu] = ampl_init(nt_fixture("gw_noobj"));
bad = exercise(h, x, v);
nt_ok(bad == [], "no objective: " + text_of(bad));
info = ampl_get_size(h);
nt_ok(info.n_obj == 0, "no objective: the problem afterwards");
ampl_free(h);

// Many problems at once, loaded, evaluated and released in mixed order.
models = ["gw_trap", "gw_trap_bin", "gw_compl", "gw_kinds", "gw_linear", "gw_nocon", "sweep_model", "sweep_model_bin"];
ref = list();
for m = 1:size(models, "*")
    s = nt_fixture(models(m));
    [h, x, bl, bu, v, cl, cu] = ampl_init(s);
    [f, c] = ampl_evalf(h, x);
    [g, J] = ampl_evalg(h, x);
    ref(m) = list(s, x, f, c, g, J);
    ampl_free(h);
end
N = 400;
handles = list();
which = modulo((1:N) * 7, size(models, "*")) + 1;
for i = 1:N
    r = ref(which(i));
    [hi, xi, u3, u4, u5, u6, u7] = ampl_init(r(1));
    handles(i) = hi;
end
function ok = same_as_ref(hi, r)
    [f, c] = ampl_evalf(hi, r(2));
    [g, J] = ampl_evalg(hi, r(2));
    ok = and(f == r(3)) & and(c == r(4)) & and(g == r(5)) & and(J == r(6));
endfunction
ok = %t;
for i = N:-1:1
    ok = ok & same_as_ref(handles(i), ref(which(i)));
end
nt_ok(ok, string(N) + " problems open at once evaluate as when alone");
grand("setsd", 1789);  // the same order on every run
order = grand(1, "prm", (1:N)')';
for i = order(1:N/2)
    ampl_free(handles(i));
end
ok = %t;
for i = order(N/2+1:N)
    ok = ok & same_as_ref(handles(i), ref(which(i)));
end
nt_ok(ok, "the other half after releasing half of them in random order");
refused = 0;
for i = order(1:N/2)
    refused = refused + bool2s(execstr("f = ampl_evalf(handles(i), [1; 1; 1])", "errcatch") == 999);
end
nt_eq(refused, N / 2, "every released one is refused");
for i = order(N/2+1:N)
    ampl_free(handles(i));
end
nt_done();
