// The evaluator's inside: the compiled tapes, the per-point caches and the
// Hessian plans. Private to eval_*.cpp and hes_*.cpp.
//
// Every expression (constraint, objective, defined variable) is compiled once
// into a segment of one global tape: entries in post-order, each reading its
// operands from `val` by slot number. Slots: [0, n_var) the point,
// [n_var, E0) constants, [E0, E0 + entries) one per tape entry. A defined
// variable's segment ends with a T_LIN entry (its expression plus its linear
// terms); other segments read it through T_REF entries.
//
// Short-circuit operators are compiled with jump entries, so an operand that
// is not needed is not evaluated. In segments with if-then-else parts,
// `stamp` records which entries were evaluated at the current point; reverse
// sweeps and the Hessian skip the others (operands of and/or and the like
// carry no derivative, so they are never visited).
//
// Diagnostics number constraints and objectives from 1 (as the ASL does) and
// name a defined variable by its index in the file (n_var + k).
#ifndef NARVEL_EVAL_H
#define NARVEL_EVAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"

namespace narvel {

// Tape opcodes beyond the file's operators (0..80).
enum : int32_t {
    T_LIN = 100,  // sum of dd[k] * operand k: a defined variable's value (dd holds the coefficients)
    T_REF,        // a defined variable's value (aux = its index)
    T_BRZ,        // control: jump to aux when operand 0 is zero
    T_JMP,        // control: jump to aux
    T_SETZ,       // control: when operand 0 is zero, entry aux := 0 and skip past it
    T_SETNZ,      // control: when operand 0 is nonzero, entry aux := 1 and skip past it
    T_SQR,        // a^2 with the constant exponent 2
    T_POWK,       // a^k, k a constant
    T_KPOW,       // k^b, k a constant
    T_OPS_END
};

// What went wrong in one evaluation.
struct ErrInfo {
    int32_t op = 0;     // tape opcode
    int32_t kind = 0;   // 1 value, 2 first derivative, 3 second derivative
    int32_t nargs = 0;  // operands shown in the message (1 or 2)
    int32_t dv = -1;    // defined variable (0-based) whose expression failed, or -1
    double a = 0, b = 0;
};

// One compiled expression.
struct Seg {
    int32_t begin = 0, end = 0;  // tape entries
    int32_t root = -1;           // slot of the expression's value; -1: no expression (0)
    int32_t clo_b = 0, clo_e = 0;  // defined variables it reads, directly or not (closure[], by rank)
    int32_t lin_b = 0, lin_e = 0;  // linear part (lin_var / lin_coef / lin_goff)
    int32_t ext_b = 0, ext_e = 0;  // variables the expression reads outside its linear list (ext[])
    bool branches = false;         // has if-then-else parts: entries may go unevaluated (see stamp)
    bool lin_all = false;          // the linear part lists every variable, in order
};

// W[t] += c * (factor), the factor by kind: PUSH1 dd[a] W[s]; PUSH2
// dd[a] dd[b] W[s]; CREATE vbar hh[s] (a < 0).
struct HesOp {
    int32_t t;     // target pair
    int32_t s;     // source pair, or second-partial index
    int32_t a, b;  // edges (dd indices); b < 0: one edge; a < 0: a create
    double c;      // constant factor (coefficients of eliminated linear nodes, 2 for doubled terms)
};

// An operand of a kept node after linear nodes are folded in: the node's own
// edge (its partial), the node or variable reached, and the constant factor.
struct HesEff {
    int32_t edge;
    int32_t slot;
    double c;
};

// W[t] += c * vbar (the second partial is a constant, folded into c) or c * vbar * hh[h].
struct HesCreate {
    int32_t t, h;
    double c;
};

// The Hessian of one choice of terms (objectives, constraints): second-order
// adjoints of node pairs, propagated by edge pushing. The operations are
// found once, symbolically; every evaluation replays them with the partials
// at the current point. Linear entries with constant partials (sums,
// differences, negation, multiples, defined-variable references) are not
// nodes: their coefficients are folded into the operands of the nodes above.
struct HesPlan {
    int32_t objsel = -2;  // -2 no objective, -1 all, else that objective
    bool ycon = false;    // constraint terms
    std::vector<int32_t> order;  // nodes (tape entries) in elimination order
    // While the plan is built: the operations and operands of node order[k].
    std::vector<int32_t> opbeg;  // order.size() + 1
    std::vector<HesOp> ops;
    std::vector<int32_t> effbeg;  // order.size() + 1
    std::vector<HesEff> effs;
    // What a replay runs, per node in order: how its partials are made and
    // the ends of its lists (a node's lists start where the previous one's
    // end; steps[0] is a sentinel of zeros, node order[k] is steps[k + 1]).
    // K_CRE1: nothing to compute and one constant create, nothing else (the
    // terms of sums of products and squares of variables). K_SEED1: such a
    // node whose only adjoint is its function's weight times a constant,
    // folded into the create's constant (the seed is dropped).
    // K_H1: sin, cos, exp or tanh of a variable with nothing but creates:
    // only the second partial is made, from the value.
    enum : int32_t { K_NONE, K_SQR, K_MUL, K_GEN, K_CRE1, K_SEED1, K_H1 };
    struct Step {
        int32_t i, kind;
        int32_t adj_e;    // adjoint passed on to nodes (adj_effs)
        int32_t kcre_e;   // creates with a constant second partial
        int32_t hcre_e;   // creates reading hh
        int32_t push1_e, push2_e;
        int32_t seed;  // >= 0: the adjoint is the run's weight times seedc[seed], nothing else
    };
    std::vector<Step> steps;
    std::vector<double> seedc;
    std::vector<HesEff> adj_effs;
    std::vector<HesCreate> kcre, hcre;
    std::vector<HesOp> push1, push2;
    struct Run {
        int32_t seg;   // function index (n_con + i for objective i), or -1 - k for defined variable k
        int32_t b, e;  // range in order
        int32_t sb, se;  // seeds: the function's value as operands (function runs)
        int32_t rb, re;  // its active defined-variable references (refs)
    };
    std::vector<Run> runs;
    std::vector<HesEff> seeds;  // edge unused
    std::vector<int32_t> refs;  // T_REF entries
    int32_t npairs = 0;
    // Pairs of two variables: the Hessian's structure (lo <= hi).
    std::vector<int32_t> leaf_pair, leaf_lo, leaf_hi;
    std::vector<double> W;  // npairs
};

struct SphSetup {
    int32_t objsel = -2;
    bool ycon = false;
    int32_t uptri = 0;
    HesPlan* plan = nullptr;
    std::vector<fint> colstarts, rownos;
    std::vector<int32_t> wslot;  // nnz: the W entry of each output position
    SputInfo info{};
};

struct EvalState {
    const Model* m = nullptr;
    const cgrad* const* cgrad_id = nullptr;  // Cgrad of the read the state was built for
    int32_t n_var = 0, n_con = 0, n_obj = 0, ncom = 0;
    int32_t E0 = 0;  // first entry slot

