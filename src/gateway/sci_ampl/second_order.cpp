// Second-order evaluation: ampl_evalw, ampl_eval_sp_w; the Hessian triplets
// ampl_eval_spst_w_rc, ampl_eval_spst_w_val. The Hessian of the Lagrangian
// f + sum(v(i) c_i) is taken at the problem's current point (the most
// recent point passed to an evaluation), objective weight 1.
#include "sci_ampl.h"
#include "trap.h"

namespace {

bool multipliers_call(host::Call& call, ampl_handle** h, const real** v) {
    return problem_arg(call, h) && multipliers_arg(call, *h, 2, v);
}

// The sparse structure (made once, then kept by the engine) and the values
// at the current point into h->hes_values.
bool sparse_hessian(host::Call& call, ampl_handle* h, const real* v, fint* nnz) {
    const bool with_y = h->asl->n_con > 0;
    fint n = 0;
    if (!evaluate(call, h->asl, [&](Trap& t) { n = t.sphsetup(with_y); })) return false;
    try {
        if (h->hes_values.size() < size_t(n)) h->hes_values.resize(size_t(n));
    } catch (...) {
        return call.fail(host::kRefused, "%s: No more memory.", call.name());
    }
    real* H = h->hes_values.data();
    *nnz = n;
    return evaluate(call, h->asl, [&](Trap& t) { t.sphes(H, with_y ? v : nullptr); });
}

}  // namespace

bool sci_ampl_evalw(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    if (!multipliers_call(call, &h, &v)) return false;
    const int n_var = h->asl->n_var;
    real* W = call.real_result(n_var, n_var);
    if (!W) return false;
    return evaluate(call, h->asl, [&](Trap& t) { t.fullhes(W, n_var, v); });
}

bool sci_ampl_eval_sp_w(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    fint nnz = 0;
    if (!multipliers_call(call, &h, &v) || !sparse_hessian(call, h, v, &nnz)) return false;
    // Both triangles: column j of the structure is row j of the matrix.
    const SputInfo* s = h->asl->sputinfo;
    const int n_var = h->asl->n_var;
    return call.put(host::sparse_value(n_var, n_var, nnz, s->hcolstarts, s->hrownos, h->hes_values.data()));
}

bool sci_ampl_eval_spst_w_rc(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    fint nnz = 0;
    // The values are not handed back; a Hessian that fails at the current
    // point is reported all the same.
    if (!multipliers_call(call, &h, &v) || !sparse_hessian(call, h, v, &nnz)) return false;
    const SputInfo* s = h->asl->sputinfo;
    int* irow = call.int32_result(nnz, 1);
    if (!irow) return false;
    for (fint k = 0; k < nnz; ++k) irow[k] = s->hrownos[k] + 1;
    if (call.outputs() < 2) return true;
    int* jcol = call.int32_result(nnz, 1);
    if (!jcol) return false;
    for (int j = 0; j < h->asl->n_var; ++j)
        for (fint k = s->hcolstarts[j]; k < s->hcolstarts[j + 1]; ++k) jcol[k] = j + 1;
    return true;
}

bool sci_ampl_eval_spst_w_val(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    if (!multipliers_call(call, &h, &v)) return false;
    const bool with_y = h->asl->n_con > 0;
    fint nnz = 0;
    if (!evaluate(call, h->asl, [&](Trap& t) { nnz = t.sphsetup(with_y); })) return false;
    real* val = call.real_result(nnz, 1);
    if (!val) return false;
    return evaluate(call, h->asl, [&](Trap& t) { t.sphes(val, with_y ? v : nullptr); });
}
