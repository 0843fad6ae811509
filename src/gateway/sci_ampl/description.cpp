// Problem description: ampl_get_size; ampl_get_type, ampl_get_compl. These
// only read the ASL record.
#include "sci_ampl.h"

namespace {

// Answers queries about a loaded problem by copying facts from its ASL record into Scilab values.
// Each function first resolves its argument with problem_arg and stops with false if that fails.
const char* const plist_fields[22] = {
    "plist", "nbv",  "niv",   "nlc",   "n_eqn", "n_cc", "nlcc",  "nlnc",  "nlo",   "nlvb",  "nlvc",
    "nlvo",  "nlvbi", "nlvci", "nlvoi", "nwv",   "nzc",  "nzo",   "n_var", "n_con", "n_obj", "n_lcon",
};

}  // namespace

bool sci_ampl_get_size(host::Call& call) {
    ampl_handle* h = nullptr;
    if (!problem_arg(call, &h)) return false;
    const ASL* asl = h->asl;
    // Must follow the order of plist_fields after its first entry, the list's type name: values[0]
    // belongs to "nbv".
    const int values[21] = {
        asl->nbv,  asl->niv,  asl->nlc,   asl->n_eqn, asl->n_cc,  asl->nlcc,  asl->nlnc,
        asl->nlo,  asl->nlvb, asl->nlvc,  asl->nlvo,  asl->nlvbi, asl->nlvci, asl->nlvoi,
        asl->nwv,  asl->nzc,  asl->nzo,   asl->n_var, asl->n_con, asl->n_obj, asl->n_lcon,
    };
    host::Value* fields[21];
    for (int k = 0; k < 21; ++k) {
        int* to = nullptr;
        fields[k] = host::int32_value(1, 1, &to);
        if (fields[k]) *to = values[k];
    }
    return call.put(host::typed_list(plist_fields, 22, fields));
}

bool sci_ampl_get_type(host::Call& call) {
    ampl_handle* h = nullptr;
    return problem_arg(call, &h) && call.string_result(h->kinds.data());
}

bool sci_ampl_get_compl(host::Call& call) {
    ampl_handle* h = nullptr;
    if (!problem_arg(call, &h)) return false;
    const ASL* asl = h->asl;
    // A single -1 marks a problem whose n_cc is zero, instead of a column of n_con entries.
    if (asl->n_cc == 0) {
        real* r = call.real_result(1, 1);
        if (r) *r = -1;
        return r != nullptr;
    }
    const int n_con = asl->n_con;
    real* cvar = call.real_result(n_con, 1);
    if (!cvar) return false;
    // Without a cvar array every constraint reports 0.
    for (int i = 0; i < n_con; ++i) cvar[i] = asl->cvar ? asl->cvar[i] : 0;
    return true;
}
