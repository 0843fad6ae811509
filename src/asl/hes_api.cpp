// fullhes, sphsetup, sphes: the Hessian's structure in the output's order,
// and the values of a plan copied out.
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "eval.h"

namespace narvel {

// Turns a caller's objective number into sel: an index, -1 for all objectives or -2 for none. A
// refused number returns nonzero and leaves sel unset.
int objective_selection(EvalState& s, int nobj, bool ow, int32_t& sel) {
    if (nobj == -1) {
        // All objectives can only be asked for with weights, so sel is never -1 when ow is absent;
        // hessian_weights relies on this when it reads ow[j].
        sel = (ow && s.tape.n_obj > 0) ? -1 : -2;
        return 0;
    }
    // Objective 0 is accepted in a problem without objectives and means none.
    if (s.tape.n_obj == 0 && nobj == 0) {
        sel = -2;
        return 0;
    }
    if (nobj >= 0 && nobj < s.tape.n_obj) {
        sel = nobj;
        return 0;
    }
    return refuse(&s, "objective " + std::to_string(nobj) + " does not exist (the problem has " +
                          std::to_string(s.tape.n_obj) + ", numbered from 0; -1 means all)");
}

// Fills one weight per function, constraints first and then objectives. With 3 constraints, 2
// objectives, sel 1 and no ow, the weights are y0, y1, y2, 0, 1. Functions not asked for get 0, so
// no weight of an earlier call survives.
void hessian_weights(EvalState& s, int32_t sel, const real* ow, const real* y) {
    for (int32_t i = 0; i < s.tape.n_con; ++i) s.hes.weights[size_t(i)] = y ? y[i] : 0.0;
    for (int32_t j = 0; j < s.tape.n_obj; ++j) {
        double w = 0;
        if (sel == -1) w = ow[j];
        else if (sel == j) w = ow ? ow[j] : 1.0;
        s.hes.weights[size_t(s.tape.n_con + j)] = w;
    }
}

namespace {

// Finds or builds the sparse structure for one choice of terms and triangles. The state keeps each
// setup for reuse, so the pointer returned stays good while that state holds it.
SphSetup* make_setup(EvalState& s, int32_t sel, bool ycon, int32_t uptri) {
    for (auto& q : s.hes.setups)
        if (q->objsel == sel && q->ycon == ycon && q->uptri == uptri) return q.get();
    HesPlan* p = get_plan(s, sel, ycon);
    auto up = std::make_unique<SphSetup>();
    SphSetup& u = *up;
    u.objsel = sel;
    u.ycon = ycon;
    u.uptri = uptri;
    u.plan = p;
    const size_t nv = size_t(s.tape.n_var), L = p->leaf_pair.size();
    // The output's entries: leaf pair q as (lo, hi) is entry 2q, and in both
    // triangles its mirror (hi, lo) is entry 2q + 1 (off the diagonal).
    const int32_t* lo = p->leaf_lo.data();
    const int32_t* hi = p->leaf_hi.data();
    const bool both = !uptri;
    auto mirrored = [&](size_t q) { return both && lo[q] != hi[q]; };
    // Counting sort by row, then stably by column: rows ascend in each column.
    std::vector<int32_t> cnt(nv + 1, 0);
    // Take leaf pairs (0,0), (0,1), (1,1) in both triangles. Four entries result: by_row becomes
    // 0, 2, 3, 4, colstarts 0, 2, 4 and rownos 0, 1, 0, 1. With the upper triangle only there are
    // three: colstarts 0, 1, 3 and rownos 0, 0, 1.
    size_t m = 0;
    for (size_t q = 0; q < L; ++q) {
        ++cnt[size_t(lo[q]) + 1];
        if (mirrored(q)) ++cnt[size_t(hi[q]) + 1];
        m += mirrored(q) ? 2 : 1;
    }
    // Counts were stored one place up, so after this sum cnt[r] is the first free place of row r;
    // the loop below advances it as it fills the row.
    for (size_t j = 0; j < nv; ++j) cnt[j + 1] += cnt[j];
    std::vector<uint32_t> by_row(m);
    for (size_t q = 0; q < L; ++q) {
        by_row[size_t(cnt[size_t(lo[q])]++)] = uint32_t(2 * q);
        if (mirrored(q)) by_row[size_t(cnt[size_t(hi[q])]++)] = uint32_t(2 * q + 1);
    }
    u.colstarts.assign(nv + 1, 0);
    for (size_t q = 0; q < L; ++q) {
        ++u.colstarts[size_t(hi[q]) + 1];
        if (mirrored(q)) ++u.colstarts[size_t(lo[q]) + 1];
    }
    for (size_t j = 0; j < nv; ++j) u.colstarts[j + 1] += u.colstarts[j];
    // A copy to advance while placing entries, since colstarts itself is part of the result.
    std::vector<fint> fill(u.colstarts.begin(), u.colstarts.end() - 1);
    u.rownos.resize(m);
    u.wslot.resize(m);
    for (const uint32_t e : by_row) {
        const size_t q = e / 2;
        const bool mir = e & 1;
        const int32_t row = mir ? hi[q] : lo[q], col = mir ? lo[q] : hi[q];
        const size_t pos = size_t(fill[size_t(col)]++);
        u.rownos[pos] = row;
        // An entry and its mirror take the same slot of the plan's W, so a value computed once
        // serves both.
        u.wslot[pos] = p->leaf_pair[q];
    }
    // info points into this setup's own vectors, so they must not be resized from here on. Moving
    // the unique_ptr into the list leaves the setup where it is.
    u.info.hcolstarts = u.colstarts.data();
    u.info.hrownos = u.rownos.data();
    u.info.nnz = fint(m);
    s.hes.setups.push_back(std::move(up));
    return s.hes.setups.back().get();
}

int sphsetup_in(ASL* asl, int nobj, int ow, int y, int uptri, fint* nnz) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    if (uptri != 0 && uptri != 1) return refuse(s, "sphsetup: uptri must be 0 (both triangles) or 1 (upper)");
    int32_t sel;
    if (int e = objective_selection(*s, nobj, ow != 0, sel)) return e;
    // Without constraints y makes no difference, so calls with and without it share one setup.
    SphSetup* u = make_setup(*s, sel, y != 0 && s->tape.n_con > 0, uptri);
    // Written on every call, because a setup found again may have been made for other arguments:
    // nobj -1 without ow and nobj 0 without objectives both give sel -2.
    u->info.nobj = nobj;
    u->info.ow = ow;
    u->info.y = y;
    u->info.uptri = uptri;
    // cur_setup and asl->sputinfo are set together; sphes_in takes the structure as current only
    // while they agree.
    s->hes.cur_setup = u;
    asl->sputinfo = &u->info;
    *nnz = u->info.nnz;
    return 0;
} catch (...) {
    return out_of_memory(asl, "setting up the Hessian");
}

int sphes_in(ASL* asl, real* H, int nobj, const real* ow, const real* y) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    SphSetup* u = s->hes.cur_setup;
    // With no current structure, one is made from this call's own terms in both triangles, and H
    // must then have room for all its entries.
    if (!u || asl->sputinfo != &u->info) {
        fint nnz;
        if (int e = sphsetup_in(asl, nobj, ow != nullptr, y != nullptr, 0, &nnz)) return e;
        u = s->hes.cur_setup;
    }
    int32_t sel;
    if (int e = objective_selection(*s, nobj, ow != nullptr, sel)) return e;
    bool ycon = y && s->tape.n_con > 0;
    // The terms asked for may be fewer than the structure holds: one made for all objectives
    // serves objective 1 alone, the others getting weight 0. Terms it lacks have no place in H and
    // are refused.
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
    hessian_weights(*s, sel, ow, ycon ? y : nullptr);
    if (int e = hes_values(*s, *u->plan)) {
        // NaN in every entry keeps a caller from taking what was in H before for a result.
        for (fint k = 0; k < u->info.nnz; ++k) H[k] = NAN;
        return e;
    }
    const double* W = u->plan->W.data();
    const int32_t* ws = u->wslot.data();
    for (size_t k = 0, m = u->wslot.size(); k < m; ++k) H[k] = W[ws[k]];
    return 0;
} catch (...) {
    return out_of_memory(asl, "computing the Hessian");
}

