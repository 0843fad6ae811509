// The gateway functions, one per Scilab name (the list is functions.h), and
// what they share: the problem behind a handle and the readers of the
// arguments every function takes the same way.
#ifndef NARVEL_SCI_AMPL_H
#define NARVEL_SCI_AMPL_H

#include <vector>

#include "asl.h"
#include "functions.h"
#include "host.h"

// One loaded problem: the ASL record it owns and buffers that live with it,
// so that no evaluation allocates per call.
struct ampl_handle {
    ASL* asl = nullptr;
    int nobj = 0;                  // the objective in use, from 0 (0 also when there is none)
    std::vector<real> obj_weights;  // n_obj, for a Hessian with another weight than 1
    std::vector<real> jac_values;  // nzc
    std::vector<real> con_values;  // n_con, for a call that does not hand c back
    std::vector<real> grad_values;  // n_var, likewise for g
    // The Jacobian transposed (variables by constraints) as a sparse
    // structure: row j's entries are jac_row_start[j] .. [j + 1] - 1, the
    // Jacobian entry order, in constraint jac_con[k].
    std::vector<int> jac_row_start, jac_con;
    std::vector<real> hes_values;  // the sparse Hessian's values
    std::vector<char> kinds;       // ampl_get_type's letters
};

// The handle of argument 1: false after the refusal (not a handle, or one
// whose problem was released).
bool problem_arg(host::Call& call, ampl_handle** h);
// A point (n_var reals) or multipliers (n_con reals) as argument k.
bool point_arg(host::Call& call, const ampl_handle* h, int k, const real** x);
bool multipliers_arg(host::Call& call, const ampl_handle* h, int k, const real** v);

// The objective weights of a Hessian with weight sigma on the objective in
// use (null, meaning weight 1, when sigma is 1 or there is no objective).
const real* objective_weights(ampl_handle* h, double sigma);

// Reads the problem in `filename`; null after raising the reason.
ampl_handle* open_problem(host::Call& call, const char* filename);
// Hands h back as a new handle (which then owns it); false after the refusal,
// h released.
bool handle_result(host::Call& call, ampl_handle* h);
void release_problem(ampl_handle* h);

#define NARVEL_DECLARE(name, ...) bool sci_##name(host::Call& call);
NARVEL_FUNCTIONS(NARVEL_DECLARE)
#undef NARVEL_DECLARE

#endif
