// Primal-dual interior-point solver for an AMPL model, written in Scilab over narvel.
//
//   res = narvel_ipm(nlfile)
//   res = narvel_ipm(nlfile, opts)
//
// Solves   min f(x)  s.t.  cl <= c(x) <= cu,  bl <= x <= bu
// with a log barrier on every finite bound, slacks s for the inequality rows
// (c(x) - s = 0, cl <= s <= cu), Newton steps on the primal-dual equations and a
// backtracking line search on an l1 exact-penalty barrier merit function with one
// second-order correction.  Derivatives come from ampl_eval_sp_g (transposed sparse
// Jacobian) and ampl_eval_sp_w (sparse Hessian of the Lagrangian); each iteration
// factors one sparse symmetric KKT matrix of order n_var + n_con with UMFPACK.  The
// Hessian block is shifted by a multiple of the identity until the step has positive
// curvature (without constraints: until a sparse Cholesky factorization of the
// matrix succeeds).  No dense matrix of the problem's size is ever formed.
//
// opts (a struct, every field optional):
//   tol      tolerance on the scaled optimality error     (1e-8)
//   maxiter  iteration limit                               (300)
//   verbose  %t prints one line per iteration and a summary (%t)
//
// res fields: x, f, v (AMPL duals), iters, status ("optimal" / "iteration limit" /
// "failure: ..."), maxviol (largest bound or constraint violation), solfile, n, m.
//
// The problem is loaded with ampl_init, the answer is written with ampl_write_sol
// (AMPL's dual sign: y = d(optimal objective)/d(constraint bound)) and the problem is
// released with ampl_free.  Objectives are minimized.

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

// Objective and constraints at x; ok is %f where the model cannot be evaluated
// (ampl_evalf then prints its message and returns nothing).
function [f, c, ok] = nipm_evalf(asl, x)
    f = %inf; c = []; ok = %f;
    try
        [f, c] = ampl_evalf(asl, x);
        ok = ~isnan(f) & ~isinf(f) & and(~isnan(c)) & and(~isinf(c));
    catch
        ok = %f;
    end
endfunction

