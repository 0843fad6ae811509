// objval, conval, objgrd, jacval and the failure contract.
//
// The operations under ASL's names are thin C-style shells: the work is done
// by functions that return a status, so that every C++ object of the engine
// is gone before a shell long-jumps to err_jmp1.
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "eval.h"

namespace narvel {

HesCaches::HesCaches() = default;
HesCaches::~HesCaches() = default;

void destroy_eval_state(EvalState* s) { delete s; }

EvalState* get_state(ASL* asl) {
    if (!asl || !asl->engine) return nullptr;
    Engine& e = *asl->engine;
    if (e.eval && (e.eval->tape.cgrad_id == asl->Cgrad || !e.read_done)) return e.eval.get();
    if (e.eval) asl->sputinfo = nullptr;  // it pointed into the state being replaced
    e.eval.reset(new EvalState());
    EvalState& s = *e.eval;
    if (e.read_done && !compile(s, asl)) {
        EvalState* fresh = new EvalState();
        e.eval.reset(fresh);
        return fresh;  // not ready: every evaluation reports the problem
    }
    return &s;
}

EvalState* begin_call(ASL* asl, int& rc) {
    rc = 0;
    EvalState* s = get_state(asl);
    if (!s) {
        rc = refuse(nullptr, "no problem record");
        return nullptr;
    }
    s->point.quiet = asl->eval_quiet != 0;
    s->point.failed = 0;
    s->point.msg.clear();
    if (!s->ready())
        rc = refuse(s, asl->engine->read_done ? "the problem could not be prepared for evaluation"
                                              : "no problem has been read");
    return s;
}

int out_of_memory(ASL* asl, const char* while_doing) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, std::string("out of memory while ") + while_doing);
}

namespace {

int nobj_ok(EvalState& s, int nobj) {
    const int32_t n_obj = s.tape.n_obj;
    if (nobj >= 0 && nobj < n_obj) return 0;
    report_msg(s, "objective " + std::to_string(nobj) + " does not exist (the problem has " + std::to_string(n_obj) +
                      (n_obj == 1 ? " objective, numbered from 0)" : " objectives, numbered from 0)"));
    return 1;
}

int objval_in(ASL* asl, int nobj, const real* x, real* out) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const Tape& t = s->tape;
    if (!x && t.n_var > 0) return refuse(s, "objval: no point given");
    set_point(*s, x);
    if (t.n_obj == 0 && nobj == 0) {
        *out = 0;
        return 0;
    }
    if (nobj_ok(*s, nobj)) return 1;
    const int32_t f = t.n_con + nobj;
    if (int e = eval_function(*s, f)) {
        report(*s, f, "the value");
        return e;
    }
    *out = s->point.fval[size_t(f)];
    return 0;
} catch (...) {
    return out_of_memory(asl, "evaluating");
}

int conval_in(ASL* asl, const real* x, real* c) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const Tape& t = s->tape;
    PointState& pt = s->point;
    if (!x && t.n_var > 0) return refuse(s, "conval: no point given");
    if (!c && t.n_con > 0) return refuse(s, "conval: no array for the constraint values");
    set_point(*s, x);
    if (eval_constraints(*s)) {
        // Every expression is there: values are roots plus linear parts.
        const double* v = pt.val.data();
        for (int32_t i = 0; i < t.n_con; ++i) {
            const Seg& g = t.fn[size_t(i)];
            c[i] = pt.fval[size_t(i)] = (g.root >= 0 ? v[g.root] : 0.0) + lin_value(*s, g);
            pt.fstamp[size_t(i)] = pt.epoch;
        }
        return 0;
    }
    for (int32_t i = 0; i < t.n_con; ++i) {
        if (int e = eval_function(*s, i)) {
            report(*s, i, "the value");
            for (int32_t j = 0; j < t.n_con; ++j) c[j] = NAN;
            return e;
        }
        c[i] = pt.fval[size_t(i)];
    }
    return 0;
} catch (...) {
    return out_of_memory(asl, "evaluating");
}

int objgrd_in(ASL* asl, int nobj, const real* x, real* gout) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const Tape& t = s->tape;
    const int32_t nv = t.n_var;
    if (!x && nv > 0) return refuse(s, "objgrd: no point given");
    if (!gout && nv > 0) return refuse(s, "objgrd: no array for the gradient");
    set_point(*s, x);
    if (t.n_obj == 0 && nobj == 0) {
        for (int32_t j = 0; j < nv; ++j) gout[j] = 0;
        return 0;
    }
    if (nobj_ok(*s, nobj)) {
        for (int32_t j = 0; j < nv; ++j) gout[j] = NAN;
        return 1;
    }
    const int32_t f = t.n_con + nobj;
    const Seg& g = t.fn[size_t(f)];
    if (!g.lin_all)
        for (int32_t j = 0; j < nv; ++j) gout[j] = 0;
    int e = eval_nonlin(*s, f);
    if (!e) e = grad_function(*s, f);
    if (e) {
        report(*s, f, e == fail_value ? "the value" : "the gradient");
        for (int32_t j = 0; j < nv; ++j) gout[j] = NAN;
        return e;
    }
    double* adj = s->point.adj.data();
    if (g.lin_all) {
        // Every variable in order: one dense pass.
        const double* lc = t.lin_coef.data() + g.lin_b;
        for (int32_t j = 0; j < nv; ++j) gout[j] = lc[j] + adj[j];
        std::memset(adj, 0, size_t(nv) * sizeof(double));
        return 0;
    }
    for (int32_t q = g.lin_b; q < g.lin_e; ++q) {
        const int32_t v = t.lin_var[size_t(q)];
        gout[v] += t.lin_coef[size_t(q)] + adj[v];
        adj[v] = 0;
    }
    for (int32_t q = g.ext_b; q < g.ext_e; ++q) adj[t.ext[size_t(q)]] = 0;
    return 0;
} catch (...) {
    return out_of_memory(asl, "evaluating");
}

