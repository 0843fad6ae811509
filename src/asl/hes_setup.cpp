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

// A pair of slots as one key (lower slot first), and its hash.
uint64_t pair_key(int32_t a, int32_t b) {
    uint32_t x = uint32_t(a), y = uint32_t(b);
    if (x > y) std::swap(x, y);
    return (uint64_t(x) << 32) | y;
}
size_t pair_hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return size_t(k);
}

// Open-addressing map from a node pair to its W slot, or to its
// provisional id (an occurrence, see Builder); used only for pairs of two
// nodes that both have many partners.
class PairMap {
public:
    PairMap() : keys_(1024, kEmpty), vals_(1024, -1) {}
    int32_t find(int32_t a, int32_t b) const {
        uint64_t key = pair_key(a, b);
        size_t mask = keys_.size() - 1;
        for (size_t h = pair_hash(key) & mask; keys_[h] != kEmpty; h = (h + 1) & mask)
            if (keys_[h] == key) return vals_[h];
        return -1;
    }
    void add(int32_t a, int32_t b, int32_t id) {
        if (2 * (count_ + 1) > keys_.size()) grow();
        uint64_t key = pair_key(a, b);
        size_t mask = keys_.size() - 1, h = pair_hash(key) & mask;
        while (keys_[h] != kEmpty) {
            if (keys_[h] == key) return;
            h = (h + 1) & mask;
        }
        keys_[h] = key;
        vals_[h] = id;
        ++count_;
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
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
            size_t h = pair_hash(ok[q]) & mask;
            while (keys_[h] != kEmpty) h = (h + 1) & mask;
            keys_[h] = ok[q];
            vals_[h] = ov[q];
        }
    }
    std::vector<uint64_t> keys_;
    std::vector<int32_t> vals_;
    size_t count_ = 0;
};

// The pairs found so far: per node a list of its pairs (found by scanning
// the shorter list, or through the map when both nodes have many). While
// nodes are eliminated, a new pair of two variables that both have many (a
// dense row) is written down as an occurrence, under a provisional id, and
// goes into the map only when met again: most such pairs are met once, and
// the map stays small; a product's pair of two such variables is one at
// once (create_target). number_leaves numbers them at the end.
struct Builder {
    static constexpr int32_t kScan = 16;
    // A pair (slots lo <= hi) and the next pairs of each of its nodes;
    // a node's head of its list, partners but itself, its pair with itself.
    // Each in one place: the scans follow the lists through memory.
    struct Link {
        int32_t lo, hi, nlo, nhi;
    };
    // seed: until the node is eliminated, the one seed that reaches it and
    // may be folded into it (its index), kNone, or kMany (more than one
    // adjoint, or a seed that may not be folded); kDone once eliminated.
    struct NodeRec {
        static constexpr int32_t kNone = -1, kMany = -2, kDone = -3;
        int32_t head = -1, deg = 0, diag = -1, seed = kNone;
    };
    EvalState& s;
    HesPlan& p;
    PairMap map;
    BigVec<Link> links;      // per pair
    BigVec<NodeRec> nodes;   // per node
    BigVec<int32_t> local;   // per tape entry: its node, or -1
    BigVec<int32_t> occ_lo, occ_hi;  // per occurrence of a pair of two variables of dense rows
    // After the elimination (the elements' entries, the dense blocks) every
    // new pair is listed: those name the same pairs many times over, with
    // no operation each.
    bool list_all = false;
    // The latest occurrences, by hash: a pair met again while its
    // occurrence is here goes into the map with that occurrence's id. The
    // table starts small and is made anew, twice the size, as occurrences
    // outgrow it.
    struct Recent {
        uint64_t key;
        int32_t id;
    };
    static constexpr size_t kRecentMin = size_t(1) << 10, kRecentMax = size_t(1) << 14;
    std::vector<Recent> recent;

    // Its storage freed once the plan's pairs are numbered: the plan's last
    // arrays and the output's structure then take its pages, which are
    // resident already (fresh pages cost far more).
    void release() {
        BigVec<Link>().swap(links);
        BigVec<NodeRec>().swap(nodes);
        BigVec<int32_t>().swap(local);
        BigVec<int32_t>().swap(occ_lo);
        BigVec<int32_t>().swap(occ_hi);
        std::vector<Recent>().swap(recent);
        map = PairMap();
    }

    Builder(EvalState& st, HesPlan& pl) : s(st), p(pl), local(st.tape.op.size(), -1) {
        nodes.resize(size_t(st.tape.n_var) + pl.order.size());
        for (size_t q = 0; q < pl.order.size(); ++q) local[size_t(pl.order[q])] = st.tape.n_var + int32_t(q);
    }

    // Nodes: the variables, then the plan's kept entries.
    size_t nid(int32_t slot) const { return slot < s.tape.n_var ? size_t(slot) : size_t(local[size_t(slot - s.tape.E0)]); }
    NodeRec& node(int32_t slot) { return nodes[nid(slot)]; }
    int32_t other(int32_t q, int32_t x) const {
        const Link& k = links[size_t(q)];
        return k.lo == x ? k.hi : k.lo;
    }
    int32_t next(int32_t q, int32_t x) const {
        const Link& k = links[size_t(q)];
        return k.lo == x ? k.nlo : k.nhi;
    }

    // A new pair of slots a and b (records na and nb).
    int32_t create(int32_t a, int32_t b, NodeRec& na, NodeRec& nb) {
        const int32_t id = int32_t(links.size());
        const bool al = a <= b;
        const int32_t l = al ? a : b, h = al ? b : a;
        NodeRec& nl = al ? na : nb;
        Link k{l, h, nl.head, -1};
        nl.head = id;
        if (h != l) {  // deg counts partners other than the node itself
            NodeRec& nh = al ? nb : na;
            ++nl.deg;
            k.nhi = nh.head;
            nh.head = id;
            ++nh.deg;
        }
        links.push_back(k);
        return id;
    }

    void promote(int32_t x) {
        for (int32_t q = node(x).head; q >= 0; q = next(q, x)) {
            int32_t y = other(q, x);
            if (y != x && node(y).deg > kScan) map.add(x, y, q);
        }
    }

