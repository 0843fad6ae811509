// First-order evaluation: ampl_evalf; ampl_evalg, ampl_eval_sp_g;
// ampl_eval_spst_g_rc, ampl_eval_spst_g_val. Each makes x the problem's
// current point (the point the Hessian functions use). A result that was not
// asked for is computed into the problem's own buffer, so that a failure is
// reported the same way, and not handed back.
#include <cstring>

#include "sci_ampl.h"
#include "trap.h"

namespace {

// Result k of shape rows x cols into *to when it is asked for (else *to is
// left on the problem's buffer). False after a refusal.
bool result_if_asked(host::Call& call, int k, int rows, int cols, real** to) {
    return call.outputs() < k || (*to = call.real_result(rows, cols));
}

// The handle and the point: arguments 1 and 2.
bool point_call(host::Call& call, ampl_handle** h, const real** x) {
    return problem_arg(call, h) && point_arg(call, *h, 2, x);
}

// g and the Jacobian's values (into the problem's buffer) at x.
bool gradient_and_jacobian(host::Call& call, ampl_handle* h, const real* x, real* g) {
    real* jv = h->jac_values.data();
    const bool cons = h->asl->n_con > 0;
    return evaluate(call, h, [&](Trap& t) {
        t.objgrd(x, g);
        if (cons) t.jacval(x, jv);
    });
}

}  // namespace

bool sci_ampl_evalf(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* x = nullptr;
    if (!point_call(call, &h, &x)) return false;
    real* f = call.real_result(1, 1);
    real* c = h->con_values.data();
    if (!f || !result_if_asked(call, 2, h->asl->n_con, 1, &c)) return false;
    return evaluate(call, h, [&](Trap& t) {
        *f = t.objval(x);
        t.conval(x, c);
    });
}

bool sci_ampl_evalg(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* x = nullptr;
    if (!point_call(call, &h, &x)) return false;
    const ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con;
    real* g = call.real_result(n_var, 1);
    real* Jac = nullptr;
    if (!g || !result_if_asked(call, 2, n_con, n_var, &Jac) || !gradient_and_jacobian(call, h, x, g)) return false;
    if (Jac) {
        const real* jv = h->jac_values.data();
        std::memset(Jac, 0, sizeof(real) * size_t(n_con) * size_t(n_var));
        for (int i = 0; i < n_con; ++i)
            for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next)
                Jac[size_t(i) + size_t(cg->varno) * size_t(n_con)] = jv[cg->goff];
    }
    return true;
}

bool sci_ampl_eval_sp_g(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* x = nullptr;
    if (!point_call(call, &h, &x)) return false;
    const ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con;
    real* g = call.real_result(n_var, 1);
    if (!g || !gradient_and_jacobian(call, h, x, g)) return false;
    // Row j of the transpose is column j of the Jacobian, in entry order.
    return call.outputs() < 2 || call.put(host::sparse_value(n_var, n_con, n_con > 0 ? asl->nzc : 0,
                                                              h->jac_row_start.data(), h->jac_con.data(),
                                                              h->jac_values.data()));
}

bool sci_ampl_eval_spst_g_rc(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* x = nullptr;
    if (!point_call(call, &h, &x)) return false;
    const ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con, nzc = n_con > 0 ? asl->nzc : 0;
    int* irow = call.int32_result(nzc, 1);
    if (!irow) return false;
    int* jcol = nullptr;
    if (call.outputs() >= 2 && !(jcol = call.int32_result(nzc, 1))) return false;
    // The structure does not depend on x, but x becomes the current point and
    // a Jacobian that fails there is reported.
    real* jv = h->jac_values.data();
    if (n_con == 0) {
        xknown(h->asl, const_cast<real*>(x));
        return true;
    }
    if (!evaluate(call, h, [&](Trap& t) { t.jacval(x, jv); })) return false;
    for (int k = 0; k < nzc; ++k) irow[k] = h->jac_con[size_t(k)] + 1;
    if (jcol)
        for (int j = 0; j < n_var; ++j)
            for (int k = h->jac_row_start[size_t(j)]; k < h->jac_row_start[size_t(j) + 1]; ++k) jcol[k] = j + 1;
    return true;
}

bool sci_ampl_eval_spst_g_val(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* x = nullptr;
    if (!point_call(call, &h, &x)) return false;
    const int n_con = h->asl->n_con;
    real* val = call.real_result(n_con > 0 ? h->asl->nzc : 0, 1);
    if (!val) return false;
    if (n_con == 0) {
        xknown(h->asl, const_cast<real*>(x));
        return true;
    }
    return evaluate(call, h, [&](Trap& t) { t.jacval(x, val); });
}
