// Problem sizes, variable kinds, complementarity and the .sol file.
exec(get_absolute_file_path("describe.sce") + "narvel_test.sci", -1);
nt_load();

NAMES = ["plist"; "nbv"; "niv"; "nlc"; "n_eqn"; "n_cc"; "nlcc"; "nlnc"; "nlo"; "nlvb"; "nlvc"; ..
         "nlvo"; "nlvbi"; "nlvci"; "nlvoi"; "nwv"; "nzc"; "nzo"; "n_var"; "n_con"; "n_obj"; "n_lcon"];

// fixture, header counts in the order of NAMES(2:$), kinds, complementarity
models = list( ..
    list("gw_trap",   [0 0 2  1 0 0 0 1 2 3 2 0 0 0 0  5 2  3 2 1 0], "nnn", -1), ..
    list("gw_compl",  [0 0 1 -1 3 1 0 0 0 1 0 0 0 0 0 10 1  4 4 1 0], "nooo", [4; 0; 2; 3]), ..
    list("gw_kinds",  [2 1 1  0 0 0 0 1 3 3 5 0 0 1 1  8 5 10 1 1 0], "nnnnnaobbi", -1), ..
    list("gw_linear", [0 0 0  2 0 0 0 0 0 0 0 0 0 0 0  4 2  4 2 1 0], "oooo", -1), ..
    list("gw_nocon",  [0 0 0  0 0 0 0 1 0 0 2 0 0 0 0  0 3  3 0 1 0], "nno", -1), ..
    list("gw_noobj",  [0 0 1  0 0 0 0 0 0 2 0 0 0 0 0  2 0  2 1 0 0], "nn", -1), ..
    list("gw_nlvint", [0 0 1  0 0 0 0 1 2 5 9 1 2 3 0  7 7 10 2 1 0], "nnnnnnnnno", -1));
for k = 1:length(models)
    m = models(k);
    name = m(1);
    [h, x, bl, bu, v, cl, cu] = ampl_init(nt_fixture(name));
    info = ampl_get_size(h);
    nt_eq(typeof(info), "plist", name + ": a plist");
    nt_eq(getfield(1, info), NAMES, name + ": the field names");
    got = [];
    for e = 2:22
        nt_eq(typeof(getfield(e, info)), "int32", name + ": " + NAMES(e) + " is int32");
        got = [got double(getfield(e, info))];
    end
    nt_eq(got, m(2), name + ": the header counts");
    nt_eq([double(info.n_var) double(info.n_con)], [size(x, 1) size(v, 1)], name + ": n_var, n_con are the lengths of x and v");
    nt_eq(ampl_get_type(h), m(3), name + ": the kinds");
    nt_eq(ampl_get_compl(h), m(4), name + ": complementarity");
    ampl_free(h);
end

// The .sol file: beside the model, replaced by a second call, text for a
// text model and binary for a binary one.
function t = sol_head(file)
    fd = mopen(file, "rb");
    t = mget(10, "uc", fd);
    mclose(fd);
endfunction
function t = sol_lines(file)
    t = mgetl(file);
endfunction
stub = nt_fixture("gw_trap");
[h, x, bl, bu, v, u6, u7] = ampl_init(stub);
sol = stub + ".sol";
nt_prints("ampl_write_sol(h, ''first message'', [1; 2; 3], [4; 5])", "", "write_sol prints nothing through Scilab''s console");
nt_ok(isfile(sol), "gw_trap.sol beside gw_trap.nl");
t = sol_lines(sol);
nt_eq(t(1), "first message", "text .sol: the message first");
nt_ok(strindex(strcat(t, "|"), "|4|5|1|2|3") <> [], "text .sol: duals, then primals");
ampl_write_sol(h, "second message", [1; 2; 3; 99], [4; 5; 98]);
t = sol_lines(sol);
nt_eq(t(1), "second message", "a second call replaces the file");
nt_ok(strindex(strcat(t, "|"), "|4|5|1|2|3") <> [] & strindex(strcat(t, "|"), "99") == [], "longer x and v: only n_var and n_con values");
nt_close(ampl_evalf(h, x), 2, 1e-14, "the problem stays loaded after ampl_write_sol");

