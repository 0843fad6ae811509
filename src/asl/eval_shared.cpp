// Defined variables shared by several readers (see DvHomes in
// eval_state.h): their homes, their gradients at the current point, and the
// Jacobian of every constraint in one reverse pass, each defined variable's
// adjoint gathered once per row and its gradient added once.
#include <algorithm>

#include "eval.h"

namespace narvel {
namespace {

const Seg& home_seg(const Tape& t, int32_t h) {
    const int32_t nf = t.n_con + t.n_obj;
    return h < nf ? t.fn[size_t(h)] : t.dv[size_t(h - nf)];
}

// f(segment, its defined variable or -1) for each segment of home h: its
// own, then its other defined variables from the last in dependency order.
template <class F>
void for_home_segs(const EvalState& s, int32_t h, F f) {
    const int32_t nf = s.tape.n_con + s.tape.n_obj;
    f(home_seg(s.tape, h), h < nf ? -1 : h - nf);
    const DvHomes& d = s.homes;
    for (int32_t q = d.mem_b[size_t(h)]; q < d.mem_b[size_t(h) + 1]; ++q) f(s.tape.dv[size_t(d.mem[size_t(q)])], d.mem[size_t(q)]);
}

// Operands of home h's segments that are variables send their adjoints to
// var_slot(variable), or to `trash` when it gives -1 (an operand that
// carries no derivative).
template <class VarSlot>
void target_variables(EvalState& s, int32_t h, int32_t trash, VarSlot var_slot) {
    DvHomes& d = s.homes;
    const Tape& t = s.tape;
    for_home_segs(s, h, [&](const Seg& g, int32_t) {
        for (int32_t q = t.a0[size_t(g.begin)]; q < t.a0[size_t(g.end)]; ++q) {
            const int32_t a = t.args[size_t(q)];
            if (a < t.n_var) {
                const int32_t slot = var_slot(a);
                d.tgt[size_t(q - d.tgt_base)] = slot >= 0 ? slot : trash;
            }
        }
    });
}

// The shared defined variables home h reads: a slot each for the gathered
// adjoint (where its readings send theirs), in groups of those with the
// same variables, each group with the slots its gradients go to (var_slot
// of each variable). acc_of: per defined variable -1, on entry and on return.
template <class VarSlot>
void add_nests(EvalState& s, int32_t h, std::vector<int32_t>& acc_of, VarSlot var_slot) {
    DvHomes& d = s.homes;
    const Tape& t = s.tape;
    const int32_t nf = t.n_con + t.n_obj;
    std::vector<int32_t> read;
    for_home_segs(s, h, [&](const Seg& g, int32_t) {
        for (int32_t r = g.ref_b; r < g.ref_e; ++r) {
            const DvRef& ref = t.refs[size_t(r)];
            const int32_t k = ref.dv;
            if (!ref.active || !d.is_shared(k, nf)) continue;
            int32_t& acc = acc_of[size_t(k)];
            if (acc < 0) {
                acc = int32_t(s.point.adj.size());
                s.point.adj.push_back(0.0);
                read.push_back(k);
            }
            d.tgt[size_t(ref.use - d.tgt_base)] = acc;
        }
    });
    auto vars = [&](int32_t k) { return d.supp.begin() + d.supp_b[size_t(k)]; };
    std::stable_sort(read.begin(), read.end(), [&](int32_t a, int32_t b) {
        if (d.supp_len(a) != d.supp_len(b)) return d.supp_len(a) < d.supp_len(b);
        return std::lexicographical_compare(vars(a), vars(a) + d.supp_len(a), vars(b), vars(b) + d.supp_len(b));
    });
    d.grp_b[size_t(h)] = int32_t(d.groups.size());
    for (size_t q = 0; q < read.size(); ++q) {
        const int32_t k = read[q], len = d.supp_len(k);
        const bool same = q > 0 && d.supp_len(read[q - 1]) == len && std::equal(vars(k), vars(k) + len, vars(read[q - 1]));
        if (!same) {
            d.groups.push_back(DvHomes::NestGroup{int32_t(d.nests.size()), 0, len, int32_t(d.map.size())});
            for (int32_t u = 0; u < len; ++u) d.map.push_back(var_slot(vars(k)[u]));
            if (size_t(len) > d.gsum.size()) d.gsum.resize(size_t(len));
        }
        d.nests.push_back(DvHomes::Nest{acc_of[size_t(k)], d.gslot[size_t(k)]});
        d.groups.back().ne = int32_t(d.nests.size());
        acc_of[size_t(k)] = -1;
    }
    d.grp_e[size_t(h)] = int32_t(d.groups.size());
}

// Home h's sweep: every segment's entries from the last to the first, each
// entry's adjoint passed on to the targets of its operands. On failure, dv
// is the defined variable whose entry failed (or -1).
int sweep_home(EvalState& s, int32_t h, int32_t& at, int32_t& dv) {
    int rc = 0;
    for_home_segs(s, h, [&](const Seg& g, int32_t k) {
        if (rc) return;
        rc = reverse_to(s, g, s.homes.tgt.data() - s.homes.tgt_base, at);
        if (rc) dv = k;
    });
    return rc;
}

// One group's gradients times their gathered adjoints, summed into sum
// (L entries; L > 0: a length known here, so that the sum stays in registers).
template <int L>
inline void group_sum(double* adj, const DvHomes::Nest* e, const DvHomes::Nest* end, int32_t len, double* sum) {
    constexpr bool fixed = L > 0;
    const int32_t n = fixed ? L : len;
    double acc[fixed ? L : 1];
    if constexpr (fixed)
        for (int32_t u = 0; u < L; ++u) acc[u] = 0;
    else
        std::fill(sum, sum + n, 0.0);
    for (; e != end; ++e) {
        const double a = adj[e->acc];
        adj[e->acc] = 0;
        const double* gk = adj + e->g;
        for (int32_t u = 0; u < n; ++u) (fixed ? acc[u] : sum[u]) += a * gk[u];
    }
    if constexpr (fixed)
        for (int32_t u = 0; u < L; ++u) sum[u] = acc[u];
}

// The gradients of the shared defined variables home h reads, times their
// gathered adjoints, added.
void add_nested(EvalState& s, int32_t h) {
    DvHomes& d = s.homes;
    double* adj = s.point.adj.data();
    double* sum = d.gsum.data();
    for (int32_t gi = d.grp_b[size_t(h)]; gi < d.grp_e[size_t(h)]; ++gi) {
        const DvHomes::NestGroup& gr = d.groups[size_t(gi)];
        const int32_t* m = d.map.data() + gr.map_b;
        const DvHomes::Nest *e = d.nests.data() + gr.nb, *end = d.nests.data() + gr.ne;
        switch (gr.len) {
        case 1: group_sum<1>(adj, e, end, 1, sum); break;
        case 2: group_sum<2>(adj, e, end, 2, sum); break;
        case 3: group_sum<3>(adj, e, end, 3, sum); break;
        case 4: group_sum<4>(adj, e, end, 4, sum); break;
        case 5: group_sum<5>(adj, e, end, 5, sum); break;
        case 6: group_sum<6>(adj, e, end, 6, sum); break;
        case 7: group_sum<7>(adj, e, end, 7, sum); break;
        case 8: group_sum<8>(adj, e, end, 8, sum); break;
        default: group_sum<0>(adj, e, end, gr.len, sum); break;
        }
        for (int32_t u = 0; u < gr.len; ++u) adj[m[u]] += sum[u];
    }
}

// What a failed sweep of home h may have left in the adjoints.
void clear_home(EvalState& s, int32_t h) {
    double* adj = s.point.adj.data();
    const int32_t E0 = s.tape.E0;
    for_home_segs(s, h, [&](const Seg& g, int32_t) { std::fill(adj + E0 + g.begin, adj + E0 + g.end, 0.0); });
    const DvHomes& d = s.homes;
    for (int32_t gi = d.grp_b[size_t(h)]; gi < d.grp_e[size_t(h)]; ++gi)
        for (int32_t n = d.groups[size_t(gi)].nb; n < d.groups[size_t(gi)].ne; ++n) adj[d.nests[size_t(n)].acc] = 0;
}

// Room for the targets: the operands of the defined variables and of the
// constraints, each at first sending its adjoint to its own slot.
void make_targets(EvalState& s) {
    DvHomes& d = s.homes;
    if (!d.tgt.empty()) return;
    const Tape& t = s.tape;
    const int32_t dv_end = t.fn.empty() ? int32_t(t.op.size()) : t.fn[0].begin;
    const int32_t end = t.n_con > 0 ? t.fn[size_t(t.n_con - 1)].end : dv_end;
    d.tgt_base = 0;
    d.tgt.assign(t.args.begin(), t.args.begin() + t.a0[size_t(end)]);
}

}  // namespace

void make_homes(EvalState& s) {
    DvHomes& d = s.homes;
    if (d.made) return;
    d.made = true;
    const Tape& t = s.tape;
    const int32_t nf = t.n_con + t.n_obj, ncom = t.ncom, nv = t.n_var;
    const size_t nh = size_t(nf + ncom);
    d.grp_b.assign(nh, 0);
    d.grp_e.assign(nh, 0);
    d.home.assign(size_t(ncom), DvHomes::kNone);
    d.mem_b.assign(nh + 1, 0);
    d.supp_b.assign(size_t(ncom) + 1, 0);
    d.gslot.assign(size_t(ncom), -1);
    d.gstamp.assign(size_t(ncom), 0);
    if (ncom == 0) return;
    // Active references per defined variable, and the segment of the last one.
    std::vector<int32_t> nref(size_t(ncom), 0), reader(size_t(ncom), -1);
    auto scan = [&](const Seg& g, int32_t sid) {
        for (int32_t r = g.ref_b; r < g.ref_e; ++r)
            if (t.refs[size_t(r)].active) {
                ++nref[size_t(t.refs[size_t(r)].dv)];
                reader[size_t(t.refs[size_t(r)].dv)] = sid;
            }
    };
    for (int32_t f = 0; f < nf; ++f) scan(t.fn[size_t(f)], f);
    for (int32_t k = 0; k < ncom; ++k) scan(t.dv[size_t(k)], nf + k);
    for (int32_t r = ncom - 1; r >= 0; --r) {
        const int32_t k = t.by_rank[size_t(r)];
        if (nref[size_t(k)] >= 2) {
            d.home[size_t(k)] = nf + k;
        } else if (nref[size_t(k)] == 1) {
            const int32_t sid = reader[size_t(k)];  // of higher rank: its home is known
            d.home[size_t(k)] = sid < nf ? sid : d.home[size_t(sid - nf)];
        }
    }
    // Each home's other defined variables, by descending rank.
    for (int32_t k = 0; k < ncom; ++k)
        if (d.home[size_t(k)] != DvHomes::kNone && d.home[size_t(k)] != nf + k) ++d.mem_b[size_t(d.home[size_t(k)]) + 1];
    for (size_t h = 0; h < nh; ++h) d.mem_b[h + 1] += d.mem_b[h];
    d.mem.assign(size_t(d.mem_b[nh]), 0);
    std::vector<int32_t> fill(d.mem_b.begin(), d.mem_b.end() - 1);
    for (int32_t r = ncom - 1; r >= 0; --r) {
        const int32_t k = t.by_rank[size_t(r)], h = d.home[size_t(k)];
        if (h != DvHomes::kNone && h != nf + k) d.mem[size_t(fill[size_t(h)]++)] = k;
    }
    for (int32_t r = 0; r < ncom; ++r)
        if (d.is_shared(t.by_rank[size_t(r)], nf)) d.shared.push_back(t.by_rank[size_t(r)]);
    if (d.shared.empty()) return;

    // Variables of each shared defined variable, in dependency order (the
    // nested ones are known): those its entries read along operands that
    // carry a derivative, and those of the shared ones it reads.
    std::vector<uint32_t> mark(size_t(nv), 0);
    uint32_t tick = 0;
    std::vector<int32_t> vars, beg(size_t(ncom), 0), len(size_t(ncom), 0), pool;
    for (int32_t k : d.shared) {
        ++tick;
        vars.clear();
        auto add = [&](int32_t v) {
            if (mark[size_t(v)] != tick) mark[size_t(v)] = tick, vars.push_back(v);
        };
        for_home_segs(s, nf + k, [&](const Seg& g, int32_t) {
            for (int32_t r = g.ref_b; r < g.ref_e; ++r) {
                const int32_t j = t.refs[size_t(r)].dv;
                if (t.refs[size_t(r)].active && d.is_shared(j, nf))
                    for (int32_t u = 0; u < len[size_t(j)]; ++u) add(pool[size_t(beg[size_t(j)] + u)]);
            }
            for (int32_t i = g.begin; i < g.end; ++i) {
                if (!t.active[size_t(i)]) continue;
                const int32_t e0 = t.a0[size_t(i)], n = t.a0[size_t(i) + 1] - e0;
                for (int32_t q = 0; q < n; ++q) {
                    const int32_t a = t.args[size_t(e0 + q)];
                    if (a < nv && carries_deriv(t.op[size_t(i)], q, n)) add(a);
                }
            }
        });
        std::sort(vars.begin(), vars.end());
        beg[size_t(k)] = int32_t(pool.size());
        len[size_t(k)] = int32_t(vars.size());
        pool.insert(pool.end(), vars.begin(), vars.end());
    }
    for (int32_t k = 0; k < ncom; ++k) d.supp_b[size_t(k) + 1] = d.supp_b[size_t(k)] + len[size_t(k)];
    d.supp.resize(size_t(d.supp_b[size_t(ncom)]));
    for (int32_t k = 0; k < ncom; ++k)
        std::copy_n(pool.begin() + beg[size_t(k)], len[size_t(k)], d.supp.begin() + d.supp_b[size_t(k)]);

    // Slots: the gradients, a trash slot, then the gathered adjoints.
    auto& adj = s.point.adj;
    for (int32_t k : d.shared) {
        d.gslot[size_t(k)] = int32_t(adj.size());
        adj.resize(adj.size() + size_t(d.supp_len(k)), 0.0);
    }
    const int32_t trash = int32_t(adj.size());
    adj.push_back(0.0);
    make_targets(s);
    std::vector<int32_t> pos(size_t(nv), -1), acc_of(size_t(ncom), -1);
    for (int32_t k : d.shared) {
        const int32_t b = d.supp_b[size_t(k)], e = d.supp_b[size_t(k) + 1], g0 = d.gslot[size_t(k)];
        for (int32_t u = b; u < e; ++u) pos[size_t(d.supp[size_t(u)])] = g0 + (u - b);
        auto slot = [&](int32_t v) { return pos[size_t(v)]; };
        target_variables(s, nf + k, trash, slot);
        add_nests(s, nf + k, acc_of, slot);
        for (int32_t u = b; u < e; ++u) pos[size_t(d.supp[size_t(u)])] = -1;
    }
}

namespace {

// The gradient of shared defined variable k alone: 0, or the failure kind.
int one_gradient(EvalState& s, int32_t k) {
    DvHomes& d = s.homes;
    const Tape& t = s.tape;
    const int32_t h = t.n_con + t.n_obj + k;
    double* adj = s.point.adj.data();
    const int32_t g0 = d.gslot[size_t(k)], len = d.supp_len(k);
    std::fill(adj + g0, adj + g0 + len, 0.0);
    double& root = adj[t.dvout[size_t(k)]];
    const double kept = root;  // an adjoint the Hessian's runs gathered there stays
    root = 1;
    int32_t at = -1, dv = -1;
    const int rc = sweep_home(s, h, at, dv);
    if (rc) {
        clear_home(s, h);
        std::fill(adj + g0, adj + g0 + len, 0.0);
        if (s.point.err.dv < 0) s.point.err.dv = dv;
    }
    adj[t.dvout[size_t(k)]] = kept;
    if (rc) return rc;
    add_nested(s, h);
    d.gstamp[size_t(k)] = s.point.epoch;
    return 0;
}

}  // namespace

int shared_gradients(EvalState& s, const std::vector<int32_t>& need) {
    DvHomes& d = s.homes;
    const Tape& t = s.tape;
    const int32_t nf = t.n_con + t.n_obj;
    const uint32_t ep = s.point.epoch;
    const int32_t* tg = d.tgt.data() - d.tgt_base;
    std::vector<double>& kept = d.kept;
    // Alone: no other defined variables of its own, no if-then-else parts.
    auto alone = [&](int32_t k) {
        return d.mem_b[size_t(nf + k)] == d.mem_b[size_t(nf + k) + 1] && !t.dv[size_t(k)].branches;
    };
    for (size_t q = 0; q < need.size();) {
        const int32_t k = need[q];
        if (d.gstamp[size_t(k)] == ep) {
            ++q;
            continue;
        }
        if (!alone(k)) {
            if (const int rc = one_gradient(s, k)) return rc;
            ++q;
            continue;
        }
        // Those alone side by side on the tape: one sweep for all, each
        // seeded at its own value.
        Seg run = t.dv[size_t(k)];
        size_t q2 = q + 1;
        for (; q2 < need.size(); ++q2) {
            const int32_t j = need[q2];
            if (!alone(j) || d.gstamp[size_t(j)] == ep || t.dv[size_t(j)].begin != run.end) break;
            run.end = t.dv[size_t(j)].end;
        }
        double* adj = s.point.adj.data();
        kept.clear();
        for (size_t u = q; u < q2; ++u) {
            const int32_t j = need[u];
            std::fill(adj + d.gslot[size_t(j)], adj + d.gslot[size_t(j)] + d.supp_len(j), 0.0);
            kept.push_back(adj[t.dvout[size_t(j)]]);  // an adjoint the Hessian's runs gathered there stays
            adj[t.dvout[size_t(j)]] = 1;
        }
        int32_t at = -1;
        const int rc = reverse_to(s, run, tg, at);
        if (rc)
            for (size_t u = q; u < q2; ++u) clear_home(s, nf + need[u]);
        for (size_t u = q; u < q2; ++u) adj[t.dvout[size_t(need[u])]] = kept[u - q];
        if (rc) {
            // One by one: the first failure in dependency order is the one reported.
            for (size_t u = q; u < q2; ++u)
                if (const int e = one_gradient(s, need[u])) return e;
            q = q2;
            continue;
        }
        for (size_t u = q; u < q2; ++u) {
            add_nested(s, nf + need[u]);
            d.gstamp[size_t(need[u])] = ep;
        }
        q = q2;
    }
    return 0;
}

bool plan_rows(EvalState& s) {
    RunIndex& r = s.runs;
    const Tape& t = s.tape;
    const int32_t nc = t.n_con, nv = t.n_var;
    r.jac_one = -1;
    if (nc == 0 || !r.cons_plain) return false;
    bool any = false;  // a row with an expression (else the Jacobian is its constants)
    for (int32_t f = 0; f < nc; ++f) {
        const Seg& g = t.fn[size_t(f)];
        if (g.ext_b < g.ext_e || (g.root >= 0 && g.root < nv)) return false;
        any = any || g.root >= t.E0 || g.clo_b < g.clo_e;
    }
    if (!any) return false;
    make_homes(s);
    make_targets(s);
    DvHomes& d = s.homes;
    auto& adj = s.point.adj;
    r.joff = int32_t(adj.size());
    adj.resize(adj.size() + size_t(s.tape.jconst.size()), 0.0);
    const int32_t trash = int32_t(adj.size());
    adj.push_back(0.0);
    std::vector<int32_t> pos(size_t(nv), -1), acc_of(size_t(t.ncom), -1);
    auto slot = [&](int32_t v) { return pos[size_t(v)]; };
    for (int32_t f = 0; f < nc; ++f) {
        const Seg& g = t.fn[size_t(f)];
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) pos[size_t(t.lin_var[size_t(q)])] = r.joff + t.lin_goff[size_t(q)];
        target_variables(s, f, trash, slot);
        add_nests(s, f, acc_of, slot);
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) pos[size_t(t.lin_var[size_t(q)])] = -1;
    }
    // The shared defined variables the rows read, and the rows' own others.
    r.row_shared.clear();
    r.row_mem.clear();
    std::vector<uint8_t> in(size_t(t.ncom), 0);
    for (int32_t f = 0; f < nc; ++f)
        for (int32_t q = t.fn[size_t(f)].clo_b; q < t.fn[size_t(f)].clo_e; ++q) in[size_t(t.closure[size_t(q)])] = 1;
    for (int32_t k : d.shared)
        if (in[size_t(k)]) r.row_shared.push_back(k);
    r.row_mem_runs.clear();
    for (int32_t q = t.ncom - 1; q >= 0; --q) {
        const int32_t k = t.by_rank[size_t(q)];
        if (d.home[size_t(k)] < 0 || d.home[size_t(k)] >= nc) continue;
        const Seg& g = t.dv[size_t(k)];
        if (g.branches) return false;
        r.row_mem.push_back(k);
        // From the last on the tape to the first: stretches side by side.
        if (!r.row_mem_runs.empty() && r.row_mem_runs[r.row_mem_runs.size() - 2] == g.end)
            r.row_mem_runs[r.row_mem_runs.size() - 2] = g.begin;
        else
            r.row_mem_runs.insert(r.row_mem_runs.end(), {g.begin, g.end});
    }
    r.row_roots.clear();
    r.row_nested.clear();
    for (int32_t f = 0; f < nc; ++f) {
        if (t.fn[size_t(f)].root >= t.E0) r.row_roots.push_back(t.fn[size_t(f)].root);
        if (d.grp_b[size_t(f)] < d.grp_e[size_t(f)]) r.row_nested.push_back(f);
    }
    r.jac_one = 1;
    return true;
}

