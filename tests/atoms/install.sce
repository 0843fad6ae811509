// The toolbox as a user installs it, in a scratch Scilab (tests/atoms/install.sh):
// atomsInstall from the local binary archive into the "user" section, atomsLoad,
// every demo of demos/narvel.dem.gateway.sce, test_run("narvel") and etc/narvel.quit,
// all from the installed copy.  atomsRemove runs in a second session (remove.sce),
// where the toolbox is not loaded.
//
// Environment: NARVEL_ATOMS_ZIP (the archive), NARVEL_ATOMS_SCRATCH (the folder
// that SCI and SCIHOME must be in: nothing may reach the real Scilab tree or the
// user's settings).

exec(get_absolute_file_path("install.sce") + "atoms_test.sci", -1);

// The .sol files below dir.
function files = atoms_sol_files(dir)
    files = [];
    if ~isdir(dir) then return; end
    [out, status] = unix_g("find """ + dir + """ -name ""*.sol"" -type f");
    atoms_check(status == 0, "cannot list " + dir);
    files = out(out <> "");
endfunction

// The message of a .sol file, text or binary: its printable bytes.
function s = atoms_sol_text(file)
    fd = mopen(file, "rb");
    b = mget(fileinfo(file)(1), "uc", fd);
    mclose(fd);
    b(b < 32 | b > 126) = 32;
    s = ascii(b);
endfunction

atoms_check_scratch();
atomsSetConfig("offLine", "True");
atomsInstall(getenv("NARVEL_ATOMS_ZIP"), "user");
atoms_check(atomsIsInstalled("narvel"), "atomsInstall did not install narvel");
path = atoms_installed_path("narvel");
mprintf("install.sce: installed in %s\n", path);
atomsShow("narvel");   // reads every field ATOMS shows

atomsLoad("narvel");
atoms_check(atomsIsLoaded("narvel"), "atomsLoad did not load narvel");
atoms_check(pathconvert(fullpath(getenv("NARVEL_ROOT")), %f) == pathconvert(fullpath(path), %f), ..
            "loaded from " + getenv("NARVEL_ROOT") + ", not from the installed copy");
for f = ["ampl_init", "ampl_free", "narvel_functions", "narvel_ipm", "narvel_optim", "narvel_run_demos"]
    atoms_check(exists(f) == 1, f + " is not defined after atomsLoad");
end

// The demos that demo_gui() lists.
exec(path + "/demos/narvel.dem.gateway.sce", -1);
atoms_check(size(subdemolist, 1) > 0, "no demos listed");
for k = 1:size(subdemolist, 1)
    demo = subdemolist(k, 2);
    atoms_check(strindex(demo, path) == 1, "demo outside the installed copy: " + demo);
    for s = atoms_sol_files(TMPDIR)'
        deletefile(s);
    end
    mprintf("\ninstall.sce: demo %s\n", demo);
    exec(demo, -1);
    sols = atoms_sol_files(TMPDIR);
    atoms_check(sols <> [], "the demo " + demo + " wrote no .sol file");
    for s = sols'
        atoms_check(grep(atoms_sol_text(s), "optimal (solve_result_num 0)") <> [], ..
                    "the demo " + demo + " did not solve " + s);
    end
end

// The toolbox's tests, each in a fresh Scilab that autoloads the installed copy.
xml = TMPDIR + "/narvel_test_run.xml";
atoms_check(test_run("narvel", [], [], xml), "test_run(""narvel"") failed");
doc = xmlRead(xml);
cases = xmlXPath(doc, "//testcase");
bad = xmlXPath(doc, "//testcase/failure | //testcase/skipped");
tests = listfiles(path + "/tests/unit_tests/*.tst");
atoms_check(cases.size == size(tests, "*") & size(tests, "*") > 0, ..
            msprintf("test_run ran %d tests of %d", cases.size, size(tests, "*")));
atoms_check(bad.size == 0, "test_run reports failed or skipped tests");
xmlDelete(doc);

// The quit file unloads the installed copy: the gateway and the solvers' library.
exec(path + "/etc/narvel.quit", -1);
for f = ["ampl_init", "narvel_functions", "narvellib", "narvel_ipm", "narvel_try_evalf"]
    atoms_check(exists(f) == 0, f + " is still defined after etc/narvel.quit");
end
mprintf("install.sce: PASS\n");
exit(0);
