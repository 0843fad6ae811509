// Hessian values: fullhes, sphsetup, sphes.
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "eval.h"

namespace narvel {

int hes_values(EvalState& s, HesPlan& p) {
    for (const HesPlan::Run& r : p.runs)
        if (r.seg >= 0 && s.weights[size_t(r.seg)] != 0) {
            if (int rc = eval_nonlin(s, r.seg)) {
                report(s, r.seg, "the Hessian");
                return rc;
            }
        }

    double* W = p.W.data();
    std::fill(p.W.begin(), p.W.end(), 0.0);
    double* adj = s.adj.data();
    const int32_t E0 = s.E0;
    for (const HesPlan::Run& r : p.runs) {
        if (r.seg < 0) continue;
        const double w = s.weights[size_t(r.seg)];
        if (w == 0) continue;
        for (int32_t t = r.sb; t < r.se; ++t)
            if (p.seeds[size_t(t)].slot >= E0) adj[p.seeds[size_t(t)].slot] += w * p.seeds[size_t(t)].c;
    }

    // One pass in elimination order. A run that no weighted function
    // reaches adds nothing and is skipped. In a live run: the node's
    // partials (zeros where it was not evaluated), its adjoint passed on,
    // then its recorded operations.
    ++s.sweep;
    const int32_t* a0 = s.a0.data();
    const int32_t* args = s.args.data();
    const int32_t* hoff = s.hoff.data();
    const double* val = s.val.data();
    const uint8_t* fixed = s.fixed.data();
    double* dd = s.dd.data();
    double* hh = s.hh.data();
    const HesPlan::Step* steps = p.steps.data();
    const HesEff* aeff = p.adj_effs.data();
    const HesCreate* kcre = p.kcre.data();
    const HesCreate* hcre = p.hcre.data();
    const HesOp* push1 = p.push1.data();
    const HesOp* push2 = p.push2.data();
    for (const HesPlan::Run& r : p.runs) {
        bool live;
        int32_t owner, k = -1;
        const Seg* g;
        if (r.seg >= 0) {
            live = s.weights[size_t(r.seg)] != 0;
            owner = r.seg;
            g = &s.fn[size_t(r.seg)];
        } else {
            k = -1 - r.seg;
            live = s.live[size_t(k)] == s.sweep;
            owner = s.live_fn[size_t(k)];
            g = &s.dv[size_t(k)];
        }
        if (!live) continue;
        for (int32_t t = r.rb; t < r.re; ++t) {
            int32_t i = p.refs[size_t(t)];
            if (!evaluated(s, *g, i)) continue;
            int32_t j = s.aux[size_t(i)];
            s.live[size_t(j)] = s.sweep;
            s.live_fn[size_t(j)] = owner;
        }
        const bool branches = g->branches;
        for (int32_t q = r.b; q < r.e; ++q) {
            const HesPlan::Step& pv = steps[q];
            const HesPlan::Step& st = steps[q + 1];
            const int32_t i = st.i;
            if (st.kind == HesPlan::K_SEED1) {
                const double w = s.weights[size_t(r.seg)];
                int32_t u = q;
                do {
                    const HesCreate& c = kcre[steps[u].kcre_e];
                    W[c.t] += c.c * w;
                } while (++u < r.e && steps[u + 1].kind == HesPlan::K_SEED1);
                q = u - 1;
                continue;
            }
            if (st.kind == HesPlan::K_CRE1 && !branches) {
                // A stretch of such nodes: their adjoints times constants.
                int32_t u = q;
                do {
                    const HesCreate& c = kcre[steps[u].kcre_e];
                    double& au = adj[E0 + steps[u + 1].i];
                    W[c.t] += c.c * au;
                    au = 0;
                } while (++u < r.e && steps[u + 1].kind == HesPlan::K_CRE1);
                q = u - 1;
                continue;
            }
            const bool ev = !branches || evaluated(s, *g, i);
            if (ev) {
                const int32_t e0 = a0[i];
                switch (st.kind) {
                case HesPlan::K_SQR:
                    dd[e0] = 2 * val[args[e0]];
                    dd[e0 + 1] = 0;
                    break;
                case HesPlan::K_MUL:
                    dd[e0] = val[args[e0 + 1]];
                    dd[e0 + 1] = val[args[e0]];
                    break;
                case HesPlan::K_H1: {
                    // No failure is possible: the value is finite.
                    const double r = val[E0 + i];
                    const int32_t o = s.op[size_t(i)];
                    hh[hoff[i]] = o == 41 || o == 46 ? -r : o == 44 ? r : -2 * r * (1 - r * r);
                    break;
                }
                case HesPlan::K_GEN:
                    if (int rc = local_derivs(s, i, true)) {
                        for (int32_t t = q; t < int32_t(p.order.size()); ++t) adj[E0 + p.order[size_t(t)]] = 0;
                        if (s.err.dv < 0) s.err.dv = k;
                        report(s, owner, "the Hessian");
                        return rc;
                    }
                    break;
                default:
                    break;
                }
            } else if (!fixed[i]) {
                for (int32_t e = a0[i]; e < a0[i + 1]; ++e) dd[e] = 0;
                const int32_t h = hoff[i];
                for (int32_t t = 0, m = h >= 0 ? hes_size(s.op[size_t(i)]) : 0; t < m; ++t) hh[h + t] = 0;
            }
            double a;
            if (st.seed >= 0) {
                a = s.weights[size_t(r.seg)] * p.seedc[size_t(st.seed)];
            } else {
                a = adj[E0 + i];
                adj[E0 + i] = 0;
            }
            if (a != 0) {
                for (int32_t e = pv.adj_e; e < st.adj_e; ++e) adj[aeff[e].slot] += a * dd[aeff[e].edge] * aeff[e].c;
                if (ev)
                    for (int32_t t = pv.kcre_e; t < st.kcre_e; ++t) W[kcre[t].t] += kcre[t].c * a;
                for (int32_t t = pv.hcre_e; t < st.hcre_e; ++t) W[hcre[t].t] += hcre[t].c * a * hh[hcre[t].h];
            }
            for (int32_t t = pv.push1_e; t < st.push1_e; ++t) {
                const HesOp& h = push1[t];
                W[h.t] += h.c * dd[h.a] * W[h.s];
            }
            for (int32_t t = pv.push2_e; t < st.push2_e; ++t) {
                const HesOp& h = push2[t];
                W[h.t] += h.c * dd[h.a] * dd[h.b] * W[h.s];
            }
        }
    }
    return 0;
}

namespace {

int refuse(EvalState* s, const std::string& what) {
    if (s) report_msg(*s, what);
    else std::fprintf(stderr, "narvel: %s\n", what.c_str());
    return 1;
}

EvalState* begin(ASL* asl, int& rc) {
    EvalState* s = get_state(asl);
    rc = 0;
    if (!s) {
        rc = refuse(nullptr, "no problem record");
        return nullptr;
    }
    s->quiet = asl->eval_quiet != 0;
    s->failed = 0;
    s->msg.clear();
    if (!s->m) rc = refuse(s, asl->engine->read_done ? "the problem could not be prepared for evaluation"
                                                     : "no problem has been read");
    return s;
}

// Which objectives a Hessian call takes: -2 none, -1 all, else one.
int objsel_for(EvalState& s, int nobj, bool ow, int32_t& sel) {
    if (nobj == -1) {
        sel = (ow && s.n_obj > 0) ? -1 : -2;
        return 0;
    }
    if (s.n_obj == 0 && nobj == 0) {
        sel = -2;
        return 0;
    }
    if (nobj >= 0 && nobj < s.n_obj) {
        sel = nobj;
        return 0;
    }
    return refuse(&s, "objective " + std::to_string(nobj) + " does not exist (the problem has " +
                          std::to_string(s.n_obj) + ", numbered from 0; -1 means all)");
}

void set_weights(EvalState& s, int32_t sel, const real* ow, const real* y) {
    for (int32_t i = 0; i < s.n_con; ++i) s.weights[size_t(i)] = y ? y[i] : 0.0;
    for (int32_t j = 0; j < s.n_obj; ++j) {
        double w = 0;
        if (sel == -1) w = ow[j];
        else if (sel == j) w = ow ? ow[j] : 1.0;
        s.weights[size_t(s.n_con + j)] = w;
    }
}

SphSetup* make_setup(EvalState& s, int32_t sel, bool ycon, int32_t uptri) {
    for (auto& q : s.setups)
        if (q->objsel == sel && q->ycon == ycon && q->uptri == uptri) return q.get();
    HesPlan* p = get_plan(s, sel, ycon);
    auto up = std::make_unique<SphSetup>();
    SphSetup& u = *up;
    u.objsel = sel;
    u.ycon = ycon;
    u.uptri = uptri;
    u.plan = p;
    const size_t nv = size_t(s.n_var), L = p->leaf_pair.size();
    std::vector<int32_t> row, col, leaf;
    row.reserve(2 * L);
    col.reserve(2 * L);
    leaf.reserve(2 * L);
    for (size_t q = 0; q < L; ++q) {
        int32_t lo = p->leaf_lo[q], hi = p->leaf_hi[q];
        row.push_back(lo);
        col.push_back(hi);
        leaf.push_back(int32_t(q));
        if (!uptri && lo != hi) {
            row.push_back(hi);
            col.push_back(lo);
            leaf.push_back(int32_t(q));
        }
    }
    const size_t m = row.size();
    // Counting sort by row, then stably by column: rows ascend in each column.
    std::vector<int32_t> cnt(nv + 1, 0), by_row(m);
    for (size_t q = 0; q < m; ++q) ++cnt[size_t(row[q]) + 1];
    for (size_t j = 0; j < nv; ++j) cnt[j + 1] += cnt[j];
    for (size_t q = 0; q < m; ++q) by_row[size_t(cnt[size_t(row[q])]++)] = int32_t(q);
    u.colstarts.assign(nv + 1, 0);
    for (size_t q = 0; q < m; ++q) ++u.colstarts[size_t(col[q]) + 1];
    for (size_t j = 0; j < nv; ++j) u.colstarts[j + 1] += u.colstarts[j];
    std::vector<fint> fill(u.colstarts.begin(), u.colstarts.end() - 1);
    u.rownos.assign(m, 0);
    u.wslot.assign(m, 0);
    for (size_t t = 0; t < m; ++t) {
        int32_t q = by_row[t];
        size_t pos = size_t(fill[size_t(col[size_t(q)])]++);
        u.rownos[pos] = row[size_t(q)];
        u.wslot[pos] = p->leaf_pair[size_t(leaf[size_t(q)])];
    }
    u.info.hcolstarts = u.colstarts.data();
    u.info.hrownos = u.rownos.data();
    u.info.nnz = fint(m);
    s.setups.push_back(std::move(up));
    return s.setups.back().get();
}

int sphsetup_in(ASL* asl, int nobj, int ow, int y, int uptri, fint* nnz) noexcept try {
    int rc;
    EvalState* s = begin(asl, rc);
    if (rc) return rc;
    if (uptri != 0 && uptri != 1) return refuse(s, "sphsetup: uptri must be 0 (both triangles) or 1 (upper)");
    int32_t sel;
    if (int e = objsel_for(*s, nobj, ow != 0, sel)) return e;
    SphSetup* u = make_setup(*s, sel, y != 0 && s->n_con > 0, uptri);
    u->info.nobj = nobj;
    u->info.ow = ow;
    u->info.y = y;
    u->info.uptri = uptri;
    s->cur_setup = u;
    asl->sputinfo = &u->info;
    *nnz = u->info.nnz;
    return 0;
} catch (...) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, "out of memory while setting up the Hessian");
}

