// The per-point cache: what is valid at the current point. A new point
// starts a new epoch; a function's value, its expression, a defined
// variable and the one pass over every constraint each carry the epoch in
// which they were computed, so that nothing is computed twice at a point.
#include <algorithm>
#include <cstring>

#include "eval.h"

namespace narvel {

void set_point(EvalState& s, const double* x) {
    PointState& pt = s.point;
    const size_t n = size_t(s.tape.n_var);
    if (n == 0 || std::memcmp(x, pt.val.data(), n * sizeof(double)) == 0) return;
    std::memcpy(pt.val.data(), x, n * sizeof(double));
    if (++pt.epoch == 0) {
        // The epoch wrapped: every stamp is cleared so none can match by accident.
        std::fill(pt.stamp.begin(), pt.stamp.end(), 0u);
        std::fill(pt.fstamp.begin(), pt.fstamp.end(), 0u);
        std::fill(pt.pstamp.begin(), pt.pstamp.end(), 0u);
        std::fill(pt.dvstamp.begin(), pt.dvstamp.end(), 0u);
        std::fill(pt.call_stamp.begin(), pt.call_stamp.end(), 0u);
        pt.cons_epoch = 0;
        pt.epoch = 1;
    }
    pt.errs.clear();
}

namespace {

// The defined variables function f reads, each once per point; a failure
// is recorded with the variable (it fails the functions that read it).
// Stretches of them that lie side by side on the tape run as one pass; if
// such a pass fails, its variables are run one by one to place the failure.
void eval_closure(EvalState& s, const Seg& g) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    const uint32_t ep = pt.epoch;
    for (int32_t q = g.clo_b; q < g.clo_e;) {
        const int32_t k = t.closure[size_t(q)];
        if (pt.dvstamp[size_t(k)] == ep) {
            ++q;
            continue;
        }
        int32_t q2 = q + 1;
        Seg run{};
        run.begin = t.dv[size_t(k)].begin;
        run.end = t.dv[size_t(k)].end;
        if (!t.dv[size_t(k)].branches)
            for (; q2 < g.clo_e; ++q2) {
                const Seg& d = t.dv[size_t(t.closure[size_t(q2)])];
                if (d.begin != run.end || d.branches || pt.dvstamp[size_t(t.closure[size_t(q2)])] == ep) break;
                run.end = d.end;
            }
        if (q2 - q > 1 && forward_seg(s, run) == 0) {
            for (int32_t u = q; u < q2; ++u) {
                pt.dvstamp[size_t(t.closure[size_t(u)])] = ep;
                pt.dverr[size_t(t.closure[size_t(u)])] = 0;
            }
            q = q2;
            continue;
        }
        for (; q < q2; ++q) {
            const int32_t j = t.closure[size_t(q)];
            const int rc = forward_seg(s, t.dv[size_t(j)]);
            pt.dvstamp[size_t(j)] = ep;
            if (rc) {
                if (pt.err.dv < 0) pt.err.dv = j;
                pt.errs.push_back(pt.err);
                pt.dverr[size_t(j)] = int32_t(pt.errs.size());
            } else {
                pt.dverr[size_t(j)] = 0;
            }
        }
    }
}

}  // namespace

int eval_nonlin(EvalState& s, int32_t f) {
    PointState& pt = s.point;
    if (pt.pstamp[size_t(f)] == pt.epoch) return 0;
    const Seg& g = s.tape.fn[size_t(f)];
    if (g.clo_b < g.clo_e) eval_closure(s, g);
    if (g.begin < g.end)
        if (int rc = forward_seg(s, g)) return rc;
    pt.pstamp[size_t(f)] = pt.epoch;
    return 0;
}

bool eval_constraints(EvalState& s) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    if (t.n_con == 0 || pt.cons_epoch == pt.epoch) return true;
    if (!s.runs.cons_plain) return false;
    if (s.runs.cons_closures)
        for (int32_t f = 0; f < t.n_con; ++f)
            if (t.fn[size_t(f)].clo_b < t.fn[size_t(f)].clo_e) eval_closure(s, t.fn[size_t(f)]);
    Seg run{};
    run.begin = t.fn[0].begin;
    run.end = t.fn[size_t(t.n_con - 1)].end;
    if (forward_seg(s, run)) return false;
    std::fill(pt.pstamp.begin(), pt.pstamp.begin() + t.n_con, pt.epoch);
    pt.cons_epoch = pt.epoch;
    return true;
}

int eval_function(EvalState& s, int32_t f) {
    PointState& pt = s.point;
    if (pt.fstamp[size_t(f)] == pt.epoch) return 0;
    if (int rc = eval_nonlin(s, f)) return rc;
    const Seg& g = s.tape.fn[size_t(f)];
    pt.fval[size_t(f)] = (g.root >= 0 ? pt.val[size_t(g.root)] : 0.0) + lin_value(s, g);
    pt.fstamp[size_t(f)] = pt.epoch;
    return 0;
}

}  // namespace narvel
