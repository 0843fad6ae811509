// Element Hessians of the functions that read shared defined variables (see
// ElemPlan in hes_plan.h): the plan, made once, and its values at a point.
//
// For an element whose nodes v_i = phi_i(operands) reach its variables x,
//   H = sum_i abar_i sum_kl (d2 phi_i / d o_k d o_l) grad o_k grad o_l^T,
// abar_i the adjoint of node i (reverse pass) and grad o_k the gradient of
// operand k over x (forward pass): every node's contribution goes straight
// to the variables, so no pair of nodes is ever formed.
#include <algorithm>

#include "eval.h"

namespace narvel {
namespace {

// An element over more variables than this is left to edge pushing (its
// triangle would be too big to be dense).
constexpr int32_t kMaxVars = 128;

// The second partials of an operator as pairs of operand positions (k <= l)
// and their index among the entry's second partials.
struct HessPair {
    int32_t k, l, h;
};
int hess_pairs(int32_t op, HessPair* out) {
    switch (op_info(op).hess) {
    case Hess::one: out[0] = {0, 0, 0}; return 1;
    case Hess::second: out[0] = {1, 1, 0}; return 1;
    case Hess::product: out[0] = {0, 1, 1}; return 1;
    case Hess::quotient: out[0] = {0, 1, 1}; out[1] = {1, 1, 2}; return 2;
    case Hess::full: out[0] = {0, 0, 0}; out[1] = {0, 1, 1}; out[2] = {1, 1, 2}; return 3;
    default: return 0;
    }
}

inline int32_t tri(int32_t a, int32_t b) { return a <= b ? b * (b + 1) / 2 + a : a * (a + 1) / 2 + b; }

class Planner {
public:
    Planner(const EvalState& s, ElemPlan& u) : s_(s), t_(s.tape), u_(u), node_of_(t_.op.size(), -1), vloc_(size_t(t_.n_var), -1) {}

    // The elements of function f; false (nothing kept) when it is not one for them.
    bool function(int32_t f);

private:
    enum Kind { kVar, kShared, kNode };
    struct Eff {
        int32_t pos, edge, kind, id;
        double c;
    };
    struct Vec {
        int32_t off = -1, len = 0;  // in the element's gv
    };

    bool expand(int32_t slot, double c, int32_t pos, int32_t edge, std::vector<Eff>& out);
    bool element(const std::vector<int32_t>& nodes, int32_t seed, double seedc);
    // Support (sorted local indices) of what eff e brings: into sup.
    void eff_support(const Eff& e, std::vector<int32_t>& sup) const;
    int32_t make_vec(std::vector<int32_t>& sup);
    void fill_from(int32_t dst, const std::vector<int32_t>& dsup, const Eff& e, int32_t edge);