    // Occurrence q's provisional id (below -1, which no target is).
    static constexpr int32_t occurrence_id(size_t q) { return -2 - int32_t(q); }
    static constexpr size_t occurrence(int32_t id) { return size_t(-2 - id); }
    // A new occurrence of the pair of variables a and b: its id.
    int32_t new_occurrence(int32_t a, int32_t b) {
        occ_lo.push_back(std::min(a, b));
        occ_hi.push_back(std::max(a, b));
        return occurrence_id(occ_lo.size() - 1);
    }

    int32_t pair(int32_t a, int32_t b) {
        NodeRec& na = node(a);
        if (a == b) {
            if (na.diag < 0) na.diag = create(a, a, na, na);
            return na.diag;
        }
        NodeRec& nb = node(b);
        const bool ax = na.deg <= nb.deg;
        const int32_t x = ax ? a : b, y = ax ? b : a;
        if ((ax ? na.deg : nb.deg) <= kScan) {
            for (int32_t q = (ax ? na : nb).head; q >= 0;) {
                const Link& k = links[size_t(q)];
                if (k.lo == x) {
                    if (k.hi == y) return q;
                    q = k.nlo;
                } else {
                    if (k.lo == y) return q;
                    q = k.nhi;
                }
            }
        } else {
            int32_t q = map.find(a, b);
            if (q != -1) return q;  // a listed pair, or one met again as an occurrence
            // Both have many partners, and every listed pair of two such is
            // in the map: no list holds this one yet.
            if (!list_all && a < s.tape.n_var && b < s.tape.n_var) {
                if (recent.size() < kRecentMax && occ_lo.size() >= recent.size())
                    recent.assign(recent.empty() ? kRecentMin : 2 * recent.size(), Recent{~uint64_t(0), -1});
                const uint64_t key = pair_key(a, b);
                Recent& r = recent[pair_hash(key) & (recent.size() - 1)];
                if (r.key == key) {  // met again: from now on through the map
                    map.add(a, b, r.id);
                    return r.id;
                }
                r = Recent{key, new_occurrence(a, b)};
                return r.id;
            }
        }
        const int32_t id = create(a, b, na, nb);
        if (na.deg > kScan && nb.deg > kScan) map.add(a, b, id);
        if (na.deg == kScan + 1) promote(a);
        if (nb.deg == kScan + 1) promote(b);
        return id;
    }

    // Variables a and b as a constant create's target, and nothing else
    // (pairs of variables are never sources). Where both have many partners,
    // an occurrence without a lookup, which would miss most of the time.
    int32_t create_target(int32_t a, int32_t b) {
        if (a != b && node(a).deg > kScan && node(b).deg > kScan) return new_occurrence(a, b);
        return pair(a, b);
    }

    // The Hessian's structure: the listed pairs of two variables, then the
    // other pairs of the occurrences, each once (after the other pairs, in
    // the order they first occur, which the replay's writes follow); the
    // provisional ids in the operations and in pw replaced.
    void number_leaves(std::vector<int32_t>& pw) {
        const size_t nv = size_t(s.tape.n_var), n = occ_lo.size();
        const int32_t base = int32_t(links.size());
        size_t nlisted = 0;
        for (const Link& k : links) nlisted += k.hi < s.tape.n_var;  // lo <= hi
        p.leaf_pair.reserve(nlisted + n);
        p.leaf_lo.reserve(nlisted + n);
        p.leaf_hi.reserve(nlisted + n);
        for (int32_t q = 0; q < base; ++q) {
            const Link& k = links[size_t(q)];
            if (k.hi < s.tape.n_var) {
                p.leaf_pair.push_back(q);
                p.leaf_lo.push_back(k.lo);
                p.leaf_hi.push_back(k.hi);
            }
        }
        p.npairs = base;
        if (n == 0) return;
        const size_t m = n + nlisted;
        // An occurrence's id: its listed pair's (a pair first met as an
        // occurrence can be listed too, after the elimination), or one given
        // at its first occurrence.
        std::vector<uint32_t> id(n);
        auto new_leaf = [&](size_t q) {
            p.leaf_pair.push_back(p.npairs);
            p.leaf_lo.push_back(occ_lo[q]);
            p.leaf_hi.push_back(occ_hi[q]);
            return p.npairs++;
        };
        if (nv * nv <= 4 * m) {  // few variables, many pairs: a table of them all
            std::vector<int32_t> at(nv * nv, -1);
            for (size_t e = 0; e < nlisted; ++e) at[size_t(p.leaf_lo[e]) * nv + size_t(p.leaf_hi[e])] = p.leaf_pair[e];
            for (size_t q = 0; q < n; ++q) {
                int32_t& f = at[size_t(occ_lo[q]) * nv + size_t(occ_hi[q])];
                if (f < 0) f = new_leaf(q);
                id[q] = uint32_t(f);
            }
        } else {
            sorted_ids(n, nlisted, id, new_leaf);
        }
        const auto fix = [&](int32_t& t) {
            if (t < -1) t = int32_t(id[occurrence(t)]);
        };
        for (HesCreate& c : p.kcre) fix(c.t);
        for (HesCreate& c : p.hcre) fix(c.t);
        for (HesOp& h : p.push1) fix(h.t);
        for (HesOp& h : p.push2) fix(h.t);
        for (int32_t& t : pw) fix(t);
    }

