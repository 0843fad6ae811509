// Primal-dual interior-point solver for an AMPL model, written in Scilab over narvel.
//
//   res = narvel_ipm(nlfile)
//   res = narvel_ipm(nlfile, opts)
//
// Solves   min f(x)  (or max)  s.t.  cl <= c(x) <= cu,  bl <= x <= bu
// in the manner of the filter line-search interior-point codes:
//  - fixed variables (bl == bu) keep their value and leave the problem; rows
//    with no finite bound are ignored; rows with equal bounds are equations;
//    every other row (one finite bound or a range) gets a slack s with
//    c(x) - s = 0 and cl <= s <= cu;
//  - the starting point is moved strictly inside its bounds, the slacks start
//    at the constraint values moved inside theirs, the multipliers of the rows
//    start at their least-squares estimate;
//  - objective and rows are scaled down where their gradient at the start is
//    larger than 100;
//  - each iteration takes a Newton step on the primal-dual equations of the
//    log-barrier problem: one sparse symmetric matrix of order (free
//    variables + rows), factored by UMFPACK.  Its Hessian block is shifted by
//    a multiple of the identity until the matrix has as many positive
//    eigenvalues as variables and as many negative ones as rows (tested by a
//    sparse Cholesky factorization of its Schur complement), and its row
//    block shifted when it is singular;
//  - a filter line search (constraint violation against barrier objective),
//    with second-order corrections, accepts the step; where it fails, a
//    restoration phase (Gauss-Newton steps on the squared violation under the
//    same barrier) finds a less infeasible point; where that fails too, the
//    model is reported infeasible;
//  - the barrier parameter falls once its barrier problem is solved.
// Every evaluation at a trial point is guarded: a point where the model cannot
// be evaluated is rejected and the step shortened.
//
// opts (a struct, every field optional):
//   tol      tolerance on the scaled optimality error          (1e-8)
//   maxiter  iteration limit                                    (1000)
//   verbose  %t prints one line per iteration and a summary     (%t)
//   sense    "min" or "max": the objective's sense        (the model's own)
//
// res fields: x, f (the objective as the model writes it), v (AMPL duals), iters,
// status ("optimal", "solved to acceptable level", "infeasible", "unbounded",
// "iteration limit", "failure: ..."), solve_result_num (AMPL's number for the
// status: 0-99 solved, 200-299 infeasible, 300-399 unbounded, 400-499 limit,
// 500-599 failure), message (the .sol file's message), maxviol (largest bound or
// constraint violation), solfile, n, m, sense.
//
// The iteration table: iteration (r marks a restoration step), objective,
// constraint violation (largest, unscaled), dual infeasibility (scaled), log10
// of the barrier parameter, the step's largest entry, log10 of the Hessian
// shift, the dual and primal step lengths and the number of trial points.
//
// The problem is loaded with ampl_init, the answer is written with ampl_write_sol
// (AMPL's dual sign: y = d(optimal objective)/d(constraint bound)) and the problem is
// released with ampl_free.

function S = nipm_diag(d)
    k = size(d, "*");
    if k == 0 then
        S = sparse([], [], [0 0]);
    else
        S = sparse([(1:k)' (1:k)'], d(:), [k k]);
    end
endfunction

// Fraction-to-boundary rule: largest a in (0,1] with w + a*dw >= (1-tau)*w for
// the distances w > 0 listed in dist and their directional changes ddist.
function a = nipm_ftb(dist, ddist, tau)
    a = 1;
    k = find(ddist < 0);
    if k <> [] then
        a = min(1, min(-tau * dist(k) ./ ddist(k)));
    end
endfunction

// y moved strictly inside [lo, hi] where the masks hl, hu mark finite bounds:
// by 1e-2 max(1, |bound|), or by 1e-2 of the range's width when that is less.
function y = nipm_push(y, lo, hi, hl, hu)
    if size(y, "*") == 0 then return; end
    pl = 1e-2 * max(1, abs(lo)); pu = 1e-2 * max(1, abs(hi));
    two = hl & hu;
    if or(two) then
        pl(two) = min(pl(two), 1e-2 * (hi(two) - lo(two)));
        pu(two) = min(pu(two), 1e-2 * (hi(two) - lo(two)));
    end
    if or(hl) then y(hl) = max(y(hl), lo(hl) + pl(hl)); end
    if or(hu) then y(hu) = min(y(hu), hi(hu) - pu(hu)); end
endfunction