// Shorter vectors and wrong types are refused before anything is written.
deletefile(sol);
nt_raises("ampl_write_sol(h, ''m'', [1; 2], [4; 5])", 999, "ampl_write_sol: Wrong size for input argument #3: at least 3 elements expected.", "x too short");
nt_raises("ampl_write_sol(h, ''m'', [1; 2; 3], 4)", 999, "ampl_write_sol: Wrong size for input argument #4: at least 2 elements expected.", "v too short");
nt_raises("ampl_write_sol(h, ''m'', int32([1; 2; 3]), [4; 5])", 999, "ampl_write_sol: Wrong type for input argument #3: A real vector expected.", "x not real");
nt_raises("ampl_write_sol(h, [''a'' ''b''], [1; 2; 3], [4; 5])", 999, "ampl_write_sol: Wrong type for input argument #2: A single string expected.", "two messages");
nt_raises("ampl_write_sol(h, 42, [1; 2; 3], [4; 5])", 999, "ampl_write_sol: Wrong type for input argument #2: A single string expected.", "a number for the message");
nt_raises_start("ampl_write_sol(h, ''m'', [1; %nan; 3], [4; 5])", 999, "ampl_write_sol: ", "a NaN in x");
nt_raises_start("ampl_write_sol(h, ''m'', [1; 2; 3], [4; -%inf])", 999, "ampl_write_sol: ", "an infinite dual");
nt_ok(~isfile(sol), "nothing written after the refusals");

// A .sol that cannot be created: error 999 naming the file and the reason.
mkdir(sol);
[txt, ierr, msg] = nt_run("ampl_write_sol(h, ''m'', x, v)");
nt_ok(ierr == 999, "unwritable .sol: error 999");
nt_ok(part(msg, 1:16) == "ampl_write_sol: " & strindex(msg, sol) <> [], "unwritable .sol: names the file (" + msg + ")");
removedir(sol);
ampl_write_sol(h, "after the failure", x, v);
nt_eq(sol_lines(sol)(1), "after the failure", "usable after the failure");
ampl_free(h);

// A relative name is taken at the time of writing.
cd(NT_TMP);
[h, x, bl, bu, v, u6, u7] = ampl_init("gw_trap");
mkdir(NT_TMP + "/elsewhere");
cd(NT_TMP + "/elsewhere");
ampl_write_sol(h, "relative", x, v);
nt_ok(isfile(NT_TMP + "/elsewhere/gw_trap.sol"), "relative stub: written in the current folder");
cd(NT_TMP);
ampl_free(h);

// A binary model gives a binary .sol: its records hold the message, then
// the duals and the primals as they were passed.
function [msg, y, x] = read_binary_sol(file)
    fd = mopen(file, "rb");
    recs = list();
    while %t
        n = mget(1, "i", fd);
        if meof(fd) then break; end
        r = [];
        if n > 0 then r = mget(n, "uc", fd); end
        recs($ + 1) = r;
        mget(1, "i", fd);
    end
    mclose(fd);
    // "binary", the message records up to an empty one, the options record
    // when the model has option words, then duals and primals.
    msg = ascii(recs(2));
    k = 3;
    while size(recs(k), "*") > 0, k = k + 1; end
    k = k + 1;
    if size(recs(k), "*") >= 7 then
        if ascii(recs(k)(1:7)) == "Options" then k = k + 1; end
    end
    y = double_values(recs(k));
    x = double_values(recs(k + 1));
endfunction
function v = double_values(bytes)
    f = TMPDIR + "/nt_doubles.bin";
    fd = mopen(f, "wb"); mput(bytes, "uc", fd); mclose(fd);
    fd = mopen(f, "rb"); v = mget(size(bytes, "*") / 8, "d", fd)'; mclose(fd);
endfunction
stub = nt_fixture("gw_trap_bin");
[h, x, bl, bu, v, u6, u7] = ampl_init(stub);
xs = [1.5; -2.25; 3.125]; vs = [0.5; -7.75];
ampl_write_sol(h, "binary message", xs, vs);
b = sol_head(stub + ".sol");
nt_eq(b, [6 0 0 0 ascii("binary")], "binary model: binary .sol");
[msg, y, xr] = read_binary_sol(stub + ".sol");
nt_eq(msg, "binary message", "binary .sol: the message");
nt_eq(y, vs, "binary .sol: the duals in order");
nt_eq(xr, xs, "binary .sol: the primals in order");
ampl_free(h);
nt_done();
