// The Hessian's plans: second-order adjoints of node pairs, propagated by
// edge pushing (see hes_setup.cpp, which makes them, and hes_eval.cpp,
// which replays them). Private to the evaluator.
#ifndef NARVEL_HES_PLAN_H
#define NARVEL_HES_PLAN_H

#include <climits>
#include <cstdint>
#include <vector>

#include "asl.h"
#include "big_alloc.h"

namespace narvel {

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

// The Hessians of the functions that read shared defined variables, as
// element Hessians (hes_elem.cpp) where edge pushing would form many more
// node pairs than the elements' triangles hold: each term of such a function (a node its
// root's linear combination reaches) is an element over its own variables,
// with the function's other defined variables swept inside it and each
// shared one a leaf whose gradient is made once per point (DvHomes); the
// shared ones' own second derivatives are left to their edge-pushing runs,
// which get their adjoints from here. Per point and element: the nodes'
// adjoints (a reverse pass), the gradients of the nonlinear nodes' operands
// over the element's variables (a forward pass), and their outer products
// times adjoint and second partial, summed in a dense triangle whose
// structural entries are added into W. A node whose second partials are a
// dense block over all its operands fits as it is: one outer product per
// pair of operands.
struct ElemPlan {
    // A home (a function, or a shared defined variable: id n_con + n_obj + k)
    // with its elements; its weight is the function's, or the defined
    // variable's adjoint as its readers left it.
    struct Home {
        int32_t h;
        int32_t eb, ee;  // its elements
        int32_t nb, ne;  // its nodes (the elements' nodes, side by side)
        int32_t sb, se;  // the root's shared leaves: seeds (lseed), adjoint weight * c
        int32_t rb, re;  // shared defined variables it reads (lshared): live with it
    };
    struct Elem {
        int32_t nb, ne;  // nodes (ascending on the tape)
        int32_t sb, se;  // the nodes the root reaches (eseed: local index, coefficient)
        int32_t nvar;    // its variables
        int32_t vec_len; // room for its gradients
        int32_t gb, ge;  // forward instructions
        int32_t ob, oe;  // outer products
        int32_t pb, pe;  // structural entries of its triangle
    };
    // A node: tape entry i; adjoint passed on along aeffs[ab .. ae); dv: the
    // defined variable whose entry it is, or -1.
    struct Node {
        int32_t i, ab, ae, dv;
    };
    // Adjoint a of a node: adj[slot] += a * dd[edge] * c.
    struct AEff {
        int32_t slot, edge;
        double c;
    };
    // gv[dst + pos(u)] += factor * src(u) for u < len, factor = c, times
    // dd[edge] when edge >= 0; pos(u) = map[map_b + u] (u itself when map_b
    // < 0); src: gv[src ..] (src >= 0), adj[-1 - src ..] (a shared gradient),
    // or the constants gconst[cb ..] (kConst: what variables bring).
    struct GOp {
        int32_t dst, len, src, map_b, edge, cb;
        double c;
    };
    static constexpr int32_t kConst = INT32_MIN;
    // Node q's (local) operands' gradients at gv[a ..] and gv[b ..] (la, lb
    // entries; their variables' local indices at vsup[sa ..], vsup[sb ..]),
    // times the node's adjoint and hh[h]. kind: kPair, one operand with the
    // other; kSame, one operand with itself; kFused, a binary node whose
    // pattern is the whole triangle over its operands' variables: both
    // gradients over those (la = lb, sa = sb) and all three second partials
    // from hh[h], in one pass.
    enum : uint8_t { kPair, kSame, kFused };
    struct Outer {
        int32_t q, h, a, b, la, lb, sa, sb;
        uint8_t kind;
    };
    std::vector<Home> homes;  // functions first, then shared defined variables by descending rank
    std::vector<Elem> elems;
    std::vector<Node> nodes;
    std::vector<AEff> aeffs;
    std::vector<GOp> gops;
    std::vector<int32_t> gmap, vsup;
    std::vector<double> gconst;
    std::vector<Outer> outers;
    std::vector<int32_t> ploc, pw;  // structural entries: local triangle index, W slot
    std::vector<int32_t> eseed;
    std::vector<double> eseed_c;
    std::vector<int32_t> lseed_slot, lshared;
    std::vector<double> lseed_c;
    std::vector<int32_t> need;            // the shared defined variables whose gradients the elements read, by rank
    std::vector<int32_t> pair_a, pair_b;  // while planning: the variables of each structural entry
    // Room for one element at a time.
    std::vector<double> gv, tri, abar;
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
    BigVec<int32_t> order;  // nodes (tape entries) in elimination order
    // What a replay runs, in order: per node how its partials are made and
    // the ends of its lists (a step's lists start where the previous one's
    // end; steps[0] is a sentinel of zeros). K_SQR, K_MUL: a^2 and a*b, whose
    // second partial is a constant (folded into their creates): only the
    // first partials are made. K_CRE1: nothing to compute and one constant
    // create, nothing else (the terms of sums of products and squares of
    // variables). K_SEEDS: a stretch of nodes with nothing but constant
    // creates (K_CRE1 and K_NONE ones), each of whose only adjoint is its
    // function's weight times a constant, folded into its creates' constants
    // (their seeds are dropped): one step for them all, its creates the
    // stretch's, no node (i = -1). K_H1: a fast unary operator whose second
    // partial needs only its value (RuleTraits::second_from_value), of a
    // variable with nothing but creates: only the second partial is made.
    // K_H1S: a stretch of K_H1 nodes of one create each whose adjoints are
    // seeds, folded as in K_SEEDS: each create's h is its node (the second
    // partial is used where it is made, never stored).
    enum : int32_t { K_NONE, K_SQR, K_MUL, K_GEN, K_CRE1, K_SEEDS, K_H1, K_H1S };
    struct Step {
        int32_t i, kind;
        int32_t adj_e;    // adjoint passed on to nodes (adj_effs)
        int32_t kcre_e;   // creates with a constant second partial
        int32_t hcre_e;   // creates reading hh
        int32_t push1_e, push2_e;
        int32_t seed;  // >= 0: the adjoint is the run's weight times seedc[seed], nothing else
    };
    BigVec<Step> steps;
    std::vector<double> seedc;
    BigVec<HesEff> adj_effs;
    BigVec<HesCreate> kcre, hcre;
    BigVec<HesOp> push1, push2;
    struct Run {
        int32_t seg;     // function index (n_con + i for objective i), or -1 - k for defined variable k
        int32_t b, e;    // range in order
        int32_t tb, te;  // its steps
        int32_t sb, se;  // seeds: the function's value as operands (function runs)
        int32_t rb, re;  // its active readings of defined variables (refs)
    };
    std::vector<Run> runs;
    std::vector<HesEff> seeds;  // edge unused
    std::vector<int32_t> refs;  // indices into the tape's refs
    int32_t npairs = 0;
    // Pairs of two variables: the Hessian's structure (lo <= hi).
    BigVec<int32_t> leaf_pair, leaf_lo, leaf_hi;
    BigVec<double> W;  // npairs
    ElemPlan el;
};

// What sphsetup made: the structure in the output's order over a plan.
struct SphSetup {
    int32_t objsel = -2;
    bool ycon = false;
    int32_t uptri = 0;
    HesPlan* plan = nullptr;
    std::vector<fint> colstarts, rownos;
    std::vector<int32_t> wslot;  // nnz: the W entry of each output position
    SputInfo info{};
};

}  // namespace narvel

#endif
