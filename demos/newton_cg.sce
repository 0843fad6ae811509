// Matrix-free Newton-CG for a model without constraints (bounds ignored):
// each Newton step solves W d = -g roughly by conjugate gradients, one
// ampl_eval_hv per CG step, no Hessian ever formed; then a backtracking
// line search.
//
//   exec("demos/newton_cg.sce", -1);     (after exec loader.sce)
//
// NEWTON_CG_MODEL names the model (default demos/models/lsq3000.nl).
model = getenv("NEWTON_CG_MODEL", get_absolute_file_path("newton_cg.sce") + "models/lsq3000.nl");
[asl, x, bl, bu, v, cl, cu] = ampl_init(model);
for it = 1:100
    f = ampl_evalf(asl, x);
    g = ampl_evalg(asl, x);
    gn = norm(g);
    mprintf("%3d  f = %.12e   |g| = %.2e\n", it, f, gn);
    if gn < 1e-8 then break; end
    // CG on W d = -g, stopped early (forcing term min(0.5, sqrt(|g|))) or at
    // negative curvature.
    d = zeros(x); r = -g; p = r; rr = r' * r;
    for k = 1:200
        Wp = ampl_eval_hv(asl, x, [], p);       // W p at x, W never formed
        pWp = p' * Wp;
        if pWp <= 0 then
            if k == 1 then d = -g; end
            break;
        end
        a = rr / pWp;
        d = d + a * p;
        r = r - a * Wp;
        rr1 = r' * r;
        if sqrt(rr1) <= min(0.5, sqrt(gn)) * gn then break; end
        p = r + (rr1 / rr) * p;
        rr = rr1;
    end
    t = 1;
    while ampl_evalf(asl, x + t * d) > f + 1e-4 * t * (g' * d) & t > 1e-10
        t = t / 2;
    end
    x = x + t * d;
end
ampl_write_sol(asl, msprintf("newton-cg: f = %.15g after %d iterations", f, it), x, v, 0);
ampl_free(asl);
