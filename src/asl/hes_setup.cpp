// The Hessian's structure: edge pushing run once, symbolically.
//
// Nodes are the active tape entries of the chosen functions and of the
// defined variables they use, eliminated in reverse topological order; the
// variables are the leaves. W holds one second-order adjoint per unordered
// node pair. Eliminating node i (v_i = phi(v_j ...), partials d_j, second
// partials h_jk) does
//   W{j,p} += d_j W{i,p}            for each pair {i,p}, p != i (x2 when j == p)
//   W{j,k} += d_j d_k W{i,i}
//   W{j,k} += vbar_i h_jk
// over unordered operand pairs, doubling where two operands are one node.
// What remains among the leaves is the Hessian. Recording the operations
// once makes every later evaluation a straight replay.
#include <algorithm>
#include <cstdint>

#include "eval.h"

namespace narvel {
namespace {

// Open-addressing map from a node pair to its W slot.
class PairMap {
public:
    explicit PairMap(size_t hint) {
        size_t cap = 64;
        while (cap < 2 * hint) cap <<= 1;
        keys_.assign(cap, kEmpty);
        vals_.assign(cap, -1);
    }
    // Returns the slot of {a, b}, adding it (as `next`) when absent.
    int32_t find_or_add(uint32_t a, uint32_t b, int32_t next, bool& added) {
        if (a > b) std::swap(a, b);
        uint64_t key = (uint64_t(a) << 32) | b;
        if (2 * (count_ + 1) > keys_.size()) grow();
        size_t mask = keys_.size() - 1, h = hash(key) & mask;
        while (keys_[h] != kEmpty) {
            if (keys_[h] == key) {
                added = false;
                return vals_[h];
            }
            h = (h + 1) & mask;
        }
        keys_[h] = key;
        vals_[h] = next;
        ++count_;
        added = true;
        return next;
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    static size_t hash(uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ULL;
        k ^= k >> 33;
        return size_t(k);
    }
    void grow() {
        std::vector<uint64_t> ok;
        std::vector<int32_t> ov;
        ok.swap(keys_);
        ov.swap(vals_);
        keys_.assign(ok.size() * 2, kEmpty);
        vals_.assign(ok.size() * 2, -1);
        size_t mask = keys_.size() - 1;
        for (size_t q = 0; q < ok.size(); ++q) {
            if (ok[q] == kEmpty) continue;
            size_t h = hash(ok[q]) & mask;
            while (keys_[h] != kEmpty) h = (h + 1) & mask;
            keys_[h] = ok[q];
            vals_[h] = ov[q];
        }
    }
    std::vector<uint64_t> keys_;
    std::vector<int32_t> vals_;
    size_t count_ = 0;
};

struct Builder {
    EvalState& s;
    HesPlan& p;
    PairMap map;
    std::vector<int32_t> lo, hi, nlo, nhi;  // per pair
    std::vector<int32_t> head;              // per slot
    std::vector<uint8_t> done;              // per slot

    Builder(EvalState& st, HesPlan& pl, size_t hint)
        : s(st), p(pl), map(hint), head(st.val.size(), -1), done(st.val.size(), 0) {}

    int32_t pair(int32_t a, int32_t b) {
        bool added;
        int32_t id = map.find_or_add(uint32_t(a), uint32_t(b), int32_t(lo.size()), added);
        if (added) {
            int32_t l = std::min(a, b), h = std::max(a, b);
            lo.push_back(l);
            hi.push_back(h);
            nlo.push_back(head[size_t(l)]);
            head[size_t(l)] = id;
            if (h != l) {
                nhi.push_back(head[size_t(h)]);
                head[size_t(h)] = id;
            } else {
                nhi.push_back(-1);
            }
        }
        return id;
    }

    void op(int32_t t, int32_t src, int32_t a, int32_t b, int32_t kind) { p.ops.push_back(HesOp{t, src, a, b, kind}); }

