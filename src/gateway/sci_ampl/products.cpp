// Products with the derivatives at an explicit point x (which becomes the
// current point), without forming the matrices: ampl_eval_hv (the Hessian
// of the Lagrangian sigma f + sum(v(i) c_i) times d), ampl_eval_jv (the
// Jacobian times d) and ampl_eval_jtv (its transpose times w).
#include "sci_ampl.h"
#include "trap.h"

bool sci_ampl_eval_hv(host::Call& call) {
    ampl_handle* h = nullptr;
    const real *x = nullptr, *v = nullptr, *d = nullptr;
    double sigma = 1;
    if (!problem_arg(call, &h) || !point_arg(call, h, 2, &x) || !multipliers_arg(call, h, 3, &v) ||
        !point_arg(call, h, 4, &d) || (call.inputs() >= 5 && !call.scalar_arg(5, &sigma)))
        return false;
    const real* ow = objective_weights(h, sigma);
    real* hv = call.real_result(h->asl->n_var, 1);
    if (!hv) return false;
    xknown(h->asl, const_cast<real*>(x));
    const real* y = h->asl->n_con > 0 ? v : nullptr;
    return evaluate(call, h, [&](Trap& t) { t.hvcomp(hv, d, ow, y); });
}

bool sci_ampl_eval_jv(host::Call& call) {
    ampl_handle* h = nullptr;
    const real *x = nullptr, *d = nullptr;
    if (!problem_arg(call, &h) || !point_arg(call, h, 2, &x) || !point_arg(call, h, 3, &d)) return false;
    real* jv = call.real_result(h->asl->n_con, 1);
    if (!jv) return false;
    return evaluate(call, h, [&](Trap& t) { t.jacvec(x, d, jv); });
}

bool sci_ampl_eval_jtv(host::Call& call) {
    ampl_handle* h = nullptr;
    const real *x = nullptr, *w = nullptr;
    if (!problem_arg(call, &h) || !point_arg(call, h, 2, &x) || !multipliers_arg(call, h, 3, &w)) return false;
    real* jtv = call.real_result(h->asl->n_var, 1);
    if (!jtv) return false;
    return evaluate(call, h, [&](Trap& t) { t.jactvec(x, w, jtv); });
}
