// Runs the demo solvers on the small shipped models (test_run loads the toolbox
// through loader.sce first): each solve must end optimal at the model's known
// optimum and write its .sol file.
// <-- CLI SHELL MODE -->
// <-- NO CHECK REF -->
root = getenv("NARVEL_ROOT");
[results, ok] = narvel_run_demos(root + "demos/models", TMPDIR + "/narvel_demos", narvel_demo_runs("small"));
for k = 1:size(results)
    r = results(k);
    assert_checkequal(r.status, "optimal");
    assert_checktrue(isfile(r.solfile));
    assert_checktrue(abs(r.f - r.optimum) <= 1e-6 * max(1, abs(r.optimum)));
end
assert_checktrue(ok);