function res = narvel_ipm(nlfile, opts)
    if argn(2) < 2 then
        opts = struct();
    end
    tol = 1e-8; maxiter = 300; verbose = %t;
    if isfield(opts, "tol") then tol = opts.tol; end
    if isfield(opts, "maxiter") then maxiter = opts.maxiter; end
    if isfield(opts, "verbose") then verbose = opts.verbose; end

    [asl, x, bl, bu, v0, cl, cu] = ampl_init(nlfile);
    n = size(x, "*"); m = size(cl, "*");
    big = 1e19;

    // Bound structure: fixed variables stay at their value; the other finite
    // bounds get a barrier.  Rows with equal bounds are equations, rows with one
    // or two finite bounds get a slack, rows with none are ignored.
    fixed = (bl == bu);
    xfree = bool2s(~fixed);
    x(fixed) = bl(fixed);
    hasLx = (bl > -big) & ~fixed;  hasUx = (bu < big) & ~fixed;
    isE = (cl == cu) & (abs(cl) < big);
    isI = ~isE & ((cl > -big) | (cu < big));
    isN = ~isE & ~isI;
    hasLs = isI & (cl > -big);  hasUs = isI & (cu < big);
    iLx = find(hasLx); iUx = find(hasUx); iLs = find(hasLs); iUs = find(hasUs);
    iE = find(isE); iI = find(isI);
    cmask = bool2s(~isN);

    // Starting point pushed into the interior of the bounds.
    k1 = 1e-2; k2 = 1e-2;
    function y = push(y, lo, hi, hl, hu)
        if size(y, "*") == 0 then return; end
        pl = k1 * max(1, abs(lo)); pu = k1 * max(1, abs(hi));
        two = hl & hu;
        pl(two) = min(pl(two), k2 * (hi(two) - lo(two)));
        pu(two) = min(pu(two), k2 * (hi(two) - lo(two)));
        if or(hl) then y(hl) = max(y(hl), lo(hl) + pl(hl)); end
        if or(hu) then y(hu) = min(y(hu), hi(hu) - pu(hu)); end
    endfunction
    x = push(x, bl, bu, hasLx, hasUx);
    [f, c, ok] = nipm_evalf(asl, x);
    if ~ok then
        ampl_free(asl);
        error(msprintf("narvel_ipm: %s cannot be evaluated at its starting point", nlfile));
    end
    s = zeros(m, 1);
    s(iI) = c(iI);
    s = push(s, cl, cu, hasLs, hasUs);

    lam = zeros(m, 1);
    zLx = zeros(n, 1); zUx = zeros(n, 1); zLs = zeros(m, 1); zUs = zeros(m, 1);
    zLx(iLx) = 1; zUx(iUx) = 1; zLs(iLs) = 1; zUs(iUs) = 1;

    mu = 0.1; nu = 1; dw_last = 0;
    kmu = 0.2; thmu = 1.5; keps = 10; ksig = 1e10; smax = 100;
    status = "iteration limit";
    iter = 0;

    // Residual of the constraints: c - s on inequality rows, c - cl on equations.
    function h = hres(c, s)
        h = zeros(m, 1);
        h(iI) = c(iI) - s(iI);
        h(iE) = c(iE) - cl(iE);
    endfunction
    // Barrier merit with l1 penalty.
    function p = merit(f, x, s, h, mu, nu)
        p = f - mu * (sum(log(x(iLx) - bl(iLx))) + sum(log(bu(iUx) - x(iUx))) ..
            + sum(log(s(iLs) - cl(iLs))) + sum(log(cu(iUs) - s(iUs)))) + nu * sum(abs(h));
    endfunction

    if verbose then
        mprintf("narvel_ipm: %s  (%d variables, %d constraints)\n", nlfile, n, m);
        mprintf("%4s %15s %9s %9s %6s %9s %8s %8s %8s %2s\n", "iter", "objective", ..
                "inf_pr", "inf_du", "lg(mu)", "||d||", "lg(rg)", "alpha_pr", "alpha_du", "ls");
    end
    d_norm = 0; alpha_p = 0; alpha_d = 0; nls = 0; dw = 0;
    // UMFPACK warns about singular matrices; the loop below handles them.
    warn = warning("query");
    warning("off");
    while %t
        try
            [g, JT] = ampl_eval_sp_g(asl, x);
        catch
            status = "failure: derivatives cannot be evaluated";
            break;
        end
        if or(isN) then
            JT = JT * nipm_diag(cmask);
        end
        if or(fixed) then
            JT = nipm_diag(xfree) * JT;
        end
        h = hres(c, s);
        if m > 0 then
            gl = g + JT * lam;
        else
            gl = g;
        end
        // Dual residuals and complementarity at the current point.
        rx = gl .* xfree - zLx + zUx;
        rs = zeros(m, 1);
        rs(iI) = -lam(iI) - zLs(iI) + zUs(iI);
        cLx = (x(iLx) - bl(iLx)) .* zLx(iLx); cUx = (bu(iUx) - x(iUx)) .* zUx(iUx);
        cLs = (s(iLs) - cl(iLs)) .* zLs(iLs); cUs = (cu(iUs) - s(iUs)) .* zUs(iUs);
        zsum = sum(zLx) + sum(zUx) + sum(zLs) + sum(zUs);
        sd = max(smax, (sum(abs(lam)) + zsum) / max(1, n + m)) / smax;
        sc = max(smax, zsum / max(1, n + m)) / smax;
        inf_pr = max([0; abs(h)]);
        inf_du = max([0; abs(rx); abs(rs)]);
        if verbose then
            if iter == 0 then
                mprintf("%4d %15.8e %9.2e %9.2e %6.1f %9s %8s %8s %8s %2s\n", iter, f, inf_pr, ..
                        inf_du, log10(mu), "-", "-", "-", "-", "-");
            else
                rg = "-";
                if dw > 0 then rg = msprintf("%.1f", log10(dw)); end
                mprintf("%4d %15.8e %9.2e %9.2e %6.1f %9.2e %8s %8.2e %8.2e %2d\n", iter, f, ..
                        inf_pr, inf_du, log10(mu), d_norm, rg, alpha_p, alpha_d, nls);
            end
        end
        cmp = [cLx; cUx; cLs; cUs];
        err0 = max([inf_pr; inf_du / sd; abs(cmp) / sc; 0]);
        if err0 <= tol then
            status = "optimal";
            break;
        end
        if iter >= maxiter then
            break;
        end
        // Barrier parameter: monotone decrease once the barrier problem is solved.
        while max([inf_pr; inf_du / sd; abs(cmp - mu) / sc; 0]) <= keps * mu & mu > tol / 10
            mu = max(tol / 10, min(kmu * mu, mu^thmu));
        end
        tau = max(0.99, 1 - mu);
        iter = iter + 1;

        try
            H = ampl_eval_sp_w(asl, lam);
        catch
            status = "failure: the Hessian cannot be evaluated";
            break;
        end
        if or(fixed) then
            H = nipm_diag(xfree) * H * nipm_diag(xfree);
        end
        // Primal-dual barrier terms.
        sigx = zeros(n, 1); sigs = zeros(m, 1);
        sigx(iLx) = zLx(iLx) ./ (x(iLx) - bl(iLx));
        sigx(iUx) = sigx(iUx) + zUx(iUx) ./ (bu(iUx) - x(iUx));
        sigs(iLs) = zLs(iLs) ./ (s(iLs) - cl(iLs));
        sigs(iUs) = sigs(iUs) + zUs(iUs) ./ (cu(iUs) - s(iUs));
        rxm = gl .* xfree;
        rxm(iLx) = rxm(iLx) - mu ./ (x(iLx) - bl(iLx));
        rxm(iUx) = rxm(iUx) + mu ./ (bu(iUx) - x(iUx));
        rsm = zeros(m, 1);
        rsm(iI) = -lam(iI);
        rsm(iLs) = rsm(iLs) - mu ./ (s(iLs) - cl(iLs));
        rsm(iUs) = rsm(iUs) + mu ./ (cu(iUs) - s(iUs));
        // Slacks eliminated: inequality row i carries -1/sigs(i) on the diagonal.
        dinv = zeros(m, 1);
        dinv(iI) = 1 ./ sigs(iI);
        rc = h;
        rc(iI) = h(iI) + rsm(iI) .* dinv(iI);
        dc_diag = dinv;
        dc_diag(isN) = 1;   // ignored rows: dlam = -lam keeps their multiplier at 0
        rc(isN) = -lam(isN);
        rhs = -[rxm; rc];

        // Regularize until the step has positive curvature in the primal space.
        dw = 0; dc = 0;
        while %t
            K = [H + nipm_diag(sigx + dw + bool2s(fixed)), JT; JT', -nipm_diag(dc_diag + dc)];
            if m == 0 then
                // Without constraints K must be positive definite: a sparse
                // Cholesky factorization tells.
                try
                    [R, P] = spchol(K);
                    pd = %t;
                catch
                    pd = %f;
                end
                clear R P;
                if ~pd then
                    if dw == 0 then
                        if dw_last == 0 then dw = 1e-4; else dw = max(1e-20, dw_last / 3); end
                    elseif dw_last == 0 then
                        dw = 100 * dw;
                    else
                        dw = 8 * dw;
                    end
                    if dw > 1e40 then break; end
                    continue;
                end
            end
            lu = umf_lufact(K);
            [lu_ok, lu_nr, lu_nc, lu_lnz, lu_unz, lu_udiag] = umf_luinfo(lu);
            singular = lu_udiag < n + m;
            if ~singular then
                sol = umf_lusolve(lu, rhs);
                singular = or(isnan(sol)) | or(isinf(sol));
            end
            if singular then
                umf_ludel(lu);
                if dc == 0 then
                    dc = 1e-8 * mu^0.25;
                elseif dw == 0 then
                    dw = 1e-4;
                else
                    dw = 8 * dw;
                end
                if dw > 1e40 then break; end
                continue;
            end
            dx = sol(1:n); dlam = sol(n+1:$);
            ds = zeros(m, 1);
            ds(iI) = (dlam(iI) - rsm(iI)) .* dinv(iI);
            curv = dx' * (H * dx) + sum((sigx + dw) .* dx.^2) + sum(sigs .* ds.^2);
            if curv >= 1e-8 * (sum(dx.^2) + sum(ds.^2)) then
                break;
            end
            umf_ludel(lu);
            if dw == 0 then
                if dw_last == 0 then dw = 1e-4; else dw = max(1e-20, dw_last / 3); end
            elseif dw_last == 0 then
                dw = 100 * dw;
            else
                dw = 8 * dw;
            end
            if dw > 1e40 then break; end
        end
        if dw > 1e40 then
            status = "failure: no usable Newton step";
            break;
        end
        if dw > 0 then dw_last = dw; end
        // Bound multiplier steps.
        dzLx = zeros(n, 1); dzUx = zeros(n, 1); dzLs = zeros(m, 1); dzUs = zeros(m, 1);
        dzLx(iLx) = mu ./ (x(iLx) - bl(iLx)) - zLx(iLx) - zLx(iLx) ./ (x(iLx) - bl(iLx)) .* dx(iLx);
        dzUx(iUx) = mu ./ (bu(iUx) - x(iUx)) - zUx(iUx) + zUx(iUx) ./ (bu(iUx) - x(iUx)) .* dx(iUx);
        dzLs(iLs) = mu ./ (s(iLs) - cl(iLs)) - zLs(iLs) - zLs(iLs) ./ (s(iLs) - cl(iLs)) .* ds(iLs);
        dzUs(iUs) = mu ./ (cu(iUs) - s(iUs)) - zUs(iUs) + zUs(iUs) ./ (cu(iUs) - s(iUs)) .* ds(iUs);

        amax = min(nipm_ftb(x(iLx) - bl(iLx), dx(iLx), tau), nipm_ftb(bu(iUx) - x(iUx), -dx(iUx), tau));
        amax = min(amax, min(nipm_ftb(s(iLs) - cl(iLs), ds(iLs), tau), nipm_ftb(cu(iUs) - s(iUs), -ds(iUs), tau)));
        alpha_d = min(min(nipm_ftb(zLx(iLx), dzLx(iLx), tau), nipm_ftb(zUx(iUx), dzUx(iUx), tau)), ..
                      min(nipm_ftb(zLs(iLs), dzLs(iLs), tau), nipm_ftb(zUs(iUs), dzUs(iUs), tau)));

        // Penalty parameter above the new multipliers; directional derivative.
        lnew = lam + dlam;
        if m > 0 then
            nu = max(nu, max(abs(lnew)) + 1);
        end
        gphi = (g .* xfree)' * dx;
        gphi = gphi - mu * (sum(dx(iLx) ./ (x(iLx) - bl(iLx))) - sum(dx(iUx) ./ (bu(iUx) - x(iUx))) ..
               + sum(ds(iLs) ./ (s(iLs) - cl(iLs))) - sum(ds(iUs) ./ (cu(iUs) - s(iUs))));
        Dphi = gphi - nu * sum(abs(h));
        if Dphi >= 0 then
            Dphi = -1e-12 * max(1, abs(gphi));
        end
        phi0 = merit(f, x, s, h, mu, nu);

        // Backtracking with one second-order correction of the first trial.
        a = amax; nls = 0; accepted = %f;
        while nls < 40
            nls = nls + 1;
            xt = x + a * dx; st = s + a * ds;
            [ft, ct, ok] = nipm_evalf(asl, xt);
            if ok then
                ht = hres(ct, st);
                // Armijo decrease, or no change beyond rounding of the merit value.
                ok = merit(ft, xt, st, ht, mu, nu) <= phi0 + 1e-4 * a * Dphi + 10 * %eps * abs(phi0);
                if ~ok & nls == 1 & a == 1 & m > 0 & sum(abs(ht)) >= sum(abs(h)) then
                    // Second-order correction against the curvature of c.
                    rhs2 = -[rxm; rc + ht];
                    sol2 = umf_lusolve(lu, rhs2);
                    dx2 = sol2(1:n); dl2 = sol2(n+1:$);
                    ds2 = zeros(m, 1);
                    ds2(iI) = (dl2(iI) - rsm(iI)) .* dinv(iI);
                    a2 = min(nipm_ftb(x(iLx) - bl(iLx), dx2(iLx), tau), nipm_ftb(bu(iUx) - x(iUx), -dx2(iUx), tau));
                    a2 = min(a2, min(nipm_ftb(s(iLs) - cl(iLs), ds2(iLs), tau), nipm_ftb(cu(iUs) - s(iUs), -ds2(iUs), tau)));
                    if a2 == 1 then
                        xc = x + dx2; sc2 = s + ds2;
                        [fc, cc, okc] = nipm_evalf(asl, xc);
                        if okc then
                            hc = hres(cc, sc2);
                            if merit(fc, xc, sc2, hc, mu, nu) <= phi0 + 1e-4 * Dphi + 10 * %eps * abs(phi0) then
                                dx = dx2; ds = ds2; dlam = dl2;
                                xt = xc; st = sc2; ft = fc; ct = cc;
                                ok = %t;
                            end
                        end
                    end
                end
            end
            if ok then
                accepted = %t;
                break;
            end
            a = a / 2;
        end
        umf_ludel(lu);
        if ~accepted then
            status = "failure: line search";
            break;
        end
        alpha_p = a;
        d_norm = max([0; abs(dx); abs(ds)]);
        x = xt; s = st; f = ft; c = ct;
        lam = lam + alpha_p * dlam;
        zLx = zLx + alpha_d * dzLx; zUx = zUx + alpha_d * dzUx;
        zLs = zLs + alpha_d * dzLs; zUs = zUs + alpha_d * dzUs;
        // Keep the bound multipliers near the primal-dual central path.
        zLx(iLx) = max(min(zLx(iLx), ksig * mu ./ (x(iLx) - bl(iLx))), mu ./ (ksig * (x(iLx) - bl(iLx))));
        zUx(iUx) = max(min(zUx(iUx), ksig * mu ./ (bu(iUx) - x(iUx))), mu ./ (ksig * (bu(iUx) - x(iUx))));
        zLs(iLs) = max(min(zLs(iLs), ksig * mu ./ (s(iLs) - cl(iLs))), mu ./ (ksig * (s(iLs) - cl(iLs))));
        zUs(iUs) = max(min(zUs(iUs), ksig * mu ./ (cu(iUs) - s(iUs))), mu ./ (ksig * (cu(iUs) - s(iUs))));
    end
    warning(warn);

    // Largest violation of the bounds and of the constraints at the answer.
    viol = max([0; bl - x; x - bu]);
    if m > 0 then
        viol = max([viol; cl - c; c - cu]);
    end
    y = -lam;   // AMPL's sign: grad f = sum y_i grad c_i + bound multipliers
    msg = msprintf("narvel_ipm: %s after %d iterations, objective %.15g", status, iter, f);
    ampl_write_sol(asl, msg, x, y);
    ampl_free(asl);
    solfile = strsubst(nlfile, "/\.nl$/", "", "r") + ".sol";
    if verbose then
        mprintf("narvel_ipm: %s in %d iterations; objective %.10g; max violation %.2e\n", ..
                status, iter, f, viol);
        mprintf("narvel_ipm: solution written to %s\n", solfile);
    end
    res = struct("x", x, "f", f, "v", y, "iters", iter, "status", status, ..
                 "maxviol", viol, "solfile", solfile, "n", n, "m", m);
endfunction