    void eliminate(int32_t i) {
        const int32_t si = s.E0 + i;
        const int32_t e0 = s.a0[size_t(i)], n = s.a0[size_t(i) + 1] - e0;
        const int32_t opc = s.op[size_t(i)];
        // Operands that are nodes, with a derivative: (edge, slot).
        std::vector<int32_t>& ve = edges_;
        std::vector<int32_t>& vs = slots_;
        ve.clear();
        vs.clear();
        for (int32_t k = 0; k < n; ++k) {
            int32_t a = s.args[size_t(e0 + k)];
            bool node = a < s.n_var || a >= s.E0;
            if (node && edge_has_deriv(opc, k, n)) {
                ve.push_back(e0 + k);
                vs.push_back(a);
            }
        }
        const size_t np = ve.size();

        int32_t diag = -1;
        for (int32_t q = head[size_t(si)]; q >= 0;) {
            int32_t other = lo[size_t(q)] == si ? hi[size_t(q)] : lo[size_t(q)];
            int32_t nxt = lo[size_t(q)] == si ? nlo[size_t(q)] : nhi[size_t(q)];
            if (other == si) {
                diag = q;
            } else if (!done[size_t(other)]) {
                for (size_t k = 0; k < np; ++k) {
                    int32_t t = pair(vs[k], other);
                    op(t, q, ve[k], -1, vs[k] == other ? H_PUSH1X2 : H_PUSH1);
                }
            }
            q = nxt;
        }
        if (diag >= 0) {
            for (size_t k = 0; k < np; ++k)
                for (size_t l = k; l < np; ++l) {
                    int32_t t = pair(vs[k], vs[l]);
                    op(t, diag, ve[k], ve[l], (k < l && vs[k] == vs[l]) ? H_PUSH2X2 : H_PUSH2);
                }
        }
        // Second partials: unary (operand 0, index 0), one-sided powers,
        // binary (indices (0,0) 0, (0,1) 1, (1,1) 2).
        int32_t ho = s.hoff[size_t(i)];
        if (ho >= 0) {
            auto is_node = [&](int32_t k) {
                int32_t a = s.args[size_t(e0 + k)];
                return a < s.n_var || a >= s.E0;
            };
            auto create = [&](int32_t k, int32_t l, int32_t hidx) {
                if (!is_node(k) || !is_node(l)) return;
                int32_t a = s.args[size_t(e0 + k)], b = s.args[size_t(e0 + l)];
                int32_t t = pair(a, b);
                op(t, ho + hidx, -1, -1, (k < l && a == b) ? H_CREATEX2 : H_CREATE);
            };
            switch (opc) {
            case 2: create(0, 1, 1); break;
            case 3: create(0, 1, 1); create(1, 1, 2); break;
            case 5: case 48: case 80: create(0, 0, 0); create(0, 1, 1); create(1, 1, 2); break;
            case T_KPOW: create(1, 1, 0); break;
            default: create(0, 0, 0); break;
            }
        }
        done[size_t(si)] = 1;
    }