    const EvalState& s_;
    const Tape& t_;
    ElemPlan& u_;
    std::vector<int32_t> node_of_;  // per tape entry: its index in the function's nodes, or -1
    std::vector<int32_t> vloc_;     // per variable: its index in the element, or -1
    std::vector<std::pair<int32_t, double>> stack_;
    // The function being planned: its nodes (tape entries), their operands.
    std::vector<int32_t> fnodes_, effb_;
    std::vector<Eff> effs_;
    std::vector<int32_t> elem_of_;
    // The element being planned.
    std::vector<int32_t> evars_;
    std::vector<int32_t> dv_of_;        // per node of the function: the defined variable whose entry it is, or -1
    std::vector<int32_t> local_;        // per node of the function: its index in the element being planned
    std::vector<Vec> grad_;             // per node of the function: its gradient
    std::vector<int32_t> vsup_local_;   // the element's supports by gv offset
    std::vector<uint8_t> mark_;
    int32_t vb_ = 0, vec_len_ = 0;
};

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
        if (t_.op[size_t(j)] == op::lin && s_.homes.is_shared(t_.aux[size_t(j)], nf)) {
            out.push_back(Eff{pos, edge, kShared, t_.aux[size_t(j)], k});
            continue;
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

void Planner::eff_support(const Eff& e, std::vector<int32_t>& sup) const {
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

// A vector over the sorted, unique sup: its offset in gv.
int32_t Planner::make_vec(std::vector<int32_t>& sup) {
    std::sort(sup.begin(), sup.end());
    sup.erase(std::unique(sup.begin(), sup.end()), sup.end());
    const int32_t off = vec_len_;
    vec_len_ += int32_t(sup.size());
    vsup_local_.insert(vsup_local_.end(), sup.begin(), sup.end());
    return off;
}

// The instruction adding what eff e brings (times dd[edge] when edge >= 0)
// to the vector at dst over dsup.
void Planner::fill_from(int32_t dst, const std::vector<int32_t>& dsup, const Eff& e, int32_t edge) {
    auto pos = [&](int32_t l) { return int32_t(std::lower_bound(dsup.begin(), dsup.end(), l) - dsup.begin()); };
    ElemPlan::GOp g{dst, 0, 0, int32_t(u_.gmap.size()), edge, e.c};
    if (e.kind == kVar) {
        g.len = 1;
        g.src = ElemPlan::kUnit;
        u_.gmap.push_back(pos(vloc_[size_t(e.id)]));
    } else if (e.kind == kShared) {
        const DvHomes& d = s_.homes;
        g.len = d.supp_len(e.id);
        g.src = -1 - d.gslot[size_t(e.id)];
        for (int32_t q = d.supp_b[size_t(e.id)]; q < d.supp_b[size_t(e.id) + 1]; ++q) u_.gmap.push_back(pos(vloc_[size_t(d.supp[size_t(q)])]));
    } else {
        const Vec& v = grad_[size_t(e.id)];
        g.len = v.len;
        g.src = v.off;
        for (int32_t q = 0; q < v.len; ++q) u_.gmap.push_back(pos(vsup_local_[size_t(v.off + q)]));
    }
    // Positions 0, 1, ... : no map.
    bool ident = int32_t(dsup.size()) == g.len && g.src != ElemPlan::kUnit;
    for (int32_t q = 0; q < g.len && ident; ++q) ident = u_.gmap[size_t(g.map_b + q)] == q;
    if (ident) {
        u_.gmap.resize(size_t(g.map_b));
        g.map_b = -1;
    }
    u_.gops.push_back(g);
}

bool Planner::element(const std::vector<int32_t>& nodes, int32_t seed, double seedc) {
    const DvHomes& d = s_.homes;
    // Its variables.
    evars_.clear();
    for (int32_t q : nodes)
        for (int32_t e = effb_[size_t(q)]; e < effb_[size_t(q) + 1]; ++e) {
            const Eff& x = effs_[size_t(e)];
            if (x.kind == kVar) evars_.push_back(x.id);
            if (x.kind == kShared)
                evars_.insert(evars_.end(), d.supp.begin() + d.supp_b[size_t(x.id)], d.supp.begin() + d.supp_b[size_t(x.id) + 1]);
        }
    std::sort(evars_.begin(), evars_.end());
    evars_.erase(std::unique(evars_.begin(), evars_.end()), evars_.end());
    const int32_t nv = int32_t(evars_.size());
    if (nv > kMaxVars) return false;
    for (int32_t l = 0; l < nv; ++l) vloc_[size_t(evars_[size_t(l)])] = l;

    ElemPlan::Elem el{};
    el.nb = int32_t(u_.nodes.size());
    el.seed = seed;
    el.seedc = seedc;
    el.nvar = nv;
    el.gb = int32_t(u_.gops.size());
    el.ob = int32_t(u_.outers.size());
    el.pb = int32_t(u_.ploc.size());
    // Which nodes' gradients are needed: the operands of nonlinear nodes,
    // and theirs (from the last node down).
    std::vector<uint8_t> need(nodes.size(), 0);
    std::vector<int32_t>& at = local_;
    for (size_t q = 0; q < nodes.size(); ++q) at[size_t(nodes[q])] = int32_t(q);
    auto nonlin = [&](int32_t fq) { return t_.hoff[size_t(fnodes_[size_t(fq)])] >= 0; };
    for (size_t q = nodes.size(); q-- > 0;) {
        const int32_t fq = nodes[q];
        if (!nonlin(fq) && !need[q]) continue;
        for (int32_t e = effb_[size_t(fq)]; e < effb_[size_t(fq) + 1]; ++e)
            if (effs_[size_t(e)].kind == kNode) need[size_t(at[size_t(effs_[size_t(e)].id)])] = 1;
    }
    vec_len_ = 0;
    vsup_local_.clear();
    mark_.assign(size_t(nv) * size_t(nv + 1) / 2, 0);
    std::vector<int32_t> sup, all;
    std::vector<Vec> opv;  // per operand position of the node: its gradient
    for (size_t q = 0; q < nodes.size(); ++q) {
        const int32_t fq = nodes[q], i = fnodes_[size_t(fq)];
        const int32_t eb = effb_[size_t(fq)], ee = effb_[size_t(fq) + 1];
        // The node, with its adjoint's way on.
        ElemPlan::Node nd{i, int32_t(u_.aeffs.size()), 0, -1};
        for (int32_t e = eb; e < ee; ++e) {
            const Eff& x = effs_[size_t(e)];
            if (x.kind == kNode) u_.aeffs.push_back({t_.E0 + fnodes_[size_t(x.id)], x.edge, x.c});
            if (x.kind == kShared) u_.aeffs.push_back({t_.dvout[size_t(x.id)], x.edge, x.c});
        }
        nd.ae = int32_t(u_.aeffs.size());
        nd.dv = dv_of_[size_t(fq)];
        u_.nodes.push_back(nd);
        grad_[size_t(fq)] = Vec{};
        if (!nonlin(fq) && !need[q]) continue;
        if (nonlin(fq)) {
            // Its operands' gradients.
            const int32_t n = t_.a0[size_t(i) + 1] - t_.a0[size_t(i)];
            opv.assign(size_t(n), Vec{});
            for (int32_t k = 0; k < n; ++k) {
                sup.clear();
                for (int32_t e = eb; e < ee; ++e)
                    if (effs_[size_t(e)].pos == k) eff_support(effs_[size_t(e)], sup);
                if (sup.empty()) continue;
                const int32_t off = make_vec(sup);
                opv[size_t(k)] = Vec{off, int32_t(sup.size())};
                for (int32_t e = eb; e < ee; ++e)
                    if (effs_[size_t(e)].pos == k) fill_from(off, sup, effs_[size_t(e)], -1);
            }
            HessPair hp[3];
            const int np = hess_pairs(t_.op[size_t(i)], hp);
            for (int w = 0; w < np; ++w) {
                const Vec a = hp[w].k < n ? opv[size_t(hp[w].k)] : Vec{}, b = hp[w].l < n ? opv[size_t(hp[w].l)] : Vec{};
                if (a.len == 0 || b.len == 0) continue;
                u_.outers.push_back(ElemPlan::Outer{int32_t(q), t_.hoff[size_t(i)] + hp[w].h, a.off, b.off, a.len, b.len,
                                                    vb_ + a.off, vb_ + b.off, hp[w].k == hp[w].l});
                for (int32_t x = 0; x < a.len; ++x)
                    for (int32_t y = hp[w].k == hp[w].l ? x : 0; y < b.len; ++y)
                        mark_[size_t(tri(vsup_local_[size_t(a.off + x)], vsup_local_[size_t(b.off + y)]))] = 1;
            }
            if (need[q]) {
                all.clear();
                for (int32_t k = 0; k < n; ++k)
                    all.insert(all.end(), vsup_local_.begin() + opv[size_t(k)].off,
                               vsup_local_.begin() + opv[size_t(k)].off + opv[size_t(k)].len);
                const int32_t off = make_vec(all);
                grad_[size_t(fq)] = Vec{off, int32_t(all.size())};
                for (int32_t k = 0; k < n; ++k) {
                    if (opv[size_t(k)].len == 0) continue;
                    // d_k times operand k's gradient, as from a node of that support.
                    auto pos = [&](int32_t l) { return int32_t(std::lower_bound(all.begin(), all.end(), l) - all.begin()); };
                    ElemPlan::GOp g{off, opv[size_t(k)].len, opv[size_t(k)].off, int32_t(u_.gmap.size()), t_.a0[size_t(i)] + k, 1.0};
                    bool ident = int32_t(all.size()) == g.len;
                    for (int32_t x = 0; x < g.len; ++x) {
                        u_.gmap.push_back(pos(vsup_local_[size_t(opv[size_t(k)].off + x)]));
                        ident = ident && u_.gmap.back() == x;
                    }
                    if (ident) {
                        u_.gmap.resize(size_t(g.map_b));
                        g.map_b = -1;
                    }
                    u_.gops.push_back(g);
                }
            }
        } else {
            // A node with first partials only (abs, min, if, ...): its gradient from its operands'.
            sup.clear();
            for (int32_t e = eb; e < ee; ++e) eff_support(effs_[size_t(e)], sup);
            const int32_t off = make_vec(sup);
            grad_[size_t(fq)] = Vec{off, int32_t(sup.size())};
            for (int32_t e = eb; e < ee; ++e) fill_from(off, sup, effs_[size_t(e)], effs_[size_t(e)].edge);
        }
    }
    for (int32_t q : nodes) at[size_t(q)] = -1;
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
    for (int32_t l = 0; l < nv; ++l) vloc_[size_t(evars_[size_t(l)])] = -1;
    u_.elems.push_back(el);
    return true;
}

bool Planner::function(int32_t f) {
    const DvHomes& d = s_.homes;
    const int32_t nf = t_.n_con + t_.n_obj;
    // Its segments: its own and its other defined variables; none with branches.
    std::vector<std::pair<const Seg*, int32_t>> segs{{&t_.fn[size_t(f)], -1}};
    for (int32_t q = d.mem_b[size_t(f)]; q < d.mem_b[size_t(f) + 1]; ++q) segs.push_back({&t_.dv[size_t(d.mem[size_t(q)])], d.mem[size_t(q)]});
    for (auto& [g, k] : segs)
        if (g->branches) return false;
    // Its nodes, in tape order.
    fnodes_.clear();
    dv_of_.clear();
    for (auto& [g, k] : segs)
        for (int32_t i = g->begin; i < g->end; ++i)
            if (t_.active[size_t(i)] && !t_.fixed[size_t(i)]) fnodes_.push_back(i);
    std::sort(fnodes_.begin(), fnodes_.end());
    for (size_t q = 0; q < fnodes_.size(); ++q) node_of_[size_t(fnodes_[q])] = int32_t(q);
    dv_of_.assign(fnodes_.size(), -1);
    for (auto& [g, k] : segs)
        for (int32_t i = g->begin; i < g->end; ++i)
            if (node_of_[size_t(i)] >= 0) dv_of_[size_t(node_of_[size_t(i)])] = k;
    auto fail = [&]() {
        for (int32_t i : fnodes_) node_of_[size_t(i)] = -1;
        return false;
    };
    // Their operands, through the entries with constant partials.
    effs_.clear();
    effb_.assign(1, 0);
    for (int32_t i : fnodes_) {
        const int32_t e0 = t_.a0[size_t(i)], n = t_.a0[size_t(i) + 1] - e0;
        for (int32_t k = 0; k < n; ++k)
            if (carries_deriv(t_.op[size_t(i)], k, n) && !expand(t_.args[size_t(e0 + k)], 1.0, k, e0 + k, effs_)) return fail();
        effb_.push_back(int32_t(effs_.size()));
    }
    std::vector<Eff> seeds;
    if (!expand(t_.fn[size_t(f)].root, 1.0, -1, -1, seeds)) return fail();
    // Elements: what each seed node reaches.
    elem_of_.assign(fnodes_.size(), -1);
    std::vector<std::vector<int32_t>> groups;
    std::vector<std::pair<int32_t, double>> heads;
    std::vector<int32_t> work;
    for (const Eff& x : seeds) {
        if (x.kind != kNode) continue;
        if (elem_of_[size_t(x.id)] >= 0) return fail();
        const int32_t id = int32_t(groups.size());
        groups.emplace_back();
        heads.push_back({x.id, x.c});
        work.assign(1, x.id);
        while (!work.empty()) {
            const int32_t q = work.back();
            work.pop_back();
            if (elem_of_[size_t(q)] >= 0) return fail();
            elem_of_[size_t(q)] = id;
            groups.back().push_back(q);
            for (int32_t e = effb_[size_t(q)]; e < effb_[size_t(q) + 1]; ++e)
                if (effs_[size_t(e)].kind == kNode) work.push_back(effs_[size_t(e)].id);
        }
    }
    grad_.assign(fnodes_.size(), Vec{});
    local_.assign(fnodes_.size(), -1);
    // Planned for good only when every element fits: roll back otherwise.
    const size_t m_el = u_.elems.size(), m_nodes = u_.nodes.size(), m_aeffs = u_.aeffs.size(), m_gops = u_.gops.size(),
                 m_gmap = u_.gmap.size(), m_vsup = u_.vsup.size(), m_out = u_.outers.size(), m_p = u_.ploc.size();
    const int32_t m_vb = vb_;
    ElemPlan::Fn fn{f, int32_t(m_el), 0, int32_t(m_nodes), 0, int32_t(u_.lseed_slot.size()), 0, int32_t(u_.lshared.size()), 0};
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        std::vector<int32_t>& g = groups[gi];
        std::sort(g.begin(), g.end());
        const int32_t seed = int32_t(std::lower_bound(g.begin(), g.end(), heads[gi].first) - g.begin());
        if (!element(g, seed, heads[gi].second)) {
            u_.elems.resize(m_el);
            u_.nodes.resize(m_nodes);
            u_.aeffs.resize(m_aeffs);
            u_.gops.resize(m_gops);
            u_.gmap.resize(m_gmap);
            u_.vsup.resize(m_vsup);
            u_.outers.resize(m_out);
            u_.ploc.resize(m_p);
            u_.pair_a.resize(m_p);
            u_.pair_b.resize(m_p);
            vb_ = m_vb;
            return fail();
        }
    }
    for (const Eff& x : seeds)
        if (x.kind == kShared) {
            u_.lseed_slot.push_back(t_.dvout[size_t(x.id)]);
            u_.lseed_c.push_back(x.c);
        }
    for (auto& [g, k] : segs)
        for (int32_t r = g->ref_b; r < g->ref_e; ++r)
            if (t_.refs[size_t(r)].active && d.is_shared(t_.refs[size_t(r)].dv, nf)) u_.lshared.push_back(t_.refs[size_t(r)].dv);
    fn.ee = int32_t(u_.elems.size());
    fn.ne = int32_t(u_.nodes.size());
    fn.se = int32_t(u_.lseed_slot.size());
    fn.re = int32_t(u_.lshared.size());
    u_.fns.push_back(fn);
    for (int32_t i : fnodes_) node_of_[size_t(i)] = -1;
    return true;
}

}  // namespace

void plan_elements(const EvalState& s, ElemPlan& u, const std::vector<int32_t>& fns, std::vector<uint8_t>& taken) {
    Planner pl(s, u);
    for (int32_t f : fns) taken[size_t(f)] = pl.function(f);
    // The shared defined variables they read (with those these read), by rank.
    const Tape& t = s.tape;
    const int32_t nf = t.n_con + t.n_obj;
    std::vector<uint8_t> in(size_t(t.ncom), 0);
    for (const ElemPlan::Fn& fn : u.fns) {
        const Seg& g = t.fn[size_t(fn.f)];
        for (int32_t q = g.clo_b; q < g.clo_e; ++q)
            if (s.homes.is_shared(t.closure[size_t(q)], nf)) in[size_t(t.closure[size_t(q)])] = 1;
    }
    for (int32_t k : s.homes.shared)
        if (in[size_t(k)]) u.need.push_back(k);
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

int elem_values(EvalState& s, HesPlan& p) {
    ElemPlan& u = p.el;
    const Tape& t = s.tape;
    const double* w = s.hes.weights.data();
    bool any = false;
    for (const ElemPlan::Fn& fn : u.fns) any = any || w[fn.f] != 0;
    if (!any) return 0;
    // Every node's partials first, from the last node of each function down.
    for (const ElemPlan::Fn& fn : u.fns) {
        if (w[fn.f] == 0) continue;
        for (int32_t q = fn.ne - 1; q >= fn.nb; --q) {
            const ElemPlan::Node& nd = u.nodes[size_t(q)];
            if (const int rc = local_derivs(s, nd.i, t.hoff[size_t(nd.i)] >= 0)) {
                if (s.point.err.dv < 0) s.point.err.dv = nd.dv;
                report(s, fn.f, "the Hessian");
                return rc;
            }
        }
    }
    if (const int rc = shared_gradients(s, u.need)) {
        // Reported in the first weighted function that reads the failing one.
        int32_t owner = u.fns[0].f;
        for (const ElemPlan::Fn& fn : u.fns) {
            if (w[fn.f] == 0) continue;
            const Seg& g = t.fn[size_t(fn.f)];
            if (std::find(t.closure.begin() + g.clo_b, t.closure.begin() + g.clo_e, s.point.err.dv) != t.closure.begin() + g.clo_e) {
                owner = fn.f;
                break;
            }
        }
        report(s, owner, "the Hessian");
        return rc;
    }
    double* adj = s.point.adj.data();
    const double* dd = s.point.dd.data();
    const double* hh = s.point.hh.data();
    double* W = p.W.data();
    double* gv = u.gv.data();
    double* tr = u.tri.data();
    double* abar = u.abar.data();
    const int32_t E0 = t.E0;
    for (const ElemPlan::Fn& fn : u.fns) {
        const double wf = w[fn.f];
        if (wf == 0) continue;
        for (int32_t q = fn.rb; q < fn.re; ++q) {
            s.hes.live[size_t(u.lshared[size_t(q)])] = s.point.sweep;
            s.hes.live_fn[size_t(u.lshared[size_t(q)])] = fn.f;
        }
        for (int32_t q = fn.sb; q < fn.se; ++q) adj[u.lseed_slot[size_t(q)]] += wf * u.lseed_c[size_t(q)];
        for (int32_t ei = fn.eb; ei < fn.ee; ++ei) {
            const ElemPlan::Elem& el = u.elems[size_t(ei)];
            adj[E0 + u.nodes[size_t(el.nb + el.seed)].i] += wf * el.seedc;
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
            if (!live || el.ob == el.oe) continue;
            // The operands' gradients.
            std::fill(gv, gv + el.vec_len, 0.0);
            for (int32_t k = el.gb; k < el.ge; ++k) {
                const ElemPlan::GOp& g = u.gops[size_t(k)];
                const double f = g.edge >= 0 ? g.c * dd[g.edge] : g.c;
                if (f == 0) continue;
                double* dst = gv + g.dst;
                if (g.src == ElemPlan::kUnit) {
                    dst[u.gmap[size_t(g.map_b)]] += f;
                    continue;
                }
                const double* src = g.src >= 0 ? gv + g.src : adj + (-1 - g.src);
                if (g.map_b < 0) {
                    for (int32_t x = 0; x < g.len; ++x) dst[x] += f * src[x];
                } else {
                    const int32_t* m = u.gmap.data() + g.map_b;
                    for (int32_t x = 0; x < g.len; ++x) dst[m[x]] += f * src[x];
                }
            }
            // Their outer products into the triangle. The factor that may
            // be zero comes first, so that a huge gradient entry times a
            // zero weight gives 0, not NaN.
            for (int32_t k = el.ob; k < el.oe; ++k) {
                const ElemPlan::Outer& o = u.outers[size_t(k)];
                const double a0 = abar[o.q];
                if (a0 == 0) continue;
                const double t0 = a0 * hh[o.h];
                if (t0 == 0) continue;
                const double *ga = gv + o.a, *gb = gv + o.b;
                const int32_t *sa = u.vsup.data() + o.sa, *sb = u.vsup.data() + o.sb;
                for (int32_t y = 0; y < o.lb; ++y) {
                    const double ty = t0 * gb[y];
                    if (ty == 0) continue;
                    const int32_t l = sb[y];
                    if (o.same) {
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
    }
    return 0;
}

}  // namespace narvel