    // Tape.
    std::vector<int32_t> op, a0, aux, hoff;  // a0: n_entries + 1
    std::vector<uint8_t> active;  // derivatives reach the entry
    std::vector<uint8_t> fixed;   // its partials are constants, set once in dd
    std::vector<uint8_t> runf, runr;  // entries with the same simple operator starting / ending here (<= 255)
    // Runs whose operand slots are affine in the position: the j-th entry
    // of the run reads slot b[k] + st[k] * j. aff_f at a run's first entry
    // (forward), aff_r at its last (reverse) index aff_runs, -1 elsewhere.
    struct AffRun {
        int32_t b[2], st[2];
        bool all_active;
    };
    std::vector<int32_t> aff_f, aff_r;
    std::vector<AffRun> aff_runs;
    // Long sums (op 54) in stretches of consecutive operand slots: operands
    // k .. k + len - 1 are slots slot .. slot + len - 1. sum_runs_at: an
    // entry's first stretch (its list ends with len 0), or -1.
    struct SumRun {
        int32_t k, slot, len;
    };
    std::vector<int32_t> sum_runs_at;
    std::vector<SumRun> sum_runs;
    std::vector<int32_t> args;
    std::vector<double> dd, hh;
    std::vector<Seg> fn;   // n_con constraints, then n_obj objectives
    std::vector<Seg> dv;   // ncom defined variables
    std::vector<int32_t> dvout;  // slot of each defined variable's value
    std::vector<int32_t> rank;   // dv -> position in dependency order
    std::vector<int32_t> by_rank;  // position -> dv
    std::vector<int32_t> closure, lin_var, lin_goff, ext;
    std::vector<double> lin_coef;
    std::vector<double> jconst;  // nzc: the Jacobian's linear coefficients at their goff
    // The Jacobian in one reverse pass over every constraint, when none has
    // if-then-else parts or defined variables and each one's variables are
    // all in its row: operand k of the constraints' entries (from
    // a0[fn[0].begin]) sends its adjoint to slot jtgt[k], its own slot or,
    // for a variable, joff + its goff (adj has nzc more slots from joff).
    bool jac_plain = false;
    int32_t joff = 0;
    std::vector<int32_t> jtgt;
    int32_t max_nargs = 0;

