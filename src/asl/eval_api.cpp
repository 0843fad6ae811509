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

void destroy_eval_state(EvalState* s) { delete s; }

EvalState* get_state(ASL* asl) {
    if (!asl || !asl->engine) return nullptr;
    Engine& e = *asl->engine;
    if (e.eval && (e.eval->cgrad_id == asl->Cgrad || !e.read_done)) return e.eval.get();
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

namespace {

bool ready(const EvalState& s) { return s.m != nullptr; }

void fmt_args(char* buf, size_t n, const ErrInfo& e) {
    if (e.nargs >= 2)
        std::snprintf(buf, n, "(%g, %g)", e.a, e.b);
    else
        std::snprintf(buf, n, "(%g)", e.a);
}

std::string describe(const ErrInfo& e) {
    char args[96], buf[256];
    fmt_args(args, sizeof args, e);
    if (e.kind == 1 && (e.op == 3 || e.op == 55)) {
        std::snprintf(buf, sizeof buf, "division by zero in %g %s 0", e.a, e.op == 3 ? "/" : "div");
    } else if (e.kind == 1) {
        std::snprintf(buf, sizeof buf, "cannot evaluate %s%s", op_name(e.op), args);
    } else if (e.kind == 2) {
        std::snprintf(buf, sizeof buf, "the derivative of %s is undefined at %s", op_name(e.op), args);
    } else if (e.kind == 3) {
        std::snprintf(buf, sizeof buf, "the second derivative of %s is undefined at %s", op_name(e.op), args);
    } else {
        std::snprintf(buf, sizeof buf, "operator %d cannot be evaluated", e.op);
    }
    return buf;
}

}  // namespace

void report_msg(EvalState& s, const std::string& text) {
    s.failed = 1;
    s.msg = "narvel: " + text;
    if (!s.quiet) std::fprintf(stderr, "%s\n", s.msg.c_str());
}

void report(EvalState& s, int32_t f, const char* phase) {
    std::string where;
    if (f >= 0 && f < s.n_con)
        where = "constraint " + std::to_string(f + 1);
    else if (f >= s.n_con)
        where = "objective " + std::to_string(f - s.n_con + 1);
    if (s.err.dv >= 0) {
        if (!where.empty()) where += ", ";
        where += "defined variable " + std::to_string(s.n_var + s.err.dv);
    }
    report_msg(s, where + ": " + describe(s.err) + " (computing " + phase + ")");
}

void set_point(EvalState& s, const double* x) {
    size_t n = size_t(s.n_var);
    if (n == 0 || std::memcmp(x, s.val.data(), n * sizeof(double)) == 0) return;
    std::memcpy(s.val.data(), x, n * sizeof(double));
    if (++s.epoch == 0) {
        std::fill(s.stamp.begin(), s.stamp.end(), 0u);
        std::fill(s.fstamp.begin(), s.fstamp.end(), 0u);
        std::fill(s.pstamp.begin(), s.pstamp.end(), 0u);
        std::fill(s.dvstamp.begin(), s.dvstamp.end(), 0u);
        s.cons_epoch = 0;
        s.epoch = 1;
    }
    s.errs.clear();
}

namespace {

void clear_adj(EvalState& s, int32_t f) {
    const Seg& g = s.fn[size_t(f)];
    auto clr = [&](const Seg& h) {
        for (int32_t i = h.begin; i < h.end; ++i) s.adj[size_t(s.E0 + i)] = 0;
    };
    clr(g);
    for (int32_t q = g.clo_b; q < g.clo_e; ++q) clr(s.dv[size_t(s.closure[size_t(q)])]);
    for (int32_t q = g.lin_b; q < g.lin_e; ++q) s.adj[size_t(s.lin_var[size_t(q)])] = 0;
    for (int32_t q = g.ext_b; q < g.ext_e; ++q) s.adj[size_t(s.ext[size_t(q)])] = 0;
}

// Gradient of function f (already evaluated at the current point) left in
// the adjoints of the variables.
int grad_function(EvalState& s, int32_t f) {
    const Seg& g = s.fn[size_t(f)];
    if (g.root < 0 || (g.root >= s.n_var && g.root < s.E0)) return 0;
    ++s.sweep;
    s.adj[size_t(g.root)] += 1;
    int32_t at = -1;
    int rc = reverse_seg(s, g, at);
    for (int32_t q = g.clo_e - 1; rc == 0 && q >= g.clo_b; --q) {
        int32_t k = s.closure[size_t(q)];
        if (s.dvmark[size_t(k)] != s.sweep) continue;
        rc = reverse_seg(s, s.dv[size_t(k)], at);
        if (rc && s.err.dv < 0) s.err.dv = k;
    }
    if (rc) clear_adj(s, f);
    return rc;
}

// Common start of every operation: the state, the failure flag reset.
EvalState* begin(ASL* asl) {
    EvalState* s = get_state(asl);
    if (!s) return nullptr;
    s->quiet = asl->eval_quiet != 0;
    s->failed = 0;
    s->msg.clear();
    return s;
}

// Reports a problem that is not an evaluation failure; returns 1.
int refuse(EvalState* s, const char* what) {
    if (s) report_msg(*s, what);
    else std::fprintf(stderr, "narvel: %s\n", what);
    return 1;
}

int check(EvalState* s, ASL* asl) {
    if (!s) return refuse(nullptr, "no problem record");
    if (!ready(*s)) return refuse(s, asl->engine->read_done ? "the problem could not be prepared for evaluation"
                                                           : "no problem has been read");
    return 0;
}

int nobj_ok(EvalState& s, int nobj) {
    if (nobj >= 0 && nobj < s.n_obj) return 0;
    report_msg(s, "objective " + std::to_string(nobj) + " does not exist (the problem has " + std::to_string(s.n_obj) +
                      (s.n_obj == 1 ? " objective, numbered from 0)" : " objectives, numbered from 0)"));
    return 1;
}

int objval_in(ASL* asl, int nobj, const real* x, real* out) noexcept try {
    EvalState* s = begin(asl);
    if (int rc = check(s, asl)) return rc;
    if (!x && s->n_var > 0) return refuse(s, "objval: no point given");
    set_point(*s, x);
    if (s->n_obj == 0 && nobj == 0) {
        *out = 0;
        return 0;
    }
    if (nobj_ok(*s, nobj)) return 1;
    int32_t f = s->n_con + nobj;
    if (int rc = eval_function(*s, f)) {
        report(*s, f, "the value");
        return rc;
    }
    *out = s->fval[size_t(f)];
    return 0;
} catch (...) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, "out of memory while evaluating");
}

