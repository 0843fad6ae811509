// The run index: facts about the tape, found once, that let the passes loop
// instead of dispatching per entry (see RunIndex in eval_state.h).
#include <algorithm>
#include <climits>

#include "eval.h"
#include "eval_compile.h"

namespace narvel {
namespace {

// Entries of one operator with a run loop, side by side, in pieces of at
// most 255 from the run's first entry: runr counts from a piece's first
// entry, runf to its last.
void find_runs(const Tape& t, RunIndex& r) {
    const size_t ne = t.op.size();
    r.runf.assign(ne, 1);
    r.runr.assign(ne, 1);
    const int32_t* op = t.op.data();
    uint8_t* rr = r.runr.data();
    uint8_t* rf = r.runf.data();
    for (size_t b = 0; b < ne;) {
        size_t e = b + 1;
        if (has_run_loop(op[b]))
            while (e < ne && op[e] == op[b]) ++e;
        for (size_t pb = b; e - b > 1 && pb < e; pb += 255) {
            const size_t pe = std::min(e, pb + 255);
            for (size_t i = pb; i < pe; ++i) {
                rr[i] = uint8_t(i - pb + 1);
                rf[i] = uint8_t(pe - i);
            }
        }
        b = e;
    }
}

// Pieces of runs whose operand slots are affine in the position (see
// RunIndex::AffRun), at their first entries.
void find_affine_runs(const Tape& t, RunIndex& r) {
    const size_t ne = t.op.size();
    r.at.assign(ne, -1);
    r.aff_runs.clear();
    auto affine = [&](size_t first, size_t L) -> int32_t {
        RunIndex::AffRun ar{{0, 0}, {0, 0}, true};
        const int32_t n = rule_traits(t.op[first]).value_operands;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t b = t.args[size_t(t.a0[first] + k)];
            const int64_t st = int64_t(t.args[size_t(t.a0[first + 1] + k)]) - b;
            if (st < INT32_MIN || st > INT32_MAX) return -1;
            for (size_t j = 0; j < L; ++j)
                if (int64_t(t.args[size_t(t.a0[first + j] + k)]) != b + st * int64_t(j)) return -1;
            ar.b[k] = b;
            ar.st[k] = int32_t(st);
        }
        for (size_t j = 0; j < L; ++j)
            if (!t.active[first + j]) ar.all_active = false;
        r.aff_runs.push_back(ar);
        return int32_t(r.aff_runs.size() - 1);
    };
    for (size_t i = 0; i < ne; ++i)
        if (r.runr[i] == 1 && r.runf[i] >= 4) r.at[i] = affine(i, r.runf[i]);
    r.aff_runs.shrink_to_fit();
}

// A sum's stretches share RunIndex::at with the affine pieces.
static_assert(!has_run_loop(op::sum), "a sum is never in a run");

// Long sums whose operands stand in stretches of consecutive slots: the
// stretches, so that the sum runs as dot products without index loads.
void find_sum_runs(const Tape& t, RunIndex& r) {
    const size_t ne = t.op.size();
    r.sum_runs.clear();
    for (size_t i = 0; i < ne; ++i) {
        if (t.op[i] != op::sum) continue;
        const int32_t b = t.a0[i], n = t.a0[i + 1] - b;
        if (n < 16) continue;
        const int32_t* a = t.args.data() + b;
        int32_t count = 1;
        for (int32_t k = 1; k < n; ++k)
            if (a[k] != a[k - 1] + 1) ++count;
        if (n < 4 * count) continue;  // stretches too short to pay
        r.at[i] = int32_t(r.sum_runs.size());
        for (int32_t k = 0; k < n;) {
            int32_t e = k + 1;
            while (e < n && a[e] == a[e - 1] + 1) ++e;
            r.sum_runs.push_back(RunIndex::SumRun{k, a[k], e - k});
            k = e;
        }
        r.sum_runs.push_back(RunIndex::SumRun{n, 0, 0});
    }
    r.sum_runs.shrink_to_fit();
}

// The reverse runs pass adjoints without checks or stored partials.
#define NARVEL_REVERSE_RUN_CHECK(name) \
    static_assert(Rule<op::name>::kFast && has_run_loop(op::name), #name ": a reverse run needs a fast rule and a forward run");
NARVEL_REVERSE_RUN_OPERATORS(NARVEL_REVERSE_RUN_CHECK)
#undef NARVEL_REVERSE_RUN_CHECK

}  // namespace

void index_runs(const Tape& t, RunIndex& r) {
    find_runs(t, r);
    find_affine_runs(t, r);
    find_sum_runs(t, r);
}

void plan_one_pass(const Tape& t, RunIndex& r) {
    r.cons_plain = true;
    r.cons_closures = false;
    for (int32_t f = 0; f < t.n_con; ++f) {
        if (t.fn[size_t(f)].branches) r.cons_plain = false;
        if (t.fn[size_t(f)].clo_b < t.fn[size_t(f)].clo_e) r.cons_closures = true;
    }
}

}  // namespace narvel