int sphes_in(ASL* asl, real* H, int nobj, const real* ow, const real* y) noexcept try {
    int rc;
    EvalState* s = begin(asl, rc);
    if (rc) return rc;
    SphSetup* u = s->cur_setup;
    if (!u || asl->sputinfo != &u->info) {
        fint nnz;
        if (int e = sphsetup_in(asl, nobj, ow != nullptr, y != nullptr, 0, &nnz)) return e;
        u = s->cur_setup;
    }
    int32_t sel;
    if (int e = objsel_for(*s, nobj, ow != nullptr, sel)) return e;
    bool ycon = y && s->n_con > 0;
    bool obj_ok = sel == -2 || u->objsel == -1 || u->objsel == sel;
    if (!obj_ok || (ycon && !u->ycon)) {
        return refuse(s, "sphes: the terms asked for (" +
                             std::string(sel == -2 ? "no objective" : sel == -1 ? "all objectives" : "objective " + std::to_string(sel)) +
                             (ycon ? ", constraints" : "") + ") are not in the structure of the last sphsetup (" +
                             std::string(u->objsel == -2   ? "no objective"
                                         : u->objsel == -1 ? "all objectives"
                                                           : "objective " + std::to_string(u->objsel)) +
                             (u->ycon ? ", constraints" : "") + ")");
    }
    if (!H && u->info.nnz > 0) return refuse(s, "sphes: no array for the Hessian values");
    set_weights(*s, sel, ow, ycon ? y : nullptr);
    if (int e = hes_values(*s, *u->plan)) {
        for (fint k = 0; k < u->info.nnz; ++k) H[k] = NAN;
        return e;
    }
    const double* W = u->plan->W.data();
    const int32_t* ws = u->wslot.data();
    for (size_t k = 0, m = u->wslot.size(); k < m; ++k) H[k] = W[ws[k]];
    return 0;
} catch (...) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, "out of memory while computing the Hessian");
}

