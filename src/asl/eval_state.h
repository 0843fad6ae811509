// The evaluator's state, in four parts: the fixed tape (what the problem's
// expressions compile to), the run index (facts found at compile time that
// only make passes faster), the per-point state (values, adjoints, partials
// and what is valid at the current point), and the Hessian caches.
//
// Every expression (constraint, objective, defined variable) is compiled once
// into a segment of one tape: entries in post-order, each reading its
// operands from the values by slot number. Slots: [0, n_var) the point,
// [n_var, E0) constants, [E0, E0 + entries) one per tape entry. A defined
// variable's segment ends with an op::lin entry (its expression plus its
// linear terms), or, without linear terms and with a nonlinear last entry,
// with that entry; other segments read its slot (dvout) directly. Each such
// reading is listed (DvRef); in segments with if-then-else parts, and where
// the reading is the whole expression, it is an op::ref entry of its own,
// which is evaluated (and stamped) like any other.
//
// Short-circuit operators are compiled with control entries (op::brz, ...),
// so an operand that is not needed is not evaluated. In segments with
// if-then-else parts, `stamp` records which entries were evaluated at the
// current point; reverse sweeps and the Hessian skip the others (operands of
// and/or and the like carry no derivative, so they are never visited).
//
// Private to the evaluator (eval_*.cpp, hes_*.cpp).
#ifndef NARVEL_EVAL_STATE_H
#define NARVEL_EVAL_STATE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "op_rules.h"

namespace narvel {

// One slot of a product: its tangent t, its adjoint a and the adjoint's
// tangent b, side by side (a pass reads and writes them together).
struct ProdSlot {
    double t = 0, a = 0, b = 0;
};

// What went wrong in one evaluation.
struct ErrInfo {
    int32_t op = 0;     // tape opcode
    int32_t kind = 0;   // fail_value, fail_first, fail_second, fail_unknown
    int32_t nargs = 0;  // operands shown in the message (1 or 2)
    int32_t dv = -1;    // defined variable (0-based) whose expression failed, or -1
    double a = 0, b = 0;
    int32_t aux = -1;   // an imported function's call site
};

// Where a segment reads a defined variable: operand `use` (args index;
// -1 for none) reads its value, which is checked before entry `at` is
// evaluated (a defined variable that failed fails its readers). kept: the
// reading is the op::ref entry `at` (use is its operand). active: derivatives
// flow through it.
struct DvRef {
    int32_t dv, at, use;
    uint8_t kept, active;
};

// One compiled expression.
struct Seg {
    int32_t begin = 0, end = 0;    // tape entries
    int32_t ref_b = 0, ref_e = 0;  // its readings of defined variables (Tape::refs), in tape order
    int32_t root = -1;             // slot of the expression's value; -1: no expression (0)
    int32_t clo_b = 0, clo_e = 0;  // defined variables it reads, directly or not (closure[], by rank)
    int32_t lin_b = 0, lin_e = 0;  // linear part (lin_var / lin_coef / lin_goff)
    int32_t ext_b = 0, ext_e = 0;  // variables the expression reads outside its linear list (ext[])
    bool branches = false;         // has if-then-else parts: entries may go unevaluated (see stamp)
    bool lin_all = false;          // the linear part lists every variable, in order
};

// The fixed tape: made by compile(), unchanged afterwards.
struct Tape {
    const Model* m = nullptr;
    const cgrad* const* cgrad_id = nullptr;  // Cgrad of the read the tape was built for
    int32_t n_var = 0, n_con = 0, n_obj = 0, ncom = 0;
    // Defined variables 0 .. file_ncom are the file's; those after are the
    // sums it repeats (shared_sums.cpp), each with its first node.
    int32_t file_ncom = 0;
    std::vector<int32_t> shared_root;
    int32_t E0 = 0;  // first entry slot

    BigVec<int32_t> op, aux;  // per entry: its code; a jump target or defined variable
    BigVec<int32_t> a0;       // n_entries + 1: entry i's operands are args[a0[i] .. a0[i + 1])
    BigVec<int32_t> args;     // operand slots
    BigVec<int32_t> hoff;     // per entry: its second partials in hh, or -1
    int32_t nhh = 0;          // second partials of all entries (hh's size)
    BigVec<uint8_t> active;   // derivatives reach the entry
    BigVec<uint8_t> fixed;    // its partials are constants, set once in dd
    int32_t max_nargs = 0;

