// Solution output: ampl_write_sol writes the AMPL .sol file beside the .nl
// file (text or binary as the .nl file was) and echoes the message on
// standard output.
#include "sci_ampl.h"

bool sci_ampl_write_sol(host::Call& call) {
    ampl_handle* h = nullptr;
    const char* msg = nullptr;
    const real *x = nullptr, *v = nullptr;
    if (!problem_arg(call, &h) || !call.string_arg(2, &msg)) return false;
    // The first n_var and n_con values are written.
    ASL* asl = h->asl;
    if (!call.vector_arg_min(3, asl->n_var, &x) || !call.vector_arg_min(4, asl->n_con, &v)) return false;
    if (write_sol(asl, msg, const_cast<real*>(x), const_cast<real*>(v), nullptr) != 0)
        return call.fail(host::kRefused, "%s: %s", call.name(), asl->errmsg ? asl->errmsg : "can't write the .sol file");
    return true;
}
