// Loading and releasing a problem: ampl_init, ampl_free.
#include <cstring>

#include "sci_ampl.h"

namespace {

// Gives back everything a failed ampl_init had taken.
void release(ampl_handle* h, void* key) {
    if (key) handle_unregister(key);
    ASL_free(&h->asl);
    SCI_AMPL_FREE(h);
}

void copy(real* to, const real* from, int n) {
    if (n > 0) std::memcpy(to, from, static_cast<size_t>(n) * sizeof(real));
}

}  // namespace

int sci_ampl_init(char*, void*) {
    int m = 0, n = 0;
    void* l = nullptr;
    if (Rhs != 1 || gettype_(1) != 10 || Lhs != 7) {
        sciprint("%s", "ampl_init: [asl,x,bl,bu,v,cl,cu] = ampl_init(filename)\n");
        return 0;
    }
    if (!getrhsvar_(1, "c", &m, &n, &l)) return 0;
    const char* filename = static_cast<const char*>(l);

    ampl_handle* h = static_cast<ampl_handle*>(SCI_AMPL_ALLOC(sizeof(ampl_handle)));
    if (!h) {
        Scierror(999, "ampl_init: No more memory.\n");
        return 0;
    }
    h->jac_values = nullptr;
    h->asl = ASL_alloc(ASL_read_pfgh);
    if (!h->asl) {
        SCI_AMPL_FREE(h);
        Scierror(999, "ampl_init: No more memory.\n");
        return 0;
    }
    ASL* asl = h->asl;
    asl->return_nofile = 1;

    FILE* nl = jac0dim(asl, filename, static_cast<ftnlen>(std::strlen(filename)));
    if (!nl) {
        if (asl->status == ASL_cannot_open || !asl->errmsg)
            Scierror(999, "ampl_init: can't open %s\n", filename);
        else
            Scierror(999, "ampl_init: %s\n", asl->errmsg);
        release(h, nullptr);
        return 0;
    }
    if (asl->n_obj < 1) sciprint("%s", "ampl_init: warning: objective == 0\n");

    const int n_var = asl->n_var, n_con = asl->n_con;
    h->jac_values = static_cast<real*>(M1alloc(asl, static_cast<size_t>(asl->nzc) * sizeof(real)));
    void* key = h->jac_values ? handle_register(h) : nullptr;
    if (!key) {
        std::fclose(nl);
        release(h, nullptr);
        Scierror(999, "ampl_init: No more memory.\n");
        return 0;
    }

    void *x, *bl, *bu, *v, *cl, *cu;
    if (!createvarfromptr_(Rhs + 1, "p", 1, 1, key) ||
        !createvar_(Rhs + 2, "d", n_var, 1, &x) || !createvar_(Rhs + 3, "d", n_var, 1, &bl) ||
        !createvar_(Rhs + 4, "d", n_var, 1, &bu) || !createvar_(Rhs + 5, "d", n_con, 1, &v) ||
        !createvar_(Rhs + 6, "d", n_con, 1, &cl) || !createvar_(Rhs + 7, "d", n_con, 1, &cu)) {
        std::fclose(nl);
        release(h, key);
        return 0;
    }

    const size_t xs = static_cast<size_t>(n_var) * sizeof(real);
    const size_t cs = static_cast<size_t>(n_con) * sizeof(real);
    asl->X0 = static_cast<real*>(M1alloc(asl, xs));
    asl->LUv = static_cast<real*>(M1alloc(asl, xs));
    asl->Uvx = static_cast<real*>(M1alloc(asl, xs));
    asl->pi0 = static_cast<real*>(M1alloc(asl, cs));
    asl->LUrhs = static_cast<real*>(M1alloc(asl, cs));
    asl->Urhsx = static_cast<real*>(M1alloc(asl, cs));
    if (!asl->X0 || !asl->LUv || !asl->Uvx || !asl->pi0 || !asl->LUrhs || !asl->Urhsx) {
        std::fclose(nl);
        release(h, key);
        Scierror(999, "ampl_init: No more memory.\n");
        return 0;
    }

    // The reader closes the file on every way out.
    if (pfgh_read(asl, nl, ASL_findgroups) != 0) {
        Scierror(999, "ampl_init: %s\n", asl->errmsg ? asl->errmsg : "can't read the file");
        release(h, key);
        return 0;
    }

    copy(static_cast<real*>(x), asl->X0, n_var);
    copy(static_cast<real*>(bl), asl->LUv, n_var);
    copy(static_cast<real*>(bu), asl->Uvx, n_var);
    copy(static_cast<real*>(v), asl->pi0, n_con);
    copy(static_cast<real*>(cl), asl->LUrhs, n_con);
    copy(static_cast<real*>(cu), asl->Urhsx, n_con);

    for (int k = 1; k <= 7; ++k) LhsVar(k) = Rhs + k;
    return 0;
}

int sci_ampl_free(char*, void*) {
    int m = 0, n = 0;
    void* key = nullptr;
    if (Rhs != 1) {
        sciprint("%s", "ampl_free(asl)\n");
        return 0;
    }
    if (!getrhsvar_(1, "p", &m, &n, &key)) return 0;
    if (!key) return 0;
    ampl_handle* h = handle_checked(key);
    if (!h) return 0;
    handle_unregister(key);
    ASL_free(&h->asl);
    SCI_AMPL_FREE(h);
    return 0;
}
