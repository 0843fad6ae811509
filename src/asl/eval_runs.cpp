// The run index: facts about the tape, found once, that let the passes loop
// instead of dispatching per entry (see RunIndex in eval_state.h).
#include <algorithm>
#include <climits>

#include "eval.h"
#include "eval_compile.h"

namespace narvel {
namespace {

// A piece of a run whose operand slots are affine in the position (see
// RunIndex::AffRun): its index in r.aff_runs, or -1.
int32_t affine_piece(const Tape& t, RunIndex& r, size_t first, size_t L) {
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
}

// A sum's stretches share RunIndex::at with the affine pieces.
static_assert(!has_run_loop(op::sum), "a sum is never in a run");

// A long sum (entry i) whose operands stand in stretches of consecutive
// slots: the stretches, so that the sum runs as dot products without index
// loads.
void sum_stretches(const Tape& t, RunIndex& r, size_t i) {
    const int32_t b = t.a0[i], n = t.a0[i + 1] - b;
    if (n < 16) return;
    const int32_t* a = t.args.data() + b;
    int32_t count = 1;
    for (int32_t k = 1; k < n; ++k)
        if (a[k] != a[k - 1] + 1) ++count;
    if (n < 4 * count) return;  // stretches too short to pay
    r.at[i] = int32_t(r.sum_runs.size());
    for (int32_t k = 0; k < n;) {
        int32_t e = k + 1;
        while (e < n && a[e] == a[e - 1] + 1) ++e;
        r.sum_runs.push_back(RunIndex::SumRun{k, a[k], e - k});
        k = e;
    }
    r.sum_runs.push_back(RunIndex::SumRun{n, 0, 0});
}

// The reverse runs pass adjoints without checks or stored partials.
#define NARVEL_REVERSE_RUN_CHECK(name) \
    static_assert(Rule<op::name>::kFast && has_run_loop(op::name), #name ": a reverse run needs a fast rule and a forward run");
NARVEL_REVERSE_RUN_OPERATORS(NARVEL_REVERSE_RUN_CHECK)
#undef NARVEL_REVERSE_RUN_CHECK

}  // namespace

// One pass: entries of one operator with a run loop, side by side, in
// pieces of at most 255 from the run's first entry (runr counts from a
// piece's first entry, runf to its last), pieces of four or more checked
// for affine slots, and the long sums' stretches.
void index_runs(const Tape& t, RunIndex& r) {
    const size_t ne = t.op.size();
    r.runf.resize(ne);
    r.runr.resize(ne);
    r.at.assign(ne, -1);
    r.aff_runs.clear();
    r.sum_runs.clear();
    const int32_t* op = t.op.data();
    uint8_t* rr = r.runr.data();
    uint8_t* rf = r.runf.data();
    for (size_t b = 0; b < ne;) {
        size_t e = b + 1;
        if (has_run_loop(op[b]))
            while (e < ne && op[e] == op[b]) ++e;
        if (e - b == 1) {
            rr[b] = rf[b] = 1;
            if (op[b] == op::sum) sum_stretches(t, r, b);
            b = e;
            continue;
        }
        for (size_t pb = b; pb < e; pb += 255) {
            const size_t pe = std::min(e, pb + 255);
            for (size_t i = pb; i < pe; ++i) {
                rr[i] = uint8_t(i - pb + 1);
                rf[i] = uint8_t(pe - i);
            }
            if (pe - pb >= 4) r.at[pb] = affine_piece(t, r, pb, pe - pb);
        }
        b = e;
    }
    r.aff_runs.shrink_to_fit();
    r.sum_runs.shrink_to_fit();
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
