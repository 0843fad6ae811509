// Products with the derivatives, without forming them: the Hessian of the
// Lagrangian times a vector (hvcomp), the Jacobian times a vector (jacvec)
// and its transpose times a vector (jactvec).
//
// hvcomp is forward-over-reverse: a forward pass carries each entry's
// tangent along p (t = sum of partial * operand tangent), then a reverse
// pass carries each entry's adjoint a and the adjoint's tangent b: operand
// k gets a * d_k and b * d_k + a * sum_l h_kl t_l. The tangents of the
// adjoints of the variables are H p. Each entry's partials are made once
// per product, by the same rules as every other pass (local_derivs).
//
// Defined variables are swept once however many functions read them: the
// functions first, then the variables they read from the last in
// dependency order to the first, each after every reader has pushed its
// adjoint into it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "eval.h"
#include "eval_partials.h"

namespace narvel {
namespace {

// The defined variables the functions with nonzero weight read, in
// dependency order (an own stamp per product, kept with the state).
void collect_closure(EvalState& s, const double* w, int32_t f_begin, int32_t f_end, std::vector<int32_t>& out) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    ++pt.prod_mark;
    out.clear();
    for (int32_t f = f_begin; f < f_end; ++f) {
        if (w && w[f - f_begin] == 0) continue;
        const Seg& g = t.fn[size_t(f)];
        for (int32_t q = g.clo_b; q < g.clo_e; ++q) {
            const int32_t k = t.closure[size_t(q)];
            if (pt.prod_seen[size_t(k)] == pt.prod_mark) continue;
            pt.prod_seen[size_t(k)] = pt.prod_mark;
            out.push_back(k);
        }
    }
    std::sort(out.begin(), out.end(), [&t](int32_t a, int32_t b) { return t.rank[size_t(a)] < t.rank[size_t(b)]; });
}

// Operators whose partials are their coefficients, set once by the compiler.
constexpr std::array<bool, op::kCount> kCoefficientRules = [] {
    std::array<bool, op::kCount> c{};
#define NARVEL_COEF_ROW(name, ...) c[op::name] = Rule<op::name>::kCoefficients;
    NARVEL_FILE_OPERATORS(NARVEL_COEF_ROW)
    NARVEL_TAPE_KINDS(NARVEL_COEF_ROW)
#undef NARVEL_COEF_ROW
    return c;
}();

// The tangents of segment g's entries (the partials made on the way, second
// ones too when want_h): 0 or the failure kind, the failing entry in `at`.
int tangent_seg(EvalState& s, const Seg& g, bool want_h, int32_t& at) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    ProdSlot* P = pt.prod.data();
    const double* dd = pt.dd.data();
    const int32_t* a0 = t.a0.data();
    const int32_t* args = t.args.data();
    const uint8_t* act = t.active.data();
    for (int32_t i = g.begin; i < g.end; ++i) {
        double& ti = P[t.E0 + i].t;
        ti = 0;
        const int32_t op = t.op[size_t(i)];
        if (!act[i] || !evaluated(s, g, i) || op_info(op).kind == Kind::control) continue;
        if (!kCoefficientRules[size_t(op)])
            if (const int rc = entry_derivs(s, i, want_h)) {
                at = i;
                return rc;
            }
        double sum = 0;
        for (int32_t k = a0[i]; k < a0[i + 1]; ++k) sum += dd[k] * P[args[k]].t;
        ti = sum;
    }
    return 0;
}

// The reverse pass of segment g carrying adjoints and, with Second, their
// tangents. The partials are those tangent_seg made, or made here when it
// did not run (first-order products).
template <bool Second>
int adjoint_seg(EvalState& s, const Seg& g, bool make_partials, int32_t& at) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    ProdSlot* A = pt.prod.data();
    const double* dd = pt.dd.data();
    const double* hh = pt.hh.data();
    const int32_t* a0 = t.a0.data();
    const uint8_t* act = t.active.data();
    for (int32_t i = g.end - 1; i >= g.begin; --i) {
        const int32_t si = t.E0 + i;
        const double ai = A[si].a, bi = A[si].b;
        A[si].a = A[si].b = 0;
        if ((ai == 0 && bi == 0) || !act[i] || !evaluated(s, g, i)) continue;
        const int32_t op = t.op[size_t(i)];
        if (op_info(op).kind == Kind::control) continue;
        if (make_partials && !kCoefficientRules[size_t(op)])
            if (const int rc = entry_derivs(s, i, false)) {
                at = i;
                return rc;
            }
        const int32_t e0 = a0[i], n = a0[i + 1] - e0;
        const int32_t* a = t.args.data() + e0;
        const double* D = dd + e0;
        // The second partials times the operands' tangents, for operands 0
        // and 1 (the shapes of the opcode table: only unary and binary
        // operators keep second partials).
        double x0 = 0, x1 = 0;
        if (Second && ai != 0 && t.hoff[size_t(i)] >= 0) {
            const double* H = hh + t.hoff[size_t(i)];
            switch (op_info(op).hess) {
            case Hess::one: x0 = H[0] * A[a[0]].t; break;
            case Hess::second: x1 = H[0] * A[a[1]].t; break;
            case Hess::product:
                x0 = H[1] * A[a[1]].t;
                x1 = H[1] * A[a[0]].t;
                break;
            case Hess::quotient:
                x0 = H[1] * A[a[1]].t;
                x1 = H[1] * A[a[0]].t + H[2] * A[a[1]].t;
                break;
            case Hess::full:
                x0 = H[0] * A[a[0]].t + H[1] * A[a[1]].t;
                x1 = H[1] * A[a[0]].t + H[2] * A[a[1]].t;
                break;
            default: break;
            }
        }
        for (int32_t k = 0; k < n; ++k) {
            const int32_t slot = a[k];
            if (t.is_const(slot)) continue;
            A[slot].a += ai * D[k];
            if (Second) A[slot].b += bi * D[k] + ai * (k == 0 ? x0 : k == 1 ? x1 : 0.0);
        }
    }
    return 0;
}

