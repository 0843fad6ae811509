// The forward pass: the values of a segment's entries at the current point,
// each by its operator's rule (op_rules.h); runs of one operator as loops.
#include <algorithm>

#include "eval.h"

namespace narvel {
namespace {

using AffRun = RunIndex::AffRun;
using SumRun = RunIndex::SumRun;

// The value loop of a run of operator Op: x(k, m) is operand m of the
// run's k-th entry (through the entries' operand lists, or at fixed
// strides, which needs no index loads).
template <int32_t Op, class Load>
inline int run_values(PointState& pt, double* out, int32_t L, Load x) {
    using R = Rule<Op>;
    for (int32_t k = 0; k < L; ++k) {
        if constexpr (UnaryRule<R>) {
            const double y = x(k, 0);
            if (!R::value(y, out[k])) return record_failure(pt, Op, fail_value, 1, y);
        } else {
            const double y = x(k, 0), z = x(k, 1);
            if (!R::value(y, z, out[k])) return record_failure(pt, Op, fail_value, 2, y, z);
        }
    }
    return 0;
}

template <class Load>
int run_forward(PointState& pt, int32_t op, double* out, int32_t L, Load x) {
    switch (op) {
#define NARVEL_RUN_CASE(name) \
    case op::name: return run_values<op::name>(pt, out, L, x);
        NARVEL_RUN_OPERATORS(NARVEL_RUN_CASE)
#undef NARVEL_RUN_CASE
    default: return 0;
    }
}

// A run at fixed strides; plain vector loops where the strides are 1.
int affine_forward(PointState& pt, int32_t op, double* out, const AffRun& R, int32_t L) {
    const double* p = pt.val.data() + R.b[0];
    const double* q = pt.val.data() + R.b[1];
    const ptrdiff_t s0 = R.st[0], s1 = R.st[1];
    const bool two = rule_traits(op).value_operands == 2;
    if (s0 == 1 && (!two || s1 == 1))
        return run_forward(pt, op, out, L, [p, q](int32_t k, int m) { return m ? q[k] : p[k]; });
    return run_forward(pt, op, out, L, [p, q, s0, s1](int32_t k, int m) { return m ? q[k * s1] : p[k * s0]; });
}

// What the forward pass reads besides an entry's operands.
struct Pass {
    PointState& pt;
    const int32_t* aux;
    const int32_t* at;  // RunIndex::at
    const SumRun* sum_runs;
};

// The value of entry i (operands o) of operator Op into r; false after
// recording a failure. CheckRefs: an op::ref entry of a defined variable
// that failed at this point fails.
template <int32_t Op, bool CheckRefs>
inline bool entry_value(const Pass& ps, int32_t i, const Operands& o, double& r) {
    using R = Rule<Op>;
    if constexpr (Op == op::ref && CheckRefs) {
        // A defined variable that failed at this point fails its readers.
        const int32_t k = ps.aux[i];
        if (ps.pt.dverr[size_t(k)]) {
            ps.pt.err = ps.pt.errs[size_t(ps.pt.dverr[size_t(k)] - 1)];
            return false;
        }
    }
    if constexpr (Op == op::call) {
        // An imported function's call site is the entry's aux, read only here.
        const Operands oc{o.v, o.a, o.n, o.coef, o.env, ps.aux[i]};
        if (!R::value(oc, r)) return record_failure(ps.pt, Op, fail_value, 0, 0, 0, oc.aux), false;
        return true;
    }
    if constexpr (Op == op::sum) {
        if (ps.at[i] >= 0) {
            // Operands in stretches of consecutive slots: no index loads.
            typename R::Acc acc;
            for (const SumRun* q = ps.sum_runs + ps.at[i]; q->len; ++q) {
                const double* vv = o.v + q->slot;
                R::add(acc, o.coef + q->k, q->len, [vv](int32_t t) { return vv[t]; });
            }
            r = acc.total();
            return true;
        }
    }
    if constexpr (UnaryRule<R>) {
        const double x = o.x(0);
        if (!R::value(x, r)) return record_failure(ps.pt, Op, fail_value, 1, x), false;
    } else if constexpr (BinaryRule<R>) {
        const double x = o.x(0), y = o.x(1);
        if (!R::value(x, y, r)) return record_failure(ps.pt, Op, fail_value, 2, x, y), false;
    } else {
        static_assert(op_info(Op).domain == Domain::total || Op == op::call, "only unary and binary values and calls can fail");
        if constexpr (TernaryRule<R>)
            R::value(o.x(0), o.x(1), o.x(2), r);
        else
            R::value(o, r);
    }
    return true;
}

// A defined variable that failed at this point: its failure, as the reading's.
inline bool dv_failed(PointState& pt, int32_t k) {
    if (!pt.dverr[size_t(k)]) return false;
    pt.err = pt.errs[size_t(pt.dverr[size_t(k)] - 1)];
    return true;
}

// Stamped: a segment with branches (its readings are op::ref entries,
// checked as they are evaluated); Checked: a segment without, whose
// readings are checked where they stand, entry by entry (when a defined
// variable failed at this point); neither: no reading is checked.
template <bool Stamped, bool Checked>
int forward_impl(EvalState& s, const Seg& g) {
    constexpr bool CheckRefs = Stamped;
    const Tape& t = s.tape;
    const RunIndex& ri = s.runs;
    PointState& pt = s.point;
    const int32_t* op = t.op.data();
    const int32_t* a0 = t.a0.data();
    const int32_t* args = t.args.data();
    const int32_t* aux = t.aux.data();
    const double* dd = pt.dd.data();
    double* v = pt.val.data();
    uint32_t* st = pt.stamp.data();
    const uint32_t ep = pt.epoch;
    const int32_t E0 = t.E0;
    const uint8_t* runf = ri.runf.data();
    const int32_t* at = ri.at.data();
    const AffRun* aff_runs = ri.aff_runs.data();
    const Pass ps{pt, aux, at, ri.sum_runs.data()};
    const DvRef* rp = t.refs.data() + g.ref_b;
    const DvRef* re = t.refs.data() + g.ref_e;
    for (int32_t i = g.begin; i < g.end; ++i) {
        const int32_t* a = args + a0[i];
        const int32_t n = a0[i + 1] - a0[i];
        if constexpr (Checked) {
            for (; rp != re && rp->at <= i; ++rp)
                if (dv_failed(pt, rp->dv)) return pt.err.kind;
        }
        if (!Stamped && !Checked && runf[i] >= 4) {
            // A run of one operator: a loop instead of a dispatch per entry.
            const int32_t L = std::min<int32_t>(runf[i], g.end - i);
            double* out = v + E0 + i;
            const int rc = at[i] >= 0 ? affine_forward(pt, op[i], out, aff_runs[at[i]], L)
                                      : run_forward(pt, op[i], out, L, [v, a, n](int32_t k, int m) { return v[a[n * k + m]]; });
            if (rc) return rc;
            i += L - 1;
            continue;
        }
        const Operands o{v, a, n, dd + a0[i], &pt.env};
        double r;
        switch (op[i]) {
#define NARVEL_FORWARD_CASE(name, ...) \
    case op::name:                     \
        if (!entry_value<op::name, CheckRefs>(ps, i, o, r)) return pt.err.kind; \
        break;
            NARVEL_FILE_OPERATORS(NARVEL_FORWARD_CASE)
            NARVEL_TAPE_KINDS(NARVEL_FORWARD_CASE)
#undef NARVEL_FORWARD_CASE
        case op::brz:
            if (v[a[0]] == 0) i = aux[i] - 1;
            continue;
        case op::jmp:
            i = aux[i] - 1;
            continue;
        case op::setz:
        case op::setnz:
            if ((v[a[0]] != 0) == (op[i] == op::setnz)) {
                const int32_t k = aux[i];
                v[E0 + k] = op[i] == op::setnz ? 1 : 0;
                if constexpr (Stamped) st[k] = ep;
                i = k;
            }
            continue;
        default:
            return record_failure(pt, op[i], fail_unknown, 0, 0);
        }
        v[E0 + i] = r;
        if constexpr (Stamped) st[i] = ep;
    }
    if constexpr (Checked) {
        for (; rp != re; ++rp)
            if (dv_failed(pt, rp->dv)) return pt.err.kind;
    }
    return 0;
}

}  // namespace

int forward_seg(EvalState& s, const Seg& g) {
    if (g.branches) return forward_impl<true, false>(s, g);
    if (g.ref_b < g.ref_e && !s.point.errs.empty()) return forward_impl<false, true>(s, g);
    return forward_impl<false, false>(s, g);
}

int forward_fresh(EvalState& s, const Seg& g) { return forward_impl<false, false>(s, g); }

}  // namespace narvel