    // The occurrences' ids through a sort of the occurrences (e < n) and the
    // listed pairs (e - n): counting sort by row, then stably by column,
    // equal pairs side by side.
    template <class NewLeaf>
    void sorted_ids(size_t n, size_t nlisted, std::vector<uint32_t>& id, NewLeaf& new_leaf) {
        const size_t nv = size_t(s.tape.n_var), m = n + nlisted;
        const auto lo = [&](size_t e) { return size_t(e < n ? occ_lo[e] : p.leaf_lo[e - n]); };
        const auto hi = [&](size_t e) { return size_t(e < n ? occ_hi[e] : p.leaf_hi[e - n]); };
        std::vector<uint32_t> by_row(m), by_col(m);
        std::vector<int32_t> cnt(nv + 1, 0);
        for (size_t e = 0; e < m; ++e) ++cnt[lo(e) + 1];
        for (size_t j = 0; j < nv; ++j) cnt[j + 1] += cnt[j];
        for (size_t e = 0; e < m; ++e) by_row[size_t(cnt[lo(e)]++)] = uint32_t(e);
        std::fill(cnt.begin(), cnt.end(), 0);
        for (size_t e = 0; e < m; ++e) ++cnt[hi(e) + 1];
        for (size_t j = 0; j < nv; ++j) cnt[j + 1] += cnt[j];
        for (const uint32_t e : by_row) by_col[size_t(cnt[hi(e)]++)] = e;
        // Each entry's run of equal pairs (in by_row's room); a run's id:
        // its listed pair's, or one given at its first occurrence.
        std::vector<uint32_t>& run = by_row;
        uint32_t nrun = 0;
        for (size_t r = 0; r < m; ++r) {
            const uint32_t e = by_col[r], e0 = by_col[r > 0 ? r - 1 : 0];
            if (r > 0 && (lo(e) != lo(e0) || hi(e) != hi(e0))) ++nrun;
            run[e] = nrun;
        }
        std::vector<int32_t>& id_of_run = cnt;
        id_of_run.assign(size_t(nrun) + 1, -1);
        for (size_t e = n; e < m; ++e) id_of_run[run[e]] = p.leaf_pair[e - n];
        for (size_t q = 0; q < n; ++q) {
            int32_t& f = id_of_run[run[q]];
            if (f < 0) f = new_leaf(q);
            id[q] = uint32_t(f);
        }
    }

    // The node being eliminated: its second partial is the constant hval
    // (a^2, a*b: folded into its creates) when konst_h.
    bool konst_h = false;
    double hval = 0;

    // One operation, straight into the replay's list of its kind.
    void op(int32_t t, int32_t src, int32_t a, int32_t b, double c) {
        if (a < 0) {
            if (konst_h)
                p.kcre.push_back(HesCreate{t, -1, c * hval});
            else
                p.hcre.push_back(HesCreate{t, src, c});
        } else if (b < 0) {
            p.push1.push_back(HesOp{t, src, a, b, c});
        } else {
            p.push2.push_back(HesOp{t, src, a, b, c});
        }
    }

    // Eliminates node order[q] over its np operands E, operand E[x] from
    // the node's operand position from[x].
    void eliminate(int32_t q, const HesEff* E, const int32_t* from, size_t np) {
        const int32_t i = p.order[size_t(q)];
        const int32_t si = s.tape.E0 + i;

        int32_t diag = -1;
        for (int32_t r = node(si).head; r >= 0;) {
            int32_t o = other(r, si);
            int32_t nxt = next(r, si);
            if (o == si) {
                diag = r;
            } else if (node(o).seed != NodeRec::kDone) {
                for (size_t k = 0; k < np; ++k) {
                    int32_t t = pair(E[k].slot, o);
                    op(t, r, E[k].edge, -1, (E[k].slot == o ? 2 : 1) * E[k].c);
                }
            }
            r = nxt;
        }
        if (diag >= 0) {
            for (size_t k = 0; k < np; ++k)
                for (size_t l = k; l < np; ++l) {
                    int32_t t = pair(E[k].slot, E[l].slot);
                    op(t, diag, E[k].edge, E[l].edge, (k < l && E[k].slot == E[l].slot ? 2 : 1) * E[k].c * E[l].c);
                }
        }
        // Second partials (hh indices: unary 0; binary (0,0) 0, (0,1) 1, (1,1) 2;
        // dense (k,l), k <= l: k + l(l+1)/2) over the operands that come from
        // those operand positions.
        int32_t ho = s.tape.hoff[size_t(i)];
        if (ho < 0) return;
        auto create = [&](int32_t k, int32_t l, int32_t hidx) {
            for (size_t x = 0; x < np; ++x) {
                if (from[x] != k) continue;
                for (size_t y = k == l ? x : 0; y < np; ++y) {
                    if (from[y] != l) continue;
                    bool dbl = (k < l || x < y) && E[x].slot == E[y].slot;
                    op(pair(E[x].slot, E[y].slot), ho + hidx, -1, -1, (dbl ? 2 : 1) * E[x].c * E[y].c);
                }
            }
        };
        switch (op_info(s.tape.op[size_t(i)]).hess) {
        case Hess::product: create(0, 1, 1); break;
        case Hess::quotient: create(0, 1, 1); create(1, 1, 2); break;
        case Hess::full: create(0, 0, 0); create(0, 1, 1); create(1, 1, 2); break;
        case Hess::second: create(1, 1, 0); break;
        case Hess::dense:
            // Every pair of operands, each pair once.
            for (size_t x = 0; x < np; ++x)
                for (size_t y = x; y < np; ++y) {
                    const int32_t k = std::min(from[x], from[y]), l = std::max(from[x], from[y]);
                    const bool dbl = x < y && E[x].slot == E[y].slot;
                    op(pair(E[x].slot, E[y].slot), ho + k + l * (l + 1) / 2, -1, -1, (dbl ? 2 : 1) * E[x].c * E[y].c);
                }
            break;
        default: create(0, 0, 0); break;
        }
    }
};

// An entry that keeps its operands' values affine (a reference: when its
// defined variable is affine).
bool affine_entry(const Tape& t, int32_t i, const std::vector<uint8_t>& nonlin) {
    const int32_t* a = t.args.data() + t.a0[size_t(i)];
    switch (op_info(t.op[size_t(i)]).linear) {
    case Linear::yes: return t.op[size_t(i)] != op::ref || !nonlin[size_t(t.aux[size_t(i)])];
    case Linear::const_factor: return t.is_const(a[0]) || t.is_const(a[1]);
    case Linear::const_divisor: return t.is_const(a[1]);
    default: return false;
    }
}

}  // namespace

// The ASL takes the Hessian of a nonlinear defined variable as a dense
// block: the variables of its expression (through nested defined
// variables) against those plus its linear terms. The structure lists the
// same entries (zeros where the true second derivative vanishes), as long
// as a block stays small; beyond that only the true structure is kept.
namespace {
constexpr size_t kDvBlockMax = 10000;
// A block of more than kBlockVars variables is never listed, so no set
// larger than that is kept.
constexpr size_t kBlockVars = 100;
static_assert(kBlockVars * kBlockVars == kDvBlockMax);
}  // namespace

