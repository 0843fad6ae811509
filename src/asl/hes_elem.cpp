// Element Hessians of the homes that read shared defined variables (see
// ElemPlan in hes_plan.h): the plan, made once, and its values at a point.
//
// For an element whose nodes v_i = phi_i(operands) reach its variables x,
//   H = sum_i abar_i sum_kl (d2 phi_i / d o_k d o_l) grad o_k grad o_l^T,
// abar_i the adjoint of node i (reverse pass) and grad o_k the gradient of
// operand k over x (forward pass): every node's contribution goes straight
// to the variables, so no pair of nodes is ever formed.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "eval.h"

namespace narvel {
namespace {

// An element over more variables than this is left to edge pushing (its
// triangle would be too big to be dense).
constexpr int32_t kMaxVars = 128;
// A function keeps its elements only when edge pushing could form this many
// times more node pairs than its elements' triangles have entries: small
// elements cost more per entry (a forward pass, a dense triangle, its
// scatter) than the pairs edge pushing would push.
constexpr int64_t kElemWin = 4;

// The second partials of an operator as pairs of operand positions (k <= l)
// and their index among the entry's second partials.
struct HessPair {
    int32_t k, l, h;
};
void hess_pairs(int32_t op, int32_t n, std::vector<HessPair>& out) {
    out.clear();
    switch (op_info(op).hess) {
    case Hess::one: out.push_back({0, 0, 0}); break;
    case Hess::second: out.push_back({1, 1, 0}); break;
    case Hess::product: out.push_back({0, 1, 1}); break;
    case Hess::quotient: out.push_back({0, 1, 1}); out.push_back({1, 1, 2}); break;
    case Hess::full: out.push_back({0, 0, 0}); out.push_back({0, 1, 1}); out.push_back({1, 1, 2}); break;
    case Hess::dense:  // packed upper triangle over the operands
        for (int32_t l = 0; l < n; ++l)
            for (int32_t k = 0; k <= l; ++k) out.push_back({k, l, k + l * (l + 1) / 2});
        break;
    default: break;
    }
}

inline int32_t tri(int32_t a, int32_t b) { return a <= b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b; }

int32_t find(std::vector<int32_t>& up, int32_t x) {
    while (up[size_t(x)] != x) x = up[size_t(x)] = up[size_t(up[size_t(x)])];
    return x;
}

class Planner {
public:
    Planner(const EvalState& s, ElemPlan& u, DvBlocks& bl)
        : s_(s), t_(s.tape), u_(u), bl_(bl), node_of_(t_.op.size(), -1), vloc_(size_t(t_.n_var), -1), dv_at_(size_t(t_.ncom), -1) {}

    // The elements of home h; false (nothing kept) when it cannot have them.
    bool home(int32_t h);

private:
    enum Kind { kVar, kShared, kNode };
    struct Eff {
        int32_t pos, edge, kind, id;
        double c;
    };
    struct Vec {
        int32_t off = 0, len = 0;  // in the element's gv
    };

    bool expand(int32_t slot, double c, int32_t pos, int32_t edge, std::vector<Eff>& out);
    bool element(const int32_t* nodes, size_t nn, const std::pair<int32_t, double>* seeds, size_t ns, const int32_t* dvs,
                 size_t nd);
    void support(const Eff& e, std::vector<int32_t>& sup) const;
    int32_t make_vec(std::vector<int32_t>& sup);
    void add_gop(int32_t dst, const std::vector<int32_t>& dsup, int32_t src, int32_t edge, double c, const int32_t* ssup,
                 int32_t slen);
    void fill_pos(int32_t dst, const std::vector<int32_t>& dsup, int32_t hq, int32_t k, int32_t edge);

