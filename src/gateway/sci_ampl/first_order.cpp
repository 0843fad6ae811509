// First-order evaluation: ampl_evalf; ampl_evalg, ampl_eval_sp_g;
// ampl_eval_spst_g_rc, ampl_eval_spst_g_val.
//
// Every function arms the evaluation trap: err_jmp1 names a jump buffer in
// the function's own frame and nerror is -1, so an evaluation failure comes
// back through setjmp. Locals read after the jump are volatile or unchanged
// since the jump point; scratch arrays live where the jump cannot lose them.
#include <cstring>

#include "sci_ampl.h"

namespace {

// The sparse descriptor of ampl_eval_sp_g: its arrays are valid during one call.
SciSparse spjac;

// Reads the point: argument 2, n_var reals. Null after a refusal.
real* point_argument(ASL* asl) {
    int m = 0, n = 0;
    void* l = nullptr;
    if (!check_vector(2, asl->n_var, 1)) return nullptr;
    if (!getrhsvar_(2, "d", &m, &n, &l)) return nullptr;
    return static_cast<real*>(l);
}

// The frame the first-order functions share: counts (Rhs = 2, else the usage
// text), handle, problem test, then the point. Null when the call ends there.
ampl_handle* point_frame(const char* usage, real** x) {
    if (Rhs != 2) {
        sciprint("%s", usage);
        return nullptr;
    }
    ampl_handle* h = handle_argument();
    if (!h) return nullptr;
    if (!h->asl->filename) {
        sciprint("%s", ampl_not_read);
        return nullptr;
    }
    *x = point_argument(h->asl);
    return *x ? h : nullptr;
}

// Entries per variable of the Jacobian structure, in the Jacobian entry order.
void column_counts(const ASL* asl, int* count) {
    const int n_var = asl->n_var;
    if (asl->A_colstarts) {
        for (int j = 0; j < n_var; ++j) count[j] = asl->A_colstarts[j + 1] - asl->A_colstarts[j];
        return;
    }
    for (int j = 0; j < n_var; ++j) count[j] = 0;
    for (int i = 0; i < asl->n_con; ++i)
        for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) ++count[cg->varno];
}

}  // namespace

int sci_ampl_evalf(char*, void*) {
    void *lf = nullptr, *lc = nullptr;
    real* x = nullptr;
    ampl_handle* h = point_frame("[f,c] = ampl_evalf(asl, x)", &x);
    if (!h) return 0;
    ASL* asl = h->asl;

    fint nerror = -1;
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    if (!createvar_(Rhs + 1, "d", 1, 1, &lf) || !createvar_(Rhs + 2, "d", asl->n_con, 1, &lc)) {
        asl->err_jmp1 = nullptr;
        return 0;
    }
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_evalf: trouble evaluating %s\n", what);
        return 0;
    }
    what = "f";
    *static_cast<real*>(lf) = objval(asl, 0, x, &nerror);
    what = "c";
    conval(asl, x, static_cast<real*>(lc), &nerror);
    asl->err_jmp1 = nullptr;

    LhsVar(1) = Rhs + 1;
    LhsVar(2) = Rhs + 2;
    return 0;
}

int sci_ampl_evalg(char*, void*) {
    void *lg = nullptr, *lJ = nullptr;
    real* x = nullptr;
    ampl_handle* h = point_frame("[g,Jac] = ampl_evalg(asl,x)\n", &x);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con;

    fint nerror = -1;
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    if (!createvar_(Rhs + 1, "d", n_var, 1, &lg) || !createvar_(Rhs + 2, "d", n_con, n_var, &lJ)) {
        asl->err_jmp1 = nullptr;
        return 0;
    }
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_evalg: trouble evaluating %s\n", what);
        return 0;
    }
    what = "g";
    objgrd(asl, 0, x, static_cast<real*>(lg), &nerror);
    if (n_con != 0) {
        what = "J";
        jacval(asl, x, h->jac_values, &nerror);
        real* Jac = static_cast<real*>(lJ);
        std::memset(Jac, 0, static_cast<size_t>(n_con) * static_cast<size_t>(n_var) * sizeof(real));
        for (int i = 0; i < n_con; ++i)
            for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next)
                Jac[i + static_cast<size_t>(cg->varno) * n_con] = h->jac_values[cg->goff];
    }
    asl->err_jmp1 = nullptr;

    LhsVar(1) = Rhs + 1;
    LhsVar(2) = Rhs + 2;
    return 0;
}

