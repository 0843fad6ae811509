// Helpers shared by narvel's Scilab tests. Each test script execs this file,
// calls nt_load(), checks with nt_ok/nt_eq/nt_close and ends with nt_done(),
// which leaves Scilab with status 1 when any check failed.
//
// Environment (set by CTest): NARVEL_TEST_LOADER (loader.sce beside the built
// library), NARVEL_TEST_DATA (tests/data), NARVEL_TEST_TMP (a scratch folder
// of this test), NARVEL_CORPUS (the folder of real models, may be absent).

global nt_failures nt_checks
nt_failures = 0;
nt_checks = 0;
NL = ascii(10);
NT_DATA = getenv("NARVEL_TEST_DATA", "");
NT_TMP = getenv("NARVEL_TEST_TMP", TMPDIR);
NT_CORPUS = getenv("NARVEL_CORPUS", "");
// The error codes of the library (see README).
E_INPUTS = 77; E_OUTPUTS = 78; E_REFUSED = 999; E_EVAL = 10000;

function nt_load()
    exec(getenv("NARVEL_TEST_LOADER"), -1);
endfunction

function nt_fail(what)
    global nt_failures
    nt_failures = nt_failures + 1;
    mprintf("FAIL: %s\n", what);
endfunction

function nt_ok(cond, what)
    global nt_checks
    nt_checks = nt_checks + 1;
    if ~and(cond) then
        nt_fail(what);
    end
endfunction

// Same type, size and values (NaN equal to NaN); lists element by element.
function same = nt_same(a, b)
    same = typeof(a) == typeof(b);
    if same & type(a) == 15 then
        same = length(a) == length(b);
        for k = 1:length(a)
            if same then
                same = nt_same(a(k), b(k));
            end
        end
        return
    end
    if same then
        same = and(size(a) == size(b));
    end
    if same & size(a, "*") > 0 then
        if or(type(a) == [1 5 8]) then
            da = double(full(a)); db = double(full(b));
            same = and((da == db) | (isnan(da) & isnan(db)));
        else
            same = and(a == b);
        end
    end
endfunction

function nt_eq(a, b, what)
    global nt_checks
    nt_checks = nt_checks + 1;
    same = nt_same(a, b);
    if ~same then
        nt_fail(what);
        mprintf("  got:\n"); disp(a);
        mprintf("  expected:\n"); disp(b);
    end
endfunction


// Same size; each entry within tol relative to max(1, |expected|).
function nt_close(a, b, tol, what)
    global nt_checks
    nt_checks = nt_checks + 1;
    a = full(a); b = full(b);
    ok = and(size(a) == size(b));
    if ok & size(a, "*") > 0 then
        ok = and(abs(a - b) <= tol * max(1, abs(b)) | (a == b));
    end
    if ~ok then
        nt_fail(what);
        mprintf("  got:\n"); disp(a);
        mprintf("  expected:\n"); disp(b);
    end
endfunction

// Console output is recorded between nt_begin() and nt_end() (the text,
// byte for byte, with line breaks as ascii(10)).
function nt_begin()
    global nt_diary nt_diary_file
    nt_diary_file = TMPDIR + "/nt_console.txt";
    if isfile(nt_diary_file) then
        deletefile(nt_diary_file);
    end
    nt_diary = diary(nt_diary_file, "new");
endfunction

function txt = nt_end()
    global nt_diary nt_diary_file
    diary(nt_diary, "close");
    txt = "";
    if isfile(nt_diary_file) then
        fd = mopen(nt_diary_file, "rb");
        b = mget(1000000, "uc", fd);
        mclose(fd);
        if b <> [] then
            txt = ascii(b);
        end
    end
endfunction

// Runs cmd (in this function's scope) and gives its console output, the
// error number (0 when none) and the error message (its lines joined by
// line breaks).
function [txt, ierr, msg] = nt_run(cmd)
    nt_begin();
    ierr = execstr(cmd, "errcatch");
    txt = nt_end();
    msg = "";
    if ierr <> 0 then
        msg = strcat(lasterror(), ascii(10));
    end
endfunction

// cmd prints exactly `expected` and raises no error.
function nt_prints(cmd, expected, what)
    [txt, ierr, msg] = nt_run(cmd);
    nt_ok(ierr == 0, what + ": no error (got " + msg + ")");
    if txt <> expected then
        nt_fail(what + ": output");
        mprintf("  got:      [%s]\n  expected: [%s]\n", txt, expected);
    end
endfunction

// cmd raises error number num with message msg (lasterror's text) and
// prints nothing.
function nt_raises(cmd, num, expected, what)
    [txt, ierr, msg] = nt_run(cmd);
    nt_ok(ierr == num, what + ": error number " + string(ierr) + " (" + msg + ")");
    if msg <> expected then
        nt_fail(what + ": message");
        mprintf("  got:      [%s]\n  expected: [%s]\n", msg, expected);
    end
    nt_ok(txt == "", what + ": nothing printed (" + txt + ")");
endfunction

// cmd raises error number num whose message starts with `start`.
function nt_raises_start(cmd, num, start, what)
    [txt, ierr, msg] = nt_run(cmd);
    nt_ok(ierr == num & part(msg, 1:length(start)) == start, what + ": error " + string(ierr) + " [" + msg + "]");
    nt_ok(txt == "", what + ": nothing printed (" + txt + ")");
endfunction

// A scratch copy of fixture `name` (without .nl); returns the stub path.
function stub = nt_fixture(name)
    if ~isdir(NT_TMP) then
        mkdir(NT_TMP);
    end
    copyfile(NT_DATA + "/" + name + ".nl", NT_TMP + "/" + name + ".nl");
    stub = NT_TMP + "/" + name;
endfunction

// Resident memory of this process, in kB.
function kb = nt_rss()
    t = mgetl("/proc/self/status");
    l = t(grep(t, "VmRSS:"));
    kb = strtod(stripblanks(strsubst(strsubst(l, "VmRSS:", ""), "kB", "")));
endfunction

function nt_done()
    global nt_failures nt_checks
    if nt_failures > 0 then
        mprintf("%d of %d checks failed\n", nt_failures, nt_checks);
        exit(1);
    end
    mprintf("all %d checks passed\n", nt_checks);
    exit(0);
endfunction
