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
#include <cmath>
#include <cstring>

#include "eval.h"
#include "eval_partials.h"

namespace narvel {
namespace {

bool all_finite(const double* v, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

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

// Entry i's tangent from its operands' (its partials made first, the second
// ones too when want_h).
template <int32_t Op>
[[gnu::always_inline]] inline int tangent_entry(EvalState& s, int32_t i, bool want_h, ProdSlot* P) {
    using R = Rule<Op>;
    const Tape& t = s.tape;
    double& ti = P[t.E0 + i].t;
    if constexpr (op_info(Op).deriv == Deriv::none) {
        ti = 0;
        return 0;
    } else {
        if constexpr (!R::kCoefficients)
            if (const int rc = entry_derivs_of<Op>(s, i, want_h)) return rc;
        const int32_t e0 = t.a0[size_t(i)];
        const int32_t* a = t.args.data() + e0;
        const double* D = s.point.dd.data() + e0;
        if constexpr (UnaryRule<R>) {
            ti = D[0] * P[a[0]].t;
        } else if constexpr (BinaryRule<R>) {
            ti = D[0] * P[a[0]].t + D[1] * P[a[1]].t;
        } else {
            double sum = 0;
            for (int32_t k = 0, n = t.a0[size_t(i) + 1] - e0; k < n; ++k) sum += D[k] * P[a[k]].t;
            ti = sum;
        }
        return 0;
    }
}

#define NARVEL_PRODUCT_OPS(X) NARVEL_FILE_OPERATORS(X) NARVEL_TAPE_KINDS(X)

// The tangents of segment g's entries: 0 or the failure kind, the failing
// entry in `at`. Stamped for segments with if-then-else parts.
template <bool Stamped>
int tangent_impl(EvalState& s, const Seg& g, bool want_h, int32_t& at) {
    const Tape& t = s.tape;
    ProdSlot* P = s.point.prod.data();
    const uint8_t* act = t.active.data();
    for (int32_t i = g.begin; i < g.end; ++i) {
        if (!act[i] || (Stamped && !evaluated(s, g, i))) {
            P[t.E0 + i].t = 0;
            continue;
        }
        int rc = 0;
        switch (t.op[size_t(i)]) {
#define NARVEL_TANGENT_CASE(name, ...) \
    case op::name: rc = tangent_entry<op::name>(s, i, want_h, P); break;
            NARVEL_PRODUCT_OPS(NARVEL_TANGENT_CASE)
#undef NARVEL_TANGENT_CASE
        default: P[t.E0 + i].t = 0; break;  // control entries: no value
        }
        if (rc) {
            at = i;
            return rc;
        }
    }
    return 0;
}

int tangent_seg(EvalState& s, const Seg& g, bool want_h, int32_t& at) {
    return g.branches ? tangent_impl<true>(s, g, want_h, at) : tangent_impl<false>(s, g, want_h, at);
}

// A second partial times an operand's tangent. With Skip, a tangent of 0
// (a constant's, or the direction's) makes no term: the partial may be
// infinite where it is never used (the cross partial of a quotient by a
// tiny constant, 1 / y^2), and inf * 0 is NaN.
template <bool Skip>
inline double ht(double h, double tangent) {
    if constexpr (Skip)
        return tangent != 0 ? h * tangent : 0.0;
    else
        return h * tangent;
}

// Entry i's adjoint ai (and with Second its tangent bi) passed to its
// operands, with the second partials times the operands' tangents. The
// partials are those the tangent pass made, or made here (make_partials).
template <int32_t Op, bool Second, bool Skip>
[[gnu::always_inline]] inline int adjoint_entry(EvalState& s, int32_t i, double ai, double bi, bool make_partials, ProdSlot* A) {
    using R = Rule<Op>;
    constexpr OpInfo info = op_info(Op);
    if constexpr (info.deriv == Deriv::none) {
        return 0;
    } else {
        const Tape& t = s.tape;
        if constexpr (!R::kCoefficients)
            if (make_partials)
                if (const int rc = entry_derivs_of<Op>(s, i, false)) return rc;
        const int32_t e0 = t.a0[size_t(i)];
        const int32_t* a = t.args.data() + e0;
        const double* D = s.point.dd.data() + e0;
        const uint32_t nv = uint32_t(t.n_var), nconst = uint32_t(t.E0 - t.n_var);
        auto pass = [&](int32_t slot, double d, double x) {
            if (uint32_t(slot) - nv < nconst) return;  // a constant: no adjoint
            A[slot].a += ai * d;
            if constexpr (Second) A[slot].b += bi * d + ai * x;
        };
        if constexpr (UnaryRule<R>) {
            double x0 = 0;
            if constexpr (Second && info.hess == Hess::one)
                x0 = ht<Skip>(s.point.hh[size_t(t.hoff[size_t(i)])], A[a[0]].t);
            pass(a[0], D[0], x0);
        } else if constexpr (BinaryRule<R>) {
            double x0 = 0, x1 = 0;
            if constexpr (Second && info.hess != Hess::none) {
                const double* H = s.point.hh.data() + t.hoff[size_t(i)];
                const double t0 = A[a[0]].t, t1 = A[a[1]].t;
                if constexpr (info.hess == Hess::one) {  // x^k: the first operand alone
                    x0 = ht<Skip>(H[0], t0);
                } else if constexpr (info.hess == Hess::second) {
                    x1 = ht<Skip>(H[0], t1);
                } else if constexpr (info.hess == Hess::product) {
                    x0 = ht<Skip>(H[1], t1);
                    x1 = ht<Skip>(H[1], t0);
                } else if constexpr (info.hess == Hess::quotient) {
                    x0 = ht<Skip>(H[1], t1);
                    x1 = ht<Skip>(H[1], t0) + ht<Skip>(H[2], t1);
                } else {
                    x0 = ht<Skip>(H[0], t0) + ht<Skip>(H[1], t1);
                    x1 = ht<Skip>(H[1], t0) + ht<Skip>(H[2], t1);
                }
            }
            pass(a[0], D[0], x0);
            pass(a[1], D[1], x1);
        } else if constexpr (Second && info.hess == Hess::dense) {
            // Operand k gets a * sum_l h_kl t_l over the packed upper triangle.
            const double* H = s.point.hh.data() + t.hoff[size_t(i)];
            const int32_t n = t.a0[size_t(i) + 1] - e0;
            for (int32_t k = 0; k < n; ++k) {
                double x = 0;
                for (int32_t l = 0; l < n; ++l)
                    x += ht<Skip>(H[l <= k ? l + k * (k + 1) / 2 : k + l * (l + 1) / 2], A[a[l]].t);
                pass(a[k], D[k], x);
            }
        } else {
            // Lists and if-then-else: linear in their operands.
            for (int32_t k = 0, n = t.a0[size_t(i) + 1] - e0; k < n; ++k) pass(a[k], D[k], 0.0);
        }
        return 0;
    }
}

// The reverse pass of segment g carrying adjoints and, with Second, their
// tangents; Stamped for segments with if-then-else parts.
template <bool Second, bool Stamped, bool Skip>
int adjoint_impl(EvalState& s, const Seg& g, bool make_partials, int32_t& at) {
    const Tape& t = s.tape;
    ProdSlot* A = s.point.prod.data();
    const uint8_t* act = t.active.data();
    for (int32_t i = g.end - 1; i >= g.begin; --i) {
        const int32_t si = t.E0 + i;
        const double ai = A[si].a, bi = A[si].b;
        A[si].a = A[si].b = 0;
        if ((ai == 0 && bi == 0) || !act[i]) continue;
        if constexpr (Stamped)
            if (!evaluated(s, g, i)) continue;
        int rc = 0;
        switch (t.op[size_t(i)]) {
#define NARVEL_ADJOINT_CASE(name, ...) \
    case op::name: rc = adjoint_entry<op::name, Second, Skip>(s, i, ai, bi, make_partials, A); break;
            NARVEL_PRODUCT_OPS(NARVEL_ADJOINT_CASE)
#undef NARVEL_ADJOINT_CASE
        default: break;
        }
        if (rc) {
            at = i;
            return rc;
        }
    }
    return 0;
}

template <bool Second, bool Skip = false>
int adjoint_seg(EvalState& s, const Seg& g, bool make_partials, int32_t& at) {
    return g.branches ? adjoint_impl<Second, true, Skip>(s, g, make_partials, at)
                      : adjoint_impl<Second, false, Skip>(s, g, make_partials, at);
}

// One function's or defined variable's reverse pass, as `adjoints` asks.
int adjoint_pass(EvalState& s, const Seg& g, bool second, bool skip, bool make_partials, int32_t& at) {
    if (!second) return adjoint_seg<false>(s, g, make_partials, at);
    return skip ? adjoint_seg<true, true>(s, g, make_partials, at) : adjoint_seg<true>(s, g, make_partials, at);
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
// functions' roots back to the variables; `skip`: see ht.
int adjoints(EvalState& s, const std::vector<int32_t>& dvs, const double* w, int32_t f_begin, int32_t f_end,
             bool second, bool skip, bool make_partials, const char* phase) {
    const Tape& t = s.tape;
    ProdSlot* A = s.point.prod.data();
    int32_t at = -1;
    for (int32_t f = f_begin; f < f_end; ++f) {
        const double wf = w ? w[f - f_begin] : 1.0;
        const Seg& g = t.fn[size_t(f)];
        if (wf == 0 || t.constant_root(g)) continue;
        A[g.root].a += wf;
        if (const int rc = adjoint_pass(s, g, second, skip, make_partials, at)) return fail_in(s, f, -1, rc, phase);
    }
    for (auto it = dvs.rbegin(); it != dvs.rend(); ++it)
        if (const int rc = adjoint_pass(s, t.dv[size_t(*it)], second, skip, make_partials, at))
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
    make_second_partials_room(*s);
    PointState& pt = s->point;
    std::vector<int32_t>& dvs = pt.prod_dvs;
    if ((rc = values_for(*s, w, 0, nf))) return rc;
    collect_closure(*s, w, 0, nf, dvs);
    for (int32_t j = 0; j < nv; ++j) pt.prod[size_t(j)].t = p[j];
    if ((rc = tangents(*s, dvs, w, 0, nf, true, "the Hessian times a vector"))) return rc;
    // Where the product is not finite, the reverse pass again without the
    // terms of zero tangents (the tangents and partials stay).
    for (bool skip : {false, true}) {
        if ((rc = adjoints(*s, dvs, w, 0, nf, true, skip, false, "the Hessian times a vector"))) return rc;
        for (int32_t j = 0; j < nv; ++j) {
            hv[j] = pt.prod[size_t(j)].b;
            pt.prod[size_t(j)].a = pt.prod[size_t(j)].b = 0;
        }
        if (all_finite(hv, size_t(nv))) break;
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
    if ((rc = adjoints(*s, pt.prod_dvs, w, 0, nc, false, false, true, "the transposed Jacobian times a vector"))) return rc;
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
