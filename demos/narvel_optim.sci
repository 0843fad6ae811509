// Bound-constrained solve of an AMPL model with Scilab's optim, over narvel.
//
//   res = narvel_optim(nlfile)
//   res = narvel_optim(nlfile, opts)
//
// Solves  min f(x)  s.t.  bl <= x <= bu  for a model without constraints, with the
// "b" (bounds) form of optim: quasi-Newton ("qn", the default) or limited-memory
// ("gc", for many variables).  The cost function calls ampl_evalf for the value and
// ampl_evalg for the gradient.  optim does not report its iterates, so the cost
// function prints one line for every evaluated point that lowers the objective:
// with optim's descent line searches these are its successive iterates.
//
// opts (a struct, every field optional):
//   algo     "qn" or "gc"                                   ("qn")
//   maxiter  iteration and evaluation limit                 (5000)
//   epsg     threshold on the gradient norm                 (1e-10)
//   verbose  %t prints the progress lines and a summary     (%t)
//   sense    "min" or "max": the objective's sense     (the model's own)
//
// A point where the model cannot be evaluated is reported to optim as such
// (ind < 0), which shortens its step.
//
// res fields: x, f (the objective as the model writes it), v (empty: no
// constraints), iters (improving steps), evals, status ("optimal", "stopped",
// "iteration limit", "failure: ..."), solve_result_num (AMPL's number for the
// status, as narvel_ipm gives it), message (the .sol file's message), maxviol
// (largest bound violation), solfile, n, m, sense.

// Cost function in optim's form; asl rides along in the list(...) of optim.
function [f, g, ind] = noptim_cost(x, ind, asl)
    global NOPTIM_LOG
    [ok, f, c] = narvel_try_evalf(asl, x);
    if ok then
        [ok, g, jac] = narvel_try_evalg(asl, x);
    end
    NOPTIM_LOG.evals = NOPTIM_LOG.evals + 1;
    if ~ok then
        f = %inf; g = zeros(x); ind = -1;
        return;
    end
    f = NOPTIM_LOG.sig * f; g = NOPTIM_LOG.sig * g;
    if f < NOPTIM_LOG.best then
        NOPTIM_LOG.best = f;
        NOPTIM_LOG.steps = NOPTIM_LOG.steps + 1;
        if NOPTIM_LOG.verbose then
            // Projected gradient: the part of g that the bounds do not block.
            pg = g;
            lo = x <= NOPTIM_LOG.bl & g > 0;
            hi = x >= NOPTIM_LOG.bu & g < 0;
            pg(lo | hi) = 0;
            mprintf("%5d %6d %20.12e %10.3e\n", NOPTIM_LOG.steps, NOPTIM_LOG.evals, NOPTIM_LOG.sig * f, ..
                    max([0; abs(pg)]));
        end
    end
endfunction

function res = narvel_optim(nlfile, opts)
    if argn(2) < 2 then
        opts = struct();
    end
    algo = "qn"; maxiter = 5000; epsg = 1e-10; verbose = %t;
    if isfield(opts, "algo") then algo = opts.algo; end
    if isfield(opts, "maxiter") then maxiter = opts.maxiter; end
    if isfield(opts, "epsg") then epsg = opts.epsg; end
    if isfield(opts, "verbose") then verbose = opts.verbose; end
    [asl, x0, bl, bu, v, cl, cu] = ampl_init(nlfile);
    sense = narvel_sense(opts, asl);
    sig = 1;
    if sense == "max" then sig = -1; end
    n = size(x0, "*"); m = size(cl, "*");
    if m > 0 then
        ampl_free(asl);
        error(msprintf("narvel_optim: %s has %d constraints; optim handles bounds only", nlfile, m));
    end
    // optim wants a start inside the box.
    x0 = min(max(x0, bl), bu);

    global NOPTIM_LOG
    NOPTIM_LOG = struct("best", %inf, "steps", 0, "evals", 0, "verbose", verbose, ..
                        "bl", bl, "bu", bu, "sig", sig);
    if verbose then
        mprintf("narvel_optim: %s  (%d variables, bounds only, optim ""%s"")\n", nlfile, n, algo);
        mprintf("%5s %6s %20s %10s\n", "step", "evals", "objective", "||pg||");
    end
    status = "optimal";
    try
        [f, x, g] = optim(list(noptim_cost, asl), "b", bl, bu, x0, algo, ..
                          "ar", maxiter, maxiter, epsg);
    catch
        status = "failure: " + lasterror();
        x = x0; f = %nan;
    end
    steps = NOPTIM_LOG.steps; evals = NOPTIM_LOG.evals;
    if status == "optimal" then
        // The answer, evaluated once more: optim may return a point it saw earlier.
        [ok, f, c] = narvel_try_evalf(asl, x);
        if ok then
            [ok, g, jac] = narvel_try_evalg(asl, x);
        end
        if ~ok then
            status = "failure: the model cannot be evaluated at the answer";
            g = zeros(x);
        end
        pg = sig * g;
        pg((x <= bl & g > 0) | (x >= bu & g < 0)) = 0;
        if status == "optimal" & max([0; abs(pg)]) > 1e-5 * max(1, abs(f)) then
            status = "stopped";
        end
        if evals >= maxiter then
            status = "iteration limit";
        end
    end
    clearglobal NOPTIM_LOG

    viol = max([0; bl - x; x - bu]);
    srn = narvel_solve_result_num(status);
    msg = msprintf("narvel_optim: %s (solve_result_num %d) after %d steps (%d evaluations), objective %.15g", ..
                   status, srn, steps, evals, f);
    ampl_write_sol(asl, msg, x, zeros(m, 1), srn);
    ampl_free(asl);
    solfile = strsubst(nlfile, "/\.nl$/", "", "r") + ".sol";
    if verbose then
        mprintf("narvel_optim: %s after %d steps, %d evaluations; objective %.10g\n", ..
                status, steps, evals, f);
        mprintf("narvel_optim: solution written to %s\n", solfile);
    end
    res = struct("x", x, "f", f, "v", zeros(m, 1), "iters", steps, "evals", evals, ..
                 "status", status, "solve_result_num", srn, "message", msg, "maxviol", viol, ..
                 "solfile", solfile, "n", n, "m", m, "sense", sense);
endfunction
