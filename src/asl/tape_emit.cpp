// The reader's expression trees onto the tape (see TapeEmitter in eval_compile.h).
#include <algorithm>
#include <cmath>

#include "eval_compile.h"
#include "funcs.h"
#include "op_rules.h"

namespace narvel {
namespace {

// How a short-circuit operator is compiled: `branch` (if-then-else and
// implication: jump over the part not taken), `all` (and, forall: stop at
// the first zero), `any` (or, exists: stop at the first nonzero).
enum class ShortCircuit { none, branch, all, any };

constexpr ShortCircuit short_circuit(int32_t op) {
    switch (op) {
    case op::ifthen:
    case op::implies: return ShortCircuit::branch;
    case op::land:
    case op::forall: return ShortCircuit::all;
    case op::lor:
    case op::exists: return ShortCircuit::any;
    default: return ShortCircuit::none;
    }
}

// Sums whose operands keep constant factors as coefficients.
constexpr bool sum_like(int32_t op) { return op == op::add || op == op::sub || op == op::sum; }
// The sign operand k of a sum-like operator counts with.
constexpr double sum_sign(int32_t op, int32_t k) { return op == op::sub && k == 1 ? -1.0 : 1.0; }

bool is_leaf(const Node& nd) { return nd.op == op::num || nd.op == op::str || nd.op == op::var; }
// The constant slot's value of a number or string leaf: the number, or the string's index.
double leaf_constant(const Node& nd) { return nd.op == op::num ? nd.value() : double(nd.index); }

// Room for `extra` more, growing geometrically: a long sum's operands are
// pushed one by one, and regrowing by doubling copies them all again.
template <class V>
void make_room(V& v, size_t extra) {
    if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

}  // namespace

NodeCounts count_nodes(const Model& m, std::vector<int32_t>& long_sums) {
    NodeCounts c;
    for (size_t v = 0; v < m.nodes.size(); ++v) {
        const Node& nd = m.nodes[v];
        if (nd.op == op::num || nd.op == op::str) ++c.numbers;
        else if (nd.op == op::sum && nd.nargs >= kSharedSumMin) long_sums.push_back(int32_t(v));
        else if (short_circuit(nd.op) != ShortCircuit::none) c.short_circuit_args += size_t(nd.nargs);
    }
    return c;
}

void TapeEmitter::reserve(const NodeCounts& counts) {
    // At most one entry per node, plus the control entries and the defined
    // variables' op::lin: reserving avoids regrowing big arrays.
    const size_t ncom = size_t(t_.ncom);
    size_t nent = m_.nodes.size() + ncom + 16 + counts.short_circuit_args, narg = m_.kids.size() + ncom + 16;
    for (const DefinedVar& d : m_.defvars) narg += d.lin.size();
    kval_.reserve(size_t(t_.E0 - t_.n_var));  // at most one per number node
    t_.op.reserve(nent);
    t_.aux.reserve(nent);
    t_.a0.reserve(nent + 1);
    t_.args.reserve(narg + nent);
    dd_.reserve(narg + nent);
    t_.refs.reserve(ncom);  // most defined variables are read once or more
}

void TapeEmitter::rollback(const Mark& m) {
    t_.op.resize(m.entries);
    t_.aux.resize(m.entries);
    t_.a0.resize(m.entries + 1);
    t_.args.resize(m.args);
    dd_.resize(m.args);
    kval_.resize(m.consts);
    t_.refs.resize(m.refs);
    branched_ = false;
}

inline int32_t TapeEmitter::konst(double v) {
    kval_.push_back(v);
    return t_.n_var + static_cast<int32_t>(kval_.size() - 1);
}

int32_t TapeEmitter::emit(int32_t op, const int32_t* a, int32_t n, int32_t aux) {
    const int32_t i = static_cast<int32_t>(t_.op.size());
    t_.op.push_back(op);
    t_.aux.push_back(aux);
    if (op_info(op).kind == Kind::control) branched_ = true;
    for (int32_t k = 0; k < n; ++k) {
        if (a[k] < -1) t_.refs[size_t(-2 - a[k])].use = int32_t(t_.args.size());
        t_.args.push_back(slot_of(a[k]));
        dd_.push_back(0.0);
    }
    t_.a0.push_back(static_cast<int32_t>(t_.args.size()));
    if (n > t_.max_nargs) t_.max_nargs = n;
    return i;
}

// An operand c * X or X * c of a sum (c a number) is taken as X with the
// coefficient c: sums keep their operands' coefficients in dd.
std::pair<int32_t, double> TapeEmitter::strip(int32_t v) const {
    const Node& nd = m_.nodes[size_t(v)];
    if (nd.op != op::mul) return {v, 1.0};
    const int32_t a = m_.kids[size_t(nd.first)], b = m_.kids[size_t(nd.first + 1)];
    const bool ka = m_.nodes[size_t(a)].op == op::num, kb = m_.nodes[size_t(b)].op == op::num;
    if (ka && !kb) return {b, m_.nodes[size_t(a)].value()};
    if (kb && !ka) return {a, m_.nodes[size_t(b)].value()};
    return {v, 1.0};
}

// A sum entry of operands a with coefficients c (sub's sign included): add
// and sub stay themselves when no operand is scaled.
int32_t TapeEmitter::emit_sum(int32_t op, const int32_t* a, const double* c, int32_t n) {
    if (op != op::sum && n == 2 && c[0] == 1.0 && c[1] == sum_sign(op, 1)) return emit(op, a, n, 0);
    const int32_t e = emit(op::sum, a, n, 0);
    std::copy(c, c + n, dd_.data() + t_.a0[size_t(e)]);
    return e;
}

// A call of an imported function: its numeric arguments, then its string
// ones (operand k is the function's ra[k]); aux numbers the call site.
int32_t TapeEmitter::emit_call(int32_t node, const int32_t* a, int32_t n) {
    const Node& nd = m_.nodes[size_t(node)];
    call_args_.clear();
    for (bool strings : {false, true})
        for (int32_t k = 0; k < n; ++k)
            if (string_valued(m_.nodes[size_t(m_.kids[size_t(nd.first + k)])].op) == strings) call_args_.push_back(a[k]);
    t_.calls.push_back(node);
    return emit(op::call, call_args_.data(), n, int32_t(t_.calls.size()) - 1);
}

// pow with a constant exponent (2, or another) or a constant base.
inline int32_t TapeEmitter::specialize(int32_t op, const int32_t* a) const {
    if (op != op::pow) return op;
    if (t_.is_const(a[1])) return kv(a[1]) == 2.0 ? op::sqr : op::powk;
    if (t_.is_const(a[0])) return op::kpow;
    return op;
}

// Control entries between the operands of short-circuit operators.
void TapeEmitter::before_child(int32_t op, int32_t k) {
    switch (short_circuit(op)) {
    case ShortCircuit::branch:
        if (k == 1) {
            int32_t c = vstack_.back();
            patches_.push_back(emit(op::brz, &c, 1, -1));
        } else if (k == 2) {
            patches_.push_back(emit(op::jmp, nullptr, 0, -1));
        }
        break;
    case ShortCircuit::all:
        if (k >= 1) {
            int32_t c = vstack_.back();
            patches_.push_back(emit(op::setz, &c, 1, -1));
        }
        break;
    case ShortCircuit::any:
        if (k >= 1) {
            int32_t c = vstack_.back();
            patches_.push_back(emit(op::setnz, &c, 1, -1));
        }
        break;
    case ShortCircuit::none:
        break;
    }
}

void TapeEmitter::after_node(int32_t op, int32_t p0, int32_t e) {
    if (short_circuit(op) == ShortCircuit::branch) {
        const int32_t brz = patches_[size_t(p0)], jmp = patches_[size_t(p0) + 1];
        t_.aux[size_t(brz)] = jmp + 1;
        t_.aux[size_t(jmp)] = e;
    } else {
        for (size_t k = size_t(p0); k < patches_.size(); ++k) t_.aux[size_t(patches_[k])] = e;
    }
    patches_.resize(size_t(p0));
}

// Post-order emission without recursion (trees can be very deep).
// Re-entrant: a nested call works above the frames of the outer one.
int32_t TapeEmitter::expression(int32_t root) {
    if (root < 0) return -1;
    const Node& top = m_.nodes[size_t(root)];
    if (top.op == op::var && top.index >= t_.n_var) return kept_ref(top.index - t_.n_var);
    if (const int32_t k = shared_dv(root); k >= 0) return kept_ref(k);
    return walk(root);
}

int32_t TapeEmitter::walk(int32_t root) {
    const size_t base = stack_.size();
    stack_.push_back({root, 0, int32_t(patches_.size()), int32_t(vstack_.size()), int32_t(cstack_.size())});
    while (stack_.size() > base) {
        Frame f = stack_.back();
        const Node& nd = m_.nodes[size_t(f.node)];
        if (is_leaf(nd)) {
            vstack_.push_back(leaf_slot(nd));
            stack_.pop_back();
            continue;
        }
        if (const int32_t k = f.k == 0 ? shared_dv(f.node) : -1; k >= 0) {
            vstack_.push_back(dv_operand(k));
            stack_.pop_back();
            continue;
        }
        if (f.k == 0 && nd.op == op::sum && nd.nargs >= kGroupMin) {
            const size_t c0 = cstack_.size();
            sum_terms(nd);
            if (f.neg)
                for (size_t k = c0; k < cstack_.size(); ++k) cstack_[k] = -cstack_[k];
            stack_.back().k = nd.nargs;
            continue;
        }
        if (f.k < nd.nargs) {
            before_child(nd.op, f.k);
            stack_.back().k++;
            int32_t child = m_.kids[size_t(nd.first + f.k)];
            if (sum_like(nd.op)) {
                auto [x, c] = strip(child);
                child = x;
                const double cc = f.neg ? -(sum_sign(nd.op, f.k) * c) : sum_sign(nd.op, f.k) * c;
                if (std::abs(cc) == 1.0 && sum_like(m_.nodes[size_t(child)].op) && shared_dv(child) < 0) {
                    stack_.push_back({child, 0, int32_t(patches_.size()), int32_t(vstack_.size()), int32_t(cstack_.size()), cc < 0, true});
                    continue;
                }
                cstack_.push_back(cc);
            }
            if (const Node& cn = m_.nodes[size_t(child)]; is_leaf(cn)) {  // a leaf needs no frame
                vstack_.push_back(leaf_slot(cn));
                continue;
            }
            stack_.push_back({child, 0, int32_t(patches_.size()), int32_t(vstack_.size()), int32_t(cstack_.size())});
            continue;
        }
        if (f.merged) {  // its operands stand as the outer sum's
            stack_.pop_back();
            continue;
        }
        const int32_t* a = vstack_.data() + f.v0;
        int32_t e;
        if (sum_like(nd.op)) {
            e = emit_sum(nd.op, a, cstack_.data() + f.c0, int32_t(vstack_.size()) - f.v0);
            cstack_.resize(size_t(f.c0));
        } else if (nd.op == op::call) {
            e = emit_call(f.node, a, nd.nargs);
        } else {
            e = emit(specialize(nd.op, a), a, nd.nargs, 0);
        }
        vstack_.resize(size_t(f.v0));
        after_node(nd.op, f.p0, e);
        vstack_.push_back(t_.E0 + e);
        stack_.pop_back();
    }
    const int32_t r = vstack_.back();
    vstack_.pop_back();
    return r;
}

int32_t TapeEmitter::kept_ref(int32_t k) {
    int32_t a = t_.dvout[size_t(k)];
    const int32_t e = emit(op::ref, &a, 1, k);
    t_.refs.push_back(DvRef{k, e, t_.a0[size_t(e)], 1, 0});
    return t_.E0 + e;
}

inline int32_t TapeEmitter::leaf_slot(const Node& nd) {
    if (nd.op != op::var) return konst(leaf_constant(nd));
    return nd.index < t_.n_var ? nd.index : dv_operand(nd.index - t_.n_var);
}

// A reading of defined variable k: its op::ref entry (keep_refs), or a token.
int32_t TapeEmitter::dv_operand(int32_t k) {
    if (keep_refs_) return kept_ref(k);
    t_.refs.push_back(DvRef{k, int32_t(t_.op.size()), -1, 0, 0});
    return -2 - int32_t(t_.refs.size() - 1);
}

// Operator code of a node as it will be compiled; leaves -1 (variable),
// -2 (constant); shapes with control flow or calls are not grouped (-3).
inline int32_t TapeEmitter::code(int32_t v) const {
    const Node& nd = m_.nodes[size_t(v)];
    if (nd.op == op::num || nd.op == op::str) return -2;
    if (nd.op == op::var) return nd.index < t_.n_var || !keep_refs_ ? -1 : op::ref;
    if (short_circuit(nd.op) != ShortCircuit::none || nd.op == op::call) return -3;
    if (nd.op == op::pow) {
        const Node& b = m_.nodes[size_t(m_.kids[size_t(nd.first + 1)])];
        if (b.op == op::num) return b.value() == 2.0 ? op::sqr : op::powk;
        return m_.nodes[size_t(m_.kids[size_t(nd.first)])].op == op::num ? op::kpow : op::pow;
    }
    return nd.op;
}

// Term root's shape in w.sig: per node, in prefix order, its code * 256
// + operand count; false when the term has none (too big, or control flow
// or calls). The reader writes each expression's nodes in prefix order, so
// the term's nodes are root, root + 1, ... and two terms of one shape hold
// their nodes at the same offsets from their roots.
bool TapeEmitter::shape(int32_t root, SumScratch& w) {
    static_assert(kShapeMax < 256, "a node of a shape has fewer than 256 operands");
    const Node& top = m_.nodes[size_t(root)];
    w.sig.clear();
    if (is_leaf(top)) {  // most terms of sums of variables
        w.sig.push_back(code(root) * 256);
        return true;
    }
    if (shared_dv(root) >= 0) return false;  // a repeated sum is read, not grouped
    // Nodes still to come: each node is one, and brings its operands.
    int32_t pending = 1;
    for (int32_t v = root; pending > 0; ++v) {
        if (v - root == kShapeMax) return false;
        const Node& nd = m_.nodes[size_t(v)];
        pending += nd.nargs - 1;
        if (is_leaf(nd)) {
            w.sig.push_back(code(v) * 256);
            continue;
        }
        const int32_t c = code(v);
        if (c == -3 || (v != root && shared_dv(v) >= 0)) return false;
        w.sig.push_back(c * 256 + nd.nargs);  // nargs < kShapeMax
    }
    return true;
}

// The positions of group shape sig (prefix order, from shape()) in
// post-order, the order of emission: w.post[p] is position p's offset from
// the term's root, w.kids_of and w.kid_pos its operands' positions.
void TapeEmitter::post_order(const int32_t* sig, size_t S, SumScratch& w) {
    struct Frame {
        int32_t off, left;  // prefix offset, operands not yet placed
    };
    Frame st[kShapeMax + 1];
    int32_t depth = 0;
    w.post.clear();
    w.kids_of.assign(S + 1, 0);
    w.kid_pos.clear();
    w.stackp.clear();
    // Each node's post-order position follows its operands': a node is
    // placed when its last operand is.
    auto place = [&](int32_t off) {
        const size_t p = w.post.size();
        const int32_t na = int32_t(uint32_t(sig[off]) & 0xff);
        w.post.push_back(off);
        w.kids_of[p] = int32_t(w.kid_pos.size());
        for (int32_t k = 0; k < na; ++k) w.kid_pos.push_back(w.stackp[w.stackp.size() - size_t(na) + size_t(k)]);
        w.stackp.resize(w.stackp.size() - size_t(na));
        w.stackp.push_back(int32_t(p));
    };
    for (int32_t off = 0; off < int32_t(S); ++off) {
        const int32_t na = int32_t(uint32_t(sig[off]) & 0xff);
        if (na > 0) {
            st[depth++] = {off, na};
            continue;
        }
        place(off);
        while (depth > 0 && --st[depth - 1].left == 0) place(st[--depth].off);
    }
    w.kids_of[S] = int32_t(w.kid_pos.size());
}

// Position p of the block's terms t0 .. t1 of a group at once, when it is
// an operator other than a sum: the entries appended side by side, without
// a call per entry (what emit() does for each). False: nothing done.
bool TapeEmitter::run_position(SumScratch& w, size_t p, size_t S, size_t t0, size_t t1) {
    const Node& x0 = *w.blk[p];
    if (is_leaf(x0) || sum_like(x0.op)) return false;
    const int32_t na = x0.nargs;
    const size_t L = t1 - t0, i0 = t_.op.size(), g0 = t_.args.size();
    t_.op.resize(i0 + L);
    t_.aux.resize(i0 + L);
    t_.a0.resize(i0 + L + 1);
    t_.args.resize(g0 + L * size_t(na));
    dd_.resize(g0 + L * size_t(na));
    int32_t* args = t_.args.data() + g0;
    for (size_t u = 0; u < L; ++u) {
        int32_t* a = args + u * size_t(na);
        for (int32_t q = w.kids_of[p], k = 0; q < w.kids_of[p + 1]; ++q, ++k) {
            const int32_t v = w.slots[u * S + size_t(w.kid_pos[size_t(q)])];
            if (v < -1) t_.refs[size_t(-2 - v)].use = int32_t(g0 + u * size_t(na) + size_t(k));  // a defined variable's reading
            a[k] = slot_of(v);
        }
        t_.op[i0 + u] = specialize(x0.op, a);
        t_.a0[i0 + u + 1] = int32_t(g0 + (u + 1) * size_t(na));
        w.slots[u * S + p] = t_.E0 + int32_t(i0 + u);
    }
    if (na > t_.max_nargs) t_.max_nargs = na;
    return true;
}

// The terms of a large sum that share one shape are emitted position by
// position across the group, so that equal operators stand in runs (the
// interpreter runs those as loops). The sum's operands keep their order.
void TapeEmitter::sum_terms(const Node& nd) {
    // A term walked after the groups may hold a long sum of its own: one
    // set of buffers per depth, kept for the next sum.
    if (sum_depth_ == sums_.size()) sums_.emplace_back();
    SumScratch& w = sums_[sum_depth_++];
    const int32_t n = nd.nargs;
    w.res.assign(size_t(n), -1);
    w.root.resize(size_t(n));
    // Terms with a shape; each group's shape.
    w.term.clear();
    w.gsig.clear();
    w.gsig_b.assign(1, 0);
    // Room for terms of a few nodes each (room never written costs nothing;
    // growing copies everything, into pages that must be fetched fresh).
    w.term.reserve(size_t(n));
    w.made.clear();  // emptied first: reserving then copies nothing
    w.made.reserve(size_t(n));
    w.ord.clear();
    w.ord.reserve(size_t(n));
    size_t ngroups = 0;  // groups[0 .. ngroups): terms (indices into `term`)
    auto same = [&w](size_t g) {  // the term in w.sig has group g's shape
        const int32_t* s0 = w.gsig.data() + w.gsig_b[g];
        const size_t len = size_t(w.gsig_b[g + 1] - w.gsig_b[g]);
        return len == w.sig.size() && std::equal(w.sig.begin(), w.sig.end(), s0);
    };
    const size_t cbase = cstack_.size();
    const int32_t made = t_.E0 + int32_t(t_.op.size());  // the first slot of the entries made here
    make_room(cstack_, size_t(n));
    make_room(vstack_, size_t(n));
    for (int32_t c = 0; c < n; ++c) {
        auto [x, co] = strip(m_.kids[size_t(nd.first + c)]);
        w.root[size_t(c)] = x;
        cstack_.push_back(co);
    }
    for (int32_t c = 0; c < n; ++c) {
        if (!shape(w.root[size_t(c)], w)) continue;
        const int32_t t = int32_t(w.term.size());
        w.term.push_back(c);
        // Terms in sums are often alike in long stretches: try the last groups.
        int32_t found = -1;
        for (int32_t g = int32_t(ngroups) - 1; g >= 0 && g >= int32_t(ngroups) - 4 && found < 0; --g)
            if (same(size_t(g))) found = g;
        if (found < 0) {
            if (ngroups == w.groups.size()) w.groups.emplace_back();
            w.groups[ngroups].clear();
            w.gsig.insert(w.gsig.end(), w.sig.begin(), w.sig.end());
            w.gsig_b.push_back(int32_t(w.gsig.size()));
            found = int32_t(ngroups++);
        }
        w.groups[size_t(found)].push_back(t);
    }
    for (size_t gi = 0; gi < ngroups; ++gi) {
        const std::vector<int32_t>& g = w.groups[gi];
        if (int32_t(g.size()) < kGroupMin) continue;
        const size_t S = size_t(w.gsig_b[gi + 1] - w.gsig_b[gi]), M = g.size();
        const int32_t* sg = w.gsig.data() + w.gsig_b[gi];
        post_order(sg, S, w);
        // In blocks of 255 terms (a run's longest), which stay in cache.
        // The block's nodes are fetched term by term first (each term's
        // nodes lie together), so that the pass by position finds them cached.
        for (size_t t0 = 0; t0 < M; t0 += 255) {
            const size_t t1 = std::min(M, t0 + 255);
            w.blk.resize((t1 - t0) * S);
            w.slots.assign((t1 - t0) * S, -1);  // the block's: slots[(t - t0) * S + p]
            for (size_t t = t0; t < t1; ++t) {
                const Node* r = &m_.nodes[size_t(w.root[size_t(w.term[size_t(g[t])])])];
                for (size_t p = 0; p < S; ++p) {
                    w.blk[(t - t0) * S + p] = r + w.post[p];
                    __builtin_prefetch(w.blk[(t - t0) * S + p]);
                }
            }
            for (size_t p = 0; p < S; ++p) {
                if (run_position(w, p, S, t0, t1)) continue;
                for (size_t t = t0; t < t1; ++t) {
                    const Node& x = *w.blk[(t - t0) * S + p];
                    int32_t& out = w.slots[(t - t0) * S + p];
                    if (is_leaf(x)) {
                        out = leaf_slot(x);
                    } else {
                        w.a.clear();
                        for (int32_t q = w.kids_of[p]; q < w.kids_of[p + 1]; ++q)
                            w.a.push_back(w.slots[(t - t0) * S + size_t(w.kid_pos[size_t(q)])]);
                        if (sum_like(x.op)) {
                            // Inside a grouped term: no operand is stripped.
                            w.ones.resize(std::max(w.ones.size(), w.a.size()), 1.0);
                            static constexpr double kSub[2] = {sum_sign(op::sub, 0), sum_sign(op::sub, 1)};
                            out = t_.E0 + emit_sum(x.op, w.a.data(), x.op == op::sub ? kSub : w.ones.data(), x.nargs);
                        } else {
                            out = t_.E0 + emit(specialize(x.op, w.a.data()), w.a.data(), x.nargs, 0);
                        }
                    }
                }
            }
            for (size_t t = t0; t < t1; ++t) {  // the terms' values
                const int32_t c = w.term[size_t(g[t])];
                w.res[size_t(c)] = w.slots[(t - t0) * S + S - 1];
                if (w.res[size_t(c)] >= made) w.made.push_back(c);
            }
        }
    }
    for (int32_t c = 0; c < n; ++c)
        if (w.res[size_t(c)] == -1) {
            w.res[size_t(c)] = walk(w.root[size_t(c)]);
            if (w.res[size_t(c)] >= made) w.made.push_back(c);
        }
    // Operands in slot order (stably): the terms of each group then stand
    // in stretches of consecutive slots (see the run index's sum
    // stretches). The entries made here are listed as they were made, in
    // their slots' order; the other operands (variables, constants, defined
    // variables), whose slots are all below those, are sorted before them.
    for (int32_t c = 0; c < n; ++c)
        if (w.res[size_t(c)] < made) w.ord.push_back(c);
    const auto by_slot = [&](int32_t x, int32_t y) { return slot_of(w.res[size_t(x)]) < slot_of(w.res[size_t(y)]); };
    if (!std::is_sorted(w.ord.begin(), w.ord.end(), by_slot)) std::stable_sort(w.ord.begin(), w.ord.end(), by_slot);
    w.ord.insert(w.ord.end(), w.made.begin(), w.made.end());
    w.co.assign(cstack_.begin() + std::ptrdiff_t(cbase), cstack_.begin() + std::ptrdiff_t(cbase) + n);
    for (int32_t c = 0; c < n; ++c) {
        const size_t from = size_t(w.ord[size_t(c)]);
        vstack_.push_back(w.res[from]);
        cstack_[cbase + size_t(c)] = w.co[from];
    }
    // A long sum's buffers go as soon as it is emitted: the arrays made
    // after it then reuse their pages (fresh pages cost far more).
    sum_long_ = sum_long_ || n >= kLongSum;
    if (--sum_depth_ == 0 && sum_long_) {
        sums_.clear();
        sum_long_ = false;
    }
}

}  // namespace narvel