    // Current point and its caches.
    std::vector<double> val, adj;
    std::vector<uint32_t> stamp;  // per entry of a segment with branches: epoch when evaluated
    uint32_t epoch = 1;
    std::vector<uint32_t> fstamp, dvstamp, dvmark;
    std::vector<uint32_t> pstamp;  // per function: epoch when its expression (not its linear part) was evaluated
    uint32_t cons_epoch = 0;       // epoch when every constraint's expression was
    bool cons_plain = false;       // no constraint has if-then-else parts
    bool cons_closures = false;    // some constraint reads defined variables
    std::vector<double> fval;
    std::vector<int32_t> dverr;  // index + 1 into errs when the defined variable failed
    std::vector<ErrInfo> errs;
    uint32_t sweep = 0;
    std::vector<double> scratch;

    // Last failure.
    bool quiet = false;  // the record's eval_quiet at the start of the operation
    int failed = 0;
    std::string msg;
    ErrInfo err;

    // Hessians.
    std::vector<std::unique_ptr<HesPlan>> plans;
    std::vector<std::unique_ptr<SphSetup>> setups;
    std::vector<double> weights;  // n_con + n_obj
    std::vector<uint32_t> live;     // per defined variable: sweep in which a weighted function reads it
    std::vector<int32_t> live_fn;   // ... and that function
    SphSetup* cur_setup = nullptr;
};

// The linear part of function g at the current point (four partial sums).
inline double lin_value(const EvalState& s, const Seg& g) {
    const double* v = s.val.data();
    const double* lc = s.lin_coef.data();
    const int32_t* lv = s.lin_var.data();
    double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    int32_t q = g.lin_b;
    for (; q + 4 <= g.lin_e; q += 4) {
        r0 += lc[q] * v[lv[q]];
        r1 += lc[q + 1] * v[lv[q + 1]];
        r2 += lc[q + 2] * v[lv[q + 2]];
        r3 += lc[q + 3] * v[lv[q + 3]];
    }
    for (; q < g.lin_e; ++q) r0 += lc[q] * v[lv[q]];
    return (r0 + r1) + (r2 + r3);
}

// eval_compile.cpp
bool compile(EvalState& s, const ASL* asl);

// eval_core.cpp
int forward_seg(EvalState& s, const Seg& g);          // 0 ok, else error kind (s.err)
// Reverse sweep: adjoints of the segment's entries are consumed (left 0) and
// added to their operands'. On failure `at` is the failing entry.
int reverse_seg(EvalState& s, const Seg& g, int32_t& at);
inline bool evaluated(const EvalState& s, const Seg& g, int32_t i) { return !g.branches || s.stamp[size_t(i)] == s.epoch; }
int eval_function(EvalState& s, int32_t f);            // value of function f into fval
int eval_nonlin(EvalState& s, int32_t f);             // function f's expression only (what derivatives need)
// With jac_plain, after eval_constraints: every row's partials into
// adj[joff ..]. False on a failure (adjoints cleared).
bool jac_reverse(EvalState& s);
// Every constraint's expression in one pass; false when there are
// if-then-else parts or the pass fails (nothing is stamped then: evaluating
// them one by one says where).
bool eval_constraints(EvalState& s);
int local_derivs(EvalState& s, int32_t i, bool want_h);  // partials of entry i
bool edge_has_deriv(int32_t op, int32_t k, int32_t nargs);
int hes_size(int32_t op);  // second partials an entry keeps
const char* op_name(int32_t op);

// eval_api.cpp
EvalState* get_state(ASL* asl);
void set_point(EvalState& s, const double* x);
// Formats, prints and records a failure of function f (-1: none) in phase
// ("the function value", ...).
void report(EvalState& s, int32_t f, const char* phase);
void report_msg(EvalState& s, const std::string& text);
// The failure contract of the operations under ASL's names (eval_api.cpp).
void settle(ASL* asl, int rc, fint* nerror);

// hes_setup.cpp / hes_eval.cpp
HesPlan* get_plan(EvalState& s, int32_t objsel, bool ycon);
// Values of plan p's pairs at the current point with the weights in s.weights.
int hes_values(EvalState& s, HesPlan& p);

}  // namespace narvel

#endif