    const EvalState& s_;
    const Tape& t_;
    ElemPlan& u_;
    DvBlocks& bl_;
    std::vector<int32_t> node_of_;  // per tape entry: its index among the home's nodes, or -1
    std::vector<int32_t> vloc_;     // per variable: its index in the element, or -1
    std::vector<int32_t> dv_at_;    // per defined variable of the home: the node whose operands reach it, or -1
    std::vector<std::pair<int32_t, double>> stack_;
    std::vector<int32_t> touched_;  // the home's defined variables expand() went through
    // The home being planned: its nodes (tape entries), their operands.
    std::vector<int32_t> hnodes_, effb_, dv_of_, local_;
    std::vector<Eff> effs_;
    // The element being planned.
    std::vector<int32_t> evars_, vsup_local_, sup_, all_, tree_, lin_, fused_sup_;
    std::vector<HessPair> hp_;
    std::vector<Vec> grad_, opv_;  // per node of the home: its gradient; per operand of a node: its gradient
    std::vector<uint8_t> mark_, need_;
    std::vector<int32_t> pos_, un_, flat_at_;  // pos_: positions in *pos_of_ by local index
    const std::vector<int32_t>* pos_of_ = nullptr;
    // Scratch of home().
    std::vector<std::pair<const Seg*, int32_t>> segs_;
    std::vector<Eff> seeds_;
    std::vector<int32_t> up_, elem_, comp_, work_, root_touched_, gnb_, gnodes_, gdb_, gdvs_;
    std::vector<std::pair<int32_t, double>> gseed_;
    std::vector<int32_t> gsb_;
    int32_t vb_ = 0, vec_len_ = 0;
    // What elements_win counts.
    std::vector<int32_t> own_nl_;  // per defined variable: its own nonlinear nodes, or -1
    std::vector<uint32_t> seen_;   // per defined variable: the walk that counted it
    uint32_t walk_ = 0;
    std::vector<int32_t> leaves_;
    int64_t nodes_below(int64_t n, int64_t enough);
    int32_t gather_vars(const int32_t* nodes, size_t nn);
    bool elements_win(int32_t ng);
};

// n plus the nonlinear nodes of the shared defined variables in leaves_ and
// of those they read, each once; the walk stops at enough.
int64_t Planner::nodes_below(int64_t n, int64_t enough) {
    if (own_nl_.empty()) own_nl_.assign(size_t(t_.ncom), -1), seen_.assign(size_t(t_.ncom), 0);
    ++walk_;
    while (!leaves_.empty() && n < enough) {
        const int32_t k = leaves_.back();
        leaves_.pop_back();
        if (seen_[size_t(k)] == walk_) continue;
        seen_[size_t(k)] = walk_;
        const Seg& g = t_.dv[size_t(k)];
        int32_t& c = own_nl_[size_t(k)];
        if (c < 0) {
            c = 0;
            for (int32_t i = g.begin; i < g.end; ++i) c += t_.active[size_t(i)] && t_.hoff[size_t(i)] >= 0;
        }
        n += c;
        for (int32_t r = g.ref_b; r < g.ref_e; ++r)
            if (t_.refs[size_t(r)].active) leaves_.push_back(t_.refs[size_t(r)].dv);
    }
    return n;
}

// The variables of an element's nodes into evars_ (ascending), vloc_ set to
// their local indices; their count.
int32_t Planner::gather_vars(const int32_t* nodes, size_t nn) {
    const DvHomes& d = s_.homes;
    evars_.clear();
    for (size_t k = 0; k < nn; ++k)
        for (int32_t e = effb_[size_t(nodes[k])]; e < effb_[size_t(nodes[k]) + 1]; ++e) {
            const Eff& x = effs_[size_t(e)];
            if (x.kind == kVar && vloc_[size_t(x.id)] < 0) vloc_[size_t(x.id)] = 0, evars_.push_back(x.id);
            if (x.kind == kShared)
                for (int32_t u = d.supp_b[size_t(x.id)]; u < d.supp_b[size_t(x.id) + 1]; ++u)
                    if (vloc_[size_t(d.supp[size_t(u)])] < 0) vloc_[size_t(d.supp[size_t(u)])] = 0, evars_.push_back(d.supp[size_t(u)]);
        }
    std::sort(evars_.begin(), evars_.end());
    const int32_t nv = int32_t(evars_.size());
    for (int32_t l = 0; l < nv; ++l) vloc_[size_t(evars_[size_t(l)])] = l;
    return nv;
}

// Whether the elements of the current home (its ng groups) win over edge
// pushing: the node pairs edge pushing could form (each element's nonlinear
// nodes with those of the shared defined variables it reads, pairwise)
// against the entries of their triangles.
bool Planner::elements_win(int32_t ng) {
    int64_t pairs = 0, tri_all = 0;
    for (int32_t gi = 0; gi < ng; ++gi) {
        const int32_t* nodes = gnodes_.data() + gnb_[size_t(gi)];
        const size_t nn = size_t(gnb_[size_t(gi) + 1] - gnb_[size_t(gi)]);
        const int64_t nv = gather_vars(nodes, nn);
        for (int32_t v : evars_) vloc_[size_t(v)] = -1;
        leaves_.clear();
        int64_t n = 0;
        for (size_t k = 0; k < nn; ++k) {
            n += t_.hoff[size_t(hnodes_[size_t(nodes[k])])] >= 0;
            for (int32_t e = effb_[size_t(nodes[k])]; e < effb_[size_t(nodes[k]) + 1]; ++e)
                if (effs_[size_t(e)].kind == kShared) leaves_.push_back(effs_[size_t(e)].id);
        }
        // Counting stops where the element wins alone.
        const int64_t tri_e = nv * (nv + 1) / 2;
        n = nodes_below(n, int64_t(std::sqrt(2.0 * double(kElemWin * tri_e))) + 2);
        pairs += n * (n + 1) / 2;
        tri_all += tri_e;
    }
    return pairs >= kElemWin * tri_all;
}

bool Planner::expand(int32_t slot, double c, int32_t pos, int32_t edge, std::vector<Eff>& out) {
    const int32_t nf = t_.n_con + t_.n_obj;
    stack_.clear();
    stack_.push_back({slot, c});
    while (!stack_.empty()) {
        auto [a, k] = stack_.back();
        stack_.pop_back();
        if (a < t_.n_var) {
            out.push_back(Eff{pos, edge, kVar, a, k});
            continue;
        }
        if (a < t_.E0) continue;  // a constant
        const int32_t j = a - t_.E0;
        if (const int32_t dv = t_.dv_valued(j); dv >= 0) {
            if (s_.homes.is_shared(dv, nf)) {
                out.push_back(Eff{pos, edge, kShared, dv, k});
                continue;
            }
            touched_.push_back(dv);
        }
        if (t_.fixed[size_t(j)]) {
            for (int32_t e = t_.a0[size_t(j) + 1] - 1; e >= t_.a0[size_t(j)]; --e)
                stack_.push_back({t_.args[size_t(e)], k * s_.point.dd[size_t(e)]});
            continue;
        }
        if (node_of_[size_t(j)] < 0) return false;
        out.push_back(Eff{pos, edge, kNode, node_of_[size_t(j)], k});
    }
    return true;
}

void Planner::support(const Eff& e, std::vector<int32_t>& sup) const {
    if (e.kind == kVar) {
        sup.push_back(vloc_[size_t(e.id)]);
    } else if (e.kind == kShared) {
        const DvHomes& d = s_.homes;
        for (int32_t q = d.supp_b[size_t(e.id)]; q < d.supp_b[size_t(e.id) + 1]; ++q) sup.push_back(vloc_[size_t(d.supp[size_t(q)])]);
    } else {
        const Vec& g = grad_[size_t(e.id)];
        sup.insert(sup.end(), vsup_local_.begin() + g.off, vsup_local_.begin() + g.off + g.len);
    }
}

// A vector over sup (made sorted and unique): its offset in gv.
int32_t Planner::make_vec(std::vector<int32_t>& sup) {
    pos_of_ = nullptr;
    std::sort(sup.begin(), sup.end());
    sup.erase(std::unique(sup.begin(), sup.end()), sup.end());
    const int32_t off = vec_len_;
    vec_len_ += int32_t(sup.size());
    vsup_local_.insert(vsup_local_.end(), sup.begin(), sup.end());
    return off;
}

// gv[dst + position in dsup of ssup[u]] += c (times dd[edge]) * src[u].
void Planner::add_gop(int32_t dst, const std::vector<int32_t>& dsup, int32_t src, int32_t edge, double c, const int32_t* ssup,
                      int32_t slen) {
    ElemPlan::GOp g{dst, slen, src, int32_t(u_.gmap.size()), edge, 0, c};
    bool ident = int32_t(dsup.size()) == slen;
    if (pos_of_ != &dsup) {  // positions in dsup by local index
        pos_of_ = &dsup;
        for (size_t q = 0; q < dsup.size(); ++q) pos_[size_t(dsup[q])] = int32_t(q);
    }
    for (int32_t q = 0; q < slen; ++q) {
        u_.gmap.push_back(pos_[size_t(ssup[q])]);
        ident = ident && u_.gmap.back() == q;
    }
    if (ident) {  // positions 0, 1, ...: no map
        u_.gmap.resize(size_t(g.map_b));
        g.map_b = -1;
    }
    u_.gops.push_back(g);
}

// What the effs at operand position k of node hq bring (times dd[edge] when
// edge >= 0) into the vector at dst over dsup: the variables' constants in
// one instruction, the others one each.
void Planner::fill_pos(int32_t dst, const std::vector<int32_t>& dsup, int32_t hq, int32_t k, int32_t edge) {
    sup_.clear();
    const size_t cb = u_.gconst.size();
    for (int32_t e = effb_[size_t(hq)]; e < effb_[size_t(hq) + 1]; ++e) {
        const Eff& x = effs_[size_t(e)];
        if (x.pos != k || x.kind != kVar) continue;
        sup_.push_back(vloc_[size_t(x.id)]);
        u_.gconst.push_back(x.c);
    }
    if (!sup_.empty()) {
        add_gop(dst, dsup, ElemPlan::kConst, edge, 1.0, sup_.data(), int32_t(sup_.size()));
        u_.gops.back().cb = int32_t(cb);
    }
    for (int32_t e = effb_[size_t(hq)]; e < effb_[size_t(hq) + 1]; ++e) {
        const Eff& x = effs_[size_t(e)];
        if (x.pos != k || x.kind == kVar) continue;
        sup_.clear();
        support(x, sup_);
        const int32_t src = x.kind == kShared ? -1 - s_.homes.gslot[size_t(x.id)] : grad_[size_t(x.id)].off;
        add_gop(dst, dsup, src, edge, x.c, sup_.data(), int32_t(sup_.size()));
    }
}

bool Planner::element(const int32_t* nodes_p, size_t nn, const std::pair<int32_t, double>* seeds_p, size_t ns,
                      const int32_t* dvs_p, size_t nd_) {
    struct Span {
        const int32_t* p;
        size_t n;
        const int32_t* begin() const { return p; }
        const int32_t* end() const { return p + n; }
        size_t size() const { return n; }
        int32_t operator[](size_t q) const { return p[q]; }
    };
    const Span nodes{nodes_p, nn}, dvs{dvs_p, nd_};
    // Its variables.
    const int32_t nv = gather_vars(nodes_p, nn);
    auto done = [&](bool ok) {
        for (int32_t v : evars_) vloc_[size_t(v)] = -1;
        for (int32_t q : nodes) local_[size_t(q)] = -1;
        return ok;
    };
    if (nv > kMaxVars) return done(false);

    ElemPlan::Elem el{};
    el.nb = int32_t(u_.nodes.size());
    el.sb = int32_t(u_.eseed.size());
    el.nvar = nv;
    el.gb = int32_t(u_.gops.size());
    el.ob = int32_t(u_.outers.size());
    el.pb = int32_t(u_.ploc.size());
    for (size_t q = 0; q < nodes.size(); ++q) local_[size_t(nodes[q])] = int32_t(q);
    for (size_t q = 0; q < ns; ++q) {
        u_.eseed.push_back(local_[size_t(seeds_p[q].first)]);
        u_.eseed_c.push_back(seeds_p[q].second);
    }
    // Which nodes' gradients are needed: the operands of nonlinear nodes,
    // and theirs (from the last node down).
    auto nonlin = [&](int32_t hq) { return t_.hoff[size_t(hnodes_[size_t(hq)])] >= 0; };
    std::vector<uint8_t>& need = need_;
    need.assign(nodes.size(), 0);
    for (size_t q = nodes.size(); q-- > 0;) {
        const int32_t hq = nodes[q];
        if (!nonlin(hq) && !need[q]) continue;
        for (int32_t e = effb_[size_t(hq)]; e < effb_[size_t(hq) + 1]; ++e)
            if (effs_[size_t(e)].kind == kNode) need[size_t(local_[size_t(effs_[size_t(e)].id)])] = 1;
    }
    vec_len_ = 0;
    vsup_local_.clear();
    mark_.assign(size_t(nv) * size_t(nv + 1) / 2, 0);
    pos_.resize(size_t(kMaxVars));
    std::vector<Vec>& opv = opv_;
    for (size_t q = 0; q < nodes.size(); ++q) {
        const int32_t hq = nodes[q], i = hnodes_[size_t(hq)];
        const int32_t eb = effb_[size_t(hq)], ee = effb_[size_t(hq) + 1];
        // The node, with its adjoint's way on.
        ElemPlan::Node nd{i, int32_t(u_.aeffs.size()), 0, dv_of_[size_t(hq)]};
        for (int32_t e = eb; e < ee; ++e) {
            const Eff& x = effs_[size_t(e)];
            if (x.kind == kNode) u_.aeffs.push_back({t_.E0 + hnodes_[size_t(x.id)], x.edge, x.c});
            if (x.kind == kShared) u_.aeffs.push_back({t_.dvout[size_t(x.id)], x.edge, x.c});
        }
        nd.ae = int32_t(u_.aeffs.size());
        u_.nodes.push_back(nd);
        grad_[size_t(hq)] = Vec{};
        if (!nonlin(hq) && !need[q]) continue;
        if (!nonlin(hq)) {
            // First partials only (abs, min, if, ...): its gradient from its operands'.
            all_.clear();
            for (int32_t e = eb; e < ee; ++e) support(effs_[size_t(e)], all_);
            const int32_t off = make_vec(all_);
            grad_[size_t(hq)] = Vec{off, int32_t(all_.size())};
            for (int32_t k = 0, n = t_.a0[size_t(i) + 1] - t_.a0[size_t(i)]; k < n; ++k) fill_pos(off, all_, hq, k, t_.a0[size_t(i)] + k);
            continue;
        }
        // Its operands' gradients, their outer products, and its own gradient.
        const int32_t n = t_.a0[size_t(i) + 1] - t_.a0[size_t(i)];
        const Hess hs = op_info(t_.op[size_t(i)]).hess;
        opv.assign(size_t(n), Vec{});
        std::vector<int32_t>& sup2 = fused_sup_;
        // A binary node whose pattern is the whole triangle over its
        // operands' variables U: both gradients over U, one fused pass.
        bool fused = false;
        if (n == 2 && (hs == Hess::product || hs == Hess::quotient || hs == Hess::full)) {
            all_.clear();
            sup2.clear();
            for (int32_t e = eb; e < ee; ++e) support(effs_[size_t(e)], effs_[size_t(e)].pos == 0 ? all_ : sup2);
            std::sort(all_.begin(), all_.end());
            all_.erase(std::unique(all_.begin(), all_.end()), all_.end());
            std::sort(sup2.begin(), sup2.end());
            sup2.erase(std::unique(sup2.begin(), sup2.end()), sup2.end());
            const bool sub = std::includes(sup2.begin(), sup2.end(), all_.begin(), all_.end());
            fused = !all_.empty() && !sup2.empty() && (hs == Hess::full || (hs == Hess::quotient && sub) || (hs == Hess::product && all_ == sup2));
            if (fused) {
                un_.clear();
                std::set_union(all_.begin(), all_.end(), sup2.begin(), sup2.end(), std::back_inserter(un_));
                all_ = un_;
                for (int32_t k = 0; k < 2; ++k) {
                    sup2 = all_;
                    const int32_t off = make_vec(sup2);
                    opv[size_t(k)] = Vec{off, int32_t(sup2.size())};
                    fill_pos(off, sup2, hq, k, -1);
                }
                const Vec a = opv[0], b = opv[1];
                u_.outers.push_back(ElemPlan::Outer{int32_t(q), t_.hoff[size_t(i)], a.off, b.off, a.len, b.len, vb_ + a.off, vb_ + a.off,
                                                    ElemPlan::kFused});
                for (int32_t x = 0; x < a.len; ++x)
                    for (int32_t y = x; y < a.len; ++y)
                        mark_[size_t(tri(vsup_local_[size_t(a.off + x)], vsup_local_[size_t(a.off + y)]))] = 1;
            }
        }
        for (int32_t k = 0; k < n && !fused; ++k) {
            all_.clear();
            for (int32_t e = eb; e < ee; ++e)
                if (effs_[size_t(e)].pos == k) support(effs_[size_t(e)], all_);
            if (all_.empty()) continue;
            const int32_t off = make_vec(all_);
            opv[size_t(k)] = Vec{off, int32_t(all_.size())};
            fill_pos(off, all_, hq, k, -1);
        }
        std::vector<HessPair>& hp = hp_;
        if (fused)
            hp.clear();
        else
            hess_pairs(t_.op[size_t(i)], n, hp);
        for (size_t w = 0; w < hp.size(); ++w) {
            const Vec a = hp[w].k < n ? opv[size_t(hp[w].k)] : Vec{}, b = hp[w].l < n ? opv[size_t(hp[w].l)] : Vec{};
            if (a.len == 0 || b.len == 0) continue;
            const bool same = hp[w].k == hp[w].l;
            u_.outers.push_back(ElemPlan::Outer{int32_t(q), t_.hoff[size_t(i)] + hp[w].h, a.off, b.off, a.len, b.len, vb_ + a.off,
                                                vb_ + b.off, same ? ElemPlan::kSame : ElemPlan::kPair});
            for (int32_t x = 0; x < a.len; ++x)
                for (int32_t y = same ? x : 0; y < b.len; ++y)
                    mark_[size_t(tri(vsup_local_[size_t(a.off + x)], vsup_local_[size_t(b.off + y)]))] = 1;
        }
        if (need[q]) {
            all_.clear();
            for (int32_t k = 0; k < n; ++k)
                all_.insert(all_.end(), vsup_local_.begin() + opv[size_t(k)].off, vsup_local_.begin() + opv[size_t(k)].off + opv[size_t(k)].len);
            const int32_t off = make_vec(all_);
            grad_[size_t(hq)] = Vec{off, int32_t(all_.size())};
            for (int32_t k = 0; k < n; ++k)
                if (opv[size_t(k)].len > 0)
                    add_gop(off, all_, opv[size_t(k)].off, t_.a0[size_t(i)] + k, 1.0, vsup_local_.data() + opv[size_t(k)].off,
                            opv[size_t(k)].len);
        }
    }
    // The dense blocks of its nonlinear defined variables (see DvBlocks).
    for (int32_t k : dvs) {
        if (!bl_.block(k, tree_, lin_)) continue;
        for (int32_t v : tree_)
            if (vloc_[size_t(v)] < 0) return done(false);
        for (int32_t v : lin_)
            if (vloc_[size_t(v)] < 0) return done(false);
        for (size_t a = 0; a < tree_.size(); ++a) {
            for (size_t b = a; b < tree_.size(); ++b) mark_[size_t(tri(vloc_[size_t(tree_[a])], vloc_[size_t(tree_[b])]))] = 1;
            for (int32_t l : lin_) mark_[size_t(tri(vloc_[size_t(tree_[a])], vloc_[size_t(l)]))] = 1;
        }
    }
    el.se = int32_t(u_.eseed.size());
    el.ne = int32_t(u_.nodes.size());
    el.ge = int32_t(u_.gops.size());
    el.oe = int32_t(u_.outers.size());
    el.vec_len = vec_len_;
    u_.vsup.insert(u_.vsup.end(), vsup_local_.begin(), vsup_local_.end());
    vb_ += vec_len_;
    for (int32_t b = 0; b < nv; ++b)
        for (int32_t a = 0; a <= b; ++a)
            if (mark_[size_t(tri(a, b))]) {
                u_.ploc.push_back(tri(a, b));
                u_.pair_a.push_back(evars_[size_t(a)]);
                u_.pair_b.push_back(evars_[size_t(b)]);
            }
    el.pe = int32_t(u_.ploc.size());
    u_.elems.push_back(el);
    return done(true);
}

bool Planner::home(int32_t h) {
    const DvHomes& d = s_.homes;
    const int32_t nf = t_.n_con + t_.n_obj;
    const int32_t own = h < nf ? -1 : h - nf;  // the shared defined variable, for its home
    // Its segments: its own and its other defined variables; none with branches.
    std::vector<std::pair<const Seg*, int32_t>>& segs = segs_;
    segs.assign(1, {h < nf ? &t_.fn[size_t(h)] : &t_.dv[size_t(own)], own});
    for (int32_t q = d.mem_b[size_t(h)]; q < d.mem_b[size_t(h) + 1]; ++q) segs.push_back({&t_.dv[size_t(d.mem[size_t(q)])], d.mem[size_t(q)]});
    for (auto& [g, k] : segs)
        if (g->branches) return false;
    // Its nodes, in tape order.
    hnodes_.clear();
    for (auto& [g, k] : segs)
        for (int32_t i = g->begin; i < g->end; ++i)
            if (t_.active[size_t(i)] && !t_.fixed[size_t(i)]) hnodes_.push_back(i);
    std::sort(hnodes_.begin(), hnodes_.end());
    for (size_t q = 0; q < hnodes_.size(); ++q) node_of_[size_t(hnodes_[q])] = int32_t(q);
    dv_of_.assign(hnodes_.size(), -1);
    for (auto& [g, k] : segs)
        for (int32_t i = g->begin; i < g->end; ++i)
            if (node_of_[size_t(i)] >= 0) dv_of_[size_t(node_of_[size_t(i)])] = k;
    const size_t nq = hnodes_.size();
    auto fail = [&]() {
        for (int32_t i : hnodes_) node_of_[size_t(i)] = -1;
        for (auto& [g, k] : segs)
            if (k >= 0) dv_at_[size_t(k)] = -1;
        return false;
    };
    // Their operands, through the entries with constant partials; which node
    // reaches each of the home's defined variables.
    effs_.clear();
    effb_.assign(1, 0);
    for (size_t q = 0; q < nq; ++q) {
        const int32_t i = hnodes_[q];
        const int32_t e0 = t_.a0[size_t(i)], n = t_.a0[size_t(i) + 1] - e0;
        touched_.clear();
        for (int32_t k = 0; k < n; ++k)
            if (carries_deriv(t_.op[size_t(i)], k, n) && !expand(t_.args[size_t(e0 + k)], 1.0, k, e0 + k, effs_)) return fail();
        for (int32_t k : touched_) dv_at_[size_t(k)] = int32_t(q);
        effb_.push_back(int32_t(effs_.size()));
    }
    std::vector<Eff>& seeds = seeds_;
    seeds.clear();
    touched_.clear();
    if (own < 0) {
        if (!expand(t_.fn[size_t(h)].root, 1.0, -1, -1, seeds)) return fail();
    } else {
        // The shared defined variable's value: its op::lin entry, whose
        // operands are its terms, or its expression's node.
        const int32_t j = t_.dvout[size_t(own)] - t_.E0;
        if (t_.op[size_t(j)] != op::lin) {
            if (node_of_[size_t(j)] < 0) return fail();
            seeds.push_back(Eff{-1, -1, kNode, node_of_[size_t(j)], 1.0});
        } else {
            for (int32_t e = t_.a0[size_t(j)]; e < t_.a0[size_t(j) + 1]; ++e)
                if (!expand(t_.args[size_t(e)], s_.point.dd[size_t(e)], -1, -1, seeds)) return fail();
        }
    }
    root_touched_ = touched_;
    // Elements: what each seed node reaches, joined where one defined
    // variable (whose block spans both) is reached from two.
    std::vector<int32_t>&up = up_, &elem = elem_, &work = work_;
    up.resize(nq);
    std::iota(up.begin(), up.end(), 0);
    elem.assign(nq, -1);
    for (const Eff& x : seeds) {
        if (x.kind != kNode || elem[size_t(x.id)] >= 0) continue;
        work.assign(1, x.id);
        while (!work.empty()) {
            const int32_t q = work.back();
            work.pop_back();
            if (elem[size_t(q)] >= 0) continue;
            elem[size_t(q)] = x.id;
            up[size_t(q)] = x.id;
            for (int32_t e = effb_[size_t(q)]; e < effb_[size_t(q) + 1]; ++e)
                if (effs_[size_t(e)].kind == kNode) work.push_back(effs_[size_t(e)].id);
        }
    }
    for (int32_t k : root_touched_)
        if (dv_at_[size_t(k)] < 0) {
            // Reached from the root itself: with the first node of its own.
            for (size_t q = 0; q < nq; ++q)
                if (dv_of_[q] == k) {
                    dv_at_[size_t(k)] = int32_t(q);
                    break;
                }
        }
    // A defined variable's nodes and the node that reaches it are in one element.
    for (size_t q = 0; q < nq; ++q) {
        if (elem[q] < 0) return fail();  // a node no seed reaches
        if (dv_of_[q] >= 0 && dv_at_[size_t(dv_of_[q])] >= 0) {
            const int32_t a = find(up, int32_t(q)), b = find(up, dv_at_[size_t(dv_of_[q])]);
            if (a != b) up[size_t(a)] = b;
        }
    }
    // The elements' nodes, seeds and defined variables (by element, flat).
    std::vector<int32_t>& comp = comp_;
    comp.assign(nq, -1);
    int32_t ng = 0;
    for (size_t q = 0; q < nq; ++q) {
        const int32_t r = find(up, int32_t(q));
        if (comp[size_t(r)] < 0) comp[size_t(r)] = ng++;
        comp[q] = comp[size_t(r)];
    }
    auto flat = [&](std::vector<int32_t>& b, auto&& count, auto&& put) {
        b.assign(size_t(ng) + 1, 0);
        count([&](int32_t g) { ++b[size_t(g) + 1]; });
        for (int32_t g = 0; g < ng; ++g) b[size_t(g) + 1] += b[size_t(g)];
        flat_at_.assign(b.begin(), b.end() - 1);
        put([&](int32_t g) { return flat_at_[size_t(g)]++; });
    };
    gnodes_.resize(nq);
    flat(gnb_, [&](auto add) { for (size_t q = 0; q < nq; ++q) add(comp[q]); },
         [&](auto slot) { for (size_t q = 0; q < nq; ++q) gnodes_[size_t(slot(comp[q]))] = int32_t(q); });
    size_t nseed = 0;
    for (const Eff& x : seeds) nseed += x.kind == kNode;
    gseed_.resize(nseed);
    flat(gsb_, [&](auto add) { for (const Eff& x : seeds) if (x.kind == kNode) add(comp[size_t(x.id)]); },
         [&](auto slot) { for (const Eff& x : seeds) if (x.kind == kNode) gseed_[size_t(slot(comp[size_t(x.id)]))] = {x.id, x.c}; });
    // Each defined variable of the home goes with the element of the node
    // that reaches it (or of its first node).
    work.clear();
    for (auto& [g, k] : segs) {
        if (k < 0) continue;
        int32_t at = k == own ? -1 : dv_at_[size_t(k)];
        if (at < 0)
            for (size_t q = 0; q < nq && at < 0; ++q)
                if (dv_of_[q] == k) at = int32_t(q);
        if (at < 0) {
            // No node of its own or below it: affine over leaves, so no block,
            // unless it reads nonlinear ones (then no element holds it).
            if (bl_.block(k, tree_, lin_)) return fail();
            continue;
        }
        work.push_back(k);
        work.push_back(comp[size_t(at)]);
    }
    gdvs_.resize(work.size() / 2);
    flat(gdb_, [&](auto add) { for (size_t q = 0; q < work.size(); q += 2) add(work[q + 1]); },
         [&](auto slot) { for (size_t q = 0; q < work.size(); q += 2) gdvs_[size_t(slot(work[q + 1]))] = work[q]; });
    grad_.assign(nq, Vec{});
    local_.assign(nq, -1);
    // A function's elements that would not win are left to edge pushing.
    if (h < nf && !elements_win(ng)) return fail();
    // Planned for good only when every element fits: the lists the elements
    // append to are rolled back otherwise.
    const auto lists = [this](auto f) {
        f(u_.elems), f(u_.nodes), f(u_.aeffs), f(u_.gops), f(u_.gmap), f(u_.vsup), f(u_.outers), f(u_.ploc);
        f(u_.pair_a), f(u_.pair_b), f(u_.eseed), f(u_.eseed_c), f(u_.gconst);
    };
    std::array<size_t, 13> marks;
    size_t nm = 0;
    lists([&](const auto& v) { marks[nm++] = v.size(); });
    const size_t m_el = u_.elems.size(), m_nodes = u_.nodes.size();
    const int32_t m_vb = vb_;
    ElemPlan::Home hm{h, int32_t(m_el), 0, int32_t(m_nodes), 0, int32_t(u_.lseed_slot.size()), 0, int32_t(u_.lshared.size()), 0};
    for (int32_t gi = 0; gi < ng; ++gi)
        if (!element(gnodes_.data() + gnb_[size_t(gi)], size_t(gnb_[size_t(gi) + 1] - gnb_[size_t(gi)]), gseed_.data() + gsb_[size_t(gi)],
                     size_t(gsb_[size_t(gi) + 1] - gsb_[size_t(gi)]), gdvs_.data() + gdb_[size_t(gi)],
                     size_t(gdb_[size_t(gi) + 1] - gdb_[size_t(gi)]))) {
            nm = 0;
            lists([&](auto& v) { v.resize(marks[nm++]); });
            vb_ = m_vb;
            return fail();
        }
    for (const Eff& x : seeds)
        if (x.kind == kShared) {
            u_.lseed_slot.push_back(t_.dvout[size_t(x.id)]);
            u_.lseed_c.push_back(x.c);
        }
    for (auto& [g, k] : segs)
        for (int32_t r = g->ref_b; r < g->ref_e; ++r)
            if (t_.refs[size_t(r)].active && d.is_shared(t_.refs[size_t(r)].dv, nf)) u_.lshared.push_back(t_.refs[size_t(r)].dv);
    hm.ee = int32_t(u_.elems.size());
    hm.ne = int32_t(u_.nodes.size());
    hm.se = int32_t(u_.lseed_slot.size());
    hm.re = int32_t(u_.lshared.size());
    u_.homes.push_back(hm);
    for (int32_t i : hnodes_) node_of_[size_t(i)] = -1;
    for (auto& [g, k] : segs)
        if (k >= 0) dv_at_[size_t(k)] = -1;
    return true;
}

}  // namespace

void plan_elements(const EvalState& s, ElemPlan& u, DvBlocks& bl, const std::vector<int32_t>& fns, std::vector<uint8_t>& by_elems,
                   std::vector<uint8_t>& ep_want) {
    const Tape& t = s.tape;
    const DvHomes& d = s.homes;
    const int32_t nf = t.n_con + t.n_obj;
    Planner pl(s, u, bl);
    auto mark_refs = [&](const Seg& g) {
        for (int32_t r = g.ref_b; r < g.ref_e; ++r)
            if (t.refs[size_t(r)].active) ep_want[size_t(t.refs[size_t(r)].dv)] = 1;
    };
    for (int32_t f : fns) {
        by_elems[size_t(f)] = pl.home(f);
        if (!by_elems[size_t(f)]) mark_refs(t.fn[size_t(f)]);
    }
    // The shared defined variables those read (with those these read).
    std::vector<uint8_t> in(size_t(t.ncom), 0);
    for (const ElemPlan::Home& hm : u.homes) {
        const Seg& g = t.fn[size_t(hm.h)];
        for (int32_t q = g.clo_b; q < g.clo_e; ++q)
            if (d.is_shared(t.closure[size_t(q)], nf)) in[size_t(t.closure[size_t(q)])] = 1;
    }
    for (int32_t k : d.shared)
        if (in[size_t(k)]) u.need.push_back(k);
    // Each of them that no edge-pushing run reads has elements of its own;
    // what the runs read (the runs of defined variables too) gets runs.
    for (int32_t r = t.ncom - 1; r >= 0; --r) {
        const int32_t k = t.by_rank[size_t(r)];
        if (!ep_want[size_t(k)] && in[size_t(k)]) {
            if (pl.home(nf + k)) {
                by_elems[size_t(nf + k)] = 1;
                continue;
            }
            ep_want[size_t(k)] = 1;
        }
        if (ep_want[size_t(k)]) mark_refs(t.dv[size_t(k)]);
    }
    size_t gv = 0, tr = 0, nodes = 0;
    for (const ElemPlan::Elem& el : u.elems) {
        gv = std::max(gv, size_t(el.vec_len));
        tr = std::max(tr, size_t(el.nvar) * size_t(el.nvar + 1) / 2);
        nodes = std::max(nodes, size_t(el.ne - el.nb));
    }
    u.gv.assign(gv, 0.0);
    u.tri.assign(tr, 0.0);
    u.abar.assign(nodes, 0.0);
}

namespace {

// The values of element el at weight-scaled seeds, added into W.
void element_values(EvalState& s, ElemPlan& u, const ElemPlan::Elem& el, double wt, double* W) {
    const int32_t E0 = s.tape.E0;
    double* adj = s.point.adj.data();
    const double* dd = s.point.dd.data();
    const double* hh = s.point.hh.data();
    double* gv = u.gv.data();
    double* tr = u.tri.data();
    double* abar = u.abar.data();
    for (int32_t q = el.sb; q < el.se; ++q) adj[E0 + u.nodes[size_t(el.nb + u.eseed[size_t(q)])].i] += wt * u.eseed_c[size_t(q)];
    // Adjoints, from the last node down; passed on to nodes and shared leaves.
    bool live = false;
    for (int32_t q = el.ne - 1; q >= el.nb; --q) {
        const ElemPlan::Node& nd = u.nodes[size_t(q)];
        const double a = adj[E0 + nd.i];
        adj[E0 + nd.i] = 0;
        abar[q - el.nb] = a;
        if (a == 0) continue;
        live = true;
        for (int32_t e = nd.ab; e < nd.ae; ++e) adj[u.aeffs[size_t(e)].slot] += a * dd[u.aeffs[size_t(e)].edge] * u.aeffs[size_t(e)].c;
    }
    if (!live || el.ob == el.oe) return;
    // The operands' gradients.
    std::fill(gv, gv + el.vec_len, 0.0);
    for (int32_t k = el.gb; k < el.ge; ++k) {
        const ElemPlan::GOp& g = u.gops[size_t(k)];
        const double f = g.edge >= 0 ? g.c * dd[g.edge] : g.c;
        if (f == 0) continue;
        double* dst = gv + g.dst;
        const double* src = g.src >= 0 ? gv + g.src : g.src == ElemPlan::kConst ? u.gconst.data() + g.cb : adj + (-1 - g.src);
        if (g.map_b < 0) {
            for (int32_t x = 0; x < g.len; ++x) dst[x] += f * src[x];
        } else {
            const int32_t* m = u.gmap.data() + g.map_b;
            for (int32_t x = 0; x < g.len; ++x) dst[m[x]] += f * src[x];
        }
    }
    // Their outer products into the triangle. The factor that may be zero
    // comes first, so that a huge gradient entry times a zero weight gives
    // 0, not NaN.
    for (int32_t k = el.ob; k < el.oe; ++k) {
        const ElemPlan::Outer& o = u.outers[size_t(k)];
        const double a0 = abar[o.q];
        if (a0 == 0) continue;
        const double t0 = a0 * hh[o.h];
        if (t0 == 0 && o.kind != ElemPlan::kFused) continue;
        const double *ga = gv + o.a, *gb = gv + o.b;
        const int32_t *sa = u.vsup.data() + o.sa, *sb = u.vsup.data() + o.sb;
        if (o.kind == ElemPlan::kFused) {
            // a0 (H00 g0 g0' + H01 (g0 g1' + g1 g0') + H11 g1 g1'), by rows.
            const double h00 = a0 * hh[o.h], h01 = a0 * hh[o.h + 1], h11 = a0 * hh[o.h + 2];
            for (int32_t y = 0; y < o.lb; ++y) {
                const double c0 = h00 * ga[y] + h01 * gb[y], c1 = h01 * ga[y] + h11 * gb[y];
                if (c0 == 0 && c1 == 0) continue;
                const int32_t l = sb[y];
                double* row = tr + l * (l + 1) / 2;
                for (int32_t x = 0; x <= y; ++x) row[sa[x]] += ga[x] * c0 + gb[x] * c1;
            }
            continue;
        }
        for (int32_t y = 0; y < o.lb; ++y) {
            const double ty = t0 * gb[y];
            if (ty == 0) continue;
            const int32_t l = sb[y];
            if (o.kind == ElemPlan::kSame) {
                double* row = tr + l * (l + 1) / 2;
                for (int32_t x = 0; x <= y; ++x) row[sa[x]] += ty * ga[x];
                continue;
            }
            for (int32_t x = 0; x < o.la; ++x) {
                const int32_t m = sa[x];
                if (m == l)
                    tr[l * (l + 1) / 2 + l] += 2 * (ty * ga[x]);
                else
                    tr[tri(m, l)] += ty * ga[x];
            }
        }
    }
    for (int32_t k = el.pb; k < el.pe; ++k) {
        W[u.pw[size_t(k)]] += tr[u.ploc[size_t(k)]];
        tr[u.ploc[size_t(k)]] = 0;
    }
}

}  // namespace

int elem_values(EvalState& s, HesPlan& p) {
    ElemPlan& u = p.el;
    const Tape& t = s.tape;
    const int32_t nf = t.n_con + t.n_obj;
    const double* w = s.hes.weights.data();
    HesCaches& hc = s.hes;
    const uint32_t sweep = s.point.sweep;
    // Which homes are live: the weighted functions, and the shared defined
    // variables they read, from the last in dependency order down; each
    // function reading a shared one is named with it.
    bool any = false;
    for (const ElemPlan::Home& hm : u.homes) {
        const bool live = hm.h < nf ? w[hm.h] != 0 : hc.live[size_t(hm.h - nf)] == sweep;
        if (!live) continue;
        any = true;
        const int32_t owner = hm.h < nf ? hm.h : hc.live_fn[size_t(hm.h - nf)];
        for (int32_t q = hm.rb; q < hm.re; ++q) {
            hc.live[size_t(u.lshared[size_t(q)])] = sweep;
            hc.live_fn[size_t(u.lshared[size_t(q)])] = owner;
        }
    }
    if (!any) return 0;
    auto is_live = [&](const ElemPlan::Home& hm) { return hm.h < nf ? w[hm.h] != 0 : hc.live[size_t(hm.h - nf)] == sweep; };
    // Every live node's partials first, from the last node of each home down.
    for (const ElemPlan::Home& hm : u.homes) {
        if (!is_live(hm)) continue;
        for (int32_t q = hm.ne - 1; q >= hm.nb; --q) {
            const ElemPlan::Node& nd = u.nodes[size_t(q)];
            if (const int rc = local_derivs(s, nd.i, t.hoff[size_t(nd.i)] >= 0)) {
                if (s.point.err.dv < 0) s.point.err.dv = hm.h < nf ? nd.dv : (nd.dv >= 0 ? nd.dv : hm.h - nf);
                report(s, hm.h < nf ? hm.h : hc.live_fn[size_t(hm.h - nf)], "the Hessian");
                return rc;
            }
        }
    }
    if (const int rc = shared_gradients(s, u.need)) {
        // Reported in the first weighted function that reads the failing one.
        int32_t owner = -1;
        for (const ElemPlan::Home& hm : u.homes) {
            if (hm.h >= nf || w[hm.h] == 0) continue;
            const Seg& g = t.fn[size_t(hm.h)];
            if (owner < 0 ||
                std::find(t.closure.begin() + g.clo_b, t.closure.begin() + g.clo_e, s.point.err.dv) != t.closure.begin() + g.clo_e) {
                owner = hm.h;
                if (owner >= 0 && std::find(t.closure.begin() + g.clo_b, t.closure.begin() + g.clo_e, s.point.err.dv) !=
                                      t.closure.begin() + g.clo_e)
                    break;
            }
        }
        report(s, owner, "the Hessian");
        return rc;
    }
    double* W = p.W.data();
    for (const ElemPlan::Home& hm : u.homes) {
        if (!is_live(hm)) continue;
        double wt;
        if (hm.h < nf) {
            wt = w[hm.h];
        } else {
            double& a = s.point.adj[size_t(t.dvout[size_t(hm.h - nf)])];
            wt = a;
            a = 0;
        }
        if (wt == 0) continue;
        double* adj = s.point.adj.data();
        for (int32_t q = hm.sb; q < hm.se; ++q) adj[u.lseed_slot[size_t(q)]] += wt * u.lseed_c[size_t(q)];
        for (int32_t ei = hm.eb; ei < hm.ee; ++ei) element_values(s, u, u.elems[size_t(ei)], wt, W);
    }
    return 0;
}

}  // namespace narvel
