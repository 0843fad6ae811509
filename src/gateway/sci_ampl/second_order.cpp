// Second-order evaluation: ampl_evalw, ampl_eval_sp_w; the Hessian triplets
// ampl_eval_spst_w_rc, ampl_eval_spst_w_val. The Hessian of the Lagrangian is
// taken at the problem's current point with objective 0 at weight 1 and the
// caller's multipliers; every failure comes back through err_jmp1.
#include "sci_ampl.h"

namespace {

// The sparse descriptor of ampl_eval_sp_w: its arrays are valid during one call.
SciSparse spw;

// Reads the multipliers, argument 2 (checked beforehand). Null after a refusal.
real* multipliers_argument() {
    int m = 0, n = 0;
    void* l = nullptr;
    if (!getrhsvar_(2, "d", &m, &n, &l)) return nullptr;
    return static_cast<real*>(l);
}

// The frame the Hessian functions share: counts (Lhs = lhs and Rhs = 2, else
// the usage text), handle, the vector check of v, problem test, then v.
// Null when the call ends there.
ampl_handle* multiplier_frame(int lhs, const char* usage, real** v) {
    if (Lhs != lhs || Rhs != 2) {
        sciprint("%s", usage);
        return nullptr;
    }
    ampl_handle* h = handle_argument();
    if (!h) return nullptr;
    if (!check_vector(2, h->asl->n_con, 1)) return nullptr;
    if (!h->asl->filename) {
        sciprint("%s", ampl_not_read);
        return nullptr;
    }
    *v = multipliers_argument();
    return *v ? h : nullptr;
}

}  // namespace

int sci_ampl_evalw(char*, void*) {
    void* lW = nullptr;
    real* v = nullptr;
    ampl_handle* h = multiplier_frame(1, "W = ampl_evalw(asl, v)\n", &v);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_var = asl->n_var;
    if (!createvar_(Rhs + 1, "d", n_var, n_var, &lW)) return 0;

    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_evalw: trouble evaluating %s\n", what);
        return 0;
    }
    what = "W";
    fullhes(asl, static_cast<real*>(lW), n_var, 0, nullptr, v);
    asl->err_jmp1 = nullptr;

    LhsVar(1) = Rhs + 1;
    return 0;
}

int sci_ampl_eval_sp_w(char*, void*) {
    real* v = nullptr;
    ampl_handle* h = multiplier_frame(1, "spW = ampl_eval_sp_w(asl, v)\n", &v);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con;

    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    spw.mnel = nullptr;
    spw.icol = nullptr;
    spw.R = nullptr;
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_eval_sp_w: trouble evaluating %s\n", what);
        give_back(spw);
        return 0;
    }
    what = "W";
    const fint nnz = sphsetup(asl, 0, 0, n_con > 0 ? 1 : 0, 0);
    if (!take_sparse(spw, n_var, n_var, nnz)) {
        asl->err_jmp1 = nullptr;
        give_back(spw);
        Scierror(999, "ampl_eval_sp_w: No more memory.\n");
        return 0;
    }
    sphes(asl, spw.R, 0, nullptr, n_con > 0 ? v : nullptr);
    asl->err_jmp1 = nullptr;

    const SputInfo* s = asl->sputinfo;
    for (int j = 0; j < n_var; ++j) spw.mnel[j] = s->hcolstarts[j + 1] - s->hcolstarts[j];
    for (fint k = 0; k < nnz; ++k) spw.icol[k] = s->hrownos[k] + 1;

    if (!createvarfromptr_(Rhs + 1, "s", n_var, n_var, &spw)) {
        give_back(spw);
        return 0;
    }
    LhsVar(1) = Rhs + 1;
    give_back(spw);
    return 0;
}

int sci_ampl_eval_spst_w_rc(char*, void*) {
    void *lr = nullptr, *lc = nullptr;
    real* v = nullptr;
    ampl_handle* h = multiplier_frame(2, "[irow,jcol] = ampl_eval_spst_w_rc(asl, v)\n", &v);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con;

    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    real* volatile scratch = nullptr;
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_eval_spst_w_rc: trouble evaluating %s\n", what);
        if (scratch) SCI_AMPL_FREE(scratch);
        return 0;
    }
    what = "W";
    const fint nnz = sphsetup(asl, 0, 0, n_con > 0 ? 1 : 0, 0);
    if (!createvar_(3, "i", nnz, 1, &lr) || !createvar_(4, "i", nnz, 1, &lc)) {
        asl->err_jmp1 = nullptr;
        return 0;
    }
    scratch = static_cast<real*>(SCI_AMPL_ALLOC(static_cast<size_t>(nnz) * sizeof(real)));
    if (!scratch) {
        asl->err_jmp1 = nullptr;
        Scierror(999, "ampl_eval_spst_w_rc: No more memory.\n");
        return 0;
    }
    sphes(asl, scratch, 0, nullptr, n_con > 0 ? v : nullptr);
    asl->err_jmp1 = nullptr;

    const SputInfo* s = asl->sputinfo;
    int* irow = static_cast<int*>(lr);
    int* jcol = static_cast<int*>(lc);
    fint k = 0;
    for (int j = 0; j < n_var; ++j)
        for (fint t = s->hcolstarts[j]; t < s->hcolstarts[j + 1]; ++t) jcol[k++] = j + 1;
    for (k = 0; k < nnz; ++k) irow[k] = s->hrownos[k] + 1;

    LhsVar(1) = 3;
    LhsVar(2) = 4;
    SCI_AMPL_FREE(scratch);
    return 0;
}

int sci_ampl_eval_spst_w_val(char*, void*) {
    void* lv = nullptr;
    real* v = nullptr;
    ampl_handle* h = multiplier_frame(1, "val = ampl_eval_spst_w_val(asl, v)\n", &v);
    if (!h) return 0;
    ASL* asl = h->asl;
    const int n_con = asl->n_con;

    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    const char* volatile what = nullptr;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        sciprint("ampl_eval_spst_w_val: trouble evaluating %s\n", what);
        return 0;
    }
    what = "W";
    const fint nnz = sphsetup(asl, 0, 0, n_con > 0 ? 1 : 0, 0);
    if (!createvar_(3, "d", nnz, 1, &lv)) {
        asl->err_jmp1 = nullptr;
        return 0;
    }
    sphes(asl, static_cast<real*>(lv), 0, nullptr, n_con > 0 ? v : nullptr);
    asl->err_jmp1 = nullptr;

    LhsVar(1) = 3;
    return 0;
}