    std::vector<Seg> fn;           // n_con constraints, then n_obj objectives
    std::vector<Seg> dv;           // ncom defined variables
    std::vector<int32_t> dvout;    // slot of each defined variable's value
    std::vector<int32_t> rank;     // dv -> position in dependency order
    std::vector<int32_t> by_rank;  // position -> dv
    std::vector<DvRef> refs;
    std::vector<int32_t> closure, lin_var, lin_goff, ext;
    std::vector<double> lin_coef;
    std::vector<double> jconst;  // nzc: the Jacobian's linear coefficients at their goff
    std::vector<int32_t> calls;  // per call site (op::call's aux): its tree node

    bool is_const(int32_t slot) const { return slot >= n_var && slot < E0; }
    // The defined variable whose value entry j is (its op::lin, or its
    // expression's last entry; either names it in aux), or -1.
    int32_t dv_valued(int32_t j) const {
        const int32_t k = aux[size_t(j)];
        return k >= 0 && k < ncom && dvout[size_t(k)] == E0 + j ? k : -1;
    }
    // The repeated sum's node that defined variable k is, or -1 (a file's).
    int32_t shared_node(int32_t k) const { return k < file_ncom ? -1 : shared_root[size_t(k - file_ncom)]; }
    // Defined variable k's expression node, -1 when it has none.
    int32_t dv_root(int32_t k) const { return k < file_ncom ? m->defvars[size_t(k)].root : shared_node(k); }
    // The expression is absent or a constant: it adds nothing to derivatives.
    bool constant_root(const Seg& g) const { return g.root < 0 || is_const(g.root); }
};

// Facts about the tape that only make passes faster.
struct RunIndex {
    // Entries of one operator that has a run loop, standing side by side,
    // in pieces of at most 255 from the run's first entry: runf[i] counts
    // them from i to its piece's last, runr[i] from its piece's first to i.
    BigVec<uint8_t> runf, runr;
    // Pieces whose operand slots are affine in the position: the j-th entry
    // of the piece reads slot b[k] + st[k] * j.
    struct AffRun {
        int32_t b[2], st[2];
        bool all_active;
    };
    std::vector<AffRun> aff_runs;
    // Long sums in stretches of consecutive operand slots: operands k .. k
    // + len - 1 are slots slot .. slot + len - 1 (a list ends with len 0).
    struct SumRun {
        int32_t k, slot, len;
    };
    std::vector<SumRun> sum_runs;
    // Per entry: at a piece's first entry its affine form (aff_runs), at a
    // long sum its first stretch (sum_runs), -1 elsewhere.
    BigVec<int32_t> at;