DvBlocks::DvBlocks(const EvalState& s) : s_(s), nonlin_(size_t(s.tape.ncom), 0), vmark_(size_t(s.tape.n_var), 0) {
    const Tape& t = s.tape;
    const int32_t ncom = t.ncom;
    for (int32_t r = 0; r < ncom; ++r) {
        int32_t k = t.by_rank[size_t(r)];
        const Seg& g = t.dv[size_t(k)];
        for (int32_t i = g.begin; i < g.end && !nonlin_[size_t(k)]; ++i)
            if (t.active[size_t(i)] && !affine_entry(t, i, nonlin_)) nonlin_[size_t(k)] = 1;
        for (int32_t q = g.ref_b; q < g.ref_e; ++q) {
            const DvRef& d = t.refs[size_t(q)];
            if (d.active && nonlin_[size_t(d.dv)]) nonlin_[size_t(k)] = 1;
        }
    }
    // Every variable a defined variable reaches along derivative-carrying
    // edges, its linear terms and nested defined variables included; made in
    // rank order, so the sets of nested ones are ready. -1: too many.
    reach_beg_.assign(size_t(ncom), -1);
    reach_end_.assign(size_t(ncom), -1);
    std::vector<int32_t> tree, lin;
    for (int32_t r = 0; r < ncom; ++r) {
        int32_t j = t.by_rank[size_t(r)];
        tree.clear();
        if (!take_vars(t.dv[size_t(j)], INT32_MAX, tree, lin)) continue;
        reach_beg_[size_t(j)] = int64_t(pool_.size());
        pool_.insert(pool_.end(), tree.begin(), tree.end());
        reach_end_[size_t(j)] = int64_t(pool_.size());
    }
}

// Variables of segment g: those behind operand lin_from.. of an entry go to
// `lin` (the linear terms), the rest and every nested defined variable's
// set to the tree (once each); false when the tree gets too big.
bool DvBlocks::take_vars(const Seg& g, int32_t lin_from, std::vector<int32_t>& tree, std::vector<int32_t>& lin) {
    const Tape& t = s_.tape;
    ++tick_;
    auto add_tree = [&](int32_t a) {
        if (vmark_[size_t(a)] == tick_) return;
        vmark_[size_t(a)] = tick_;
        tree.push_back(a);
    };
    for (int32_t q = g.ref_b; q < g.ref_e; ++q) {
        const DvRef& d = t.refs[size_t(q)];
        if (!d.active) continue;
        if (reach_beg_[size_t(d.dv)] < 0) return false;
        for (int64_t u = reach_beg_[size_t(d.dv)]; u < reach_end_[size_t(d.dv)]; ++u) add_tree(pool_[size_t(u)]);
        if (tree.size() > kBlockVars) return false;
    }
    for (int32_t i = g.begin; i < g.end; ++i) {
        if (!t.active[size_t(i)]) continue;
        int32_t e0 = t.a0[size_t(i)], n = t.a0[size_t(i) + 1] - e0;
        for (int32_t q = e0; q < e0 + n; ++q) {
            int32_t a = t.args[size_t(q)];
            if (a >= t.n_var || !carries_deriv(t.op[size_t(i)], q - e0, n)) continue;
            if (q >= lin_from)
                lin.push_back(a);
            else
                add_tree(a);
        }
        if (tree.size() > kBlockVars) return false;
    }
    return true;
}

bool DvBlocks::block(int32_t k, std::vector<int32_t>& tree, std::vector<int32_t>& lin) {
    const Tape& t = s_.tape;
    tree.clear();
    lin.clear();
    if (!nonlin_[size_t(k)]) return false;
    const Seg& g = t.dv[size_t(k)];
    // The op::lin entry: operand 0 may be the tree, the rest are linear
    // terms; or the expression's own value entry, without linear terms.
    const int32_t last = g.end - 1;
    const int32_t lin_from = t.op[size_t(last)] != op::lin ? INT32_MAX
                                                           : t.a0[size_t(last)] + (t.dv_root(k) >= 0 ? 1 : 0);
    if (!take_vars(g, lin_from, tree, lin)) return false;
    // Linear terms that are not also tree variables, once each.
    size_t nl = 0;
    for (int32_t a : lin)
        if (vmark_[size_t(a)] != tick_) {
            vmark_[size_t(a)] = tick_;
            lin[nl++] = a;
        }
    lin.resize(nl);
    return tree.size() * (tree.size() + lin.size()) <= kDvBlockMax;
}

