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
        std::fill(s.homes.gstamp.begin(), s.homes.gstamp.end(), 0u);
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
        Seg run = t.dv[size_t(k)];
        if (!run.branches)
            for (; q2 < g.clo_e; ++q2) {
                const Seg& d = t.dv[size_t(t.closure[size_t(q2)])];
                if (d.begin != run.end || d.branches || pt.dvstamp[size_t(t.closure[size_t(q2)])] == ep) break;
                run.end = d.end;
                run.ref_e = d.ref_e;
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

// The defined variables the constraints read, in dependency order, as
// stretches of the tape; whether they can run as one pass.
void plan_cons_dvs(EvalState& s) {
    const Tape& t = s.tape;
    RunIndex& r = s.runs;
    r.cons_dv_made = true;
    r.cons_dv_ok = true;
    std::vector<uint8_t> in(size_t(t.ncom), 0);
    for (int32_t f = 0; f < t.n_con; ++f)
        for (int32_t q = t.fn[size_t(f)].clo_b; q < t.fn[size_t(f)].clo_e; ++q) in[size_t(t.closure[size_t(q)])] = 1;
    for (int32_t q = 0; q < t.ncom; ++q) {
        const int32_t k = t.by_rank[size_t(q)];
        if (!in[size_t(k)]) continue;
        const Seg& g = t.dv[size_t(k)];
        if (g.branches) r.cons_dv_ok = false;
        r.cons_dv.push_back(k);
        if (!r.cons_dv_runs.empty() && r.cons_dv_runs.back() == g.begin)
            r.cons_dv_runs.back() = g.end;
        else
            r.cons_dv_runs.insert(r.cons_dv_runs.end(), {g.begin, g.end});
    }
}

// Every defined variable the constraints read, as one pass over each
// stretch; false (nothing stamped) when a pass fails.
bool eval_cons_dvs(EvalState& s) {
    const RunIndex& r = s.runs;
    PointState& pt = s.point;
    for (size_t q = 0; q < r.cons_dv_runs.size(); q += 2) {
        Seg run{};
        run.begin = r.cons_dv_runs[q];
        run.end = r.cons_dv_runs[q + 1];
        if (forward_fresh(s, run)) return false;
    }
    if (r.cons_dv.size() == pt.dvstamp.size()) {
        // All of them: two fills instead of a store pair per variable.
        std::fill(pt.dvstamp.begin(), pt.dvstamp.end(), pt.epoch);
        std::fill(pt.dverr.begin(), pt.dverr.end(), 0);
        return true;
    }
    for (int32_t k : r.cons_dv) {
        pt.dvstamp[size_t(k)] = pt.epoch;
        pt.dverr[size_t(k)] = 0;
    }
    return true;
}

bool eval_constraints(EvalState& s) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    if (t.n_con == 0 || pt.cons_epoch == pt.epoch) return true;
    if (!s.runs.cons_plain) return false;
    if (s.runs.cons_closures) {
        if (!s.runs.cons_dv_made) plan_cons_dvs(s);
        if (!s.runs.cons_dv_ok) {
            for (int32_t f = 0; f < t.n_con; ++f)
                if (t.fn[size_t(f)].clo_b < t.fn[size_t(f)].clo_e) eval_closure(s, t.fn[size_t(f)]);
        } else if (!eval_cons_dvs(s)) {
            return false;
        }
    }
    Seg run{};
    run.begin = t.fn[0].begin;
    run.end = t.fn[size_t(t.n_con - 1)].end;
    run.ref_b = t.fn[0].ref_b;
    run.ref_e = t.fn[size_t(t.n_con - 1)].ref_e;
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
