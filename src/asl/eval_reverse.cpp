// The reverse pass: adjoints from a segment's last entry to its first, each
// entry's adjoint passed to its operands times its partials (op_rules.h);
// runs of one operator as loops; the same with the adjoints sent to given
// targets (the sweeps of eval_shared.cpp); the gradient of one function
// with its defined variables.
#include <algorithm>

#include "eval.h"

namespace narvel {
namespace {

using AffRun = RunIndex::AffRun;

// The adjoint aj of an entry of a fast operator passed to its operands:
// values read at slots p (and q), adjoints added at tp (and tq); r is the
// entry's value.
template <int32_t Op>
inline void pass_fast(double* adj, const double* v, int32_t p, int32_t q, int32_t tp, int32_t tq, double r, double aj) {
    using R = Rule<Op>;
    static_assert(R::kFast);
    if constexpr (UnaryRule<R>) {
        double d;
        R::d1(v[p], r, d);
        if constexpr (R::kCheckPartial) {
            if (d != 0) adj[tp] += aj * d;
        } else {
            adj[tp] += aj * d;
        }
    } else {
        double D[2];
        R::partials(v[p], v[q], r, D, nullptr, false);
        adj[tp] += aj * D[0];
        adj[tq] += aj * D[1];
    }
}

template <int32_t Op, class Slot>
void run_reverse_op(EvalState& s, int32_t last, int32_t lo, const uint8_t* act, Slot slot) {
    double* adj = s.point.adj.data();
    double* out = adj + s.tape.E0;
    const double* v = s.point.val.data();
    const double* r = v + s.tape.E0;
    for (int32_t j = last; j > lo; --j) {
        if (act && !act[j]) continue;
        const double aj = out[j];
        out[j] = 0;
        const int32_t p = slot(j, 0), q = value_operands<Op>() == 2 ? slot(j, 1) : p;
        pass_fast<Op>(adj, v, p, q, p, q, r[j], aj);
    }
}

// The reverse of a run of one operator over its entries lo+1 .. last, from
// the last: slot(j, m) is operand m of entry j; act, when given, says which
// entries derivatives reach. False for operators without a reverse run loop.
template <class Slot>
bool run_reverse(EvalState& s, int32_t op, int32_t last, int32_t lo, const uint8_t* act, Slot slot) {
    switch (op) {
#define NARVEL_RUN_CASE(name)                                  \
    case op::name:                                             \
        run_reverse_op<op::name>(s, last, lo, act, slot);      \
        return true;
        NARVEL_REVERSE_RUN_OPERATORS(NARVEL_RUN_CASE)
#undef NARVEL_RUN_CASE
    default: return false;
    }
}

// The adjoint ai of entry i passed to its operands, for the fast operators
// and those whose partials are their coefficients: values are read through
// a, adjoints added through t (the operands' own slots, or where a Jacobian
// pass sends them). False for the other operators.
template <int32_t Op>
inline bool pass_entry(EvalState& s, int32_t i, const int32_t* a, const int32_t* t, double ai) {
    using R = Rule<Op>;
    double* adj = s.point.adj.data();
    if constexpr (R::kFast) {
        const double* v = s.point.val.data();
        if constexpr (value_operands<Op>() == 2)
            pass_fast<Op>(adj, v, a[0], a[1], t[0], t[1], v[s.tape.E0 + i], ai);
        else
            pass_fast<Op>(adj, v, a[0], a[0], t[0], t[0], v[s.tape.E0 + i], ai);
        return true;
    } else if constexpr (R::kCoefficients) {
        const int32_t e0 = s.tape.a0[size_t(i)];
        const double* c = s.point.dd.data() + e0;
        for (int32_t k = 0, n = s.tape.a0[size_t(i) + 1] - e0; k < n; ++k) adj[t[k]] += ai * c[k];
        return true;
    } else {
        return false;
    }
}

inline bool pass_simple(EvalState& s, int32_t i, const int32_t* a, const int32_t* t, double ai) {
    switch (s.tape.op[size_t(i)]) {
#define NARVEL_PASS_CASE(name, ...) \
    case op::name: return pass_entry<op::name>(s, i, a, t, ai);
        NARVEL_FILE_OPERATORS(NARVEL_PASS_CASE)
        NARVEL_TAPE_KINDS(NARVEL_PASS_CASE)
#undef NARVEL_PASS_CASE
    default: return false;
    }
}

// The adjoint ai of entry i passed to targets t through its partials
// (local_derivs), zero partials skipped: 0, or the failure kind.
inline int pass_partials(EvalState& s, int32_t i, const int32_t* t, double ai) {
    if (int rc = local_derivs(s, i, false)) return rc;
    if (ai == 0) return 0;
    const int32_t e0 = s.tape.a0[size_t(i)], n = s.tape.a0[size_t(i) + 1] - e0;
    const double* D = s.point.dd.data() + e0;
    double* adj = s.point.adj.data();
    for (int32_t k = 0; k < n; ++k)
        if (D[k] != 0) adj[t[k]] += ai * D[k];
    return 0;
}

template <bool Stamped>
int reverse_impl(EvalState& s, const Seg& g, int32_t& at) {
    const Tape& tp = s.tape;
    const RunIndex& ri = s.runs;
    PointState& pt = s.point;
    const int32_t* op = tp.op.data();
    const int32_t* a0 = tp.a0.data();
    const int32_t* args = tp.args.data();
    const uint8_t* act = tp.active.data();
    const uint32_t* st = pt.stamp.data();
    const uint32_t ep = pt.epoch;
    const int32_t E0 = tp.E0;
    double* adj = pt.adj.data();
    const double* dd = pt.dd.data();
    const uint8_t* runr = ri.runr.data();
    const int32_t* ix = ri.at.data();
    const AffRun* aff_runs = ri.aff_runs.data();
    for (int32_t i = g.end - 1; i >= g.begin; --i) {
        if (!Stamped && runr[i] >= 4) {
            // A run of one operator: one loop per operator, no dispatch per entry.
            const int32_t o = op[i];
            const int32_t L = std::min<int32_t>(runr[i], i - g.begin + 1);
            const int32_t lo = i - L;
            // The piece's affine form, at its first entry, holds for any
            // part of the piece.
            const int32_t first = i + 1 - runr[i];
            bool done;
            if (ix[first] >= 0 && aff_runs[ix[first]].all_active) {
                const AffRun& R = aff_runs[ix[first]];
                done = run_reverse(s, o, i, lo, nullptr, [&R, first](int32_t j, int m) { return R.b[m] + R.st[m] * (j - first); });
            } else {
                done = run_reverse(s, o, i, lo, act, [args, a0](int32_t j, int m) { return args[a0[j] + m]; });
            }
            if (done) {
                i -= L - 1;
                continue;
            }
        }
        if (!act[i]) continue;
        if constexpr (Stamped)
            if (st[i] != ep) continue;
        const double ai = adj[E0 + i];
        adj[E0 + i] = 0;
        const int32_t* a = args + a0[i];
        if (op[i] == op::sum && ix[i] >= 0) {
            // Operands in stretches of consecutive slots: strided adds.
            const double* c = dd + a0[i];
            for (const RunIndex::SumRun* q = ri.sum_runs.data() + ix[i]; q->len; ++q) {
                const double* cc = c + q->k;
                double* aa = adj + q->slot;
                for (int32_t t = 0; t < q->len; ++t) aa[t] += ai * cc[t];
            }
            continue;
        }
        if (op[i] == op::ref) {
            pt.dvmark[size_t(tp.aux[size_t(i)])] = pt.sweep;
            adj[a[0]] += ai;
            continue;
        }
        if (pass_simple(s, i, a, a, ai)) continue;
        if (int rc = pass_partials(s, i, a, ai)) {
            at = i;
            return rc;
        }
    }
    return 0;
}

// Adjoints left by a failed gradient of function f are cleared.
void clear_adj(EvalState& s, int32_t f) {
    const Tape& t = s.tape;
    double* adj = s.point.adj.data();
    const Seg& g = t.fn[size_t(f)];
    auto clr = [&](const Seg& h) {
        for (int32_t i = h.begin; i < h.end; ++i) adj[t.E0 + i] = 0;
    };
    clr(g);
    for (int32_t q = g.clo_b; q < g.clo_e; ++q) clr(t.dv[size_t(t.closure[size_t(q)])]);
    for (int32_t q = g.lin_b; q < g.lin_e; ++q) adj[t.lin_var[size_t(q)]] = 0;
    for (int32_t q = g.ext_b; q < g.ext_e; ++q) adj[t.ext[size_t(q)]] = 0;
}

}  // namespace

int reverse_seg(EvalState& s, const Seg& g, int32_t& at) {
    const int rc = g.branches ? reverse_impl<true>(s, g, at) : reverse_impl<false>(s, g, at);
    // Readings that are operands of entries got their adjoints with them.
    if (rc == 0)
        for (int32_t r = g.ref_b; r < g.ref_e; ++r) {
            const DvRef& d = s.tape.refs[size_t(r)];
            if (!d.kept && d.active) s.point.dvmark[size_t(d.dv)] = s.point.sweep;
        }
    return rc;
}

int grad_function(EvalState& s, int32_t f) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    const Seg& g = t.fn[size_t(f)];
    if (t.constant_root(g)) return 0;
    ++pt.sweep;
    pt.adj[size_t(g.root)] += 1;
    int32_t at = -1;
    int rc = reverse_seg(s, g, at);
    for (int32_t q = g.clo_e - 1; rc == 0 && q >= g.clo_b; --q) {
        const int32_t k = t.closure[size_t(q)];
        if (pt.dvmark[size_t(k)] != pt.sweep) continue;
        rc = reverse_seg(s, t.dv[size_t(k)], at);
        if (rc && pt.err.dv < 0) pt.err.dv = k;
    }
    if (rc) clear_adj(s, f);
    return rc;
}

int reverse_to(EvalState& s, const Seg& g, const int32_t* tgt, int32_t& at) {
    const Tape& tp = s.tape;
    const int32_t E0 = tp.E0;
    double* adj = s.point.adj.data();
    const int32_t* a0 = tp.a0.data();
    const int32_t* args = tp.args.data();
    const int32_t* op = tp.op.data();
    const uint8_t* act = tp.active.data();
    for (int32_t i = g.end - 1; i >= g.begin; --i) {
        if (!act[i] || !evaluated(s, g, i)) continue;
        const double ai = adj[E0 + i];
        adj[E0 + i] = 0;
        const int32_t* t = tgt + a0[i];
        if (op[i] == op::ref) {
            adj[t[0]] += ai;
            continue;
        }
        if (pass_simple(s, i, args + a0[i], t, ai)) continue;
        if (int rc = pass_partials(s, i, t, ai)) {
            at = i;
            return rc;
        }
    }
    return 0;
}

}  // namespace narvel