namespace {

// The blocks of the defined variables in want (but not in skip).
void add_dv_blocks(DvBlocks& bl, const std::vector<uint8_t>& want, const std::vector<uint8_t>& skip, Builder& b) {
    std::vector<int32_t> tree, lin;
    for (int32_t k = 0; k < int32_t(want.size()); ++k) {
        if (!want[size_t(k)] || skip[size_t(k)] || !bl.block(k, tree, lin)) continue;
        for (size_t u = 0; u < tree.size(); ++u) {
            for (size_t w = u; w < tree.size(); ++w) b.pair(tree[u], tree[w]);
            for (int32_t l : lin) b.pair(tree[u], l);
        }
    }
}

// Linear entries with constant partials are folded into their users.
bool folded(const EvalState& s, int32_t i) { return s.tape.fixed[size_t(i)] && s.tape.op[size_t(i)] != op::lin; }

// Operands of a kept node (or of a function's value): through folded
// entries down to kept nodes and variables, with the product of the
// coefficients on the way. `from` records the operand position.
struct Folder {
    const EvalState& s;
    // The folded entries on the way down: the next operand of each (args
    // index e up to end) and its factor.
    struct Frame {
        int32_t e, end;
        double k;
    };
    std::vector<Frame> frames;
    void expand(int32_t edge, int32_t slot, double c, int32_t pos, std::vector<HesEff>& out, std::vector<int32_t>* from) {
        const Tape& t = s.tape;
        if (slot < t.n_var || (slot >= t.E0 && !folded(s, slot - t.E0))) {
            out.push_back(HesEff{edge, slot, c});  // a kept node or a variable: the common case
            if (from) from->push_back(pos);
            return;
        }
        if (slot >= t.E0) expand_folded(edge, slot, c, pos, out, from);  // else a constant
    }
    // A folded entry's operands.
    [[gnu::noinline]] void expand_folded(int32_t edge, int32_t slot, double c, int32_t pos, std::vector<HesEff>& out,
                                         std::vector<int32_t>* from) {
        const Tape& t = s.tape;
        // Depth first, operands in order.
        const int32_t* a0 = t.a0.data();
        const int32_t* args = t.args.data();
        const double* dd = s.point.dd.data();
        frames.clear();
        frames.push_back({a0[slot - t.E0], a0[slot - t.E0 + 1], c});
        while (!frames.empty()) {
            Frame& f = frames.back();
            if (f.e == f.end) {
                frames.pop_back();
                continue;
            }
            const int32_t e = f.e++;
            const int32_t u = args[e];
            const double k = f.k * dd[e];
            if (u >= t.n_var && u < t.E0) continue;  // a constant
            if (u >= t.E0 && folded(s, u - t.E0)) {
                frames.push_back({a0[u - t.E0], a0[u - t.E0 + 1], k});
                continue;
            }
            out.push_back(HesEff{edge, u, k});
            if (from) from->push_back(pos);
        }
    }
};

void add_seg_nodes(const EvalState& s, HesPlan& p, const Seg& g, int32_t seg, Folder& fo) {
    HesPlan::Run r{seg, int32_t(p.order.size()), 0, 0, 0, int32_t(p.seeds.size()), 0, int32_t(p.refs.size()), 0};
    for (int32_t i = g.end - 1; i >= g.begin; --i)
        if (s.tape.active[size_t(i)] && !folded(s, i)) p.order.push_back(i);
    for (int32_t q = g.ref_b; q < g.ref_e; ++q)
        if (s.tape.refs[size_t(q)].active) p.refs.push_back(q);
    r.e = int32_t(p.order.size());
    if (seg >= 0) fo.expand(-1, g.root, 1.0, 0, p.seeds, nullptr);
    r.se = int32_t(p.seeds.size());
    r.re = int32_t(p.refs.size());
    p.runs.push_back(r);
}

// A node of a function without branches whose adjoint is one seed and
// nothing else takes it from the weight directly: a node with nothing but
// constant creates joins a K_SEEDS stretch (the seed's constant folded into
// its creates'), a K_H1 node of one create a K_H1S stretch, any other keeps
// the seed's constant (Step::seed); the seed is dropped. Nodes are
// eliminated after every node above them, so a node's adjoints are all
// known when its turn comes.
struct Seeds {
    using NodeRec = Builder::NodeRec;
    const EvalState& s;
    HesPlan& p;
    Builder& b;  // its node records keep the seeds found