int conval_in(ASL* asl, const real* x, real* c) noexcept try {
    EvalState* s = begin(asl);
    if (int rc = check(s, asl)) return rc;
    if (!x && s->n_var > 0) return refuse(s, "conval: no point given");
    if (!c && s->n_con > 0) return refuse(s, "conval: no array for the constraint values");
    set_point(*s, x);
    if (eval_constraints(*s)) {
        // Every expression is there: values are roots plus linear parts.
        const double* v = s->val.data();
        for (int32_t i = 0; i < s->n_con; ++i) {
            const Seg& g = s->fn[size_t(i)];
            c[i] = s->fval[size_t(i)] = (g.root >= 0 ? v[g.root] : 0.0) + lin_value(*s, g);
            s->fstamp[size_t(i)] = s->epoch;
        }
        return 0;
    }
    for (int32_t i = 0; i < s->n_con; ++i) {
        if (int rc = eval_function(*s, i)) {
            report(*s, i, "the value");
            for (int32_t j = 0; j < s->n_con; ++j) c[j] = NAN;
            return rc;
        }
        c[i] = s->fval[size_t(i)];
    }
    return 0;
} catch (...) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, "out of memory while evaluating");
}

int objgrd_in(ASL* asl, int nobj, const real* x, real* gout) noexcept try {
    EvalState* s = begin(asl);
    if (int rc = check(s, asl)) return rc;
    if (!x && s->n_var > 0) return refuse(s, "objgrd: no point given");
    if (!gout && s->n_var > 0) return refuse(s, "objgrd: no array for the gradient");
    set_point(*s, x);
    if (s->n_obj == 0 && nobj == 0) {
        for (int32_t j = 0; j < s->n_var; ++j) gout[j] = 0;
        return 0;
    }
    if (nobj_ok(*s, nobj)) {
        for (int32_t j = 0; j < s->n_var; ++j) gout[j] = NAN;
        return 1;
    }
    int32_t f = s->n_con + nobj;
    if (!s->fn[size_t(f)].lin_all)
        for (int32_t j = 0; j < s->n_var; ++j) gout[j] = 0;
    int rc = eval_nonlin(*s, f);
    if (!rc) rc = grad_function(*s, f);
    if (rc) {
        report(*s, f, rc == 1 ? "the value" : "the gradient");
        for (int32_t j = 0; j < s->n_var; ++j) gout[j] = NAN;
        return rc;
    }
    const Seg& g = s->fn[size_t(f)];
    double* adj = s->adj.data();
    if (g.lin_all) {
        // Every variable in order: one dense pass.
        const double* lc = s->lin_coef.data() + g.lin_b;
        for (int32_t j = 0; j < s->n_var; ++j) gout[j] = lc[j] + adj[j];
        std::memset(adj, 0, size_t(s->n_var) * sizeof(double));
        return 0;
    }
    for (int32_t q = g.lin_b; q < g.lin_e; ++q) {
        int32_t v = s->lin_var[size_t(q)];
        gout[v] += s->lin_coef[size_t(q)] + adj[v];
        adj[v] = 0;
    }
    for (int32_t q = g.ext_b; q < g.ext_e; ++q) adj[s->ext[size_t(q)]] = 0;
    return 0;
} catch (...) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, "out of memory while evaluating");
}