// Every product leaves the adjoint arrays zero: on a failure midway the
// entries' slots may hold partial sums.
void clear_products(EvalState& s) {
    PointState& pt = s.point;
    for (ProdSlot& q : pt.prod) q.a = q.b = 0;
}

void ensure_product_arrays(EvalState& s) {
    PointState& pt = s.point;
    const size_t slots = size_t(s.tape.E0) + size_t(s.tape.op.size());
    if (pt.prod.size() == slots) return;
    pt.prod.assign(slots, ProdSlot{});  // constants' tangents stay 0
    pt.prod_seen.assign(size_t(s.tape.ncom), 0);
}

// The values at the current point of the functions with nonzero weight in
// w (indexed from f_begin): 0, or the failure (reported).
int values_for(EvalState& s, const double* w, int32_t f_begin, int32_t f_end) {
    for (int32_t f = f_begin; f < f_end; ++f) {
        if (w && w[f - f_begin] == 0) continue;
        if (const int rc = eval_nonlin(s, f)) {
            report(s, f, "the value");
            return rc;
        }
    }
    return 0;
}

// Reports a failure in entry `at` of function f (or of one of its defined
// variables) during phase.
int fail_in(EvalState& s, int32_t f, int32_t dv, int rc, const char* phase) {
    if (dv >= 0 && s.point.err.dv < 0) s.point.err.dv = dv;
    report(s, f, phase);
    clear_products(s);
    return rc;
}

// The function a defined variable's failure is reported in: the first
// weighted one that reads it.
int32_t reader_of(const EvalState& s, const double* w, int32_t f_begin, int32_t f_end, int32_t dv) {
    const Tape& t = s.tape;
    for (int32_t f = f_begin; f < f_end; ++f) {
        if (w && w[f - f_begin] == 0) continue;
        const Seg& g = t.fn[size_t(f)];
        for (int32_t q = g.clo_b; q < g.clo_e; ++q)
            if (t.closure[size_t(q)] == dv) return f;
    }
    return f_begin;
}

// Forward tangents along the variables' direction p (set by the caller in
// prod[0 .. n_var).t) through the defined variables `dvs` and the
// weighted functions.
int tangents(EvalState& s, const std::vector<int32_t>& dvs, const double* w, int32_t f_begin, int32_t f_end,
             bool want_h, const char* phase) {
    const Tape& t = s.tape;
    int32_t at = -1;
    for (int32_t k : dvs)
        if (const int rc = tangent_seg(s, t.dv[size_t(k)], want_h, at))
            return fail_in(s, reader_of(s, w, f_begin, f_end, k), k, rc, phase);
    for (int32_t f = f_begin; f < f_end; ++f) {
        if (w && w[f - f_begin] == 0) continue;
        if (const int rc = tangent_seg(s, t.fn[size_t(f)], want_h, at)) return fail_in(s, f, -1, rc, phase);
    }
    return 0;
}

// The adjoints (and with `second` their tangents) from the weighted
// functions' roots back to the variables.
int adjoints(EvalState& s, const std::vector<int32_t>& dvs, const double* w, int32_t f_begin, int32_t f_end,
             bool second, bool make_partials, const char* phase) {
    const Tape& t = s.tape;
    ProdSlot* A = s.point.prod.data();
    int32_t at = -1;
    for (int32_t f = f_begin; f < f_end; ++f) {
        const double wf = w ? w[f - f_begin] : 1.0;
        const Seg& g = t.fn[size_t(f)];
        if (wf == 0 || t.constant_root(g)) continue;
        A[g.root].a += wf;
        if (const int rc = second ? adjoint_seg<true>(s, g, make_partials, at) : adjoint_seg<false>(s, g, make_partials, at))
            return fail_in(s, f, -1, rc, phase);
    }
    for (auto it = dvs.rbegin(); it != dvs.rend(); ++it)
        if (const int rc = second ? adjoint_seg<true>(s, t.dv[size_t(*it)], make_partials, at)
                                  : adjoint_seg<false>(s, t.dv[size_t(*it)], make_partials, at))
            return fail_in(s, reader_of(s, w, f_begin, f_end, *it), *it, rc, phase);
    return 0;
}

