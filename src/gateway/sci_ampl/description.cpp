// Problem description and solution output: ampl_get_size; ampl_get_type,
// ampl_get_compl; ampl_write_sol. These only read the ASL record (write_sol
// writes the .sol file).
#include "sci_ampl.h"

namespace {

const char* const plist_names[22] = {
    "plist", "nbv",  "niv",   "nlc",   "n_eqn", "n_cc", "nlcc",  "nlnc",  "nlo",   "nlvb",  "nlvc",
    "nlvo",  "nlvbi", "nlvci", "nlvoi", "nwv",   "nzc",  "nzo",   "n_var", "n_con", "n_obj", "n_lcon",
};

int clamp(int i, int n) { return i < 0 ? 0 : (i > n ? n : i); }

void fill(char* s, int from, int to, char letter) {
    for (int i = from; i < to; ++i) s[i] = letter;
}

}  // namespace

int sci_ampl_get_size(char*, void*) {
    void* l = nullptr;
    ampl_handle* h = handle_argument();
    if (!h) return 0;
    const ASL* asl = h->asl;
    if (!asl->filename) {
        sciprint("%s", ampl_not_read);
        return 0;
    }
    if (Lhs != 1 || Rhs != 1) {
        sciprint("%s", "info = ampl_get_size(asl)\n");
        return 0;
    }
    const int values[21] = {
        asl->nbv,  asl->niv,  asl->nlc,   asl->n_eqn, asl->n_cc,  asl->nlcc,  asl->nlnc,
        asl->nlo,  asl->nlvb, asl->nlvc,  asl->nlvo,  asl->nlvbi, asl->nlvci, asl->nlvoi,
        asl->nwv,  asl->nzc,  asl->nzo,   asl->n_var, asl->n_con, asl->n_obj, asl->n_lcon,
    };
    int* staged[21];
    for (int k = 1; k <= 21; ++k) {
        if (!createvar_(Rhs + k, "i", 1, 1, &l)) return 0;
        staged[k - 1] = static_cast<int*>(l);
        *staged[k - 1] = values[k - 1];
    }
    const int list = Rhs + 22;
    if (!createvar_(list, "m", 22, 1, &l)) return 0;
    if (!createlistvarfromptr_(list, 1, "S", 22, 1, plist_names)) return 0;
    for (int e = 2; e <= 22; ++e)
        if (!createlistvarfrom_(list, e, "i", 1, 1, &l, staged[e - 2])) return 0;
    LhsVar(1) = list;
    return 0;
}

int sci_ampl_get_type(char*, void*) {
    void* l = nullptr;
    ampl_handle* h = problem_frame("var_type = ampl_get_type(asl)\n");
    if (!h) return 0;
    const ASL* asl = h->asl;
    const int n_var = asl->n_var;
    if (!createvar_(Rhs + 1, "c", n_var, 1, &l)) return 0;
    char* kind = static_cast<char*>(l);

    // ASL's variable order: nonlinear, arcs, other linear, binary, integer.
    // The ends are kept within the n_var letters, whatever the header says.
    const int M = asl->nlvc >= asl->nlvo ? asl->nlvc : asl->nlvo;
    const int nonlinear_end = clamp(M, n_var);
    const int arcs_end = clamp(M + asl->nwv, n_var);
    const int other_end = clamp(n_var - asl->nbv - asl->niv, n_var);
    const int binary_end = clamp(n_var - asl->niv, n_var);
    fill(kind, 0, nonlinear_end, 'n');
    fill(kind, nonlinear_end, arcs_end, 'a');
    fill(kind, arcs_end, other_end, 'o');
    fill(kind, other_end, binary_end, 'b');
    fill(kind, binary_end, n_var, 'i');

    LhsVar(1) = Rhs + 1;
    return 0;
}

int sci_ampl_get_compl(char*, void*) {
    void* l = nullptr;
    ampl_handle* h = problem_frame("cvar = ampl_get_compl(asl)\n");
    if (!h) return 0;
    const ASL* asl = h->asl;
    if (asl->n_cc == 0) {
        if (!createvar_(Rhs + 1, "d", 1, 1, &l)) return 0;
        *static_cast<real*>(l) = -1;
    } else {
        const int n_con = asl->n_con;
        if (!createvar_(Rhs + 1, "d", n_con, 1, &l)) return 0;
        real* cvar = static_cast<real*>(l);
        for (int i = 0; i < n_con; ++i) cvar[i] = asl->cvar ? asl->cvar[i] : 0;
    }
    LhsVar(1) = Rhs + 1;
    return 0;
}

int sci_ampl_write_sol(char*, void*) {
    int m = 0, n = 0;
    void *lmsg = nullptr, *lx = nullptr, *lv = nullptr;
    if (Rhs != 4 || gettype_(2) != 10) {
        sciprint("%s", "ampl_write_sol(asl, 'solution message', x, v)\n");
        return 0;
    }
    ampl_handle* h = handle_argument();
    if (!h) return 0;
    ASL* asl = h->asl;
    // write_sol reads the first n_var and n_con values.
    if (!check_vector_min(3, asl->n_var) || !check_vector_min(4, asl->n_con)) return 0;
    if (!asl->filename) {
        sciprint("%s", ampl_not_read);
        return 0;
    }
    if (!getrhsvar_(2, "c", &m, &n, &lmsg) || !getrhsvar_(3, "d", &m, &n, &lx) ||
        !getrhsvar_(4, "d", &m, &n, &lv))
        return 0;
    if (write_sol(asl, static_cast<const char*>(lmsg), static_cast<real*>(lx),
                  static_cast<real*>(lv), nullptr) != 0)
        Scierror(999, "ampl_write_sol: %s\n", asl->errmsg ? asl->errmsg : "can't write the .sol file");
    return 0;
}