// The problem as the iterations see it.  Fields: sig (1 minimize, -1 maximize),
// fixed (n flags), iv (free variables), ir (rows with a finite bound that
// involve a free variable), kr (rows that involve none: constants), q and e
// (flags over ir: inequality, equation), xl, xu, hl, hu (bounds of the free
// variables and flags of the finite ones), ol, ou (only the lower / only the
// upper bound finite), and the same for the slacks over ir: sl, su, hsl, hsu,
// osl, osu.  why is not empty when the bounds alone make the problem infeasible.
function [P, why] = nipm_problem(asl, x, bl, bu, cl, cu, sense)
    n = size(x, "*"); m = size(cl, "*");
    why = "";
    if or(bl > bu) then
        why = "a variable''s lower bound exceeds its upper bound";
    elseif or(cl > cu) then
        why = "a constraint''s lower bound exceeds its upper bound";
    end
    P = struct();
    P.sig = 1;
    if sense == "max" then P.sig = -1; end
    P.fixed = bl == bu;
    P.iv = find(~P.fixed)';
    // Rows that touch no free variable are constants: checked, then left out.
    // (Where the structure cannot be had, every row counts as touching one.)
    touches = ones(m, 1);
    if m > 0 then
        try
            [irow, jcol] = ampl_eval_spst_g_rc(asl, x);
            touches = zeros(m, 1);
        catch
            narvel_pass_other_errors();
            irow = []; jcol = [];
        end
        irow = double(irow(:)); jcol = double(jcol(:));
        k = find(~P.fixed(jcol));
        nk = size(k, "*");
        if nk > 0 then
            touches = full(sparse([irow(k), ones(nk, 1)], ones(nk, 1), [m 1]));
        end
    end
    bounded = ~(isinf(cl) & isinf(cu));
    P.ir = find(bounded & touches > 0)';
    P.kr = find(bounded & touches == 0)';
    P.e = cl(P.ir) == cu(P.ir);
    P.q = ~P.e;
    P.xl = bl(P.iv); P.xu = bu(P.iv);
    P.hl = ~isinf(P.xl); P.hu = ~isinf(P.xu);
    P.ol = P.hl & ~P.hu; P.ou = P.hu & ~P.hl;
    P.n = n; P.m = m; P.nf = size(P.iv, "*"); P.mr = size(P.ir, "*");
endfunction

// Scaling of the objective (df) and of the rows (dcs) from the gradients at the
// start, and the slack bounds in the scaled rows.
function P = nipm_scaling(P, g, JT, cl, cu)
    P.df = 1;
    gmax = max([0; abs(g(P.iv))]);
    if gmax > 100 then P.df = 100 / gmax; end
    P.dcs = ones(P.mr, 1);
    if P.mr > 0 & P.nf > 0 then
        rmax = full(max(abs(JT(P.iv, P.ir)), "r"))';
        big = rmax > 100;
        P.dcs(big) = 100 ./ rmax(big);
    end
    P.sl = P.dcs .* cl(P.ir); P.su = P.dcs .* cu(P.ir);
    P.hsl = P.q & ~isinf(P.sl); P.hsu = P.q & ~isinf(P.su);
    P.osl = P.hsl & ~P.hsu; P.osu = P.hsu & ~P.hsl;
endfunction

// The scaled objective, rows, gradient and Jacobian (rows ir, columns iv) of
// the evaluation f, c, g, JT.
function X = nipm_scaled(X, P)
    X.ft = P.sig * P.df * X.f;
    X.ct = P.dcs .* X.c(P.ir);
    X.gt = P.sig * P.df * X.g(P.iv);
    if P.mr > 0 then
        X.Jt = nipm_diag(P.dcs) * X.JT(P.iv, P.ir)';
    else
        X.Jt = sparse([], [], [0 P.nf]);
    end
endfunction

// Log-barrier terms of the free variables xf and the slacks s: value (with a
// small linear damping on one-sided bounds), gradient, and the primal-dual
// diagonals sx, ss of the bound multipliers zl, zu, vl, vu.
function p = nipm_barrier(xf, s, P, mu)
    kd = 1e-5;
    p = -mu * (sum(log(xf(P.hl) - P.xl(P.hl))) + sum(log(P.xu(P.hu) - xf(P.hu))) ..
        + sum(log(s(P.hsl) - P.sl(P.hsl))) + sum(log(P.su(P.hsu) - s(P.hsu))));
    p = p + kd * mu * (sum(xf(P.ol) - P.xl(P.ol)) + sum(P.xu(P.ou) - xf(P.ou)) ..
        + sum(s(P.osl) - P.sl(P.osl)) + sum(P.su(P.osu) - s(P.osu)));
endfunction

function [bx, bs] = nipm_barrier_grad(xf, s, P, mu)
    kd = 1e-5;
    bx = zeros(xf); bs = zeros(s);
    bx(P.hl) = -mu ./ (xf(P.hl) - P.xl(P.hl));
    bx(P.hu) = bx(P.hu) + mu ./ (P.xu(P.hu) - xf(P.hu));
    bx(P.ol) = bx(P.ol) + kd * mu; bx(P.ou) = bx(P.ou) - kd * mu;
    bs(P.hsl) = -mu ./ (s(P.hsl) - P.sl(P.hsl));
    bs(P.hsu) = bs(P.hsu) + mu ./ (P.su(P.hsu) - s(P.hsu));
    bs(P.osl) = bs(P.osl) + kd * mu; bs(P.osu) = bs(P.osu) - kd * mu;
