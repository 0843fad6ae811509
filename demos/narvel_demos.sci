// Runs the demo solvers on the shipped models and prints the summary table.
//
//   [results, ok] = narvel_run_demos(models, outdir)
//   [results, ok] = narvel_run_demos(models, outdir, runs)
//
// models is the folder of the shipped models (demos/models).
// runs is a string matrix of rows [model, solver] (solver "ipm" or "optim", model a
// file name in models); by default every shipped model with its solvers.
// Each model is copied to outdir/SOLVER/ and solved there, so its .sol file lands
// beside the copy.
// The known optimum of a model is read from the comment on line 1 of its file
// ("... optimum VALUE ...").  ok is %t when every run ended "optimal", wrote its
// .sol file and met its known optimum within 1e-6 relative (|f - f*| <= 1e-6 max(1, |f*|)).
// results is a list of the solvers' result structs, each with the fields model,
// solver, optimum and pass added.

function runs = narvel_demo_runs(which)
    small = ["hs001.nl", "optim"; "hs004.nl", "optim"; "hs005.nl", "optim"; "hs038.nl", "optim";
             "hs001.nl", "ipm"; "hs004.nl", "ipm"; "hs005.nl", "ipm"; "hs038.nl", "ipm";
             "hs006.nl", "ipm"; "hs035.nl", "ipm"; "hs071.nl", "ipm"; "hs071b.nl", "ipm"];
    large = ["qp5000.nl", "ipm"; "lsq3000.nl", "ipm"; "lsq3000.nl", "optim-gc"];
    if which == "small" then
        runs = small;
    else
        runs = [small; large];
    end
endfunction

// Known optimum from line 1 of a .nl file ("# ... optimum VALUE ..."); %nan if none.
function fstar = narvel_demo_optimum(nlfile)
    fstar = %nan;
    fd = mopen(nlfile, "rb");
    line1 = mgetl(fd, 1);
    mclose(fd);
    [st, en, match, toks] = regexp(line1, "/optimum\s+([-+0-9.eE]+)/");
    if toks <> [] then
        fstar = strtod(toks(1));
    end
endfunction

function [results, ok] = narvel_run_demos(models, outdir, runs)
    if argn(2) < 3 then
        runs = narvel_demo_runs("all");
    end
    models = fullpath(models);
    mkdir(outdir);
    outdir = fullpath(outdir);
    results = list();
    ok = %t;
    for k = 1:size(runs, 1)
        model = runs(k, 1); solver = runs(k, 2);
        src = models + "/" + model;
        mkdir(outdir + "/" + solver);
        dst = outdir + "/" + solver + "/" + model;
        copyfile(src, dst);
        sol = strsubst(dst, "/\.nl$/", "", "r") + ".sol";
        deletefile(sol);
        fstar = narvel_demo_optimum(src);
        mprintf("\n======== %s with %s ========\n", model, solver);
        try
            select solver
            case "ipm" then
                r = narvel_ipm(dst);
            case "optim" then
                r = narvel_optim(dst);
            case "optim-gc" then
                r = narvel_optim(dst, struct("algo", "gc"));
            else
                error("unknown solver " + solver);
            end
        catch
            mprintf("%s\n", lasterror());
            r = struct("x", [], "f", %nan, "v", [], "iters", 0, "status", "failure: error", ..
                       "maxviol", %nan, "solfile", sol, "n", 0, "m", 0);
        end
        r.model = model; r.solver = solver; r.optimum = fstar;
        r.pass = r.status == "optimal" & isfile(sol) & ~isnan(fstar) & ..
                 abs(r.f - fstar) <= 1e-6 * max(1, abs(fstar));
        ok = ok & r.pass;
        results($+1) = r;
    end
    narvel_demo_table(results);
endfunction

function narvel_demo_table(results)
    mprintf("\n%-11s %-8s %6s %6s %6s %20s %16s %9s  %-4s %s\n", "model", "solver", ..
            "vars", "cons", "iters", "final objective", "known optimum", "max viol", "ok", ".sol file");
    for k = 1:size(results)
        r = results(k);
        verdict = "FAIL";
        if r.pass then verdict = "ok"; end
        solshown = r.solfile;
        if ~isfile(r.solfile) then solshown = "(not written)"; end
        mprintf("%-11s %-8s %6d %6d %6d %20.12e %16.10g %9.2e  %-4s %s\n", r.model, r.solver, ..
                r.n, r.m, r.iters, r.f, r.optimum, r.maxviol, verdict, solshown);
    end
endfunction
