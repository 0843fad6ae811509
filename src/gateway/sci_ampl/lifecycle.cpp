// Loading and releasing a problem: ampl_init, ampl_free.
#include <cstring>

#include "sci_ampl.h"

namespace {

bool copy_result(host::Call& call, const real* from, int n) {
    real* to = call.real_result(n, 1);
    if (!to) return false;
    if (n > 0) std::memcpy(to, from, static_cast<size_t>(n) * sizeof(real));
    return true;
}

}  // namespace

bool sci_ampl_init(host::Call& call) {
    const char* filename = nullptr;
    if (!call.string_arg(1, &filename)) return false;
    ampl_handle* h = open_problem(call, filename);
    if (!h) return false;
    const ASL* asl = h->asl;
    if (asl->n_obj < 1) call.print("%s: warning: objective == 0\n", call.name());
    // The handle owns the problem from here on: a later refusal releases it
    // with the handle.
    return handle_result(call, h) && copy_result(call, asl->X0, asl->n_var) &&
           copy_result(call, asl->LUv, asl->n_var) && copy_result(call, asl->Uvx, asl->n_var) &&
           copy_result(call, asl->pi0, asl->n_con) && copy_result(call, asl->LUrhs, asl->n_con) &&
           copy_result(call, asl->Urhsx, asl->n_con);
}

bool sci_ampl_free(host::Call& call) {
    ampl_handle* h = nullptr;
    if (!problem_arg(call, &h)) return false;
    call.release_handle(1);
    return true;
}