    [[gnu::noinline]] Seeds(const EvalState& st, HesPlan& pl, Builder& bu) : s(st), p(pl), b(bu) {
        for (const HesPlan::Run& r : p.runs) {
            const bool own = r.seg >= 0 && !s.tape.fn[size_t(r.seg)].branches;
            for (int32_t t = r.sb; t < r.se; ++t) {
                const int32_t q = place(p.seeds[size_t(t)].slot);
                if (q < 0) continue;
                int32_t& o = rec(size_t(q)).seed;
                o = o == NodeRec::kNone && own && q >= r.b && q < r.e ? t : NodeRec::kMany;
            }
        }
    }
    int32_t place(int32_t slot) const {  // in the order, or -1
        const int32_t l = slot >= s.tape.E0 ? b.local[size_t(slot - s.tape.E0)] : -1;
        return l >= 0 ? l - s.tape.n_var : -1;
    }
    NodeRec& rec(size_t q) { return b.nodes[size_t(s.tape.n_var) + q]; }
    // An adjoint passed on to the node at slot (a kept node's operand).
    void reached(int32_t slot) {
        if (const int32_t q = place(slot); q >= 0) {
            int32_t& o = rec(size_t(q)).seed;
            if (o != NodeRec::kDone) o = NodeRec::kMany;
        }
    }
    // A node that computes nothing and has nothing but constant creates: a
    // K_CRE1 node, or a K_NONE one (a square or product whose operands reach
    // several variables, (x - y)^2, with no pairs to push).
    // A K_H1 node with one create and nothing else.
    static bool one_hcre(const HesPlan::Step& st, const HesPlan::Step& pv) {
        return st.kind == HesPlan::K_H1 && st.hcre_e == pv.hcre_e + 1 && st.kcre_e == pv.kcre_e &&
               st.adj_e == pv.adj_e && st.push1_e == pv.push1_e && st.push2_e == pv.push2_e;
    }
    // A node with nothing but constant creates, just made (its creates the
    // last ones, after the last step's), before its step: with a seed that
    // may be folded, folded into the creates, the node joining the K_SEEDS
    // stretch before it in its run or starting one, without a step of its
    // own. False: no such seed, nothing done.
    bool fold_creates(size_t q, const HesPlan::Run& r) {
        const int32_t t = rec(q).seed;
        if (t < 0) return false;
        HesEff& e = p.seeds[size_t(t)];
        for (size_t k = size_t(p.steps.back().kcre_e); k < p.kcre.size(); ++k) p.kcre[k].c *= e.c;
        e.slot = -1;  // dropped
        HesPlan::Step& pv = p.steps.back();
        if (pv.kind == HesPlan::K_SEEDS && int32_t(p.steps.size()) - 1 >= r.tb)
            pv.kcre_e = int32_t(p.kcre.size());
        else
            p.steps.push_back(HesPlan::Step{-1, HesPlan::K_SEEDS, pv.adj_e, int32_t(p.kcre.size()), int32_t(p.hcre.size()),
                                            pv.push1_e, pv.push2_e, -1});
        return true;
    }
    // Node q's step, the last one, with its seed folded where it may be.
    void settle(size_t q, const HesPlan::Run& r) {
        if (const int32_t t = rec(q).seed; t >= 0) fold(t, r);
    }
    [[gnu::noinline]] void fold(int32_t t, const HesPlan::Run& r) {
        HesEff& e = p.seeds[size_t(t)];
        const double c = e.c;
        e.slot = -1;  // dropped
        const size_t n = p.steps.size();
        HesPlan::Step &st = p.steps[n - 1], &pv = p.steps[n - 2];
        const bool in_run = int32_t(n) - 2 >= r.tb;  // pv is a step of this run
        if (one_hcre(st, pv)) {
            HesCreate& h = p.hcre.back();
            h.h = st.i;
            h.c *= c;
            join(st, pv, HesPlan::K_H1S, in_run);
        } else {
            st.seed = int32_t(p.seedc.size());
            p.seedc.push_back(c);
        }
    }
    // The last step st, a node's, joins the stretch of that kind before it
    // (pv, in the node's run) or becomes one.
    void join(HesPlan::Step& st, HesPlan::Step& pv, int32_t kind, bool in_run) {
        if (pv.kind == kind && in_run) {
            pv.kcre_e = st.kcre_e;
            pv.hcre_e = st.hcre_e;
            p.steps.pop_back();
        } else {
            st.i = -1;
            st.kind = kind;
        }
    }
    // The seeds that were not dropped, run by run.
    [[gnu::noinline]] void compact() {
        int32_t n = 0;
        for (HesPlan::Run& r : p.runs) {
            const int32_t sb = n;
            for (int32_t t = r.sb; t < r.se; ++t)
                if (p.seeds[size_t(t)].slot >= 0) p.seeds[size_t(n++)] = p.seeds[size_t(t)];
            r.sb = sb;
            r.se = n;
        }
        p.seeds.resize(size_t(n));
    }
};

// The replay makes the first partials of nodes with a constant second
// partial itself (K_SQR, K_MUL): a^2 and a*b must be the only such operators.
constexpr bool constant_second_is_sqr_or_mul() {
    for (int32_t c = 0; c < op::kCount; ++c)
        if (rule_traits(c).constant_second && c != op::sqr && c != op::mul) return false;
    return rule_traits(op::sqr).constant_second && rule_traits(op::mul).constant_second;
}
static_assert(constant_second_is_sqr_or_mul());

// The replay's form of the plan: per node its kind and the ends of its
// lists, split by operation (Builder::op) so that a replay dispatches once
// per node. Operands that are variables get no adjoint (nothing is below
// them). Node q's operations are made between begin_step and end_step.
void begin_step(const EvalState& s, HesPlan& p, Builder& b, size_t q) {
    const int32_t i = p.order[q];
    // Second partials that are constants: a^2 (2) and a*b (1 across).
    const RuleTraits& rt = rule_traits(s.tape.op[size_t(i)]);
    b.konst_h = !s.tape.fixed[size_t(i)] && rt.constant_second;
    b.hval = rt.second;
}

void end_step(const EvalState& s, HesPlan& p, const Builder& b, size_t q, const std::vector<HesEff>& effs,
              Seeds& sd, const HesPlan::Run& r) {
    const int32_t i = p.order[q], op = s.tape.op[size_t(i)];
    const RuleTraits& rt = rule_traits(op);
    const size_t adj_b = p.adj_effs.size();
    for (const HesEff& e : effs)
        if (e.slot >= s.tape.E0) {
            p.adj_effs.push_back(e);
            sd.reached(e.slot);
        }
    const HesPlan::Step& pv = p.steps.back();
    const bool need_d = p.adj_effs.size() > adj_b || p.push1.size() > size_t(pv.push1_e) || p.push2.size() > size_t(pv.push2_e);
    int32_t kind;
    if (s.tape.fixed[size_t(i)])
        kind = HesPlan::K_NONE;
    else if (b.konst_h)
        kind = !need_d ? HesPlan::K_NONE : op == op::sqr ? HesPlan::K_SQR : HesPlan::K_MUL;
    else if (!need_d && rt.second_from_value)
        kind = HesPlan::K_H1;
    else
        kind = HesPlan::K_GEN;
    const bool only_kcre = kind == HesPlan::K_NONE && !need_d && p.hcre.size() == size_t(pv.hcre_e);
    if (only_kcre && sd.fold_creates(q, r)) return;
    if (only_kcre && p.kcre.size() == size_t(pv.kcre_e) + 1) kind = HesPlan::K_CRE1;
    p.steps.push_back(HesPlan::Step{i, kind, int32_t(p.adj_effs.size()), int32_t(p.kcre.size()), int32_t(p.hcre.size()),
                                    int32_t(p.push1.size()), int32_t(p.push2.size()), -1});
    sd.settle(q, r);
}

// An operand that is one variable times a constant: a variable, or a
// folded entry over one variable and constants (c*x, -x), with the factor
// Folder::expand finds for it. False: anything else.
bool one_variable(const EvalState& s, int32_t slot, int32_t& var, double& c) {
    const Tape& t = s.tape;
    if (slot < t.n_var) {
        var = slot;
        c = 1.0;
        return true;
    }
    if (slot < t.E0 || !folded(s, slot - t.E0)) return false;
    var = -1;
    for (int32_t e = t.a0[size_t(slot - t.E0)]; e < t.a0[size_t(slot - t.E0) + 1]; ++e) {
        const int32_t u = t.args[size_t(e)];
        if (t.is_const(u)) continue;
        if (u >= t.n_var || var >= 0) return false;
        var = u;
        c = s.point.dd[size_t(e)];
    }
    return var >= 0;
}

// The variables and kept nodes behind an operand, through folded entries,
// with the factors and in the order Folder::expand finds them: (x - y),
// 2*x + 3*y, x1 - x0^2. False: more than kFlatMax of them, or folded
// entries nested deeper than kFlatDepth.
struct FlatOperand {
    static constexpr int32_t kFlatMax = 16, kFlatDepth = 8;
    int32_t n = 0;
    int32_t slot[kFlatMax];
    double c[kFlatMax];
    bool take(const EvalState& s, int32_t u, double k, int32_t depth) {
        const Tape& t = s.tape;
        if (u >= t.n_var && u < t.E0) return true;  // a constant
        if (u < t.n_var || !folded(s, u - t.E0)) {
            if (n == kFlatMax) return false;
            slot[n] = u;
            c[n++] = k;
            return true;
        }
        if (depth == kFlatDepth) return false;
        for (int32_t e = t.a0[size_t(u - t.E0)]; e < t.a0[size_t(u - t.E0) + 1]; ++e)
            if (!take(s, t.args[size_t(e)], k * s.point.dd[size_t(e)], depth + 1)) return false;
        return true;
    }
};

// A square or product of such operands, no pair reaching it: the creates
// eliminate() makes for it (pairs in its order, factors as it forms them),
// and the adjoints end_step() passes on to its kept nodes, without their
// general passes. Its step's kind: K_NONE or K_CRE1 over variables only,
// else K_SQR or K_MUL; -1 when it is not such a node (nothing done). Out
// of line: the set-up of models without such nodes stays as fast.
[[gnu::noinline]] int32_t product_of_flat(const EvalState& s, HesPlan& p, Builder& b, Seeds& sd, int32_t i, double second) {
    const Tape& t = s.tape;
    const int32_t e0 = t.a0[size_t(i)];
    const int32_t* a = t.args.data() + e0;
    const bool sqr = t.op[size_t(i)] == op::sqr;
    FlatOperand x, y;
    if (!x.take(s, a[0], 1.0, 0) || x.n == 0) return -1;
    if (!sqr && (!y.take(s, a[1], 1.0, 0) || y.n == 0)) return -1;
    const size_t kcre_b = p.kcre.size();
    auto cre = [&](int32_t u, int32_t v, bool dbl, double cu, double cv) {
        const int32_t tgt = b.pair(u, v);
        p.kcre.push_back(HesCreate{tgt, -1, (dbl ? 2 : 1) * cu * cv * second});
    };
    if (sqr) {
        for (int32_t k = 0; k < x.n; ++k)
            for (int32_t l = k; l < x.n; ++l) cre(x.slot[k], x.slot[l], k < l && x.slot[k] == x.slot[l], x.c[k], x.c[l]);
    } else {
        for (int32_t k = 0; k < x.n; ++k)
            for (int32_t l = 0; l < y.n; ++l) cre(x.slot[k], y.slot[l], x.slot[k] == y.slot[l], x.c[k], y.c[l]);
    }
    const size_t adj_b = p.adj_effs.size();
    auto pass_on = [&](const FlatOperand& f, int32_t edge) {
        for (int32_t k = 0; k < f.n; ++k)
            if (f.slot[k] >= t.E0) {
                p.adj_effs.push_back(HesEff{edge, f.slot[k], f.c[k]});
                sd.reached(f.slot[k]);
            }
    };
    pass_on(x, e0);
    if (!sqr) pass_on(y, e0 + 1);
    if (p.adj_effs.size() > adj_b) return sqr ? HesPlan::K_SQR : HesPlan::K_MUL;
    return p.kcre.size() == kcre_b + 1 ? HesPlan::K_CRE1 : HesPlan::K_NONE;
}

// Node order[q] when no pair reaches it and it is a function of variables
// (times constants) of one of two kinds, as the terms of sums and the
// functions of separable models are: a square or a product (one create
// with a constant second partial), or an operator with one operand that
// carries a derivative and one second partial (sin x, exp(c*x), x^k).
// Squares and products of linear forms ((x - y)^2, (x1 - x0^2)^2) take
// theirs from product_of_flat. Its creates and its step are the
// ones eliminate() and end_step() make, without their general passes.
// False: not such a node, nothing done.
bool node_of_variables(const EvalState& s, HesPlan& p, Builder& b, size_t q, Seeds& sd, const HesPlan::Run& r) {
    const Tape& t = s.tape;
    const int32_t i = p.order[q], o = t.op[size_t(i)];
    const int32_t e0 = t.a0[size_t(i)], n = t.a0[size_t(i) + 1] - e0, ho = t.hoff[size_t(i)];
    const RuleTraits& rt = rule_traits(o);
    const OperandRange dk = deriv_operands(o, n);
    const bool product = o == op::sqr || o == op::mul;
    const Hess h = op_info(o).hess;
    const bool single = !product && dk.k1 == dk.k0 + 1 &&
                        ((h == Hess::one && dk.k0 == 0) || (h == Hess::second && dk.k0 == 1));
    if ((!product && !single) || t.fixed[size_t(i)] || ho < 0) return false;
    Builder::NodeRec& nd = b.node(t.E0 + i);
    if (nd.head >= 0) return false;  // pairs to push on: the general step
    const int32_t* a = t.args.data() + e0;
    int32_t x, y;
    double cx, cy;
    int32_t kind;
    if (!one_variable(s, a[dk.k0], x, cx) || (o == op::mul && !one_variable(s, a[1], y, cy))) {
        if (!product) return false;
        kind = product_of_flat(s, p, b, sd, i, rt.second);
        if (kind < 0) return false;
    } else if (product) {
        if (o != op::mul) {  // one operand: sqr's operand 1 is its exponent
            y = x;
            cy = cx;
        }
        const double dbl = o == op::mul && x == y ? 2.0 : 1.0;  // x*x: its cross partial counts twice
        p.kcre.push_back(HesCreate{b.create_target(x, y), -1, dbl * cx * cy * rt.second});
        kind = HesPlan::K_CRE1;
    } else {
        p.hcre.push_back(HesCreate{b.pair(x, x), ho, cx * cx});
        kind = rt.second_from_value ? HesPlan::K_H1 : HesPlan::K_GEN;
    }
    // Most terms of sums: constant creates whose node's adjoint is a seed.
    if ((kind == HesPlan::K_CRE1 || kind == HesPlan::K_NONE) && sd.fold_creates(q, r)) {
        nd.seed = Builder::NodeRec::kDone;
        return true;
    }
    HesPlan::Step& st = p.steps.emplace_back();
    const HesPlan::Step& pv = p.steps[p.steps.size() - 2];
    st = HesPlan::Step{i, kind, int32_t(p.adj_effs.size()), int32_t(p.kcre.size()), int32_t(p.hcre.size()), pv.push1_e, pv.push2_e, -1};
    sd.settle(q, r);
    nd.seed = Builder::NodeRec::kDone;
    return true;
}

}  // namespace