int jacval_in(ASL* asl, const real* x, real* J) noexcept try {
    EvalState* s = begin(asl);
    if (int rc = check(s, asl)) return rc;
    if (!x && s->n_var > 0) return refuse(s, "jacval: no point given");
    if (!J && asl->nzc > 0) return refuse(s, "jacval: no array for the Jacobian values");
    set_point(*s, x);
    const bool all = eval_constraints(*s);
    double* adj = s->adj.data();
    if (all && s->jac_plain && jac_reverse(*s)) {
        const double* jc = s->jconst.data();
        double* ja = adj + s->joff;
        for (int32_t k = 0; k < asl->nzc; ++k) {
            J[k] = jc[k] + ja[k];
            ja[k] = 0;
        }
        return 0;
    }
    const int32_t* lg = s->lin_goff.data();
    // The linear coefficients, then the expressions' partials added (a row
    // without expression, or with a constant one, is its linear part).
    if (!s->jconst.empty()) std::memcpy(J, s->jconst.data(), s->jconst.size() * sizeof(double));
    for (int32_t i = 0; i < s->n_con; ++i) {
        const Seg& g = s->fn[size_t(i)];
        if ((g.root < 0 || (g.root >= s->n_var && g.root < s->E0)) && g.begin == g.end && g.clo_b == g.clo_e) continue;
        int rc = eval_nonlin(*s, i);
        if (!rc) rc = grad_function(*s, i);
        if (rc) {
            report(*s, i, rc == 1 ? "the value" : "the Jacobian");
            for (int32_t k = 0; k < asl->nzc; ++k) J[k] = NAN;
            return rc;
        }
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) {
            int32_t v = s->lin_var[size_t(q)];
            J[lg[q]] += adj[v];
            adj[v] = 0;
        }
        for (int32_t q = g.ext_b; q < g.ext_e; ++q) adj[s->ext[size_t(q)]] = 0;
    }
    return 0;
} catch (...) {
    return refuse(asl && asl->engine ? asl->engine->eval.get() : nullptr, "out of memory while evaluating");
}

void xknown_in(ASL* asl, const real* x) noexcept try {
    EvalState* s = begin(asl);
    if (check(s, asl) == 0 && (x || s->n_var == 0)) set_point(*s, x);
} catch (...) {
}

}  // namespace
}  // namespace narvel

// ---- the operations under ASL's names (no C++ objects in these frames)

// Hands a failure (rc != 0) on: through nerror when the caller gave one that
// is non-negative (which a success resets to 0), else by the jump to
// err_jmp1 when one is set; otherwise it returns. Called only from the
// shells below, so no C++ object lives in the frames the jump leaves.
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

void conval(ASL* asl, real* x, real* c, fint* nerror) {
    narvel::settle(asl, narvel::conval_in(asl, x, c), nerror);
}

void objgrd(ASL* asl, int nobj, real* x, real* g, fint* nerror) {
    narvel::settle(asl, narvel::objgrd_in(asl, nobj, x, g), nerror);
}

void jacval(ASL* asl, real* x, real* J, fint* nerror) {
    narvel::settle(asl, narvel::jacval_in(asl, x, J), nerror);
}

void xknown(ASL* asl, real* x) {
    narvel::xknown_in(asl, x);
}

int eval_error(const ASL* asl) {
    if (!asl || !asl->engine || !asl->engine->eval) return 0;
    return asl->engine->eval->failed;
}

const char* eval_errmsg(const ASL* asl) {
    if (!asl || !asl->engine || !asl->engine->eval) return "";
    return asl->engine->eval->msg.c_str();
}