    // Every constraint's expression in one pass: no constraint has
    // if-then-else parts; some read defined variables.
    bool cons_plain = false;
    bool cons_closures = false;
    // The defined variables the constraints read, as stretches of the tape
    // (made at the first pass over the constraints); cons_dv_ok: none of
    // them has if-then-else parts, so the stretches run as one pass.
    bool cons_dv_made = false, cons_dv_ok = false;
    std::vector<int32_t> cons_dv;        // those defined variables
    std::vector<int32_t> cons_dv_runs;   // tape ranges: begin, end, begin, end, ...
    // The Jacobian in one reverse pass (decided at the first jacval: 0 not
    // yet, 1 yes, -1 no): no constraint has if-then-else parts and each
    // one's variables, through its defined variables too, are all in its
    // row. Then the rows are homes (see DvHomes): their variables' adjoints
    // go to joff + goff (adj has nzc more slots from joff).
    int jac_one = 0;
    int32_t joff = 0;
    std::vector<int32_t> row_shared;  // the shared defined variables the rows read, by rank
    std::vector<int32_t> row_mem;     // the other defined variables of the rows, by descending rank ...
    std::vector<int32_t> row_mem_runs;  // ... as tape ranges (begin, end, ...) in that order
    std::vector<int32_t> row_roots;     // the rows' expressions' slots
    std::vector<int32_t> row_nested;    // the rows that read shared defined variables
};

// Defined variables as derivatives see them (made at the first derivative
// that needs it). One read by two or more active references is shared: its
// gradient, over its variables (supp), is made once per point. One read by
// a single active reference belongs to the home of the segment that reads
// it, and is swept with it. Homes: the functions (ids 0 .. n_con + n_obj)
// and the shared defined variables (id n_con + n_obj + k).
struct DvHomes {
    static constexpr int32_t kNone = -1;
    bool made = false;
    std::vector<int32_t> home;          // per defined variable: its home id (its own when shared), or kNone
    std::vector<int32_t> shared;        // the shared ones, by rank
    std::vector<int32_t> mem_b, mem;    // per home id: its other defined variables, by descending rank
    std::vector<int32_t> supp_b, supp;  // per defined variable (shared ones): its variables, ascending
    std::vector<int32_t> gslot;         // per defined variable (shared ones): adj slot of its gradient's first entry
    std::vector<uint32_t> gstamp;       // per defined variable: epoch of its gradient
    // What a home reads of shared defined variables: each one's adjoint is
    // gathered in slot acc, then its gradient (len entries from slot g)
    // times it added to the home's slots map[map_b ..]. Those with the same
    // variables form a group, whose gradients are summed first and added
    // once. Per home id: groups[grp_b[h] .. grp_e[h]).
    struct Nest {
        int32_t acc, g;
    };
    struct NestGroup {
        int32_t nb, ne, len, map_b;
    };
    std::vector<int32_t> grp_b, grp_e;
    std::vector<NestGroup> groups;
    std::vector<Nest> nests;
    std::vector<int32_t> map;
    std::vector<double> gsum;  // room for one group's sum
    std::vector<double> kept;  // room for the adjoints a sweep of gradients sets aside
    // Per operand of the defined variables' and the constraints' entries
    // (from tgt_base): the slot its adjoint goes to in the sweeps of homes.
    int32_t tgt_base = 0;
    std::vector<int32_t> tgt;
    bool is_shared(int32_t k, int32_t nf) const { return home[size_t(k)] == nf + k; }
    int32_t supp_len(int32_t k) const { return supp_b[size_t(k) + 1] - supp_b[size_t(k)]; }
};

// The current point and what is valid there. An epoch counts the points:
// a stamp equal to it says its item was computed at this point.
struct PointState {
    BigVec<double> val;  // by slot; the constants' slots are set once
    BigVec<double> adj;  // by slot, 0 between sweeps (then the slots of DvHomes and of the one-pass Jacobian)
    BigVec<double> dd;   // per operand: its partial (fixed entries and sums: constants set once)
    BigVec<double> hh;   // second partials (hoff), empty until an operation needs them
    BigVec<uint32_t> stamp;  // per entry of a segment with branches: epoch when evaluated
    uint32_t epoch = 1;
    std::vector<uint32_t> fstamp;   // per function: epoch of fval
    std::vector<uint32_t> pstamp;   // per function: epoch when its expression (not its linear part) was evaluated
    std::vector<uint32_t> dvstamp;  // per defined variable: epoch when evaluated
    uint32_t cons_epoch = 0;        // epoch when every constraint's expression was
    std::vector<uint32_t> call_stamp;  // per call site: epoch of its value, first and second partials
    std::vector<double> fval;
    std::vector<int32_t> dverr;  // index + 1 into errs when the defined variable failed
    std::vector<ErrInfo> errs;
    std::vector<uint32_t> dvmark;  // per defined variable: sweep in which a reading of it got an adjoint
    uint32_t sweep = 0;
    std::vector<double> scratch;  // max_nargs + 1
    RuleEnv env;                  // strings and scratch, for the rules

    // The products (eval_products.cpp), sized at the first one: by slot
    // (adjoints 0 between products), the defined variables a product sweeps,
    // and a stamp per defined variable.
    BigVec<ProdSlot> prod;
    std::vector<int32_t> prod_dvs;
    std::vector<uint32_t> prod_seen;
    uint32_t prod_mark = 0;

    // Last failure.
    bool quiet = false;  // the record's eval_quiet at the start of the operation
    int failed = 0;
    std::string msg;
    ErrInfo err;
};

struct HesPlan;
struct SphSetup;
struct CallTableDeleter {
    void operator()(CallTable* c) const;
};

// Hessian structures, made on demand and kept for the next calls.
struct HesCaches {
    std::vector<std::unique_ptr<HesPlan>> plans;
    std::vector<std::unique_ptr<SphSetup>> setups;
    std::vector<double> weights;    // n_con + n_obj
    std::vector<uint32_t> live;     // per defined variable: sweep in which a weighted function reads it
    std::vector<int32_t> live_fn;   // ... and that function
    SphSetup* cur_setup = nullptr;
    HesCaches();
    ~HesCaches();
};

struct EvalState {
    Tape tape;
    RunIndex runs;
    DvHomes homes;
    PointState point;
    HesCaches hes;
    std::unique_ptr<CallTable, CallTableDeleter> calls;  // imported functions (funcs.h)
    bool ready() const { return tape.m != nullptr; }
};

}  // namespace narvel

#endif