endfunction

function [sx, ss] = nipm_sigma(xf, s, X, P)
    sx = zeros(xf); ss = zeros(s);
    sx(P.hl) = X.zl(P.hl) ./ (xf(P.hl) - P.xl(P.hl));
    sx(P.hu) = sx(P.hu) + X.zu(P.hu) ./ (P.xu(P.hu) - xf(P.hu));
    ss(P.hsl) = X.vl(P.hsl) ./ (s(P.hsl) - P.sl(P.hsl));
    ss(P.hsu) = ss(P.hsu) + X.vu(P.hsu) ./ (P.su(P.hsu) - s(P.hsu));
endfunction

// Distances to the finite bounds and the bound multipliers, one list.
function [dist, z] = nipm_complementarity(xf, s, X, P)
    dist = [xf(P.hl) - P.xl(P.hl); P.xu(P.hu) - xf(P.hu); s(P.hsl) - P.sl(P.hsl); P.su(P.hsu) - s(P.hsu)];
    z = [X.zl(P.hl); X.zu(P.hu); X.vl(P.hsl); X.vu(P.hsu)];
endfunction

// Steps of the bound multipliers that go with the primal step (dx, ds).
function D = nipm_bound_steps(xf, s, dx, ds, X, P, mu)
    D = struct("zl", zeros(xf), "zu", zeros(xf), "vl", zeros(s), "vu", zeros(s));
    w = xf(P.hl) - P.xl(P.hl);
    D.zl(P.hl) = mu ./ w - X.zl(P.hl) - X.zl(P.hl) ./ w .* dx(P.hl);
    w = P.xu(P.hu) - xf(P.hu);
    D.zu(P.hu) = mu ./ w - X.zu(P.hu) + X.zu(P.hu) ./ w .* dx(P.hu);
    w = s(P.hsl) - P.sl(P.hsl);
    D.vl(P.hsl) = mu ./ w - X.vl(P.hsl) - X.vl(P.hsl) ./ w .* ds(P.hsl);
    w = P.su(P.hsu) - s(P.hsu);
    D.vu(P.hsu) = mu ./ w - X.vu(P.hsu) + X.vu(P.hsu) ./ w .* ds(P.hsu);
endfunction

// Largest primal step that keeps (xf, s) inside its bounds by the fraction tau.
function a = nipm_primal_max(xf, s, dx, ds, P, tau)
    a = min([nipm_ftb(xf(P.hl) - P.xl(P.hl), dx(P.hl), tau), nipm_ftb(P.xu(P.hu) - xf(P.hu), -dx(P.hu), tau), ..
             nipm_ftb(s(P.hsl) - P.sl(P.hsl), ds(P.hsl), tau), nipm_ftb(P.su(P.hsu) - s(P.hsu), -ds(P.hsu), tau)]);
endfunction

// Bound multipliers after a dual step a, kept within a factor 1e10 of mu/distance.
function X = nipm_bound_update(X, D, a, P, mu)
    ks = 1e10;
    X.zl = X.zl + a * D.zl; X.zu = X.zu + a * D.zu;
    X.vl = X.vl + a * D.vl; X.vu = X.vu + a * D.vu;
    xf = X.x(P.iv);
    w = xf(P.hl) - P.xl(P.hl); X.zl(P.hl) = max(min(X.zl(P.hl), ks * mu ./ w), mu ./ (ks * w));
    w = P.xu(P.hu) - xf(P.hu); X.zu(P.hu) = max(min(X.zu(P.hu), ks * mu ./ w), mu ./ (ks * w));
    w = X.s(P.hsl) - P.sl(P.hsl); X.vl(P.hsl) = max(min(X.vl(P.hsl), ks * mu ./ w), mu ./ (ks * w));
    w = P.su(P.hsu) - X.s(P.hsu); X.vu(P.hsu) = max(min(X.vu(P.hsu), ks * mu ./ w), mu ./ (ks * w));
endfunction

