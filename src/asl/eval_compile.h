// The compiler's pieces beside compile() (eval_compile.cpp): the emitter of
// the reader's trees onto the tape, and the run index. Private to
// eval_compile.cpp, tape_emit.cpp and eval_runs.cpp.
#ifndef NARVEL_EVAL_COMPILE_H
#define NARVEL_EVAL_COMPILE_H

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eval_state.h"

namespace narvel {

// ---- shared_sums.cpp: the long sums of variables and numbers the model
// repeats, each a defined variable after the file's (Tape::shared_root).
constexpr int32_t kSharedSumMin = 8;  // shorter sums cost less to repeat than to read as a defined variable
struct SharedSums {
    std::unordered_map<int32_t, int32_t> at;  // node of each occurrence -> its defined variable
    // The defined variable node v is read as (not when v is `self`, the
    // one being emitted as that variable), or -1.
    int32_t dv(const Model& m, int32_t v, int32_t self) const;
};
// Those among long_sums (sum nodes of kSharedSumMin operands or more), added to t.ncom.
void find_shared_sums(Tape& t, const std::vector<int32_t>& long_sums, SharedSums& out);

// ---- tape_emit.cpp: the emitter

// One pass over the model's nodes: its numbers, the operands of its
// short-circuit operators (each makes a control entry) and, in long_sums,
// its sums long enough to be shared.
struct NodeCounts {
    size_t numbers = 0, short_circuit_args = 0;
};
NodeCounts count_nodes(const Model& m, std::vector<int32_t>& long_sums);

// Emits expression trees onto the tape, in post-order, with the constants
// they use (slot n_var + k holds constants()[k]). Operands' constant
// factors under sums become the sums' coefficients (in dd); pow with a
// constant operand becomes sqr, powk or kpow; short-circuit operators get
// control entries; the terms of long sums that share a shape are emitted
// position by position, so that equal operators stand in runs; calls of
// imported functions take their numeric arguments first. Readings of
// defined variables are listed in the tape's refs; they are op::ref entries
// only with keep_refs (and where the reading is the whole expression),
// else the reader's operand is the defined variable's slot.
class TapeEmitter {
public:
    TapeEmitter(Tape& t, BigVec<double>& dd, const Model& m, const SharedSums& shared)
        : t_(t), dd_(dd), m_(m), shared_(shared) {}

    // Room in the tape's arrays for the most entries the model can make.
    void reserve(const NodeCounts& counts);
    // The entries of expression `root` (-1: none): the slot of its value, or -1.
    int32_t expression(int32_t root);
    // Entry `op` with operands a[0 .. n) and aux; its index.
    int32_t emit(int32_t op, const int32_t* a, int32_t n, int32_t aux);
    const std::vector<double>& constants() const { return kval_; }

    // What has been emitted so far, to go back to (an expression with
    // if-then-else parts is emitted again with keep_refs).
    struct Mark {
        size_t entries, args, consts, refs;
    };
    Mark mark() const { return {t_.op.size(), t_.args.size(), kval_.size(), t_.refs.size()}; }
    void rollback(const Mark& m);
    void keep_refs(bool k) { keep_refs_ = k; }
    // The node emitted as a repeated sum's own defined variable (-1: none).
    void self(int32_t node) { self_ = node; }
    // Whether control entries were emitted since the last call.
    bool branched() {
        const bool b = branched_;
        branched_ = false;
        return b;
    }

private:
    // A node being walked. A sum whose value would be an operand of the
    // sum below it with coefficient +-1 is not emitted (merged): its
    // operands are the outer sum's, their coefficients negated when neg
    // (exactly what the product of those signs would give).
    struct Frame {
        int32_t node, k, p0, v0, c0;
        bool neg = false, merged = false;
    };
    static constexpr int32_t kGroupMin = 8, kShapeMax = 64;  // kShapeMax < 256: see shape()

    int32_t konst(double v);
    double kv(int32_t slot) const { return kval_[size_t(slot - t_.n_var)]; }
    // Operands on the stacks are slots, or -2 - r for reading r (of
    // t_.refs) whose operand is not emitted yet.
    int32_t slot_of(int32_t token) const { return token >= -1 ? token : t_.dvout[size_t(t_.refs[size_t(-2 - token)].dv)]; }
    int32_t kept_ref(int32_t k);
    int32_t walk(int32_t root);  // expression() below its top: a slot or a token
    std::pair<int32_t, double> strip(int32_t v) const;
    int32_t emit_sum(int32_t op, const int32_t* a, const double* c, int32_t n);
    int32_t emit_call(int32_t node, const int32_t* a, int32_t n);
    int32_t specialize(int32_t op, const int32_t* a) const;
    void before_child(int32_t op, int32_t k);
    void after_node(int32_t op, int32_t p0, int32_t e);
    int32_t leaf_slot(const Node& nd);  // a number, string or variable node: its slot, or a token
    int32_t dv_operand(int32_t k);
    int32_t shared_dv(int32_t v) const { return shared_.at.empty() ? -1 : shared_.dv(m_, v, self_); }
    int32_t code(int32_t v) const;
    struct SumScratch;
    bool shape(int32_t root, SumScratch& w);
    void post_order(const int32_t* sig, size_t S, SumScratch& w);
    bool run_position(SumScratch& w, size_t p, size_t S, size_t t0, size_t t1);
    void sum_terms(const Node& nd);

    Tape& t_;
    BigVec<double>& dd_;
    const Model& m_;
    const SharedSums& shared_;
    int32_t self_ = -1;
    std::vector<double> kval_;  // constants, slot n_var + k
    std::vector<int32_t> vstack_, patches_;
    // Coefficients of the operands of sums, parallel to the operands' slots
    // on vstack_ from each sum's frame on (see strip).
    std::vector<double> cstack_;
    std::vector<Frame> stack_;
    std::vector<int32_t> call_args_;
    // sum_terms' buffers, one set per nesting depth (a deque: a nested
    // sum's set is added without moving the outer ones).
    struct SumScratch {
        std::vector<int32_t> res, root, term, sig, gsig, gsig_b, post, slots, kids_of, kid_pos, stackp, a, made, ord;
        std::vector<std::vector<int32_t>> groups;
        std::vector<double> ones, co;
        std::vector<const Node*> blk;
    };
    std::deque<SumScratch> sums_;
    size_t sum_depth_ = 0;
    static constexpr int32_t kLongSum = 4096;
    bool sum_long_ = false;
    bool keep_refs_ = true, branched_ = false;
};

// ---- eval_runs.cpp: the run index

// Runs of one operator (runf, runr), the runs at fixed strides (aff_runs) and
// the long sums' stretches of consecutive slots (sum_runs).
void index_runs(const Tape& t, RunIndex& r);
// Whether the constraints can run as one forward pass (what the Jacobian's
// one reverse pass needs is made at the first jacval: plan_rows).
void plan_one_pass(const Tape& t, RunIndex& r);

}  // namespace narvel

#endif