    std::vector<int32_t> edges_, slots_;
};

// An entry that keeps its operands' values affine.
bool affine_entry(const EvalState& s, int32_t i, const std::vector<uint8_t>& nonlin) {
    auto is_const = [&](int32_t slot) { return slot >= s.n_var && slot < s.E0; };
    const int32_t* a = s.args.data() + s.a0[size_t(i)];
    switch (s.op[size_t(i)]) {
    case 0: case 1: case 16: case 54: case T_LIN:
    case T_BRZ: case T_JMP: case T_SETZ: case T_SETNZ:
        return true;
    case 2: return is_const(a[0]) || is_const(a[1]);
    case 3: return is_const(a[1]);
    case T_REF: return !nonlin[size_t(s.aux[size_t(i)])];
    default: return false;
    }
}

// The ASL takes the Hessian of a nonlinear defined variable as a dense
// block: the variables of its expression (through nested defined
// variables) against those plus its linear terms. The structure lists the
// same entries (zeros where the true second derivative vanishes), as long
// as a block stays small; beyond that only the true structure is kept.
constexpr size_t kDvBlockMax = 10000;

void add_dv_blocks(EvalState& s, const std::vector<uint8_t>& want, Builder& b) {
    const int32_t ncom = s.ncom;
    if (ncom == 0) return;
    std::vector<uint8_t> nonlin(size_t(ncom), 0);
    for (int32_t r = 0; r < ncom; ++r) {
        int32_t k = s.by_rank[size_t(r)];
        const Seg& g = s.dv[size_t(k)];
        for (int32_t i = g.begin; i < g.end && !nonlin[size_t(k)]; ++i)
            if (s.active[size_t(i)] && !affine_entry(s, i, nonlin)) nonlin[size_t(k)] = 1;
    }
    std::vector<uint32_t> vmark(size_t(s.n_var), 0), dmark(size_t(ncom), 0);
    uint32_t tick = 0;
    std::vector<int32_t> tree, lin, work;
    for (int32_t k = 0; k < ncom; ++k) {
        if (!want[size_t(k)] || !nonlin[size_t(k)]) continue;
        ++tick;
        tree.clear();
        lin.clear();
        work.clear();
        bool too_big = false;
        // Variables reached along derivative-carrying edges; those behind
        // operand lin_from.. of the segment go to `lin` (the linear terms).
        auto take_vars = [&](const Seg& g, int32_t lin_from) {
            for (int32_t i = g.begin; i < g.end; ++i) {
                if (!s.active[size_t(i)]) continue;
                int32_t e0 = s.a0[size_t(i)], n = s.a0[size_t(i) + 1] - e0;
                if (s.op[size_t(i)] == T_REF) work.push_back(s.aux[size_t(i)]);
                for (int32_t q = e0; q < e0 + n; ++q) {
                    int32_t a = s.args[size_t(q)];
                    if (a >= s.n_var || vmark[size_t(a)] == tick || !edge_has_deriv(s.op[size_t(i)], q - e0, n)) continue;
                    if (q >= lin_from) {
                        lin.push_back(a);
                    } else {
                        vmark[size_t(a)] = tick;
                        tree.push_back(a);
                    }
                }
            }
        };
        const Seg& g = s.dv[size_t(k)];
        int32_t last = g.end - 1;  // the T_LIN entry: operand 0 may be the tree, the rest are linear terms
        int32_t lin_from = s.a0[size_t(last)] + (s.m->defvars[size_t(k)].root >= 0 ? 1 : 0);
        take_vars(g, lin_from);
        dmark[size_t(k)] = tick;
        while (!work.empty() && !too_big) {
            int32_t j = work.back();
            work.pop_back();
            if (dmark[size_t(j)] == tick) continue;
            dmark[size_t(j)] = tick;
            take_vars(s.dv[size_t(j)], INT32_MAX);
            if (tree.size() * tree.size() > kDvBlockMax) too_big = true;
        }
        // Linear terms that are not also tree variables, once each.
        size_t nl = 0;
        for (int32_t a : lin)
            if (vmark[size_t(a)] != tick) {
                vmark[size_t(a)] = tick;
                lin[nl++] = a;
            }
        lin.resize(nl);
        if (too_big || tree.size() * (tree.size() + lin.size()) > kDvBlockMax) continue;
        for (size_t u = 0; u < tree.size(); ++u) {
            for (size_t w = u; w < tree.size(); ++w) b.pair(tree[u], tree[w]);
            for (int32_t l : lin) b.pair(tree[u], l);
        }
    }
}

void add_seg_nodes(const EvalState& s, HesPlan& p, const Seg& g, int32_t seg) {
    int32_t b = int32_t(p.order.size());
    for (int32_t i = g.end - 1; i >= g.begin; --i)
        if (s.active[size_t(i)]) p.order.push_back(i);
    p.runs.push_back(HesPlan::Run{seg, b, int32_t(p.order.size())});
}

}  // namespace

HesPlan* get_plan(EvalState& s, int32_t objsel, bool ycon) {
    for (auto& q : s.plans)
        if (q->objsel == objsel && q->ycon == ycon) return q.get();
    auto up = std::make_unique<HesPlan>();
    HesPlan& p = *up;
    p.objsel = objsel;
    p.ycon = ycon;

    std::vector<uint8_t> want(size_t(s.ncom), 0);
    auto take = [&](int32_t f) {
        const Seg& g = s.fn[size_t(f)];
        if (g.root < s.E0) return;  // no expression, a constant or a variable
        add_seg_nodes(s, p, g, f);
        for (int32_t i = g.begin; i < g.end; ++i)
            if (s.active[size_t(i)] && s.op[size_t(i)] == T_REF) want[size_t(s.aux[size_t(i)])] = 1;
    };
    if (ycon)
        for (int32_t i = 0; i < s.n_con; ++i) take(i);
    for (int32_t j = 0; j < s.n_obj; ++j)
        if (objsel == -1 || objsel == j) take(s.n_con + j);
    for (int32_t r = s.ncom - 1; r >= 0; --r) {
        int32_t k = s.by_rank[size_t(r)];
        if (!want[size_t(k)]) continue;
        const Seg& g = s.dv[size_t(k)];
        add_seg_nodes(s, p, g, -1 - k);
        for (int32_t i = g.begin; i < g.end; ++i)
            if (s.active[size_t(i)] && s.op[size_t(i)] == T_REF) want[size_t(s.aux[size_t(i)])] = 1;
    }

    Builder b(s, p, p.order.size() * 2 + 16);
    p.opbeg.reserve(p.order.size() + 1);
    for (int32_t i : p.order) {
        p.opbeg.push_back(int32_t(p.ops.size()));
        b.eliminate(i);
    }
    p.opbeg.push_back(int32_t(p.ops.size()));
    add_dv_blocks(s, want, b);
    p.npairs = int32_t(b.lo.size());
    for (int32_t q = 0; q < p.npairs; ++q) {
        if (b.lo[size_t(q)] < s.n_var && b.hi[size_t(q)] < s.n_var) {
            p.leaf_pair.push_back(q);
            p.leaf_lo.push_back(b.lo[size_t(q)]);
            p.leaf_hi.push_back(b.hi[size_t(q)]);
        }
    }
    p.W.assign(size_t(p.npairs), 0.0);
    p.ops.shrink_to_fit();
    s.plans.push_back(std::move(up));
    return s.plans.back().get();
}

}  // namespace narvel
