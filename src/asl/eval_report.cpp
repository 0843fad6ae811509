// Evaluation failures in words: what failed, where, while computing what.
#include <cstdio>

#include "eval.h"
#include "funcs.h"

namespace narvel {
namespace {

// Words the failure by its kind; op::call goes to call_failure_words instead, and an operator
// without a message is named "operator".
std::string describe(const EvalState& s, const ErrInfo& e) {
    if (e.op == op::call) return call_failure_words(s, e);
    const OpInfo& info = op_info(e.op);
    const char* name = info.message ? info.message : "operator";
    char args[96], buf[256];
    if (e.nargs >= 2)
        std::snprintf(args, sizeof args, "(%g, %g)", e.a, e.b);
    else
        std::snprintf(args, sizeof args, "(%g)", e.a);
    // Tested before the plain fail_value case, which would also match. The divisor is printed as a
    // literal 0, so only e.a is read.
    if (e.kind == fail_value && info.domain == Domain::divisor)
        std::snprintf(buf, sizeof buf, "division by zero in %g %s 0", e.a, name);
    else if (e.kind == fail_value)
        std::snprintf(buf, sizeof buf, "cannot evaluate %s%s", name, args);
    else if (e.kind == fail_first)
        std::snprintf(buf, sizeof buf, "the derivative of %s is undefined at %s", name, args);
    else if (e.kind == fail_second)
        std::snprintf(buf, sizeof buf, "the second derivative of %s is undefined at %s", name, args);
    else
        std::snprintf(buf, sizeof buf, "operator %d cannot be evaluated", e.op);
    return buf;
}

}  // namespace

// Quiet mode silences stderr only: the flag and the text are still kept in the point state, each
// message replacing the last.
void report_msg(EvalState& s, const std::string& text) {
    s.point.failed = 1;
    s.point.msg = "narvel: " + text;
    if (!s.point.quiet) std::fprintf(stderr, "%s\n", s.point.msg.c_str());
}

// Reads point.err, so the failure must be recorded first. Functions count constraints, then
// objectives: with n_con = 3, f = 2 is "constraint 3" and f = 3 is "objective 1".
void report(EvalState& s, int32_t f, const char* phase) {
    const Tape& t = s.tape;
    const ErrInfo& e = s.point.err;
    std::string where;
    if (f >= 0 && f < t.n_con)
        where = "constraint " + std::to_string(f + 1);
    else if (f >= t.n_con)
        where = "objective " + std::to_string(f - t.n_con + 1);
    // Defined variables are numbered from 0 after the variables: with n_var = 5, dv = 0 prints as
    // 5.
    if (e.dv >= 0) {
        if (!where.empty()) where += ", ";
        where += "defined variable " + std::to_string(t.n_var + e.dv);
    }
    report_msg(s, where + ": " + describe(s, e) + " (computing " + phase + ")");
}

// Without a state the message goes to stderr, even if quiet was wanted. The 1 returned is nonzero,
// so callers can return it as their failure code.
int refuse(EvalState* s, const std::string& what) {
    if (s)
        report_msg(*s, what);
    else
        std::fprintf(stderr, "narvel: %s\n", what.c_str());
    return 1;
}

}  // namespace narvel