int fullhes_in(ASL* asl, real* H, fint LH, int nobj, const real* ow, const real* y) noexcept try {
    int rc;
    EvalState* s = begin(asl, rc);
    if (rc) return rc;
    const int32_t nv = s->n_var;
    if (nv > 0 && !H) return refuse(s, "fullhes: no array for the Hessian");
    if (LH < nv) return refuse(s, "fullhes: leading dimension " + std::to_string(LH) + " is less than n_var = " + std::to_string(nv));
    int32_t sel;
    if (int e = objsel_for(*s, nobj, ow != nullptr, sel)) {
        for (int32_t j = 0; j < nv; ++j)
            for (int32_t i = 0; i < nv; ++i) H[size_t(i) + size_t(j) * size_t(LH)] = NAN;
        return e;
    }
    bool ycon = y && s->n_con > 0;
    HesPlan* p = get_plan(*s, sel, ycon);
    set_weights(*s, sel, ow, ycon ? y : nullptr);
    int e = hes_values(*s, *p);
    for (int32_t j = 0; j < nv; ++j)
        for (int32_t i = 0; i < nv; ++i) H[size_t(i) + size_t(j) * size_t(LH)] = e ? NAN : 0.0;
    if (e) return e;
    for (size_t q = 0; q < p->leaf_pair.size(); ++q) {
        double w = p->W[size_t(p->leaf_pair[q])];
        size_t lo = size_t(p->leaf_lo[q]), hi = size_t(p->leaf_hi[q]);
        H[lo + hi * size_t(LH)] = w;
        H[hi + lo * size_t(LH)] = w;
    }
    return 0;
} catch (...) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, "out of memory while computing the Hessian");
}

}  // namespace
}  // namespace narvel

// ---- the operations under ASL's names (no C++ objects in these frames)

void fullhes(ASL* asl, real* H, fint LH, int nobj, real* ow, real* y) {
    narvel::settle(asl, narvel::fullhes_in(asl, H, LH, nobj, ow, y), nullptr);
}

fint sphsetup(ASL* asl, int nobj, int ow, int y, int uptri) {
    fint nnz = 0;
    int rc = narvel::sphsetup_in(asl, nobj, ow, y, uptri, &nnz);
    if (rc) {
        if (asl) asl->sputinfo = nullptr;
        narvel::settle(asl, rc, nullptr);
        return 0;
    }
    return nnz;
}

void sphes(ASL* asl, real* H, int nobj, real* ow, real* y) {
    narvel::settle(asl, narvel::sphes_in(asl, H, nobj, ow, y), nullptr);
}
