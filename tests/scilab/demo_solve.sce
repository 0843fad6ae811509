// Runs the demo solvers on the small shipped models and checks that each solve
// met its known optimum and that each .sol file carries the primal (and dual)
// values the solver found.  Text and binary .sol files are parsed here, from the
// file layout, independently of the library.
//
//   scilab-cli -nb -f tests/scilab/demo_solve.sce      (exit status 0 = pass)
//
// The library is the one NARVEL_LIBRARY (or NARVEL_TEST_LIBRARY, as CTest sets it)
// names, else the one loader.sce finds; the solves run in NARVEL_TEST_TMP (else TMPDIR).

// Reads a text .sol file: [x, v] = primal and dual values.
function [x, v] = demo_test_read_text_sol(file)
    t = mgetl(file);
    k = 1;
    while k <= size(t, 1) & t(k) <> ""   // the message ends at the first empty line
        k = k + 1;
    end
    while k <= size(t, 1) & t(k) == ""
        k = k + 1;
    end
    vbtol = %f;
    if t(k) == "Options" then
        nopt = strtod(t(k + 1));
        words = strtod(t(k + 2:k + 1 + min(nopt, 2)));
        if size(words, "*") >= 2 & words(2) == 3 then
            nopt = nopt - 2;
            vbtol = %t;
        end
        k = k + 2 + nopt;
        counts = strtod(t(k:k + 3));
        k = k + 4;
        if vbtol then k = k + 1; end
        nd = counts(2); np = counts(4);
    else
        error("demo_test: " + file + " has no Options block");
    end
    v = strtod(t(k:k + nd - 1)); k = k + nd;
    x = strtod(t(k:k + np - 1));
    if nd == 0 then v = zeros(0, 1); end
    if np == 0 then x = zeros(0, 1); end
endfunction

// Reads a binary .sol file (records: length, data, length).
function [x, v] = demo_test_read_binary_sol(file)
    fd = mopen(file, "rb");
    function b = rec_bytes(fd)
        n = mget(1, "i", fd);
        b = [];
        if n > 0 then b = mget(n, "uc", fd); end
        mget(1, "i", fd);
    endfunction
    head = ascii(rec_bytes(fd));
    if head <> "binary" then
        mclose(fd);
        error("demo_test: " + file + " is not a binary .sol file");
    end
    while size(rec_bytes(fd), "*") > 0   // message records up to the empty one
    end
    // Options record: "Options", count, words, then n_con, #duals, n_var, #primals.
    n = mget(1, "i", fd);
    tag = ascii(mget(7, "uc", fd));
    if tag <> "Options" then
        mclose(fd);
        error("demo_test: " + file + " has no Options record");
    end
    ints = mget(floor((n - 7) / 4), "i", fd);
    nopt = ints(1);
    if nopt >= 2 & ints(3) == 3 then nopt = nopt - 2; end
    counts = ints(2 + nopt:5 + nopt);
    if modulo(n - 7, 4) > 0 then mget(modulo(n - 7, 4), "uc", fd); end
    mget(1, "i", fd);
    nb = mget(1, "i", fd); v = mget(nb / 8, "d", fd); mget(1, "i", fd);
    nb = mget(1, "i", fd); x = mget(nb / 8, "d", fd); mget(1, "i", fd);
    mclose(fd);
    v = matrix(v, -1, 1); x = matrix(x, -1, 1);
    if size(v, "*") <> counts(2) | size(x, "*") <> counts(4) then
        error("demo_test: " + file + ": vector lengths disagree with the counts");
    end
endfunction

// A binary .sol file starts with a record of the 6 bytes "binary".
function b = demo_test_is_binary(file)
    fd = mopen(file, "rb");
    head = mget(10, "uc", fd);
    mclose(fd);
    b = size(head, "*") == 10 & and(head == [6 0 0 0 ascii("binary")]);
endfunction

// Largest relative difference of two vectors of one length (0 when empty).
function d = demo_test_reldiff(a, b)
    d = 0;
    if size(b, "*") > 0 then
        d = max(abs(a(:) - b(:)) ./ max(1, abs(b(:))));
    end
endfunction

function ok = demo_test_run()
    root = fullpath(get_absolute_file_path("demo_solve.sce") + "../..") + "/";
    // Under CTest the library of the build being tested.
    if getenv("NARVEL_LIBRARY", "") == "" & getenv("NARVEL_TEST_LIBRARY", "") <> "" then
        setenv("NARVEL_LIBRARY", getenv("NARVEL_TEST_LIBRARY"));
    end
    exec(root + "loader.sce", -1);
    out = getenv("NARVEL_TEST_TMP", TMPDIR) + "/demo_solve";
    [results, ok] = narvel_run_demos(root + "demos/models", out, narvel_demo_runs("small"));
    for k = 1:size(results)
        r = results(k);
        if ~r.pass then
            mprintf("FAIL %s/%s: status %s, objective %.12g, known %.12g\n", r.model, ..
                    r.solver, r.status, r.f, r.optimum);
            ok = %f;
            continue;
        end
        if demo_test_is_binary(r.solfile) then
            [xs, vs] = demo_test_read_binary_sol(r.solfile);
            form = "binary";
        else
            [xs, vs] = demo_test_read_text_sol(r.solfile);
            form = "text";
        end
        good = size(xs, "*") == r.n & size(vs, "*") == r.m;
        if good then
            good = demo_test_reldiff(xs, r.x) <= 1e-15 & demo_test_reldiff(vs, r.v) <= 1e-15;
        end
        if good then
            mprintf("ok   %s/%s: %s .sol carries the %d primal and %d dual values\n", ..
                    r.model, r.solver, form, r.n, r.m);
        else
            mprintf("FAIL %s/%s: the %s .sol does not carry the solver''s values\n", ..
                    r.model, r.solver, form);
            ok = %f;
        end
    end
    // A trial point where the model cannot be evaluated: min x - log(x) from x = 3,
    // whose first Newton step lands at x = -3.  The solver must step back and go on.
    nl = out + "/logtrap.nl";
    mputl(["g3 1 1 0 # min x - log(x)"; " 1 0 1 0 0"; " 0 1"; " 0 0"; " 0 1 0"; ..
           " 0 0 0 1"; " 0 0 0 0 0"; " 0 1"; " 0 0"; " 0 0 0 0 0"; "O0 0"; "o16"; "o43"; ..
           "v0"; "x1"; "0 3"; "b"; "3"; "G0 1"; "0 1"], nl);
    r = narvel_ipm(nl);
    if r.status == "optimal" & abs(r.x - 1) < 1e-7 & abs(r.f - 1) < 1e-12 then
        mprintf("ok   logtrap/ipm: stepped back from a point the model rejects\n");
    else
        mprintf("FAIL logtrap/ipm: status %s, x %.12g\n", r.status, r.x);
        ok = %f;
    end
    // The binary twin must give a binary .sol, its text original a text one.
    for k = 1:size(results)
        r = results(k);
        if ~isfile(r.solfile) then continue; end
        isbin = demo_test_is_binary(r.solfile);
        if isbin <> (r.model == "hs071b.nl") then
            mprintf("FAIL %s: .sol form does not follow the .nl form\n", r.model);
            ok = %f;
        end
    end
endfunction

ok = %f;
try
    ok = demo_test_run();
catch
    [msg, code, line, fun] = lasterror();
    mprintf("demo_solve: %s (line %d of %s)\n", msg, line, fun);
    ok = %f;
end
if ok then
    mprintf("demo_solve: PASS\n");
    exit(0);
else
    mprintf("demo_solve: FAIL\n");
    exit(1);
end
