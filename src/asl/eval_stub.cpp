// Placeholder until the evaluator lands: every evaluation fails cleanly.
#include <cmath>
#include <cstring>

#include "engine.h"

namespace narvel {
struct EvalState {};
// The delete sits where EvalState is a complete type; a null pointer is a no-op.
void destroy_eval_state(EvalState* s) { delete s; }
}  // namespace narvel

// The fint argument stays unwritten, so failure shows as NaN and through eval_error.
real objval(ASL*, int, real*, fint*) { return NAN; }
void conval(ASL* asl, real*, real* c, fint*) {
    for (int i = 0; i < asl->n_con; ++i) c[i] = NAN;
}
void objgrd(ASL* asl, int, real*, real* g, fint*) {
    for (int i = 0; i < asl->n_var; ++i) g[i] = NAN;
}
void jacval(ASL* asl, real*, real* J, fint*) {
    for (int i = 0; i < asl->nzc; ++i) J[i] = NAN;
}
// Writes nothing: the output array keeps its earlier contents.
void fullhes(ASL*, real*, fint, int, real*, real*) {}
fint sphsetup(ASL*, int, int, int, int) { return 0; }
void sphes(ASL*, real*, int, real*, real*) {}
// Nonzero for every record, even before an evaluation.
int eval_error(const ASL*) { return 1; }
const char* eval_errmsg(const ASL*) { return "evaluator not built"; }
