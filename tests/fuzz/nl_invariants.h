// What a caller of the reader may rely on, checked on any record: shared by
// the fuzz target and the truncation and corruption sweep.
#ifndef NARVEL_TEST_NL_INVARIANTS_H
#define NARVEL_TEST_NL_INVARIANTS_H

#include <cstddef>
#include <cstring>
#include <vector>

#include "asl.h"

namespace nlcheck {

// A failed jac0dim or pfgh_read: null when it left a status and a message
// naming the file, else what is missing.
// Takes, as ampl_init does between the header and the body, the Jacobian
// buffer and the six arrays the reader fills. False when one is missing.
inline bool take_arrays_as_ampl_init(ASL* asl) {
    const size_t xs = size_t(asl->n_var) * sizeof(real), cs = size_t(asl->n_con) * sizeof(real);
    void* jac = M1alloc(asl, size_t(asl->nzc) * sizeof(real));
    asl->X0 = static_cast<real*>(M1alloc(asl, xs));
    asl->LUv = static_cast<real*>(M1alloc(asl, xs));
    asl->Uvx = static_cast<real*>(M1alloc(asl, xs));
    asl->pi0 = static_cast<real*>(M1alloc(asl, cs));
    asl->LUrhs = static_cast<real*>(M1alloc(asl, cs));
    asl->Urhsx = static_cast<real*>(M1alloc(asl, cs));
    return jac && asl->X0 && asl->LUv && asl->Uvx && asl->pi0 && asl->LUrhs && asl->Urhsx;
}

inline const char* rejection_fault(const ASL* asl, const char* file) {
    if (asl->status == ASL_ok) return "failure with status ASL_ok";
    if (!asl->errmsg || !asl->errmsg[0]) return "failure without a message";
    if (file && !std::strstr(asl->errmsg, file)) return "message does not name the file";
    return nullptr;
}

// A record that pfgh_read accepted: null when everything the gateway reads
// from it is consistent (sizes, arrays, the Jacobian structure in its entry
// order, the complementarity array), else what is broken.
inline const char* structure_fault(const ASL* asl) {
    const int nv = asl->n_var, nc = asl->n_con;
    if (nv < 1 || nc < 0 || asl->n_obj < 0 || asl->nzc < 0) return "header counts";
    if (asl->status != ASL_ok) return "status after a good read";
    if (!asl->filename) return "filename";
    if (!asl->X0 || !asl->LUv || !asl->Uvx || !asl->havex0) return "variable arrays";
    if (nc > 0 && (!asl->pi0 || !asl->LUrhs || !asl->Urhsx || !asl->Cgrad)) return "constraint arrays";
    const int* cs = asl->A_colstarts;
    if (!cs) return "A_colstarts";
    if (cs[0] != 0 || cs[nv] != asl->nzc) return "A_colstarts ends";
    for (int j = 0; j < nv; ++j)
        if (cs[j] > cs[j + 1]) return "A_colstarts order";
    // Offsets run column by column, by increasing constraint within a column.
    std::vector<int> next(cs, cs + nv);
    for (int i = 0; i < nc; ++i) {
        int prev = -1;
        for (const cgrad* g = asl->Cgrad[i]; g; g = g->next) {
            if (g->varno <= prev || g->varno >= nv) return "Cgrad varno";
            prev = g->varno;
            if (g->goff != next[size_t(g->varno)]++) return "Cgrad goff";
        }
    }
    for (int j = 0; j < nv; ++j)
        if (next[size_t(j)] != cs[j + 1]) return "column counts";
    if (asl->n_cc > 0) {
        if (!asl->cvar) return "cvar";
        int n = 0;
        for (int i = 0; i < nc; ++i) {
            if (asl->cvar[i] < 0 || asl->cvar[i] > nv) return "cvar range";
            n += asl->cvar[i] != 0;
        }
        if (n != asl->n_cc) return "cvar count";
    }
    for (int i = 0; i < asl->n_obj; ++i)
        for (const ograd* g = asl->Ograd[i]; g; g = g->next)
            if (g->varno < 0 || g->varno >= nv) return "Ograd varno";
    return nullptr;
}

// Evaluates everything once at X0 (multipliers 1), failures returned through
// nerror and err_jmp1 unset: nothing may crash. Small models only.
inline void evaluate_once(ASL* asl) {
    const int nv = asl->n_var, nc = asl->n_con;
    if (nv > 300 || nc > 300) return;
    asl->err_jmp1 = nullptr;
    const size_t n = static_cast<size_t>(nv), m = static_cast<size_t>(nc);
    std::vector<real> x(asl->X0, asl->X0 + n), g(n), c(m + 1), J(static_cast<size_t>(asl->nzc) + 1),
        y(m + 1, 1.0), H(n * n);
    real* yp = nc > 0 ? y.data() : nullptr;
    const int nobj = asl->n_obj > 0 ? 0 : -1;
    fint ne = 0;
    if (asl->n_obj > 0) {
        (void)objval(asl, 0, x.data(), &ne);
        ne = 0;
        objgrd(asl, 0, x.data(), g.data(), &ne);
    }
    ne = 0;
    conval(asl, x.data(), c.data(), &ne);
    if (nc > 0) {
        ne = 0;
        jacval(asl, x.data(), J.data(), &ne);
    }
    fullhes(asl, H.data(), nv, nobj, nullptr, yp);
    const fint nnz = sphsetup(asl, nobj, 0, nc > 0 ? 1 : 0, 0);
    if (nnz >= 0 && asl->sputinfo) {
        std::vector<real> h(static_cast<size_t>(nnz) + 1);
        sphes(asl, h.data(), nobj, nullptr, yp);
    }
}

}  // namespace nlcheck

#endif