bool jac_reverse(EvalState& s) {
    const Tape& t = s.tape;
    RunIndex& r = s.runs;
    PointState& pt = s.point;
    if (!r.row_shared.empty() && shared_gradients(s, r.row_shared)) return false;
    const int32_t nc = t.n_con, E0 = t.E0;
    double* adj = pt.adj.data();
    for (int32_t root : r.row_roots) adj[root] += 1;
    Seg rows{};
    rows.begin = t.fn[0].begin;
    rows.end = t.fn[size_t(nc - 1)].end;
    const int32_t* tg = s.homes.tgt.data() - s.homes.tgt_base;
    int32_t at = -1;
    int rc = reverse_to(s, rows, tg, at);
    for (size_t q = 0; rc == 0 && q < r.row_mem_runs.size(); q += 2) {
        Seg run{};
        run.begin = r.row_mem_runs[q];
        run.end = r.row_mem_runs[q + 1];
        rc = reverse_to(s, run, tg, at);
    }
    if (rc) {
        std::fill(adj + E0 + rows.begin, adj + E0 + rows.end, 0.0);
        for (size_t q = 0; q < r.row_mem_runs.size(); q += 2)
            std::fill(adj + E0 + r.row_mem_runs[q], adj + E0 + r.row_mem_runs[q + 1], 0.0);
        std::fill(adj + r.joff, adj + r.joff + t.jconst.size(), 0.0);
        for (int32_t f = 0; f < nc; ++f) clear_home(s, f);
        return false;
    }
    for (int32_t f : r.row_nested) add_nested(s, f);
    return true;
}

}  // namespace narvel
