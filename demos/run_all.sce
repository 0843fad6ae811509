// Solves every shipped model with the demo solvers and prints the summary table;
// exits with status 1 when a solve fails or misses its known optimum.
//
//   scilab-cli -nb -f demos/run_all.sce
//
// Environment: NARVEL_BUILD_DIR (build folder, default build/), NARVEL_DEMO_OUT
// (folder for the models' copies and their .sol files, default BUILD/demos),
// NARVEL_DEMO_SET ("all", the default, or "small" for the small models only),
// NARVEL_DEMO_CORPUS and NARVEL_DEMO_CORPUS_LIST (a folder of .nl files and the
// list of its models to solve too, with demos/corpus_known.tsv; see
// narvel_run_corpus).
// Driven by tools/run_demos.sh, which builds everything first.

function ok = narvel_run_all_()
    here = get_absolute_file_path("run_all.sce");
    root = fullpath(here + "..") + "/";
    ok = %f;
    try
        exec(root + "loader.sce", -1);
        build = getenv("NARVEL_BUILD_DIR", root + "build");
        outdir = getenv("NARVEL_DEMO_OUT", build + "/demos");
        runs = narvel_demo_runs(getenv("NARVEL_DEMO_SET", "all"));
        [results, ok] = narvel_run_demos(root + "demos/models", outdir, runs);
        // The smooth continuous corpus models that tools/run_demos.sh found.
        models_list = getenv("NARVEL_DEMO_CORPUS_LIST", "");
        if models_list <> "" then
            mprintf("\n======== corpus models (%s) ========\n", getenv("NARVEL_DEMO_CORPUS"));
            [cres, cok] = narvel_run_corpus(models_list, getenv("NARVEL_DEMO_CORPUS"), outdir + "/corpus", ..
                                            root + "demos/corpus_known.tsv");
            ok = ok & cok;
        end
    catch
        mprintf("run_all: %s\n", lasterror());
        ok = %f;
    end
    if ok then
        mprintf("\nrun_all: every model solved (to its known optimum where one is known) or ended as expected\n");
    else
        mprintf("\nrun_all: FAILED: a solve failed or missed its known optimum\n");
    end
endfunction
if narvel_run_all_() then
    exit(0);
else
    exit(1);
end