// Least-squares estimate of the row multipliers at the point X: the lam that
// minimizes |grad f + J' lam - z|^2 + |lam + vl - vu|^2 (the second over the
// inequality rows); zero when it is large or cannot be computed.
function lam = nipm_ls_multipliers(X, P)
    lam = zeros(P.mr, 1);
    if P.mr == 0 then return; end
    Eq = bool2s(P.q);
    K = [speye(P.nf, P.nf), X.Jt'; X.Jt, -nipm_diag(Eq)];
    rhs = [-(X.gt - X.zl + X.zu); Eq .* (X.vl - X.vu)];
    try
        lu = umf_lufact(K);
        [lu_ok, nr, nc, lnz, unz, udiag] = umf_luinfo(lu);
        if udiag == P.nf + P.mr then
            sol = umf_lusolve(lu, rhs);
            if narvel_finite(sol) then
                lam = sol(P.nf+1:$);
            end
        end
        umf_ludel(lu);
    catch
        lam = zeros(P.mr, 1);
    end
    if max([0; abs(lam)]) > 1e3 then
        lam = zeros(P.mr, 1);
    end
endfunction

// Newton step of the barrier problem: with dq = 1/(ss + dw) on the inequality
// rows (flags q) and 0 on the equations, solves
//   [W + diag(sx) + dw I, J'; J, -diag(dq) - dc I] [dx; dl] = -[rxm; h + dq .* rsm]
// and gives ds = dq .* (dl - rsm) on the inequality rows.  Unless dcfix > 0
// (dc is then fixed and the matrix known to have the right inertia), dw and dc
// are chosen as interior-point codes do: dc > 0 when the matrix is singular, dw
// grown from 0 until the matrix has nf positive and mr negative eigenvalues.
// By Haynsworth's inertia formula that holds exactly when the Schur complement
// W + diag(sx) + dw I + J' diag(1 ./ (dq + dc)) J is positive definite; the
// test caps the weights 1/(dq + dc) at 1e4, so that equations (dq = 0) and
// strongly active inequalities do not swamp the Hessian in rounding.  The LU
// factors lu stay for second-order corrections (umf_ludel them); ok is %f when
// no shift up to 1e40 gives a usable step.
function [dx, dl, ds, N, ok] = nipm_newton(W, sx, J, ss, q, rxm, h, rsm, dw_last, mu, dcfix)
    nf = size(sx, "*"); mr = size(h, "*");
    dw = 0; dc = dcfix;
    ok = %f; dx = []; dl = []; ds = []; N = struct();
    WJT = W;
    if mr > 0 then WJT = [W, J']; end
    while %t
        dq = zeros(mr, 1);
        dq(q) = 1 ./ (ss(q) + dw);
        pd = %t;
        if dcfix == 0 then
            M = W + nipm_diag(sx + dw);
            if mr > 0 then
                M = M + J' * nipm_diag(1 ./ max(dq + dc, 1e-4)) * J;
            end
            try
                // spchol wants exact symmetry, which the products lose in rounding.
                [R, Pm] = spchol((M + M') / 2);
            catch
                pd = %f;
            end
            clear R Pm M;
        end
        if pd then
            K = W + nipm_diag(sx + dw);
            if mr > 0 then
                K = [K, J'; J, -nipm_diag(dq + dc)];
            end
            rhs = -[rxm; h + dq .* rsm];
            lu = umf_lufact(K);
            [lu_ok, nr, nc, lnz, unz, udiag] = umf_luinfo(lu);
            good = udiag == nf + mr;
            if good then
                try
                    sol = umf_lusolve(lu, rhs);
                    sol = sol + umf_lusolve(lu, rhs - K * sol);   // one refinement step
                    good = narvel_finite(sol) & ..
                           norm(K * sol - rhs, %inf) <= 1e-8 * (1 + norm(rhs, %inf) + norm(sol, %inf));
                catch
                    good = %f;
                end
            end
            if good then
                dx = sol(1:nf); dl = sol(nf+1:$);
                ds = zeros(mr, 1);
                ds(q) = dq(q) .* (dl(q) - rsm(q));
                N = struct("lu", lu, "K", K, "dq", dq, "dw", dw, "dc", dc);
                ok = %t;
                return;
            end
            umf_ludel(lu);
            if dc == 0 then
                dc = 1e-8 * mu^0.25;
                continue;
            end
        end
        // Wrong inertia, or singular in spite of dc: a larger shift.
        if dw == 0 then
            if dw_last == 0 then dw = 1e-4; else dw = max(1e-20, dw_last / 3); end
        elseif dw_last == 0 then
            dw = 100 * dw;
        else
            dw = 8 * dw;
        end
        if dw > 1e40 then
            return;
        end
    end
endfunction

// Second-order correction: the step for the accumulated row residual hsoc, with
// the factors of the Newton step.
function [dx, ds, dl] = nipm_soc_step(N, P, rxm, hsoc, rsm)
    rhs = -[rxm; hsoc + N.dq .* rsm];
    sol = umf_lusolve(N.lu, rhs);
    dx = sol(1:P.nf); dl = sol(P.nf+1:$);
    ds = zeros(P.mr, 1);
    ds(P.q) = N.dq(P.q) .* (dl(P.q) - rsm(P.q));
endfunction

// The point X with free part xf and slacks s, evaluated: ok is %f where the
// model cannot be evaluated.
function [T, ok] = nipm_trial(asl, X, xf, s, P)
    T = X;
    T.x(P.iv) = xf; T.s = s;
    [ok, T.f, T.c] = narvel_try_evalf(asl, T.x);
    if ok then
        T.ft = P.sig * P.df * T.f;
        T.ct = P.dcs .* T.c(P.ir);
    end
endfunction

// The gradient and Jacobian at the trial point T, which makes it the point of
// the next Hessian.
function [T, ok] = nipm_trial_grad(asl, T, P)
    [ok, T.g, T.JT] = narvel_try_eval_sp_g(asl, T.x);
    if ok then
        T = nipm_scaled(T, P);
    end
endfunction

// Is (theta, phi) acceptable to the filter F (rows [theta_j, phi_j])?
function acc = nipm_filter_ok(F, theta, phi)
    acc = %t;
    if size(F, 1) > 0 then
        acc = and(theta < F(:, 1) | phi < F(:, 2));
    end
endfunction

// Do the iterates run off: a free variable or the objective (to be minimized)
// beyond big in size?  (With big = 1e20, as interior-point codes do; a smaller
// one where no step is found any more.)
function d = nipm_diverging(X, P, big)
    d = max([0; abs(X.x(P.iv))]) > big | X.ft < -big^1.5 * P.df;
endfunction

// Largest violation of the model's own rows ir and kr (unscaled).
function v = nipm_violation(c, cl, cu, P)
    k = [P.ir; P.kr];
    v = 0;
    if k <> [] then
        v = max([0; cl(k) - c(k); c(k) - cu(k)]);
    end
endfunction

// Restoration phase from X, where the filter line search found no acceptable
// step: Gauss-Newton steps (regularized by sqrt(mu) I) on
//   rho/2 |c(x) - s|^2 + log barrier
// with an Armijo line search, until the scaled violation theta is below 0.9 of
// where it started and the point is acceptable to the filter F (done = %t), or
// until the steps stall (done = %f: a point of local infeasibility, or nothing
// left to gain).  its counts the steps taken; each prints a line marked r.
function [X, done, its] = nipm_restore(asl, X, P, F, mu, tau, maxits, cl, cu, verbose, iter0)
    rho = 1e4;
    done = %f; its = 0; stall = 0;
    if P.mr == 0 then return; end
    theta0 = sum(abs(X.ct - X.s));
    while its < maxits
        xf = X.x(P.iv);
        h = X.ct - X.s;
        lamR = rho * h;
        [bx, bs] = nipm_barrier_grad(xf, X.s, P, mu);
        rxm = bx + X.Jt' * lamR;
        rsm = zeros(P.mr, 1);
        rsm(P.q) = -lamR(P.q) + bs(P.q);
        [sx, ss] = nipm_sigma(xf, X.s, X, P);
        W = sqrt(mu) * speye(P.nf, P.nf);
        [dx, dl, ds, N, ok] = nipm_newton(W, sx, X.Jt, ss, P.q, rxm, zeros(P.mr, 1), rsm, 0, mu, 1 / rho);
        if ~ok then return; end
        umf_ludel(N.lu);
        D = nipm_bound_steps(xf, X.s, dx, ds, X, P, mu);
        amax = nipm_primal_max(xf, X.s, dx, ds, P, tau);
        [dist, z] = nipm_complementarity(xf, X.s, X, P);
        [dd, dz] = nipm_complementarity(xf, X.s, D, P);
        ad = nipm_ftb(z, dz, tau);
        phi0 = rho / 2 * sum(h.^2) + nipm_barrier(xf, X.s, P, mu);
        slope = rxm' * dx + rsm' * ds;
        a = amax; nls = 0; accepted = %f;
        while nls < 30 & slope < 0
            nls = nls + 1;
            [T, ok] = nipm_trial(asl, X, xf + a * dx, X.s + a * ds, P);
            if ok then
                ht = T.ct - T.s;
                ok = rho / 2 * sum(ht.^2) + nipm_barrier(T.x(P.iv), T.s, P, mu) ..
                     <= phi0 + 1e-4 * a * slope + 10 * %eps * abs(phi0);
            end
            if ok then
                [T, ok] = nipm_trial_grad(asl, T, P);
            end
            if ok then
                accepted = %t;
                break;
            end
            a = a / 2;
        end
        if ~accepted then return; end
        its = its + 1;
        X = nipm_bound_update(T, D, ad, P, mu);
        theta = sum(abs(X.ct - X.s));
        if verbose then
            mprintf("%4dr %14.8e %9.2e %9s %6.1f %9.2e %6s %8.2e %8.2e %3d\n", iter0 + its, X.f, ..
                    nipm_violation(X.c, cl, cu, P), "-", log10(mu), max([0; abs(dx); abs(ds)]), "-", ad, a, nls);
        end
        phi = X.ft + nipm_barrier(X.x(P.iv), X.s, P, mu);
        if theta <= 0.9 * theta0 & nipm_filter_ok(F, theta, phi) then
            done = %t;
            return;
        end
        // Stalled: no relative progress on the violation for several steps.
        if a * max([0; abs(dx); abs(ds)]) <= 1e-10 * (1 + max([0; abs(xf)])) | sum((X.ct - X.s).^2) >= (1 - 1e-6) * sum(h.^2) then
            stall = stall + 1;
            if stall >= 5 then return; end
        else
            stall = 0;
        end
    end
endfunction

function res = narvel_ipm(nlfile, opts)
    if argn(2) < 2 then
        opts = struct();
    end
    tol = 1e-8; maxiter = 1000; verbose = %t;
    if isfield(opts, "tol") then tol = opts.tol; end
    if isfield(opts, "maxiter") then maxiter = opts.maxiter; end
    if isfield(opts, "verbose") then verbose = opts.verbose; end
    acc_tol = max(tol, 1e-6); acc_iters = 15;

    [asl, x, bl, bu, v0, cl, cu] = ampl_init(nlfile);
    sense = narvel_sense(opts, asl);
    n = size(x, "*"); m = size(cl, "*");
    bl(bl <= -1e19) = -%inf; bu(bu >= 1e19) = %inf;
    cl(cl <= -1e19) = -%inf; cu(cu >= 1e19) = %inf;
    [P, why] = nipm_problem(asl, x, bl, bu, cl, cu, sense);
    x(P.fixed) = bl(P.fixed);
    x(P.iv) = nipm_push(x(P.iv), P.xl, P.xu, P.hl, P.hu);
    iter = 0; status = ""; f = %nan; c = zeros(m, 1); y = zeros(m, 1);
    if why <> "" then
        status = "infeasible";
    end
    if status == "" then
        // Where the model cannot be evaluated at the start (log(0), ...), nearby
        // points are tried, each moved inside the bounds again.
        x1 = x;
        for t = [0, 1e-4, 1e-2, 1]
            x = x1;
            x(P.iv) = nipm_push(x1(P.iv) + t * (1 + abs(x1(P.iv))), P.xl, P.xu, P.hl, P.hu);
            X = struct("x", x);
            [ok, X.f, X.c] = narvel_try_evalf(asl, x);
            if ok then
                [ok, X.g, X.JT] = narvel_try_eval_sp_g(asl, x);
            end
            if ok then break; end
        end
        if ~ok then
            status = "failure: the model cannot be evaluated at the starting point";
        end
    end
    if status == "" & nipm_violation(X.c, cl, cu, struct("ir", [], "kr", P.kr)) > 1e-8 * max([1; abs(X.c(P.kr))]) then
        status = "infeasible";
        why = "a constraint on fixed variables only is violated";
    end
    if status == "" then
        P = nipm_scaling(P, X.g, X.JT, cl, cu);
        X = nipm_scaled(X, P);
        X.s = X.ct;
        X.s(P.e) = P.sl(P.e);
        // A range row whose value lies outside the range: its slack starts in the
        // middle, as far from both ends as it can.
        out = P.hsl & P.hsu & (X.s < P.sl | X.s > P.su);
        X.s(out) = (P.sl(out) + P.su(out)) / 2;
        X.s = nipm_push(X.s, P.sl, P.su, P.hsl, P.hsu);
        X.zl = bool2s(P.hl); X.zu = bool2s(P.hu);
        X.vl = bool2s(P.hsl); X.vu = bool2s(P.hsu);
        X.lam = nipm_ls_multipliers(X, P);
        [status, iter, X] = nipm_iterate(asl, X, P, cl, cu, tol, acc_tol, acc_iters, maxiter, verbose, nlfile);
        x = X.x; f = X.f; c = X.c;
        if P.mr > 0 then
            y(P.ir) = -P.sig * X.lam .* P.dcs / P.df;
        end
    end

    // Largest violation of the bounds and of the constraints at the answer.
    viol = max([0; bl - x; x - bu]);
    if m > 0 then
        viol = max([viol; cl - c; c - cu]);
    end
    srn = narvel_solve_result_num(status);
    msg = msprintf("narvel_ipm: %s (solve_result_num %d) after %d iterations, objective %.15g", ..
                   status, srn, iter, f);
    if why <> "" then
        msg = msg + ": " + why;
    end
    ampl_write_sol(asl, msg, x, y, srn);
    ampl_free(asl);
    solfile = strsubst(nlfile, "/\.nl$/", "", "r") + ".sol";
    if verbose then
        mprintf("%s; max violation %.2e\n", msg, viol);
        mprintf("narvel_ipm: solution written to %s\n", solfile);
    end
    res = struct("x", x, "f", f, "v", y, "iters", iter, "status", status, ..
                 "solve_result_num", srn, "message", msg, "maxviol", viol, ..
                 "solfile", solfile, "n", n, "m", m, "sense", sense);
endfunction

// The iterations from the prepared point X.
function [status, iter, X] = nipm_iterate(asl, X, P, cl, cu, tol, acc_tol, acc_iters, maxiter, verbose, nlfile)
    // The smallest barrier parameter leaves complementarity below tol in the
    // model's units too.
    mu = 0.1; mu_min = min(tol, 100 * tol * P.df) / 10;
    kmu = 0.2; thmu = 1.5; keps = 10; smax = 100;
    // Filter line search constants.
    gth = 1e-5; gph = 1e-8; dlt = 1; sth = 1.1; sph = 2.3; eta = 1e-8; galpha = 0.05;
    theta0 = sum(abs(X.ct - X.s));
    th_max = 1e4 * max(1, theta0); th_min = 1e-4 * max(1, theta0);
    F = zeros(0, 2);
    status = ""; iter = 0; acc = 0; dw_last = 0; force_mu = %f;
    dnorm = 0; ap = 0; ad = 0; nls = 0; dw = 0; mark = " ";

    if verbose then
        mprintf("narvel_ipm: %s  (%d variables, %d constraints; %d free variables, %d rows)\n", ..
                nlfile, P.n, P.m, P.nf, P.mr);
        mprintf("%4s  %14s %9s %9s %6s %9s %6s %8s %8s %3s\n", "iter", "objective", ..
                "inf_pr", "inf_du", "lg(mu)", "||d||", "lg(rg)", "alpha_du", "alpha_pr", "ls");
    end
    // UMFPACK warns about singular matrices; the Newton step handles them.
    warn = warning("query");
    warning("off");
    while %t
        xf = X.x(P.iv);
        h = X.ct - X.s;
        rx = X.gt - X.zl + X.zu;
        if P.mr > 0 then rx = rx + X.Jt' * X.lam; end
        rs = zeros(P.mr, 1);
        rs(P.q) = -X.lam(P.q) - X.vl(P.q) + X.vu(P.q);
        [dist, z] = nipm_complementarity(xf, X.s, X, P);
        nz = max(1, size(z, "*"));
        sd = max(smax, (sum(abs(X.lam)) + sum(z)) / max(1, P.nf + P.mr)) / smax;
        sc = max(smax, sum(z) / nz) / smax;
        inf_du = max([0; abs(rx); abs(rs)]) / sd;
        err = max([max([0; abs(h)]); inf_du; max([0; abs(dist .* z)]) / sc]);
        // The same in the model's own units (rows and objective unscaled).
        err_u = max([max([0; abs(h) ./ P.dcs]); max([0; abs(rx); abs(rs)]) / P.df / sd; ..
                     max([0; abs(dist .* z)]) / P.df / sc]);
        if verbose then
            rg = "-";
            if dw > 0 then rg = msprintf("%.1f", log10(dw)); end
            if iter == 0 then
                mprintf("%4d%s %14.8e %9.2e %9.2e %6.1f %9s %6s %8s %8s %3s\n", iter, mark, X.f, ..
                        nipm_violation(X.c, cl, cu, P), inf_du, log10(mu), "-", "-", "-", "-", "-");
            else
                mprintf("%4d%s %14.8e %9.2e %9.2e %6.1f %9.2e %6s %8.2e %8.2e %3d\n", iter, mark, X.f, ..
                        nipm_violation(X.c, cl, cu, P), inf_du, log10(mu), dnorm, rg, ad, ap, nls);
            end
        end
        mark = " ";
        if err <= tol & err_u <= 100 * tol then
            status = "optimal";
            break;
        end
        if err <= acc_tol then acc = acc + 1; else acc = 0; end
        if acc >= acc_iters then
            status = "solved to acceptable level";
            break;
        end
        if nipm_diverging(X, P, 1e20) then
            status = "unbounded";
            break;
        end
        if iter >= maxiter then
            status = "iteration limit";
            break;
        end
        // Barrier parameter: decreased while its barrier problem is solved.
        while (force_mu | max([max([0; abs(h)]); inf_du; max([0; abs(dist .* z - mu)]) / sc]) <= keps * mu) & mu > mu_min
            mu = max(mu_min, min(kmu * mu, mu^thmu));
            F = zeros(0, 2);
            force_mu = %f;
        end
        force_mu = %f;
        tau = max(0.99, 1 - mu);
        iter = iter + 1;

        // Hessian of the scaled Lagrangian, at X (its gradient was the last evaluation).
        v = zeros(P.m, 1);
        v(P.ir) = P.sig * X.lam .* P.dcs / P.df;
        [ok, Wm] = narvel_try_eval_sp_w(asl, v);
        if ~ok then
            status = "failure: the Hessian cannot be evaluated";
            break;
        end
        W = P.sig * P.df * Wm(P.iv, P.iv);
        [sx, ss] = nipm_sigma(xf, X.s, X, P);
        [bx, bs] = nipm_barrier_grad(xf, X.s, P, mu);
        rxm = X.gt + bx;
        if P.mr > 0 then rxm = rxm + X.Jt' * X.lam; end
        rsm = zeros(P.mr, 1);
        rsm(P.q) = -X.lam(P.q) + bs(P.q);
        [dx, dl, ds, N, ok] = nipm_newton(W, sx, X.Jt, ss, P.q, rxm, h, rsm, dw_last, mu, 0);
        if ~ok then
            status = "failure: no usable Newton step";
            break;
        end
        dw = N.dw;
        if dw > 0 then dw_last = dw; end
        D = nipm_bound_steps(xf, X.s, dx, ds, X, P, mu);
        amax = nipm_primal_max(xf, X.s, dx, ds, P, tau);
        [dd, dz] = nipm_complementarity(xf, X.s, D, P);
        ad = nipm_ftb(z, dz, tau);

        // Filter line search.
        theta = sum(abs(h));
        phi = X.ft + nipm_barrier(xf, X.s, P, mu);
        slope = (X.gt + bx)' * dx;
        if P.mr > 0 then slope = slope + bs' * ds; end
        if slope < 0 then
            amin = galpha * min([gth, gph * theta / (-slope), dlt * theta^sth / (-slope)^sph]);
        else
            amin = galpha * gth;
        end
        tiny = max([0; abs(dx) ./ (1 + abs(xf)); abs(ds) ./ (1 + abs(X.s))]) < 10 * %eps;
        a = amax; nls = 0; accepted = %f; ftype = %f;
        while %t
            nls = nls + 1;
            [T, ok] = nipm_trial(asl, X, xf + a * dx, X.s + a * ds, P);
            if ok then
                tht = sum(abs(T.ct - T.s));
                pht = T.ft + nipm_barrier(T.x(P.iv), T.s, P, mu);
                switching = %f;
                if slope < 0 then switching = a * (-slope)^sph > dlt * theta^sth; end
                if tiny then
                    ok = %t; ftype = %t;
                elseif tht > th_max | ~nipm_filter_ok(F, tht, pht) then
                    ok = %f;
                elseif theta <= th_min & switching then
                    ok = pht <= phi + eta * a * slope + 10 * %eps * abs(phi);
                    ftype = ok;
                else
                    ok = tht <= (1 - gth) * theta | pht <= phi - gph * theta + 10 * %eps * abs(phi);
                end
                if ~ok & nls == 1 & tht >= theta & P.mr > 0 then
                    // Second-order corrections against the curvature of the rows.
                    hsoc = h; thsoc_old = theta; asoc = a;
                    for p = 1:4
                        hsoc = asoc * hsoc + (T.ct - T.s);
                        [dxs, dss, dls] = nipm_soc_step(N, P, rxm, hsoc, rsm);
                        asoc = nipm_primal_max(xf, X.s, dxs, dss, P, tau);
                        [T2, ok2] = nipm_trial(asl, X, xf + asoc * dxs, X.s + asoc * dss, P);
                        if ~ok2 then break; end
                        ths = sum(abs(T2.ct - T2.s));
                        phs = T2.ft + nipm_barrier(T2.x(P.iv), T2.s, P, mu);
                        if ths <= th_max & nipm_filter_ok(F, ths, phs) then
                            if theta <= th_min & switching then
                                ok2 = phs <= phi + eta * a * slope + 10 * %eps * abs(phi);
                                ftype = ok2;
                            else
                                ok2 = ths <= (1 - gth) * theta | phs <= phi - gph * theta + 10 * %eps * abs(phi);
                            end
                        else
                            ok2 = %f;
                        end
                        if ok2 then
                            T = T2; tht = ths; pht = phs; ok = %t;
                            dx = dxs; ds = dss; dl = dls; a = asoc;
                            D = nipm_bound_steps(xf, X.s, dx, ds, X, P, mu);
                            [dd, dz] = nipm_complementarity(xf, X.s, D, P);
                            ad = nipm_ftb(z, dz, tau);
                            break;
                        end
                        if ths > 0.99 * thsoc_old then break; end
                        thsoc_old = ths;
                        T = T2;
                    end
                end
            end
            if ok then
                // The gradient and Jacobian at the new point (and so its Hessian next).
                [T, ok] = nipm_trial_grad(asl, T, P);
            end
            if ok then
                accepted = %t;
                break;
            end
            a = a / 2;
            if a < amin | nls >= 60 then
                break;
            end
        end
        umf_ludel(N.lu);

        if ~accepted then
            // Restoration: the point before it joins the filter.
            F = [F; (1 - gth) * theta, phi - gph * theta];
            [R, done, its] = nipm_restore(asl, X, P, F, mu, tau, maxiter - iter + 1, cl, cu, verbose, iter - 1);
            iter = iter - 1 + its;
            X = R;
            if ~done then
                // No less infeasible point within reach.
                if iter >= maxiter then
                    status = "iteration limit";
                elseif nipm_diverging(X, P, 1e10) then
                    status = "unbounded";
                elseif sum(abs(X.ct - X.s)) > 10 * tol then
                    status = "infeasible";
                else
                    status = "failure: no acceptable step";
                end
                break;
            end
            X.lam = nipm_ls_multipliers(X, P);
            mark = "r";
            dnorm = 0; ap = 0; nls = 0;
            continue;
        end
        if ~ftype then
            F = [F; (1 - gth) * theta, phi - gph * theta];
        end
        ap = a;
        dnorm = max([0; abs(dx); abs(ds)]);
        T.lam = X.lam + a * dl;
        X = nipm_bound_update(T, D, ad, P, mu);
        if tiny then force_mu = %t; end
    end
    warning(warn);
endfunction
