// Second-order evaluation: ampl_evalw, ampl_eval_sp_w; the Hessian triplets
// ampl_eval_spst_w_rc, ampl_eval_spst_w_val, taken at the problem's current
// point (the most recent point passed to an evaluation); and at an explicit
// point, ampl_eval_sp_w_at, ampl_eval_spst_w_at. The Hessian is that of the
// Lagrangian sigma f + sum(v(i) c_i), f the objective in use, sigma 1 unless
// given.
#include <algorithm>

#include "sci_ampl.h"
#include "trap.h"

namespace {

bool multipliers_call(host::Call& call, ampl_handle** h, const real** v) {
    return problem_arg(call, h) && multipliers_arg(call, *h, 2, v);
}

// The sparse structure (made once per objective, then kept by the engine)
// and the values at the current point into h->hes_values; ow as for sphes.
bool sparse_hessian(host::Call& call, ampl_handle* h, const real* ow, const real* v, fint* nnz) {
    const bool with_y = h->asl->n_con > 0;
    fint n = 0;
    if (!evaluate(call, h, [&](Trap& t) { n = t.sphsetup(with_y); })) return false;
    try {
        if (h->hes_values.size() < size_t(n)) h->hes_values.resize(size_t(n));
    } catch (...) {
        return call.fail(host::kRefused, "%s: No more memory.", call.name());
    }
    real* H = h->hes_values.data();
    *nnz = n;
    return evaluate(call, h, [&](Trap& t) { t.sphes(H, ow, with_y ? v : nullptr); });
}

// The explicit point (argument 2), multipliers (3) and objective weight (4,
// optional) of the _at functions: x becomes the current point once every
// argument has been read. *ow is null for weight 1.
bool point_call(host::Call& call, ampl_handle** h, const real** v, const real** ow) {
    const real* x = nullptr;
    double sigma = 1;
    if (!problem_arg(call, h) || !point_arg(call, *h, 2, &x) || !multipliers_arg(call, *h, 3, v) ||
        (call.inputs() >= 4 && !call.scalar_arg(4, &sigma)))
        return false;
    *ow = objective_weights(*h, sigma);
    xknown((*h)->asl, const_cast<real*>(x));
    return true;
}

// The triplets of the sparse Hessian: rows and columns from 1, column by column.
bool triplet_rows(host::Call& call, const ampl_handle* h, fint nnz) {
    const SputInfo* s = h->asl->sputinfo;
    int* irow = call.int32_result(nnz, 1);
    if (!irow) return false;
    for (fint k = 0; k < nnz; ++k) irow[k] = s->hrownos[k] + 1;
    return true;
}
bool triplet_cols(host::Call& call, const ampl_handle* h, fint nnz) {
    const SputInfo* s = h->asl->sputinfo;
    int* jcol = call.int32_result(nnz, 1);
    if (!jcol) return false;
    for (int j = 0; j < h->asl->n_var; ++j)
        for (fint k = s->hcolstarts[j]; k < s->hcolstarts[j + 1]; ++k) jcol[k] = j + 1;
    return true;
}

bool sparse_result(host::Call& call, const ampl_handle* h, fint nnz) {
    // Both triangles: column j of the structure is row j of the matrix.
    const SputInfo* s = h->asl->sputinfo;
    const int n_var = h->asl->n_var;
    return call.put(host::sparse_value(n_var, n_var, nnz, s->hcolstarts, s->hrownos, h->hes_values.data()));
}

}  // namespace

bool sci_ampl_evalw(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    if (!multipliers_call(call, &h, &v)) return false;
    const int n_var = h->asl->n_var;
    real* W = call.real_result(n_var, n_var);
    if (!W) return false;
    return evaluate(call, h, [&](Trap& t) { t.fullhes(W, n_var, v); });
}

bool sci_ampl_eval_sp_w(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    fint nnz = 0;
    return multipliers_call(call, &h, &v) && sparse_hessian(call, h, nullptr, v, &nnz) &&
           sparse_result(call, h, nnz);
}

bool sci_ampl_eval_spst_w_rc(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    fint nnz = 0;
    // The values are not handed back; a Hessian that fails at the current
    // point is reported all the same.
    return multipliers_call(call, &h, &v) && sparse_hessian(call, h, nullptr, v, &nnz) &&
           triplet_rows(call, h, nnz) && (call.outputs() < 2 || triplet_cols(call, h, nnz));
}

bool sci_ampl_eval_spst_w_val(host::Call& call) {
    ampl_handle* h = nullptr;
    const real* v = nullptr;
    if (!multipliers_call(call, &h, &v)) return false;
    const bool with_y = h->asl->n_con > 0;
    fint nnz = 0;
    if (!evaluate(call, h, [&](Trap& t) { nnz = t.sphsetup(with_y); })) return false;
    real* val = call.real_result(nnz, 1);
    if (!val) return false;
    return evaluate(call, h, [&](Trap& t) { t.sphes(val, nullptr, with_y ? v : nullptr); });
}

bool sci_ampl_eval_sp_w_at(host::Call& call) {
    ampl_handle* h = nullptr;
    const real *v = nullptr, *ow = nullptr;
    fint nnz = 0;
    return point_call(call, &h, &v, &ow) && sparse_hessian(call, h, ow, v, &nnz) && sparse_result(call, h, nnz);
}

bool sci_ampl_eval_spst_w_at(host::Call& call) {
    ampl_handle* h = nullptr;
    const real *v = nullptr, *ow = nullptr;
    fint nnz = 0;
    if (!point_call(call, &h, &v, &ow) || !sparse_hessian(call, h, ow, v, &nnz) || !triplet_rows(call, h, nnz) ||
        (call.outputs() >= 2 && !triplet_cols(call, h, nnz)))
        return false;
    if (call.outputs() < 3) return true;
    real* val = call.real_result(nnz, 1);
    if (!val) return false;
    std::copy(h->hes_values.begin(), h->hes_values.begin() + nnz, val);
    return true;
}