HesPlan* get_plan(EvalState& s, int32_t objsel, bool ycon) {
    for (auto& q : s.hes.plans)
        if (q->objsel == objsel && q->ycon == ycon) return q.get();
    auto up = std::make_unique<HesPlan>();
    HesPlan& p = *up;
    p.objsel = objsel;
    p.ycon = ycon;

    // The functions taken; those that read shared defined variables have
    // element Hessians (ElemPlan) where they fit and win, the rest edge
    // pushing.
    const Tape& t = s.tape;
    const int32_t nf = t.n_con + t.n_obj;
    std::vector<int32_t> fns, cands;
    if (ycon)
        for (int32_t i = 0; i < t.n_con; ++i) fns.push_back(i);
    for (int32_t j = 0; j < t.n_obj; ++j)
        if (objsel == -1 || objsel == j) fns.push_back(t.n_con + j);
    make_homes(s);
    for (int32_t f : fns) {
        const Seg& g = t.fn[size_t(f)];
        if (g.root < t.E0) continue;  // no expression, a constant or a variable
        for (int32_t q = g.clo_b; q < g.clo_e; ++q)
            if (s.homes.is_shared(t.closure[size_t(q)], nf)) {
                cands.push_back(f);
                break;
            }
    }
    DvBlocks blocks(s);
    std::vector<uint8_t> by_elems(size_t(nf + t.ncom), 0);
    // Defined variables the taken functions read (their dense blocks), and
    // those edge-pushing runs read (which get runs too).
    std::vector<uint8_t> want(size_t(t.ncom), 0), ep_want(size_t(t.ncom), 0);
    auto mark_refs = [&](const Seg& g, std::vector<uint8_t>& m) {
        for (int32_t q = g.ref_b; q < g.ref_e; ++q)
            if (t.refs[size_t(q)].active) m[size_t(t.refs[size_t(q)].dv)] = 1;
    };
    std::vector<uint8_t> cand(size_t(nf), 0);
    for (int32_t f : cands) cand[size_t(f)] = 1;
    for (int32_t f : fns)
        if (t.fn[size_t(f)].root >= t.E0) {
            mark_refs(t.fn[size_t(f)], want);
            if (!cand[size_t(f)]) mark_refs(t.fn[size_t(f)], ep_want);
        }
    if (!cands.empty()) plan_elements(s, p.el, blocks, cands, by_elems, ep_want);
    Folder fo{s, {}};
    p.order.reserve(t.op.size());  // at most every entry; room never written costs nothing
    p.runs.reserve(fns.size() + size_t(t.ncom));  // a run per function and per defined variable at most
    // The seeds: about the operands of the functions' roots (a long sum's terms).
    size_t nseeds = 0;
    for (int32_t f : fns)
        if (const int32_t r = t.fn[size_t(f)].root - t.E0; r >= 0 && !by_elems[size_t(f)])
            nseeds += size_t(t.a0[size_t(r) + 1] - t.a0[size_t(r)]);
    p.seeds.reserve(nseeds);
    for (int32_t f : fns)
        if (t.fn[size_t(f)].root >= t.E0 && !by_elems[size_t(f)]) add_seg_nodes(s, p, t.fn[size_t(f)], f, fo);
    // A defined variable inside an element (of a home with elements) has its
    // block there.
    std::vector<uint8_t> in_elem(size_t(t.ncom), 0);
    for (int32_t r = t.ncom - 1; r >= 0; --r) {
        int32_t k = t.by_rank[size_t(r)];
        const int32_t h = s.homes.home[size_t(k)];
        in_elem[size_t(k)] = h >= 0 && by_elems[size_t(h)];
        if (want[size_t(k)]) mark_refs(t.dv[size_t(k)], want);
        if (!ep_want[size_t(k)] || in_elem[size_t(k)]) continue;
        add_seg_nodes(s, p, t.dv[size_t(k)], -1 - k, fo);
        mark_refs(t.dv[size_t(k)], ep_want);
    }

    // Each kept node's operands are found as it is eliminated, into one
    // buffer: room guessed from the operands (a pair of operands per node
    // and a partner or two for each, in sums of squares; a square of a
    // difference creates three pairs). Pages never written cost nothing in
    // a fresh process; regrowing copies everything made so far, into fresh
    // pages. More room than this made repeated set-ups in one process
    // slower, where the heap's reused pages no longer served it.
    size_t nops = 0;
    for (int32_t i : p.order) nops += size_t(s.tape.a0[size_t(i) + 1] - s.tape.a0[size_t(i)]);
    Builder b(s, p);
    const size_t nq = p.order.size();
    b.links.reserve(nq + nops + nops / 2);
    p.steps.reserve(nq + 1);
    p.steps.push_back(HesPlan::Step{-1, HesPlan::K_NONE, 0, 0, 0, 0, 0, -1});
    p.adj_effs.reserve(nops);
    p.push1.reserve(nops + nops / 4);
    p.push2.reserve(2 * nops);
    p.hcre.reserve(nq);
    p.kcre.reserve(nq + nops);
    std::vector<HesEff> effs;
    std::vector<int32_t> from;
    Seeds sd(s, p, b);
    for (HesPlan::Run& r : p.runs) {  // the runs partition the order, in turn
        r.tb = int32_t(p.steps.size());
        for (size_t q = size_t(r.b); q < size_t(r.e); ++q) {
            if (node_of_variables(s, p, b, q, sd, r)) continue;
            const int32_t i = p.order[q];
            const int32_t e0 = s.tape.a0[size_t(i)], n = s.tape.a0[size_t(i) + 1] - e0;
            effs.clear();
            from.clear();
            const OperandRange dk = deriv_operands(s.tape.op[size_t(i)], n);
            for (int32_t k = dk.k0; k < dk.k1; ++k) fo.expand(e0 + k, s.tape.args[size_t(e0 + k)], 1.0, k, effs, &from);
            begin_step(s, p, b, q);
            b.eliminate(int32_t(q), effs.data(), from.data(), effs.size());
            end_step(s, p, b, q, effs, sd, r);
            b.node(s.tape.E0 + i).seed = Builder::NodeRec::kDone;
        }
        r.te = int32_t(p.steps.size());
    }
    sd.compact();
    p.seeds.shrink_to_fit();  // most are folded: the room goes back for the arrays below
    ElemPlan& u = p.el;
    b.list_all = true;
    u.pw.resize(u.ploc.size());
    for (size_t q = 0; q < u.ploc.size(); ++q) u.pw[q] = b.pair(u.pair_a[q], u.pair_b[q]);
    std::vector<int32_t>().swap(u.pair_a);
    std::vector<int32_t>().swap(u.pair_b);
    add_dv_blocks(blocks, want, in_elem, b);
    b.number_leaves(u.pw);
    b.release();
    p.W.assign(size_t(p.npairs), 0.0);
    s.hes.plans.push_back(std::move(up));
    return s.hes.plans.back().get();
}

}  // namespace narvel
