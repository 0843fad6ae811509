// What the demo solvers share: evaluation at trial points, the outcome of a
// solve, and the optimality measure of an answer.
//
// A gateway evaluation fails where the model cannot be evaluated (log of a
// negative number, a division by zero, ...): the call raises an error, or
// returns no results, which Scilab reports as an error of its own.  The try
// forms below turn either into ok = %f, so that a solver can treat the point as
// rejected and shorten its step.

// %t when the error just caught around an evaluation means "the model cannot be
// evaluated at this point".  Every error counts as that for now; the test of
// its code (lasterror) belongs here.
function rejected = narvel_point_rejected()
    [msg, num] = lasterror(%f);
    rejected = num == 10000;   // the gateway's code for a point it cannot evaluate
endfunction

// Raises the error just caught again, unless it only rejects the point.
function narvel_pass_other_errors()
    if ~narvel_point_rejected() then
        [msg, num] = lasterror();
        error(msg, num);
    end
endfunction

// %t when every entry of a (real, dense or sparse) is finite.
function fin = narvel_finite(a)
    if issparse(a) then
        [ij, a] = spget(a);
    end
    fin = and(abs(a) < %inf);
endfunction

// Objective and constraint bodies at x; ok is %f where the model cannot be
// evaluated or a value is not finite.
function [ok, f, c] = narvel_try_evalf(asl, x)
    ok = %f; f = %nan; c = [];
    try
        [f, c] = ampl_evalf(asl, x);
        ok = %t;
    catch
        narvel_pass_other_errors();
    end
    ok = ok & narvel_finite([f; c(:)]);
endfunction

// Gradient and transposed sparse Jacobian at x (see narvel_try_evalf).
function [ok, g, JT] = narvel_try_eval_sp_g(asl, x)
    ok = %f; g = []; JT = [];
    try
        [g, JT] = ampl_eval_sp_g(asl, x);
        ok = %t;
    catch
        narvel_pass_other_errors();
    end
    ok = ok & narvel_finite(g) & narvel_finite(JT);
endfunction

// Gradient and dense Jacobian at x (see narvel_try_evalf).
function [ok, g, Jac] = narvel_try_evalg(asl, x)
    ok = %f; g = []; Jac = [];
    try
        [g, Jac] = ampl_evalg(asl, x);
        ok = %t;
    catch
        narvel_pass_other_errors();
    end
    ok = ok & narvel_finite(g) & narvel_finite(Jac);
endfunction

// Sparse Hessian of f + sum(v(i) c_i) at the most recent point evaluated.
function [ok, W] = narvel_try_eval_sp_w(asl, v)
    ok = %f; W = [];
    try
        W = ampl_eval_sp_w(asl, v);
        ok = %t;
    catch
        narvel_pass_other_errors();
    end
    ok = ok & narvel_finite(W);
endfunction

// The number AMPL files under solve_result_num for an outcome of the demo
// solvers, in AMPL's ranges: 0-99 solved, 200-299 infeasible, 300-399
// unbounded, 400-499 a limit was reached, 500-599 failure.
function num = narvel_solve_result_num(status)
    select status
    case "optimal" then
        num = 0;
    case "solved to acceptable level" then
        num = 1;
    case "infeasible" then
        num = 200;
    case "unbounded" then
        num = 300;
    case "iteration limit" then
        num = 400;
    else
        num = 500;
    end
endfunction

// Objective sense of a solve: opts.sense ("min" or "max") when given, else
// the model's own sense of the objective in use ("min" without objective).
function sense = narvel_sense(opts, asl)
    sense = "min";
    info = ampl_get_info(asl);
    if info.objective > 0 then
        sense = info.obj_sense(info.objective);
    end
    if isfield(opts, "sense") then
        sense = opts.sense;
    end
    if and(sense <> ["min", "max"]) then
        error(msprintf("narvel: opts.sense must be ""min"" or ""max"", not ""%s""", string(sense)));
    end
endfunction

// Optimality measure of an answer, from the gateway's own gradient and Jacobian:
// the largest of
//   the violation of the bounds and constraints, relative to max(1, |bound|);
//   the stationarity error r = grad f - J' y - z, where the bound multipliers z
//     take each component of grad f - J' y that a bound can carry (positive at
//     a lower bound, negative at an upper one), at the price of complementarity
//     |z| * (distance to that bound); a component counts as the smaller of the
//     two;
//   the same for each constraint multiplier y(i) and the distance of c(i) to
//     the bound its sign belongs to (equations take any sign);
// the last two relative to max(1, |grad f|).  x is the answer, y its AMPL
// duals (y(i) = d objective / d bound of row i), sense "min" or "max".  kkt is
// %nan where the model cannot be evaluated at x.
function kkt = narvel_kkt_residual(asl, x, y, bl, bu, cl, cu, sense)
    kkt = %nan;
    [ok, f, c] = narvel_try_evalf(asl, x);
    if ~ok then return; end
    [ok, g, JT] = narvel_try_eval_sp_g(asl, x);
    if ~ok then return; end
    // In minimization form: sg*g = J' (sg*y) + z.
    sg = 1;
    if sense == "max" then sg = -1; end
    yt = sg * y(:);
    r = sg * g;
    viol = max([0; (bl - x) ./ max(1, abs(bl)); (x - bu) ./ max(1, abs(bu))]);
    if size(c, "*") > 0 then
        viol = max([viol; (cl - c) ./ max(1, abs(cl)); (c - cu) ./ max(1, abs(cu))]);
        r = r - JT * yt;
    end
    stat = narvel_sign_error(r, x - bl, bu - x, bl == bu);
    comp = 0;
    if size(c, "*") > 0 then
        comp = narvel_sign_error(yt, c - cl, cu - c, cl == cu);
    end
    kkt = max([viol, [stat, comp] / max([1; abs(g)])]);
endfunction

// For multipliers u whose positive entries belong to lower bounds at distance
// dl and negative ones to upper bounds at du (free where any): the largest of
// min(|u|, |u| * distance).
function e = narvel_sign_error(u, dl, du, free)
    d = dl;
    d(u < 0) = du(u < 0);
    a = abs(u);
    a(free) = 0;
    d(a == 0) = 0;
    e = max([0; min(a, a .* d)]);
endfunction
