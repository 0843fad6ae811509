// The evaluator's inside: how its files meet. The state is in eval_state.h,
// the Hessian's plans in hes_plan.h, the operators' rules in op_rules.h.
//
// Failures inside the evaluator are return values (0, or a failure kind
// with the details in point.err); only the operations under ASL's names
// turn them into nerror or the long jump (settle).
//
// Diagnostics number constraints and objectives from 1 (as the ASL does) and
// name a defined variable by its index in the file (n_var + k).
#ifndef NARVEL_EVAL_H
#define NARVEL_EVAL_H

#include <cstdint>
#include <string>

#include "eval_state.h"
#include "hes_plan.h"

namespace narvel {

// Operators whose entries, standing side by side, the forward pass runs as
// one loop (at least 4 of them) ...
#define NARVEL_RUN_OPERATORS(X) \
    X(add) X(sub) X(mul) X(sqr) X(neg) X(abs) X(tanh) X(sin) X(cos) X(atan) X(log) X(exp)
// ... and the reverse pass too.
#define NARVEL_REVERSE_RUN_OPERATORS(X) X(add) X(sub) X(mul) X(neg) X(sqr)

constexpr bool has_run_loop(int32_t code) {
    switch (code) {
#define NARVEL_RUN_CASE(name) case op::name:
        NARVEL_RUN_OPERATORS(NARVEL_RUN_CASE)
#undef NARVEL_RUN_CASE
        return true;
    default:
        return false;
    }
}

// Records a failure of operator `op` at operands a (and b) of an entry
// with that aux; returns its kind.
inline int record_failure(PointState& p, int32_t op, int kind, int nargs, double a, double b = 0, int32_t aux = -1) {
    p.err = ErrInfo{op, kind, nargs, -1, a, b, aux};
    return kind;
}

// ---- eval_compile.cpp: the tape, the run index and the per-point arrays
// from the reader's model; false when the model cannot be compiled.
bool compile(EvalState& s, const ASL* asl);
// The room for the entries' second partials (PointState::hh), made by the
// first operation that computes them: the others never touch its pages.
void make_second_partials_room(EvalState& s);

// ---- eval_forward.cpp
// The values of segment g's entries at the current point: 0, or the failure kind.
int forward_seg(EvalState& s, const Seg& g);
// The same for a stretch without if-then-else parts whose defined
// variables are computed in the same pass (their failures are not checked
// at their references).
int forward_fresh(EvalState& s, const Seg& g);

// ---- eval_reverse.cpp
// Reverse sweep: adjoints of the segment's entries are consumed (left 0) and
// added to their operands'. On failure `at` is the failing entry.
int reverse_seg(EvalState& s, const Seg& g, int32_t& at);
// Gradient of function f (already evaluated at the current point) left in
// the adjoints of the variables; on failure they are cleared.
int grad_function(EvalState& s, int32_t f);
// The reverse sweep of segment g with operand q's adjoint sent to slot
// tgt[q] (entries that were not evaluated skipped); on failure `at` is the
// failing entry.
int reverse_to(EvalState& s, const Seg& g, const int32_t* tgt, int32_t& at);

// ---- eval_shared.cpp: defined variables and their homes (DvHomes)
void make_homes(EvalState& s);
// The gradients of the shared defined variables `need` (by rank, with the
// shared ones they read) at the current point, each once per point: 0, or
// the failure kind (point.err, with its defined variable).
int shared_gradients(EvalState& s, const std::vector<int32_t>& need);
// Whether the Jacobian can be one reverse pass (runs.jac_one), and what it
// needs; made at the first jacval.
bool plan_rows(EvalState& s);
// With runs.jac_one == 1, after eval_constraints: every row's partials into
// adj[joff ..]. False on a failure (adjoints cleared).
bool jac_reverse(EvalState& s);

// ---- eval_partials.cpp
// The partials of entry i at the current point into dd (and, with want_h,
// its second partials into hh): 0, or the failure kind.
int local_derivs(EvalState& s, int32_t i, bool want_h);

// ---- eval_point.cpp: the per-point cache
// Makes x the current point (a new epoch when it differs from the last one).
void set_point(EvalState& s, const double* x);
// Whether entry i of segment g was evaluated at the current point.
inline bool evaluated(const EvalState& s, const Seg& g, int32_t i) {
    return !g.branches || s.point.stamp[size_t(i)] == s.point.epoch;
}
int eval_function(EvalState& s, int32_t f);  // value of function f into fval
int eval_nonlin(EvalState& s, int32_t f);    // function f's expression only (what derivatives need)
// Every constraint's expression in one pass; false when there are
// if-then-else parts or the pass fails (nothing is stamped then: evaluating
// them one by one says where).
bool eval_constraints(EvalState& s);
// The linear part of function g at the current point.
inline double lin_value(const EvalState& s, const Seg& g) {
    const double* v = s.point.val.data();
    const int32_t* lv = s.tape.lin_var.data() + g.lin_b;
    Rule<op::sum>::Acc acc;
    Rule<op::sum>::add(acc, s.tape.lin_coef.data() + g.lin_b, g.lin_e - g.lin_b, [v, lv](int32_t k) { return v[lv[k]]; });
    return acc.total();
}

// ---- eval_report.cpp
// Formats, prints and records a failure of function f (-1: none) in phase
// ("the function value", ...).
void report(EvalState& s, int32_t f, const char* phase);
void report_msg(EvalState& s, const std::string& text);
// Reports a problem that is not an evaluation failure (s may be null); returns 1.
int refuse(EvalState* s, const std::string& what);

// ---- eval_api.cpp
EvalState* get_state(ASL* asl);
// Common start of every operation: the state with its failure reset, or
// null with rc set when there is no problem ready to evaluate.
EvalState* begin_call(ASL* asl, int& rc);
// An operation that ran out of memory (its state may be gone): returns 1.
int out_of_memory(ASL* asl, const char* while_doing);
// The failure contract of the operations under ASL's names.
void settle(ASL* asl, int rc, fint* nerror);

// ---- hes_api.cpp
// Which objectives a Hessian call takes (nobj, and whether weights ow are
// given): sel -2 none, -1 all, else one; 0, or 1 after refusing nobj.
int objective_selection(EvalState& s, int nobj, bool ow, int32_t& sel);
// The weights of the Lagrangian's terms into hes.weights: y for the
// constraints (0 without), ow or 1 for the objectives sel takes.
void hessian_weights(EvalState& s, int32_t sel, const real* ow, const real* y);

// The dense blocks the ASL gives the Hessians of nonlinear defined
// variables, which the structure lists too (hes_setup.cpp).
class DvBlocks {
public:
    explicit DvBlocks(const EvalState& s);
    // Defined variable k's block: the pairs of tree x tree and tree x lin;
    // false when it has none (it is affine, or its block is too big).
    bool block(int32_t k, std::vector<int32_t>& tree, std::vector<int32_t>& lin);

private:
    bool take_vars(const Seg& g, int32_t lin_from, std::vector<int32_t>& tree, std::vector<int32_t>& lin);
    const EvalState& s_;
    std::vector<uint8_t> nonlin_;
    std::vector<uint32_t> vmark_;
    uint32_t tick_ = 0;
    std::vector<int64_t> reach_beg_, reach_end_;
    std::vector<int32_t> pool_;
};

// ---- hes_setup.cpp / hes_eval.cpp / hes_elem.cpp
HesPlan* get_plan(EvalState& s, int32_t objsel, bool ycon);

// Element Hessians for the functions fns (those that read shared defined
// variables) and for the shared defined variables they read that no
// edge-pushing run reads (ep_want: those runs read, made complete here):
// by_elems (by home id) says which have them; the rest are left to edge
// pushing. Each structural entry's W slot (pw) is to be given by the
// caller, for its variables pair_a, pair_b.
void plan_elements(const EvalState& s, ElemPlan& u, DvBlocks& bl, const std::vector<int32_t>& fns, std::vector<uint8_t>& by_elems,
                   std::vector<uint8_t>& ep_want);
// The element Hessians at the current point, added into W; the shared
// defined variables' edge-pushing runs get their adjoints and liveness.
int elem_values(EvalState& s, HesPlan& p);
// Values of plan p's pairs at the current point with the weights in hes.weights.
int hes_values(EvalState& s, HesPlan& p);

}  // namespace narvel

#endif
