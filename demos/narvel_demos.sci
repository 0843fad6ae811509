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

// Reads a tab-separated table whose first line names the columns: a string
// matrix of its rows and the row vector of column names.  Lines starting with #
// and empty lines are skipped; missing fields are empty strings.
function [rows, head] = narvel_read_tsv(file)
    t = mgetl(file);
    t = t(t <> "" & part(t, 1) <> "#");
    head = strsplit(t(1), ascii(9))';
    rows = emptystr(size(t, 1) - 1, size(head, "*"));
    for k = 2:size(t, 1)
        f = strsplit(t(k), ascii(9))';
        nf = min(size(f, "*"), size(head, "*"));
        rows(k - 1, 1:nf) = f(1:nf);
    end
endfunction

// Column named name of a table read by narvel_read_tsv.
function col = narvel_tsv_col(rows, head, name)
    j = find(head == name);
    if j == [] then
        error("narvel: no column " + name);
    end
    col = rows(:, j);
endfunction

// Optimality measure (narvel_kkt_residual) of the answer r of narvel_ipm or
// narvel_optim for the model nlfile, evaluated by loading the model again.
function kkt = narvel_answer_kkt(nlfile, r)
    kkt = %nan;
    if size(r.x, "*") == 0 then return; end
    [asl, x0, bl, bu, v0, cl, cu] = ampl_init(nlfile);
    kkt = narvel_kkt_residual(asl, r.x, r.v, bl, bu, cl, cu, r.sense);
    ampl_free(asl);
endfunction

// Solves the corpus models listed in listfile (columns file, n_var, n_con,
// as tools/scripts/smooth_models.py writes it) with narvel_ipm (which takes
// each objective's sense from the model), each
// copied below outdir.  knownfile (columns file, optimum, source, expect,
// reason) gives published optima and the expected outcome where it is not
// "solved": "unbounded", "infeasible", or "known failure" (listed in the README
// with its reason).  A model passes when it is solved (solve_result_num below
// 100) to its known optimum within 1e-6 relative, or, without one, to a KKT
// residual (narvel_kkt_residual) of at most 1e-6; or when it ends as expected.
// ok is %f when a model that should pass does not.
function [results, ok] = narvel_run_corpus(listfile, corpus, outdir, knownfile, opts)
    if argn(2) < 5 then opts = struct(); end
    [L, lh] = narvel_read_tsv(listfile);
    [K, kh] = narvel_read_tsv(knownfile);
    files = narvel_tsv_col(L, lh, "file");
    kfile = narvel_tsv_col(K, kh, "file"); kopt = narvel_tsv_col(K, kh, "optimum");
    kexp = narvel_tsv_col(K, kh, "expect");
    mkdir(outdir);
    outdir = fullpath(outdir);
    results = list();
    ok = %t;
    for k = 1:size(files, "*")
        model = files(k);
        dst = outdir + "/" + model;
        mkdir(fileparts(dst, "path"));
        copyfile(corpus + "/" + model, dst);
        sol = strsubst(dst, "/\.nl$/", "", "r") + ".sol";
        deletefile(sol);
        fstar = %nan; expect = "solved";
        j = find(kfile == model);
        if j <> [] then
            if kopt(j(1)) <> "" then fstar = strtod(kopt(j(1))); end
            if kexp(j(1)) <> "" then expect = kexp(j(1)); end
        end
        o = opts;
        o.verbose = %f;
        t0 = timer();
        try
            r = narvel_ipm(dst, o);
            r.kkt = narvel_answer_kkt(dst, r);
        catch
            r = struct("x", [], "f", %nan, "v", [], "iters", 0, "status", "failure: " + lasterror(), ..
                       "solve_result_num", 500, "maxviol", %nan, "solfile", sol, "n", 0, "m", 0, ..
                       "sense", "min", "kkt", %nan);
        end
        r.seconds = timer() - t0;
        r.model = model; r.solver = "ipm"; r.optimum = fstar; r.expect = expect;
        solved = r.solve_result_num < 100 & isfile(sol);
        if ~isnan(fstar) then
            solved = solved & abs(r.f - fstar) <= 1e-6 * max(1, abs(fstar));
        else
            solved = solved & r.kkt <= 1e-6;
        end
        select expect
        case "solved" then
            r.verdict = "FAIL";
            if solved then r.verdict = "ok"; end
        case "known failure" then
            r.verdict = "known";
            if solved then r.verdict = "ok"; end
        else
            r.verdict = "FAIL";
            if r.status == expect then r.verdict = "ok"; end
        end
        r.pass = r.verdict <> "FAIL";
        ok = ok & r.pass;
        mprintf("%-44s %-28s %5d %20.12e %9.2e %6.1fs %s\n", model, r.status, r.iters, r.f, r.kkt, ..
                r.seconds, r.verdict);
        results($+1) = r;
    end
    narvel_corpus_table(results);
endfunction

function narvel_corpus_table(results)
    mprintf("\n%-44s %-6s %5s %5s %5s %20s %16s %9s  %-22s %s\n", "model", "solver", "vars", "cons", ..
            "iters", "final objective", "known optimum", "KKT", "status", "ok");
    for k = 1:size(results)
        r = results(k);
        fs = "-";
        if ~isnan(r.optimum) then fs = msprintf("%.10g", r.optimum); end
        mprintf("%-44s %-6s %5d %5d %5d %20.12e %16s %9.2e  %-22s %s\n", r.model, r.solver, r.n, r.m, ..
                r.iters, r.f, fs, r.kkt, part(r.status, 1:22), r.verdict);
    end
endfunction