int32_t objsel_of(EvalState& s, int nobj, const real* ow, int& rc) {
    int32_t sel = -2;
    rc = objective_selection(s, nobj, ow != nullptr, sel);
    return sel;
}

int hvcomp_in(ASL* asl, real* hv, const real* p, int nobj, const real* ow, const real* y) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const Tape& t = s->tape;
    const int32_t nv = t.n_var, nf = t.n_con + t.n_obj;
    if (nv > 0 && (!hv || !p)) return refuse(s, "hvcomp: no array for the product or the direction");
    const int32_t sel = objsel_of(*s, nobj, ow, rc);
    if (rc) return rc;
    hessian_weights(*s, sel, ow, t.n_con > 0 ? y : nullptr);
    const double* w = s->hes.weights.data();
    ensure_product_arrays(*s);
    PointState& pt = s->point;
    std::vector<int32_t>& dvs = pt.prod_dvs;
    if ((rc = values_for(*s, w, 0, nf))) return rc;
    collect_closure(*s, w, 0, nf, dvs);
    for (int32_t j = 0; j < nv; ++j) pt.prod[size_t(j)].t = p[j];
    if ((rc = tangents(*s, dvs, w, 0, nf, true, "the Hessian times a vector"))) return rc;
    if ((rc = adjoints(*s, dvs, w, 0, nf, true, false, "the Hessian times a vector"))) return rc;
    for (int32_t j = 0; j < nv; ++j) {
        hv[j] = pt.prod[size_t(j)].b;
        pt.prod[size_t(j)].a = pt.prod[size_t(j)].b = 0;
    }
    return 0;
} catch (...) {
    return out_of_memory(asl, "computing the Hessian times a vector");
}

int jacvec_in(ASL* asl, const real* x, const real* d, real* jd) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const Tape& t = s->tape;
    const int32_t nv = t.n_var, nc = t.n_con;
    if ((!x || !d) && nv > 0) return refuse(s, "jacvec: no point or no direction given");
    if (!jd && nc > 0) return refuse(s, "jacvec: no array for the product");
    set_point(*s, x);
    ensure_product_arrays(*s);
    PointState& pt = s->point;
    if ((rc = values_for(*s, nullptr, 0, nc))) return rc;
    collect_closure(*s, nullptr, 0, nc, pt.prod_dvs);
    for (int32_t j = 0; j < nv; ++j) pt.prod[size_t(j)].t = d[j];
    if ((rc = tangents(*s, pt.prod_dvs, nullptr, 0, nc, false, "the Jacobian times a vector"))) return rc;
    for (int32_t i = 0; i < nc; ++i) {
        const Seg& g = t.fn[size_t(i)];
        double r = g.root >= 0 ? pt.prod[size_t(g.root)].t : 0.0;
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) r += t.lin_coef[size_t(q)] * d[t.lin_var[size_t(q)]];
        jd[i] = r;
    }
    return 0;
} catch (...) {
    return out_of_memory(asl, "computing the Jacobian times a vector");
}

int jactvec_in(ASL* asl, const real* x, const real* w, real* jtw) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const Tape& t = s->tape;
    const int32_t nv = t.n_var, nc = t.n_con;
    if (!x && nv > 0) return refuse(s, "jactvec: no point given");
    if ((!w && nc > 0) || (!jtw && nv > 0)) return refuse(s, "jactvec: no weights or no array for the product");
    set_point(*s, x);
    ensure_product_arrays(*s);
    PointState& pt = s->point;
    if ((rc = values_for(*s, w, 0, nc))) return rc;
    collect_closure(*s, w, 0, nc, pt.prod_dvs);
    if ((rc = adjoints(*s, pt.prod_dvs, w, 0, nc, false, true, "the transposed Jacobian times a vector"))) return rc;
    ProdSlot* A = pt.prod.data();
    for (int32_t j = 0; j < nv; ++j) {
        jtw[j] = A[j].a;
        A[j].a = 0;
    }
    for (int32_t i = 0; i < nc; ++i) {
        const Seg& g = t.fn[size_t(i)];
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) jtw[t.lin_var[size_t(q)]] += w[i] * t.lin_coef[size_t(q)];
    }
    return 0;
} catch (...) {
    return out_of_memory(asl, "computing the transposed Jacobian times a vector");
}

}  // namespace
}  // namespace narvel

// ---- under ASL's names (no C++ objects in these frames)

void hvcomp(ASL* asl, real* hv, real* p, int nobj, real* ow, real* y) {
    narvel::settle(asl, narvel::hvcomp_in(asl, hv, p, nobj, ow, y), nullptr);
}

void jacvec(ASL* asl, real* x, real* d, real* jd, fint* nerror) {
    narvel::settle(asl, narvel::jacvec_in(asl, x, d, jd), nerror);
}

void jactvec(ASL* asl, real* x, real* w, real* jtw, fint* nerror) {
    narvel::settle(asl, narvel::jactvec_in(asl, x, w, jtw), nerror);
}