int jacval_in(ASL* asl, const real* x, real* J) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc) return rc;
    const Tape& t = s->tape;
    if (!x && t.n_var > 0) return refuse(s, "jacval: no point given");
    if (!J && asl->nzc > 0) return refuse(s, "jacval: no array for the Jacobian values");
    set_point(*s, x);
    const bool all = eval_constraints(*s);
    if (all && s->runs.jac_one == 0) plan_rows(*s);  // may add slots to adj
    double* adj = s->point.adj.data();
    if (all && s->runs.jac_one == 1 && jac_reverse(*s)) {
        const double* jc = t.jconst.data();
        double* ja = adj + s->runs.joff;
        for (int32_t k = 0; k < asl->nzc; ++k) {
            J[k] = jc[k] + ja[k];
            ja[k] = 0;
        }
        return 0;
    }
    const int32_t* lg = t.lin_goff.data();
    // The linear coefficients, then the expressions' partials added (a row
    // without expression, or with a constant one, is its linear part).
    if (!t.jconst.empty()) std::memcpy(J, t.jconst.data(), t.jconst.size() * sizeof(double));
    for (int32_t i = 0; i < t.n_con; ++i) {
        const Seg& g = t.fn[size_t(i)];
        if (t.constant_root(g) && g.begin == g.end && g.clo_b == g.clo_e) continue;
        int e = eval_nonlin(*s, i);
        if (!e) e = grad_function(*s, i);
        if (e) {
            report(*s, i, e == fail_value ? "the value" : "the Jacobian");
            for (int32_t k = 0; k < asl->nzc; ++k) J[k] = NAN;
            return e;
        }
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) {
            const int32_t v = t.lin_var[size_t(q)];
            J[lg[q]] += adj[v];
            adj[v] = 0;
        }
        for (int32_t q = g.ext_b; q < g.ext_e; ++q) adj[t.ext[size_t(q)]] = 0;
    }
    return 0;
} catch (...) {
    return out_of_memory(asl, "evaluating");
}

void xknown_in(ASL* asl, const real* x) noexcept try {
    int rc;
    EvalState* s = begin_call(asl, rc);
    if (rc == 0 && (x || s->tape.n_var == 0)) set_point(*s, x);
} catch (...) {
}

}  // namespace
}  // namespace narvel

// ---- the operations under ASL's names (no C++ objects in these frames)

// Hands a failure (rc != 0) on: through nerror when the caller gave one that
// is non-negative (which a success resets to 0), else by the jump to
// err_jmp1 when one is set; otherwise it returns. Called only from the
// shells, so no C++ object lives in the frames the jump leaves.
void narvel::settle(ASL* asl, int rc, fint* nerror) {
    if (nerror && *nerror >= 0) {
        *nerror = rc;
        return;
    }
    if (rc && asl && asl->err_jmp1) std::longjmp(asl->err_jmp1->jb, rc);
}

real objval(ASL* asl, int nobj, real* x, fint* nerror) {
    real f = 0;
    int rc = narvel::objval_in(asl, nobj, x, &f);
    narvel::settle(asl, rc, nerror);
    return rc ? NAN : f;
}

void conval(ASL* asl, real* x, real* c, fint* nerror) { narvel::settle(asl, narvel::conval_in(asl, x, c), nerror); }

void objgrd(ASL* asl, int nobj, real* x, real* g, fint* nerror) {
    narvel::settle(asl, narvel::objgrd_in(asl, nobj, x, g), nerror);
}

void jacval(ASL* asl, real* x, real* J, fint* nerror) { narvel::settle(asl, narvel::jacval_in(asl, x, J), nerror); }

void xknown(ASL* asl, real* x) { narvel::xknown_in(asl, x); }

int eval_error(const ASL* asl) {
    if (!asl || !asl->engine || !asl->engine->eval) return 0;
    return asl->engine->eval->point.failed;
}

const char* eval_errmsg(const ASL* asl) {
    if (!asl || !asl->engine || !asl->engine->eval) return "";
    return asl->engine->eval->point.msg.c_str();
}