int fullhes_in(ASL* asl, real* H, fint LH, int nobj, const real* ow, const real* y) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const int32_t nv = s->tape.n_var;
    if (nv > 0 && !H) return refuse(s, "fullhes: no array for the Hessian");
    // H is stored by columns, entry (i, j) at i + j * LH, so a smaller LH would make columns
    // overlap.
    if (LH < nv) return refuse(s, "fullhes: leading dimension " + std::to_string(LH) + " is less than n_var = " + std::to_string(nv));
    int32_t sel;
    if (int e = objective_selection(*s, nobj, ow != nullptr, sel)) {
        for (int32_t j = 0; j < nv; ++j)
            for (int32_t i = 0; i < nv; ++i) H[size_t(i) + size_t(j) * size_t(LH)] = NAN;
        return e;
    }
    bool ycon = y && s->tape.n_con > 0;
    HesPlan* p = get_plan(*s, sel, ycon);
    hessian_weights(*s, sel, ow, ycon ? y : nullptr);
    int e = hes_values(*s, *p);
    // The plan lists only the pairs that can be nonzero, so the rest must be zeroed first. With LH
    // above n_var, the rows past n_var are left alone.
    for (int32_t j = 0; j < nv; ++j)
        for (int32_t i = 0; i < nv; ++i) H[size_t(i) + size_t(j) * size_t(LH)] = e ? NAN : 0.0;
    if (e) return e;
    for (size_t q = 0; q < p->leaf_pair.size(); ++q) {
        double w = p->W[size_t(p->leaf_pair[q])];
        size_t lo = size_t(p->leaf_lo[q]), hi = size_t(p->leaf_hi[q]);
        // Each pair goes to both triangles: with LH 4, the pair (1, 2) lands at 9 and at 6. On the
        // diagonal the two writes hit the same place.
        H[lo + hi * size_t(LH)] = w;
        H[hi + lo * size_t(LH)] = w;
    }
    return 0;
} catch (...) {
    return out_of_memory(asl, "computing the Hessian");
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
        // Drops the earlier structure, so that a later sphes builds its own and does not fill H in
        // an order the caller was never given. It is done before settle receives the error, so it
        // does not depend on settle returning.
        if (asl) asl->sputinfo = nullptr;
        narvel::settle(asl, rc, nullptr);
        return 0;
    }
    return nnz;
}

void sphes(ASL* asl, real* H, int nobj, real* ow, real* y) {
    narvel::settle(asl, narvel::sphes_in(asl, H, nobj, ow, y), nullptr);
}
