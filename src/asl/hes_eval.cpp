// The Hessian's values: a replay of a plan (hes_setup.cpp) at the current
// point with the functions' weights.
#include <algorithm>
#include <cfenv>
#include <cmath>

#include "eval.h"

namespace narvel {
namespace {

// The replay's products of three or four factors (partials, adjoints,
// constants): Plain left to right; Ranged on mantissas and exponents apart,
// so that only the result can over- or underflow, never a partial product.
// An edge pushed twice can make a huge partial squared times an adjoint
// that underflowed to 0: inf * 0 where the true term is about 0.
struct Plain {
    static double mul(double a, double b, double c) { return a * b * c; }
    static double mul(double a, double b, double c, double d) { return a * b * c * d; }
};
struct Ranged {
    static double mul(double a, double b, double c, double d = 1) {
        int ea, eb, ec, ed;
        const double m = std::frexp(a, &ea) * std::frexp(b, &eb) * std::frexp(c, &ec) * std::frexp(d, &ed);
        return std::ldexp(m, ea + eb + ec + ed);
    }
};

template <class M>
int replay(EvalState& s, HesPlan& p) {
    double* W = p.W.data();
    std::fill(p.W.begin(), p.W.end(), 0.0);
    double* adj = s.point.adj.data();
    const int32_t E0 = s.tape.E0;
    for (const HesPlan::Run& r : p.runs) {
        if (r.seg < 0) continue;
        const double w = s.hes.weights[size_t(r.seg)];
        if (w == 0) continue;
        for (int32_t t = r.sb; t < r.se; ++t)
            if (p.seeds[size_t(t)].slot >= E0) adj[p.seeds[size_t(t)].slot] += w * p.seeds[size_t(t)].c;
    }

    // One pass in elimination order. A run that no weighted function
    // reaches adds nothing and is skipped. In a live run: the node's
    // partials (zeros where it was not evaluated), its adjoint passed on,
    // then its recorded operations.
    ++s.point.sweep;
    const int32_t* a0 = s.tape.a0.data();
    const int32_t* args = s.tape.args.data();
    const int32_t* hoff = s.tape.hoff.data();
    const double* val = s.point.val.data();
    const uint8_t* fixed = s.tape.fixed.data();
    double* dd = s.point.dd.data();
    double* hh = s.point.hh.data();
    const HesPlan::Step* steps = p.steps.data();
    const HesEff* aeff = p.adj_effs.data();
    const HesCreate* kcre = p.kcre.data();
    const HesCreate* hcre = p.hcre.data();
    const HesOp* push1 = p.push1.data();
    const HesOp* push2 = p.push2.data();
    // The functions' runs, the element Hessians (which give the shared
    // defined variables their adjoints), then the defined variables' runs.
    bool elems_done = false;
    for (const HesPlan::Run& r : p.runs) {
        if (r.seg < 0 && !elems_done) {
            elems_done = true;
            if (int rc = elem_values(s, p)) {
                for (const int32_t i : p.order) adj[E0 + i] = 0;
                return rc;
            }
        }
        bool live;
        int32_t owner, k = -1;
        double w = 0;  // a function run's weight (its seeds' factor)
        const Seg* g;
        if (r.seg >= 0) {
            w = s.hes.weights[size_t(r.seg)];
            live = w != 0;
            owner = r.seg;
            g = &s.tape.fn[size_t(r.seg)];
        } else {
            k = -1 - r.seg;
            live = s.hes.live[size_t(k)] == s.point.sweep;
            owner = s.hes.live_fn[size_t(k)];
            g = &s.tape.dv[size_t(k)];
        }
        if (!live) continue;
        for (int32_t t = r.rb; t < r.re; ++t) {
            const DvRef& d = s.tape.refs[size_t(p.refs[size_t(t)])];
            if (d.kept && !evaluated(s, *g, d.at)) continue;
            const int32_t j = d.dv;
            s.hes.live[size_t(j)] = s.point.sweep;
            s.hes.live_fn[size_t(j)] = owner;
        }
        const bool branches = g->branches;
        for (int32_t q = r.tb; q < r.te; ++q) {
            const HesPlan::Step& pv = steps[q - 1];
            const HesPlan::Step& st = steps[q];
            const int32_t i = st.i;
            if (st.kind == HesPlan::K_SEEDS) {
                for (int32_t t = pv.kcre_e; t < st.kcre_e; ++t) W[kcre[t].t] += kcre[t].c * w;
                continue;
            }
            if (st.kind == HesPlan::K_H1S) {
                for (int32_t t = pv.hcre_e; t < st.hcre_e; ++t) {
                    const HesCreate& c = hcre[t];
                    W[c.t] += M::mul(c.c, w, second_from_value(s.tape.op[size_t(c.h)], val[E0 + c.h]));
                }
                continue;
            }
            if (st.kind == HesPlan::K_CRE1 && !branches) {
                // A stretch of such nodes: their adjoints times constants.
                int32_t u = q;
                do {
                    const HesCreate& c = kcre[steps[u - 1].kcre_e];
                    double& au = adj[E0 + steps[u].i];
                    W[c.t] += c.c * au;
                    au = 0;
                } while (++u < r.te && steps[u].kind == HesPlan::K_CRE1);
                q = u - 1;
                continue;
            }
            const bool ev = !branches || evaluated(s, *g, i);
            if (ev) {
                const int32_t e0 = a0[i];
                switch (st.kind) {
                case HesPlan::K_SQR:
                    Rule<op::sqr>::d1(val[args[e0]], 0, dd[e0]);
                    dd[e0 + 1] = 0;  // the exponent
                    break;
                case HesPlan::K_MUL:
                    Rule<op::mul>::partials(val[args[e0]], val[args[e0 + 1]], 0, dd + e0, nullptr, false);
                    break;
                case HesPlan::K_H1:
                    // No failure is possible: the value is finite.
                    hh[hoff[i]] = second_from_value(s.tape.op[size_t(i)], val[E0 + i]);
                    break;
                case HesPlan::K_GEN:
                    if (int rc = local_derivs(s, i, true)) {
                        for (size_t t = size_t(q); t < p.steps.size(); ++t)
                            if (steps[t].i >= 0) adj[E0 + steps[t].i] = 0;
                        if (s.point.err.dv < 0) s.point.err.dv = k;
                        report(s, owner, "the Hessian");
                        return rc;
                    }
                    break;
                default:
                    break;
                }
            } else if (!fixed[i]) {
                for (int32_t e = a0[i]; e < a0[i + 1]; ++e) dd[e] = 0;
                const int32_t h = hoff[i];
                for (int32_t t = 0, m = h >= 0 ? second_partials(s.tape.op[size_t(i)], a0[i + 1] - a0[i]) : 0; t < m; ++t)
                    hh[h + t] = 0;
            }
            double a;
            if (st.seed >= 0) {
                a = w * p.seedc[size_t(st.seed)];
            } else {
                a = adj[E0 + i];
                adj[E0 + i] = 0;
            }
            if (a != 0) {
                for (int32_t e = pv.adj_e; e < st.adj_e; ++e) adj[aeff[e].slot] += M::mul(a, dd[aeff[e].edge], aeff[e].c);
                if (ev)
                    for (int32_t t = pv.kcre_e; t < st.kcre_e; ++t) W[kcre[t].t] += kcre[t].c * a;
                for (int32_t t = pv.hcre_e; t < st.hcre_e; ++t) W[hcre[t].t] += M::mul(hcre[t].c, a, hh[hcre[t].h]);
            }
            for (int32_t t = pv.push1_e; t < st.push1_e; ++t) {
                const HesOp& h = push1[t];
                W[h.t] += M::mul(h.c, dd[h.a], W[h.s]);
            }
            for (int32_t t = pv.push2_e; t < st.push2_e; ++t) {
                const HesOp& h = push2[t];
                W[h.t] += M::mul(h.c, dd[h.a], dd[h.b], W[h.s]);
            }
        }
    }
    if (!elems_done)
        if (int rc = elem_values(s, p)) {
            for (const int32_t i : p.order) adj[E0 + i] = 0;
            return rc;
        }
    return 0;
}

// Whether ranged products can give other values: p has products of three
// or more factors.
bool ranged_can_differ(const HesPlan& p) {
    return !p.adj_effs.empty() || !p.hcre.empty() || !p.push1.empty() || !p.push2.empty();
}

bool leaves_finite(const HesPlan& p) {
    for (int32_t q : p.leaf_pair)
        if (!std::isfinite(p.W[size_t(q)])) return false;
    return true;
}

}  // namespace

int hes_values(EvalState& s, HesPlan& p) {
    make_second_partials_room(s);
    // The values of the weighted functions that edge pushing or an element reads.
    const auto values = [&s](int32_t f) {
        if (s.hes.weights[size_t(f)] == 0) return 0;
        const int rc = eval_nonlin(s, f);
        if (rc) report(s, f, "the Hessian");
        return rc;
    };
    for (const HesPlan::Run& r : p.runs)
        if (r.seg >= 0)
            if (const int rc = values(r.seg)) return rc;
    for (const ElemPlan::Home& hm : p.el.homes)
        if (hm.h < s.tape.n_con + s.tape.n_obj)
            if (const int rc = values(hm.h)) return rc;
    // Plain products first, watched by the floating-point status flags (no
    // cost per product); where one overflowed or made a NaN and an entry is
    // not finite, the replay again with ranged ones. The caller's flags are
    // kept, and those the replay raised are raised again.
    constexpr int kWatch = FE_OVERFLOW | FE_INVALID;
    std::fexcept_t caller;
    std::fegetexceptflag(&caller, kWatch);
    std::feclearexcept(kWatch);
    const int rc = replay<Plain>(s, p);
    const int raised = std::fetestexcept(kWatch);
    std::fesetexceptflag(&caller, kWatch);
    if (raised) std::feraiseexcept(raised);
    if (rc || !raised || !ranged_can_differ(p) || leaves_finite(p)) return rc;
    return replay<Ranged>(s, p);
}

}  // namespace narvel