int sci_ampl_eval_sp_g(char*, void*) {
    void* lg = nullptr;
    real* x = nullptr;
    ampl_handle* h = point_frame("[g,spJac] = ampl_eval_sp_g(asl,x)\n", &x);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con, nzc = asl->nzc;

    fint nerror = -1;
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    if (!createvar_(Rhs + 1, "d", n_var, 1, &lg)) {
        asl->err_jmp1 = nullptr;
        return 0;
    }
    spjac.mnel = nullptr;
    spjac.icol = nullptr;
    spjac.R = nullptr;
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_eval_sp_g: trouble evaluating %s\n", what);
        give_back(spjac);
        return 0;
    }
    what = "g";
    objgrd(asl, 0, x, static_cast<real*>(lg), &nerror);

    if (!take_sparse(spjac, n_var, n_con, n_con != 0 ? nzc : 0)) {
        asl->err_jmp1 = nullptr;
        give_back(spjac);
        Scierror(999, "ampl_eval_sp_g: No more memory.\n");
        return 0;
    }
    if (n_con != 0) {
        what = "J";
        std::memset(spjac.R, 0, static_cast<size_t>(nzc) * sizeof(real));
        jacval(asl, x, spjac.R, &nerror);
        column_counts(asl, spjac.mnel);
        for (int i = 0; i < n_con; ++i)
            for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) spjac.icol[cg->goff] = i + 1;
    } else {
        for (int j = 0; j < n_var; ++j) spjac.mnel[j] = 0;
    }
    asl->err_jmp1 = nullptr;

    if (!createvarfromptr_(Rhs + 2, "s", n_var, n_con, &spjac)) {
        give_back(spjac);
        return 0;
    }
    LhsVar(1) = Rhs + 1;
    LhsVar(2) = Rhs + 2;
    give_back(spjac);
    return 0;
}

int sci_ampl_eval_spst_g_rc(char*, void*) {
    void *lr = nullptr, *lc = nullptr;
    real* x = nullptr;
    ampl_handle* h = point_frame("[irow,jcol] = ampl_eval_spst_g_rc(asl,x)\n", &x);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con, nzc = asl->nzc;

    fint nerror = -1;
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    real* volatile scratch = nullptr;
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_eval_spst_g_rc: trouble evaluating %s\n", what);
        if (scratch) SCI_AMPL_FREE(scratch);
        return 0;
    }
    if (!createvar_(3, "i", nzc, 1, &lr) || !createvar_(4, "i", nzc, 1, &lc)) {
        asl->err_jmp1 = nullptr;
        return 0;
    }
    scratch = static_cast<real*>(SCI_AMPL_ALLOC(static_cast<size_t>(nzc) * sizeof(real)));
    if (!scratch) {
        asl->err_jmp1 = nullptr;
        Scierror(999, "ampl_eval_spst_g_rc: No more memory.\n");
        return 0;
    }
    if (n_con != 0) {
        int* irow = static_cast<int*>(lr);
        int* jcol = static_cast<int*>(lc);
        what = "J";
        jacval(asl, x, scratch, &nerror);
        if (asl->A_colstarts) {
            int k = 0;
            for (int j = 0; j < n_var; ++j)
                for (int t = asl->A_colstarts[j]; t < asl->A_colstarts[j + 1]; ++t) jcol[k++] = j + 1;
        } else {
            for (int i = 0; i < n_con; ++i)
                for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) jcol[cg->goff] = cg->varno + 1;
        }
        for (int i = 0; i < n_con; ++i)
            for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) irow[cg->goff] = i + 1;
    }
    asl->err_jmp1 = nullptr;

    LhsVar(1) = 3;
    LhsVar(2) = 4;
    SCI_AMPL_FREE(scratch);
    return 0;
}

int sci_ampl_eval_spst_g_val(char*, void*) {
    void* lv = nullptr;
    real* x = nullptr;
    ampl_handle* h = point_frame("val = ampl_eval_spst_g_val(asl,x)\n", &x);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_con = asl->n_con, nzc = asl->nzc;

    fint nerror = -1;
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_eval_spst_g_val: trouble evaluating %s\n", what);
        return 0;
    }
    if (!createvar_(3, "d", nzc, 1, &lv)) {
        asl->err_jmp1 = nullptr;
        return 0;
    }
    real* val = static_cast<real*>(lv);
    std::memset(val, 0, static_cast<size_t>(nzc) * sizeof(real));
    if (n_con != 0) {
        what = "J";
        jacval(asl, x, val, &nerror);
    }
    asl->err_jmp1 = nullptr;

    LhsVar(1) = 3;
    return 0;
}
