// The partials of one tape entry at the current point, by its operator's
// rule (op_rules.h): what the reverse pass, the one-pass Jacobian and the
// Hessian replay ask for when an operator's partials need checks.
#include "eval_partials.h"

namespace narvel {

int local_derivs(EvalState& s, int32_t i, bool want_h) { return entry_derivs(s, i, want_h); }

}  // namespace narvel
