// Values and local partial derivatives of the tape's operators.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "eval.h"

namespace narvel {
namespace {

// Runs the tape forward to get values and backward to get derivatives, with a local rule for each
// operator. Variables, constants and entry results share the array val, where entry i writes slot
// E0 + i, and adj holds the adjoints at the same slots. eval_function goes through eval_nonlin,
// which first brings the defined variables in the function's closure up to date and then runs its
// own segment. The reverse sweeps and local_derivs read the values a forward pass left, so that
// pass must come first for the same point. Stamps equal to the current epoch mark what is already
// computed, and failures are left in s.err.
constexpr double kLn10 = 2.302585092994045684;

// a^b: x^0 = 1 (also 0^0), 0 to a negative power fails, so does a result
// that is not finite.
inline bool pw(double a, double b, double& r) {
    // Tested before a, so a zero exponent gives 1 whatever the base is.
    if (b == 0) {
        r = 1;
        return true;
    }
    if (a == 0) {
        r = 0;
        return b > 0;
    }
    // A negative base with a fractional exponent gives NaN here, so (-8)^0.5 is reported as a
    // failure, while (-2)^3 = -8 passes.
    r = std::pow(a, b);
    return std::isfinite(r);
}

// Rounds a to b decimal places by printing and reading back, so the exact binary value decides:
// 2.675 is stored slightly below that number and gives 2.67 at 2 places. A negative b rounds to
// the left of the point.
double round_places(double a, double b) {
    if (!std::isfinite(a)) return a;
    double nt = std::trunc(b);
    if (nt > 400) return a;
    // Far more places than the largest double has digits: the result is zero with the sign of a.
    if (nt < -400) return 0.0 * a;
    int n = int(nt);
    if (n >= 0) {
        // Room for the worst case: a sign, 309 digits before the point, the point itself and 400
        // places.
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%.*f", n, a);
        return std::strtod(buf, nullptr);
    }
    double p = std::pow(10.0, -n);
    // With a = 1234.5 and b = -2, p is 100 and 12.345 becomes 12, giving 1200. In the default
    // rounding mode ties go to the even neighbour, so 250 gives 200.
    return std::nearbyint(a / p) * p;
}

// Like round_places, but digits are cut off instead of rounded, towards zero for both signs:
// -1234.5 at -2 places gives -1200.
double trunc_places(double a, double b) {
    if (!std::isfinite(a)) return a;
    double nt = std::trunc(b);
    if (nt == 0) return std::trunc(a);
    if (nt > 400) return a;
    if (nt < -400) return 0.0 * a;
    int n = int(nt);
    if (n > 0) {
        char buf[1200];
        // The 30 extra places keep printf's own rounding away from the cut. Printed with 2 places,
        // 0.999 would already read 1.00; printed with 32, it is cut to 0.99.
        std::snprintf(buf, sizeof buf, "%.*f", n + 30, a);
        char* dot = std::strchr(buf, '.');
        // dot[1 + n] is the character just after the n-th decimal: for 2.789 and n = 2 it is the
        // 9, leaving 2.78.
        if (dot) dot[1 + n] = '\0';
        return std::strtod(buf, nullptr);
    }
    double p = std::pow(10.0, -n);
    return std::trunc(a / p) * p;
}

// Rounds a to b significant digits, with b held to 1 .. 40. The %e format prints one digit before
// the point, hence n - 1 after it: 1234.5 with 2 digits prints as 1.2e+03 and gives 1200.
double precision_digits(double a, double b) {
    if (!std::isfinite(a) || a == 0) return a;
    double nt = std::trunc(b);
    int n = nt < 1 ? 1 : (nt > 40 ? 40 : int(nt));
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, a);
    return std::strtod(buf, nullptr);
}

// Piecewise-linear term: c = s1 b1 s2 ... b(p-1) sp; f(0) = 0, slope s_i
// between b(i-1) and b(i).
double pl_value(const double* v, const int32_t* a, int32_t p, double x) {
    // Adds slope times length over the part of each piece that lies between 0 and x. With slopes 1
    // and 3 and a breakpoint at 2, x = 5 gives 1 * 2 + 3 * 3 = 11. For x = -1 the first piece
    // covers -1 .. 0 and is subtracted, giving -1. The breakpoints have to be in ascending order.
    double f = 0;
    double lo_b = -INFINITY;
    for (int32_t i = 1; i <= p; ++i) {
        // Slopes sit at the even positions of the operand list and breakpoints at the odd ones, so
        // piece i has its slope at 2(i-1) and its right end at 2i-1.
        double s = v[a[2 * (i - 1)]];
        double hi_b = i < p ? v[a[2 * i - 1]] : INFINITY;
        if (x >= 0) {
            double lo = std::max(lo_b, 0.0), hi = std::min(hi_b, x);
            if (hi > lo) f += s * (hi - lo);
        } else {
            double lo = std::max(lo_b, x), hi = std::min(hi_b, 0.0);
            if (hi > lo) f -= s * (hi - lo);
        }
        lo_b = hi_b;
    }
    return f;
}

// Slope at x; at a breakpoint b != 0 the piece to its left, at a breakpoint
// at 0 the piece to its right.
double pl_slope(const double* v, const int32_t* a, int32_t p, double x) {
    for (int32_t i = 1; i < p; ++i) {
        double b = v[a[2 * i - 1]];
        if (x == b) return b != 0 ? v[a[2 * (i - 1)]] : v[a[2 * i]];
        if (x < b) return v[a[2 * (i - 1)]];
    }
    // Reached past the last breakpoint, and also when there is a single piece and the loop has
    // nothing to test.
    return v[a[2 * (p - 1)]];
}

// Operands that both index the string table are compared by text, so two different indexes holding
// equal strings match. If either one is no such index, the two are compared as numbers.
bool same_string(const EvalState& s, double x, double y) {
    const auto& str = s.m->strings;
    const double n = static_cast<double>(str.size());
    // Only values that index a string are converted (NaN fails both tests).
    if (!(x >= 0 && x < n && y >= 0 && y < n)) return x == y;
    return str[size_t(x)] == str[size_t(y)];
}

// Records the failure in s.err and returns its kind, so callers can write return fail(...). The
// kinds used here are 1 for a value, 2 for a first derivative, 3 for a second derivative and 4 for
// an operator the forward pass has no case for. The -1 means no defined variable is named yet;
// eval_closure fills it in.
inline int fail(EvalState& s, int32_t op, int kind, int nargs, double a, double b = 0) {
    s.err = ErrInfo{op, kind, nargs, -1, a, b};
    return kind;
}

}  // namespace

// Says whether operand k can carry a derivative, by operator and position, not by the current
// point. It has to agree with local_derivs: an operand answered false here gets a zero partial
// there, such as the condition of operator 35 or the slopes and breakpoints of operator 64, whose
// argument is the last operand.
bool edge_has_deriv(int32_t op, int32_t k, int32_t nargs) {
    switch (op) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
    case 11: case 12: case 15: case 16:
    case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 44: case 45: case 46:
    case 47: case 48: case 49: case 50: case 51: case 52: case 53: case 54:
    case 79: case 80:
    case T_LIN: case T_REF:
        return true;
    case T_SQR: case T_POWK:
        return k == 0;
    case T_KPOW:
        return k == 1;
    case 35:
        return k > 0;
    case 64:
        return k == nargs - 1;
    default:
        return false;
    }
}

// How many second derivatives local_derivs stores for an entry: 3 for two operands, in the order
// xx, xy, yy, and 1 for a single varying operand. For T_KPOW that one belongs to the exponent,
// operand 1. Linear and piecewise-linear operators need none.
int hes_size(int32_t op) {
    switch (op) {
    case 2: case 3: case 5: case 48: case 80:
        return 3;
    case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 44: case 45: case 46:
    case 47: case 49: case 50: case 51: case 52: case 53: case 79:
    case T_SQR: case T_POWK: case T_KPOW:
        return 1;
    default:
        return 0;
    }
}

// The specialized forms of pow share its name, so that a message does not depend on which form the
// compiler chose.
const char* op_name(int32_t op) {
    switch (op) {
    case 3: return "/";
    case 4: return "fmod";
    case 5: case T_SQR: case T_POWK: case T_KPOW: return "pow";
    case 37: return "tanh";
    case 38: return "tan";
    case 39: return "sqrt";
    case 40: return "sinh";
    case 41: return "sin";
    case 42: return "log10";
    case 43: return "log";
    case 44: return "exp";
    case 45: return "cosh";
    case 46: return "cos";
    case 47: return "atanh";
    case 48: return "atan2";
    case 49: return "atan";
    case 50: return "asinh";
    case 51: return "asin";
    case 52: return "acosh";
    case 53: return "acos";
    case 55: return "div";
    case 79: return "logistic";
    case 80: return "signpow";
    default: return "operator";
    }
}

namespace {

// The value loop of a run of one simple operator: x(k, m) is operand m of
// the run's k-th entry (through the entries' operand lists, or at fixed
// strides, which needs no index loads).
template <class Load>
int run_forward(EvalState& s, int32_t op, double* out, int32_t L, Load x) {
    // An operator without a case here writes nothing and still returns 0, so the run index may
    // mark forward runs only for the operators listed.
    switch (op) {
    case 0: for (int32_t k = 0; k < L; ++k) out[k] = x(k, 0) + x(k, 1); break;
    case 1: for (int32_t k = 0; k < L; ++k) out[k] = x(k, 0) - x(k, 1); break;
    case 2: for (int32_t k = 0; k < L; ++k) out[k] = x(k, 0) * x(k, 1); break;
    case T_SQR: for (int32_t k = 0; k < L; ++k) { const double y = x(k, 0); out[k] = y * y; } break;
    case 16: for (int32_t k = 0; k < L; ++k) out[k] = -x(k, 0); break;
    case 15: for (int32_t k = 0; k < L; ++k) out[k] = std::fabs(x(k, 0)); break;
    case 37: for (int32_t k = 0; k < L; ++k) out[k] = std::tanh(x(k, 0)); break;
    case 41: for (int32_t k = 0; k < L; ++k) out[k] = std::sin(x(k, 0)); break;
    case 46: for (int32_t k = 0; k < L; ++k) out[k] = std::cos(x(k, 0)); break;
    case 49: for (int32_t k = 0; k < L; ++k) out[k] = std::atan(x(k, 0)); break;
    case 43: case 44:
        for (int32_t k = 0; k < L; ++k) {
            const double y = x(k, 0);
            out[k] = op == 43 ? std::log(y) : std::exp(y);
            // Stops at the first bad entry, for instance log of 0. The results before it are
            // already stored, those after it are not.
            if (!std::isfinite(out[k])) return fail(s, op, 1, 1, y);
        }
        break;
    }
    return 0;
}

// A run at fixed strides; plain vector loops where the strides are 1.
int affine_forward(EvalState& s, int32_t op, double* out, const EvalState::AffRun& R, int32_t L) {
    const double* p = s.val.data() + R.b[0];
    const double* q = s.val.data() + R.b[1];
    const ptrdiff_t s0 = R.st[0], s1 = R.st[1];
    // Operators with one operand ignore the second stride, so a unit stride in operand 0 is enough
    // to send them to the plain loop.
    const bool two = op == 0 || op == 1 || op == 2;
    if (s0 == 1 && (!two || s1 == 1))
        return run_forward(s, op, out, L, [p, q](int32_t k, int m) { return m ? q[k] : p[k]; });
    return run_forward(s, op, out, L, [p, q, s0, s1](int32_t k, int m) { return m ? q[k * s1] : p[k * s0]; });
}

// Runs the entries of segment g in tape order and returns 0 or the kind of the first failure.
// Stamped is for segments with control entries: executed entries get the current epoch, so that
// reverse_impl can skip those that were jumped over. Runs are used only without stamps, as a jump
// could land inside one or pass over part of it.
template <bool Stamped>
int forward_impl(EvalState& s, const Seg& g) {
    const int32_t* op = s.op.data();
    const int32_t* a0 = s.a0.data();
    const int32_t* args = s.args.data();
    const int32_t* aux = s.aux.data();
    const double* dd = s.dd.data();
    double* v = s.val.data();
    uint32_t* st = s.stamp.data();
    const uint32_t ep = s.epoch;
    const int32_t E0 = s.E0;
    const uint8_t* runf = s.runf.data();
    const int32_t* aff_f = s.aff_f.data();
    const EvalState::AffRun* aff_runs = s.aff_runs.data();
    const int32_t* sum_at = s.sum_runs_at.data();
    const EvalState::SumRun* sum_runs = s.sum_runs.data();
    for (int32_t i = g.begin; i < g.end; ++i) {
        const int32_t* a = args + a0[i];
        const int32_t n = a0[i + 1] - a0[i];
        if (!Stamped && runf[i] >= 4) {
            // A run of one operator: a loop instead of a dispatch per entry.
            const int32_t L = std::min<int32_t>(runf[i], g.end - i);
            double* out = v + E0 + i;
            // Entries of a run have the same number of operands and their lists lie one after
            // another, so operand m of the k-th entry is at a[n * k + m].
            const int rc = aff_f[i] >= 0 ? affine_forward(s, op[i], out, aff_runs[aff_f[i]], L)
                                         : run_forward(s, op[i], out, L, [v, a, n](int32_t k, int m) { return v[a[n * k + m]]; });
            if (rc) return rc;
            i += L - 1;
            continue;
        }
        double r;
        switch (op[i]) {
        case 0: r = v[a[0]] + v[a[1]]; break;
        case 1: r = v[a[0]] - v[a[1]]; break;
        case 2: r = v[a[0]] * v[a[1]]; break;
        case 3: {
            double y = v[a[1]];
            if (y == 0) return fail(s, 3, 1, 2, v[a[0]], y);
            r = v[a[0]] / y;
            break;
        }
        case 4:
            r = std::fmod(v[a[0]], v[a[1]]);
            if (!std::isfinite(r)) return fail(s, 4, 1, 2, v[a[0]], v[a[1]]);
            break;
        case 5:
        case T_POWK:
        case T_KPOW:
            if (!pw(v[a[0]], v[a[1]], r)) return fail(s, op[i], 1, 2, v[a[0]], v[a[1]]);
            break;
        case T_SQR: r = v[a[0]] * v[a[0]]; break;
        // The difference, but not below 0. The test is written so that NaN stays NaN instead of
        // turning into 0.
        case 6: r = v[a[0]] - v[a[1]]; if (!(r >= 0)) r = r < 0 ? 0 : r; break;
        case 11: {
            r = v[a[0]];
            for (int32_t k = 1; k < n; ++k)
                if (v[a[k]] < r) r = v[a[k]];
            break;
        }
        case 12: {
            r = v[a[0]];
            for (int32_t k = 1; k < n; ++k)
                if (v[a[k]] > r) r = v[a[k]];
            break;
        }
        case 13: r = std::floor(v[a[0]]); break;
        case 14: r = std::ceil(v[a[0]]); break;
        case 15: r = std::fabs(v[a[0]]); break;
        case 16: r = -v[a[0]]; break;
        case 20: r = (v[a[0]] != 0 || v[a[1]] != 0) ? 1 : 0; break;
        case 21: r = (v[a[0]] != 0 && v[a[1]] != 0) ? 1 : 0; break;
        case 22: r = v[a[0]] < v[a[1]] ? 1 : 0; break;
        case 23: r = v[a[0]] <= v[a[1]] ? 1 : 0; break;
        case 24: r = v[a[0]] == v[a[1]] ? 1 : 0; break;
        case 28: r = v[a[0]] >= v[a[1]] ? 1 : 0; break;
        case 29: r = v[a[0]] > v[a[1]] ? 1 : 0; break;
        case 30: r = v[a[0]] != v[a[1]] ? 1 : 0; break;
        case 34: r = v[a[0]] == 0 ? 1 : 0; break;
        // Only the chosen operand is read. The slot of a branch that control entries jumped over
        // can still hold a value from an earlier point.
        case 35:
        case 65: r = v[a[0]] != 0 ? v[a[1]] : v[a[2]]; break;
        case 37: r = std::tanh(v[a[0]]); break;
        case 38: case 40: case 41: case 42: case 43: case 44: case 45: case 46:
        case 48: case 49: case 50: case 51: case 52: case 53: {
            double x = v[a[0]];
            switch (op[i]) {
            case 38: r = std::tan(x); break;
            case 40: r = std::sinh(x); break;
            case 41: r = std::sin(x); break;
            case 42: r = std::log10(x); break;
            case 43: r = std::log(x); break;
            case 44: r = std::exp(x); break;
            case 45: r = std::cosh(x); break;
            case 46: r = std::cos(x); break;
            case 48: r = std::atan2(x, v[a[1]]); break;
            case 49: r = std::atan(x); break;
            case 50: r = std::asinh(x); break;
            case 51: r = std::asin(x); break;
            case 52: r = std::acosh(x); break;
            default: r = std::acos(x); break;
            }
            // One check for the whole group: a domain error such as asin(2) or log(-1) gives NaN,
            // and a pole or overflow gives infinity. Both are reported with the operands that
            // caused them.
            if (!std::isfinite(r)) return fail(s, op[i], 1, op[i] == 48 ? 2 : 1, x, op[i] == 48 ? v[a[1]] : 0);
            break;
        }
        case 39: {
            double x = v[a[0]];
            // Written as a negated comparison so that NaN fails along with negative numbers.
            if (!(x >= 0) || !std::isfinite(x)) return fail(s, 39, 1, 1, x);
            r = std::sqrt(x);
            break;
        }
        case 47: {
            double x = v[a[0]];
            if (!(std::fabs(x) < 1)) return fail(s, 47, 1, 1, x);
            r = std::atanh(x);
            break;
        }
        case 54: {
            // Four partial sums, so that the additions do not wait on each
            // other: the rounding can differ from a left-to-right sum in the
            // last bits.
            const double* c = dd + a0[i];
            double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
            // The operands are grouped in stretches of consecutive slots, closed by one of length
            // 0, which saves the index loads. Operands at slots 10 .. 15, 40 and 41 make two
            // stretches: slot 10 with k = 0 and length 6, then slot 40 with k = 6 and length 2. In
            // the first, four terms go to the four partial sums and the other two to r0.
            if (sum_at[i] >= 0) {
                for (const EvalState::SumRun* q = sum_runs + sum_at[i]; q->len; ++q) {
                    const double* cc = c + q->k;
                    const double* vv = v + q->slot;
                    int32_t t = 0;
                    for (; t + 4 <= q->len; t += 4) {
                        r0 += cc[t] * vv[t];
                        r1 += cc[t + 1] * vv[t + 1];
                        r2 += cc[t + 2] * vv[t + 2];
                        r3 += cc[t + 3] * vv[t + 3];
                    }
                    for (; t < q->len; ++t) r0 += cc[t] * vv[t];
                }
                r = (r0 + r1) + (r2 + r3);
                break;
            }
            int32_t k = 0;
            for (; k + 4 <= n; k += 4) {
                r0 += c[k] * v[a[k]];
                r1 += c[k + 1] * v[a[k + 1]];
                r2 += c[k + 2] * v[a[k + 2]];
                r3 += c[k + 3] * v[a[k + 3]];
            }
            for (; k < n; ++k) r0 += c[k] * v[a[k]];
            r = (r0 + r1) + (r2 + r3);
            break;
        }
        case 55: {
            double y = v[a[1]];
            if (y == 0) return fail(s, 55, 1, 2, v[a[0]], y);
            r = std::trunc(v[a[0]] / y);
            break;
        }
        case 56: r = precision_digits(v[a[0]], v[a[1]]); break;
        case 57: r = round_places(v[a[0]], v[a[1]]); break;
        case 58: r = trunc_places(v[a[0]], v[a[1]]); break;
        case 59: {
            r = 0;
            for (int32_t k = 0; k < n; ++k)
                if (v[a[k]] != 0) r += 1;
            break;
        }
        // Operand 0 is the value looked for, so counting starts at operand 1. The next operator
        // does the same with strings.
        case 60: {
            r = 0;
            for (int32_t k = 1; k < n; ++k)
                if (v[a[k]] == v[a[0]]) r += 1;
            break;
        }
        case 61: {
            r = 0;
            for (int32_t k = 1; k < n; ++k)
                if (same_string(s, v[a[k]], v[a[0]])) r += 1;
            break;
        }
        case 62: r = v[a[0]] <= v[a[1]] ? 1 : 0; break;
        case 63: r = v[a[0]] >= v[a[1]] ? 1 : 0; break;
        // The list has p slopes, p - 1 breakpoints and the argument last, 2p operands in all, so n
        // / 2 is the number of pieces.
        case 64: r = pl_value(v, a, n / 2, v[a[n - 1]]); break;
        case 66: r = v[a[0]] == v[a[1]] ? 1 : 0; break;
        case 67: r = v[a[0]] > v[a[1]] ? 1 : 0; break;
        case 68: r = v[a[0]] < v[a[1]] ? 1 : 0; break;
        case 69: r = v[a[0]] != v[a[1]] ? 1 : 0; break;
        case 70: {
            r = 1;
            for (int32_t k = 0; k < n; ++k)
                if (v[a[k]] == 0) r = 0;
            break;
        }
        case 71: {
            r = 0;
            for (int32_t k = 0; k < n; ++k)
                if (v[a[k]] != 0) r = 1;
            break;
        }
        case 72: r = (v[a[0]] != 0 ? v[a[1]] != 0 : v[a[2]] != 0) ? 1 : 0; break;
        case 73: r = ((v[a[0]] != 0) == (v[a[1]] != 0)) ? 1 : 0; break;
        case 74:
        case 75: {
            // Sorting brings equal values side by side, so one pass over neighbours finds a
            // duplicate: 3, 1, 3 becomes 1, 3, 3, which gives 0 for operator 74 and 1 for 75. The
            // copy leaves the values on the tape alone, and scratch must have room for n of them.
            double* w = s.scratch.data();
            for (int32_t k = 0; k < n; ++k) w[k] = v[a[k]];
            std::sort(w, w + n);
            bool diff = true;
            for (int32_t k = 1; k < n; ++k)
                if (w[k] == w[k - 1]) diff = false;
            r = (diff == (op[i] == 74)) ? 1 : 0;
            break;
        }
        // For a very negative operand the exponential overflows to infinity and the quotient is 0,
        // so no check is needed there.
        case 79: r = 1.0 / (1.0 + std::exp(-v[a[0]])); break;
        case 80: {
            // The sign of x times |x|^y, so x = -4 with y = 0.5 gives -2 where pow would fail.
            // Zero to a negative power still fails, through pw.
            double x = v[a[0]], y = v[a[1]];
            double m;
            if (!pw(std::fabs(x), y, m)) return fail(s, 80, 1, 2, x, y);
            r = x < 0 ? -m : (x > 0 ? m : 0.0 * m);
            if (x == 0 && y == 0) r = 0;
            break;
        }
        case T_LIN: {
            r = 0;
            const double* c = dd + a0[i];
            for (int32_t k = 0; k < n; ++k) r += c[k] * v[a[k]];
            break;
        }
        case T_REF: {
            int32_t k = aux[i];
            // dverr holds 0 or one more than an index into errs. A defined variable that failed
            // therefore fails its reader here with the original error, before its unusable value
            // is read.
            if (s.dverr[size_t(k)]) {
                s.err = s.errs[size_t(s.dverr[size_t(k)] - 1)];
                return s.err.kind;
            }
            r = v[a[0]];
            break;
        }
        case T_BRZ:
            // The loop's own increment follows, so i is set one below the entry to go to; a
            // nonzero operand simply falls through.
            if (v[a[0]] == 0) i = aux[i] - 1;
            continue;
        case T_JMP:
            i = aux[i] - 1;
            continue;
        case T_SETZ:
        case T_SETNZ:
            // Short circuit: when this operand settles the result, the result goes straight into
            // the slot of entry t and the walk resumes at t + 1. For T_SETNZ an operand of 5
            // stores 1 in entry t and skips what lies between. Entry t is stamped as well, since
            // it now holds a value for this point.
            if ((v[a[0]] != 0) == (op[i] == T_SETNZ)) {
                int32_t t = aux[i];
                v[E0 + t] = op[i] == T_SETNZ ? 1 : 0;
                if constexpr (Stamped) st[t] = ep;
                i = t;
            }
            continue;
        default:
            return fail(s, op[i], 4, 0, 0);
        }
        v[E0 + i] = r;
        if constexpr (Stamped) st[i] = ep;
    }
    return 0;
}

// The adjoint aj of an entry of a simple operator passed to its operands:
// values read at slots p, q, adjoints added at tp, tq (the same slots, or
// where a Jacobian pass sends them).
template <int32_t Op>
inline void pass_op(double* adj, const double* v, int32_t p, int32_t q, int32_t tp, int32_t tq, double aj) {
    if constexpr (Op == 0) {
        adj[tp] += aj;
        adj[tq] += aj;
    } else if constexpr (Op == 1) {
        adj[tp] += aj;
        adj[tq] -= aj;
    } else if constexpr (Op == 2) {
        // When both operands are the same slot the two additions accumulate, giving 2x as they
        // should for x * x.
        const double x = v[p], y = v[q];
        adj[tp] += aj * y;
        adj[tq] += aj * x;
    } else if constexpr (Op == 16) {
        adj[tp] -= aj;
    } else {
        static_assert(Op == T_SQR);
        adj[tp] += 2 * aj * v[p];
    }
}

// Walks from the last entry down, since an entry's adjoint is complete only after the later
// entries that use it have passed theirs on. Each adjoint is cleared once read, which leaves the
// slots at zero for the next sweep.
template <int32_t Op, class Slot>
void run_reverse_op(EvalState& s, int32_t last, int32_t lo, const uint8_t* act, Slot slot) {
    double* adj = s.adj.data();
    double* out = adj + s.E0;
    const double* v = s.val.data();
    for (int32_t j = last; j > lo; --j) {
        if (act && !act[j]) continue;
        const double aj = out[j];
        out[j] = 0;
        // An operator with one operand has no slot(j, 1) to ask for, so q repeats p.
        const int32_t p = slot(j, 0), q = Op == 0 || Op == 1 || Op == 2 ? slot(j, 1) : p;
        pass_op<Op>(adj, v, p, q, p, q, aj);
    }
}

// The reverse of a run of one simple operator over its entries lo+1 ..
// last, from the last: slot(j, m) is operand m of entry j; act, when given,
// says which entries derivatives reach. False for the other operators.
template <class Slot>
bool run_reverse(EvalState& s, int32_t op, int32_t last, int32_t lo, const uint8_t* act, Slot slot) {
    switch (op) {
    case 0: run_reverse_op<0>(s, last, lo, act, slot); return true;
    case 1: run_reverse_op<1>(s, last, lo, act, slot); return true;
    case 2: run_reverse_op<2>(s, last, lo, act, slot); return true;
    case 16: run_reverse_op<16>(s, last, lo, act, slot); return true;
    case T_SQR: run_reverse_op<T_SQR>(s, last, lo, act, slot); return true;
    default: return false;
    }
}

// The adjoint ai of entry i passed to its operands, for the operators
// whose partials need no check (the linear ones and those finite wherever
// the value is): values are read through a, adjoints added through t (the
// operands' own slots, or where a Jacobian pass sends them). False for the
// other operators.
inline bool pass_simple(EvalState& s, int32_t i, const int32_t* a, const int32_t* t, double ai) {
    double* adj = s.adj.data();
    const double* v = s.val.data();
    const int32_t e0 = s.a0[size_t(i)];
    switch (s.op[size_t(i)]) {
    case 0: pass_op<0>(adj, v, a[0], a[1], t[0], t[1], ai); return true;
    case 1: pass_op<1>(adj, v, a[0], a[1], t[0], t[1], ai); return true;
    case 2: pass_op<2>(adj, v, a[0], a[1], t[0], t[1], ai); return true;
    case 16: pass_op<16>(adj, v, a[0], a[0], t[0], t[0], ai); return true;
    case T_SQR: pass_op<T_SQR>(adj, v, a[0], a[0], t[0], t[0], ai); return true;
    case 54:
    case T_LIN: {
        // Coefficients lie in dd parallel to the operand list and are constants set by the
        // compiler, so nothing is computed before use.
        const double* c = s.dd.data() + e0;
        for (int32_t k = 0, n = s.a0[size_t(i) + 1] - e0; k < n; ++k) adj[t[k]] += ai * c[k];
        return true;
    }
    case 37: case 41: case 44: case 46: {
        const int32_t op = s.op[size_t(i)];
        const double x = v[a[0]], r = v[s.E0 + i];
        // Partials that follow from the stored result r reuse it: 1 - r * r for tanh and r itself
        // for exp. Only sin and cos need another library call.
        const double d = op == 37 ? 1 - r * r : op == 41 ? std::cos(x) : op == 44 ? r : -std::sin(x);
        s.dd[size_t(e0)] = d;
        // A zero partial passes nothing on, which also avoids the NaN of an infinite adjoint times
        // zero.
        if (d != 0) adj[t[0]] += ai * d;
        return true;
    }
    default:
        return false;
    }
}

// Passes the adjoints of segment g from its last entry to its first, adding them at the operands'
// slots. The caller seeds adj before the call. A failing partial stops the sweep, and at then
// tells which entry it was.
template <bool Stamped>
int reverse_impl(EvalState& s, const Seg& g, int32_t& at) {
    const int32_t* op = s.op.data();
    const int32_t* a0 = s.a0.data();
    const int32_t* args = s.args.data();
    const uint8_t* act = s.active.data();
    const uint32_t* st = s.stamp.data();
    const uint32_t ep = s.epoch;
    const int32_t E0 = s.E0;
    double* adj = s.adj.data();
    const double* dd = s.dd.data();
    const uint8_t* runr = s.runr.data();
    const int32_t* aff_r = s.aff_r.data();
    const EvalState::AffRun* aff_runs = s.aff_runs.data();
    for (int32_t i = g.end - 1; i >= g.begin; --i) {
        if (!Stamped && runr[i] >= 4) {
            // A run of one simple operator: one loop per operator, no
            // dispatch per entry.
            const int32_t o = op[i];
            // runr counts backwards from i, and the minimum keeps the run inside the segment. With
            // i = 20, runr = 6 and a segment starting at 17, L is 4 and lo is 16.
            const int32_t L = std::min<int32_t>(runr[i], i - g.begin + 1);
            const int32_t lo = i - L;
            bool done;
            // Strided access skips the test of act per entry, so it is taken only when derivatives
            // reach the whole run.
            if (aff_r[i] >= 0 && aff_runs[aff_r[i]].all_active) {
                const EvalState::AffRun& R = aff_runs[aff_r[i]];
                // Strides count from the run's true first entry even when the segment cuts the
                // run. In the example above first is 15, so entry 17 reads slot b + 2 * st.
                const int32_t first = i + 1 - runr[i];
                done = run_reverse(s, o, i, lo, nullptr,
                                   [&R, first](int32_t j, int m) { return R.b[m] + R.st[m] * (j - first); });
            } else {
                done = run_reverse(s, o, i, lo, act, [args, a0](int32_t j, int m) { return args[a0[j] + m]; });
            }
            if (done) {
                i -= L - 1;
                continue;
            }
        }
        if (!act[i]) continue;
        if constexpr (Stamped)
            if (st[i] != ep) continue;
        const double ai = adj[E0 + i];
        adj[E0 + i] = 0;
        const int32_t* a = args + a0[i];
        // The same stretches as in the forward pass: operand slots are consecutive, so the
        // adjoints are added without index loads.
        if (op[i] == 54 && s.sum_runs_at[size_t(i)] >= 0) {
            const double* c = dd + a0[i];
            for (const EvalState::SumRun* q = s.sum_runs.data() + s.sum_runs_at[size_t(i)]; q->len; ++q) {
                const double* cc = c + q->k;
                double* aa = adj + q->slot;
                for (int32_t t = 0; t < q->len; ++t) aa[t] += ai * cc[t];
            }
            continue;
        }
        if (op[i] == T_REF) {
            // Notes that this sweep reached the defined variable. Its adjoint collects at the
            // variable's own slot, a[0], and is not carried further by this entry.
            s.dvmark[size_t(s.aux[size_t(i)])] = s.sweep;
            adj[a[0]] += ai;
            continue;
        }
        if (pass_simple(s, i, a, a, ai)) continue;
        if (int rc = local_derivs(s, i, false)) {
            at = i;
            return rc;
        }
        // Comes after local_derivs on purpose of order: the partials are refreshed, and a failing
        // one is reported, even when the adjoint is zero.
        if (ai == 0) continue;
        for (int32_t k = a0[i]; k < a0[i + 1]; ++k)
            if (dd[k] != 0) adj[args[k]] += ai * dd[k];
    }
    return 0;
}

}  // namespace

// The choice is made once per segment, so segments without control entries pay nothing for stamps
// and can use the runs.
int forward_seg(EvalState& s, const Seg& g) { return g.branches ? forward_impl<true>(s, g) : forward_impl<false>(s, g); }

int reverse_seg(EvalState& s, const Seg& g, int32_t& at) {
    return g.branches ? reverse_impl<true>(s, g, at) : reverse_impl<false>(s, g, at);
}

// One reverse sweep over the constraints' segments together, instead of one per constraint. Values
// are still read through args, but adjoints go to the slots in jtgt, which can differ from the
// operands' own. It needs at least one constraint and a finished forward pass over them. Returns
// false when a partial derivative fails.
bool jac_reverse(EvalState& s) {
    const int32_t b = s.fn[0].begin, e = s.fn[size_t(s.n_con - 1)].end;
    const int32_t E0 = s.E0;
    double* adj = s.adj.data();
    const double* dd = s.dd.data();
    const int32_t* a0 = s.a0.data();
    const int32_t* args = s.args.data();
    const uint8_t* act = s.active.data();
    const int32_t* jt = s.jtgt.data();
    const int32_t tb = a0[b];
    for (int32_t f = 0; f < s.n_con; ++f)
        if (s.fn[size_t(f)].root >= E0) adj[s.fn[size_t(f)].root] += 1;
    for (int32_t i = e - 1; i >= b; --i) {
        if (!act[i]) continue;
        const double ai = adj[E0 + i];
        adj[E0 + i] = 0;
        // jtgt starts at the first operand of the first constraint, hence the offset tb.
        if (pass_simple(s, i, args + a0[i], jt + (a0[i] - tb), ai)) continue;
        if (local_derivs(s, i, false)) {
            // Removes what the broken sweep left behind, both at the tape entries and in the area
            // from joff on, so that a following sweep starts from zeros.
            std::fill(s.adj.begin() + E0 + b, s.adj.begin() + E0 + e, 0.0);
            std::fill(s.adj.begin() + s.joff, s.adj.end(), 0.0);
            return false;
        }
        if (ai == 0) continue;
        for (int32_t k = a0[i]; k < a0[i + 1]; ++k)
            if (dd[k] != 0) adj[jt[k - tb]] += ai * dd[k];
    }
    return true;
}

// Computes the partials of entry i at the current point into dd, parallel to its operands, and
// with want_h the second ones into hh, in the layout of hes_size. Returns 0 or the kind of
// failure. Operators with one operand mostly leave the switch with D[0] and h set and share the
// finiteness checks at the end; the others return from their case.
int local_derivs(EvalState& s, int32_t i, bool want_h) {
    const int32_t* a = s.args.data() + s.a0[size_t(i)];
    const int32_t n = s.a0[size_t(i) + 1] - s.a0[size_t(i)];
    double* D = s.dd.data() + s.a0[size_t(i)];
    double* H = s.hoff[size_t(i)] >= 0 ? s.hh.data() + s.hoff[size_t(i)] : nullptr;
    const double* v = s.val.data();
    const int32_t op = s.op[size_t(i)];
    const double r = v[s.E0 + i];
    double x = n > 0 ? v[a[0]] : 0, y = n > 1 ? v[a[1]] : 0;
    double h = 0;  // second derivative of a unary function
    switch (op) {
    case 0: D[0] = 1; D[1] = 1; return 0;
    case 1: D[0] = 1; D[1] = -1; return 0;
    case 2:
        D[0] = y;
        D[1] = x;
        if (want_h) { H[0] = 0; H[1] = 1; H[2] = 0; }
        return 0;
    case 3: {
        // For x = 6 and y = 2: q = 3, the partials are 0.5 and -1.5, and the second ones 0, -0.25
        // and 1.5.
        double q = x / y;
        D[0] = 1 / y;
        D[1] = -q / y;
        if (want_h) { H[0] = 0; H[1] = -1 / (y * y); H[2] = 2 * q / (y * y); }
        return 0;
    }
    // The remainder is x - trunc(x / y) * y with the quotient locally constant: for 7 and 3 the
    // partials are 1 and -2.
    case 4: D[0] = 1; D[1] = -std::trunc(x / y); return 0;
    case 5: {
        // x^y, neither operand a constant.
        if (x < 0) return fail(s, 5, 2, 2, x, y);
        // At a zero base log(x) cannot be used, so the limits are written out. Above y = 1 both
        // partials vanish; at y = 1 the first one is 1 but the mixed second one is infinite; below
        // 1 the slope itself is infinite. Between 1 and 2 only the second derivative in x fails.
        if (x == 0) {
            if (y > 1) {
                D[0] = 0; D[1] = 0;
                if (want_h) {
                    if (y < 2) return fail(s, 5, 3, 2, x, y);
                    H[0] = y == 2 ? 2 : 0; H[1] = 0; H[2] = 0;
                }
                return 0;
            }
            if (y == 1) {
                D[0] = 1; D[1] = 0;
                if (want_h) return fail(s, 5, 3, 2, x, y);
                return 0;
            }
            return fail(s, 5, 2, 2, x, y);
        }
        double lx = std::log(x);
        D[0] = y * std::pow(x, y - 1);
        D[1] = r * lx;
        if (!std::isfinite(D[0]) || !std::isfinite(D[1])) return fail(s, 5, 2, 2, x, y);
        if (want_h) {
            H[0] = y * (y - 1) * std::pow(x, y - 2);
            H[1] = std::pow(x, y - 1) * (1 + y * lx);
            H[2] = r * lx * lx;
            if (!std::isfinite(H[0]) || !std::isfinite(H[1]) || !std::isfinite(H[2])) return fail(s, 5, 3, 2, x, y);
        }
        return 0;
    }
    case T_SQR:
        D[0] = 2 * x; D[1] = 0;
        if (want_h) H[0] = 2;
        return 0;
    case T_POWK: {
        // The exponent is a constant, so its partial is zero and no logarithm is taken, which is
        // why negative bases are accepted here.
        D[1] = 0;
        // Handled apart because the general formula would raise 0 to y - 1 or y - 2, which can be
        // negative. The slope is infinite for 0 < y < 1, and the curvature for 1 < y < 2.
        if (x == 0) {
            if (y > 0 && y < 1) return fail(s, T_POWK, 2, 2, x, y);
            D[0] = y == 1 ? 1 : 0;
            if (want_h) {
                if (y > 1 && y < 2) return fail(s, T_POWK, 3, 2, x, y);
                H[0] = y == 2 ? 2 : 0;
            }
            return 0;
        }
        D[0] = y * std::pow(x, y - 1);
        if (!std::isfinite(D[0])) return fail(s, T_POWK, 2, 2, x, y);
        if (want_h) {
            H[0] = y * (y - 1) * std::pow(x, y - 2);
            if (!std::isfinite(H[0])) return fail(s, T_POWK, 3, 2, x, y);
        }
        return 0;
    }
    case T_KPOW: {
        D[0] = 0;
        if (x < 0) return fail(s, T_KPOW, 2, 2, x, y);
        // A zero base gives 0 for every positive exponent, so the derivatives are zero; log(0)
        // would spoil the product.
        if (x == 0) {
            D[1] = 0;
            if (want_h) H[0] = 0;
            return 0;
        }
        double lx = std::log(x);
        D[1] = r * lx;
        if (!std::isfinite(D[1])) return fail(s, T_KPOW, 2, 2, x, y);
        if (want_h) {
            H[0] = r * lx * lx;
            if (!std::isfinite(H[0])) return fail(s, T_KPOW, 3, 2, x, y);
        }
        return 0;
    }
    case 6:
        // At the kink x = y the rising side is taken, with partials 1 and -1.
        if (x - y < 0) { D[0] = 0; D[1] = 0; } else { D[0] = 1; D[1] = -1; }
        return 0;
    case 11:
    case 12: {
        // On a tie only the first operand equal to the result gets the derivative: three operands
        // 3, 3, 5 under the minimum give 1, 0, 0. Giving 1 to both equal ones would count the
        // change twice.
        bool found = false;
        for (int32_t k = 0; k < n; ++k) {
            D[k] = (!found && v[a[k]] == r) ? 1 : 0;
            if (D[k] != 0) found = true;
        }
        return 0;
    }
    // At 0 the slope to the right, 1, is used.
    case 15: D[0] = x < 0 ? -1 : 1; return 0;
    case 16: D[0] = -1; return 0;
    case 35: {
        bool c = x != 0;
        D[0] = 0; D[1] = c ? 1 : 0; D[2] = c ? 0 : 1;
        return 0;
    }
    case 37: D[0] = 1 - r * r; h = -2 * r * D[0]; break;
    case 38: {
        double c = std::cos(x);
        if (c == 0 || !std::isfinite(c)) return fail(s, 38, 2, 1, x);
        D[0] = 1 / (c * c);
        h = 2 * r * D[0];
        break;
    }
    case 39:
        // The value at 0 is fine but the slope is infinite, so only derivatives fail. For x = 4: r
        // = 2, the slope is 0.25 and h = -0.25 / 8 = -0.03125.
        if (r == 0) return fail(s, 39, 2, 1, x);
        D[0] = 0.5 / r;
        h = -0.25 / (r * x);
        break;
    case 40: D[0] = std::cosh(x); h = r; break;
    case 41: D[0] = std::cos(x); h = -r; break;
    case 42: D[0] = 1 / (x * kLn10); h = -D[0] / x; break;
    case 43: D[0] = 1 / x; h = -D[0] * D[0]; break;
    case 44: D[0] = r; h = r; break;
    case 45: D[0] = std::sinh(x); h = r; break;
    case 46: D[0] = -std::sin(x); h = -r; break;
    case 47: { double t = 1 / (1 - x * x); D[0] = t; h = 2 * x * t * t; break; }
    case 48: {
        double q = x * x + y * y;
        // The angle has no derivative at the origin; q can also be 0 by underflow for very small
        // operands.
        if (q == 0) return fail(s, 48, 2, 2, x, y);
        D[0] = y / q;
        D[1] = -x / q;
        if (!std::isfinite(D[0]) || !std::isfinite(D[1])) return fail(s, 48, 2, 2, x, y);
        if (want_h) {
            double q2 = q * q;
            H[0] = -2 * x * y / q2; H[1] = (x * x - y * y) / q2; H[2] = 2 * x * y / q2;
            if (!std::isfinite(H[0]) || !std::isfinite(H[1]) || !std::isfinite(H[2])) return fail(s, 48, 3, 2, x, y);
        }
        return 0;
    }
    case 49: { double t = 1 / (1 + x * x); D[0] = t; h = -2 * x * t * t; break; }
    case 50: { double t = 1 / std::sqrt(1 + x * x); D[0] = t; h = -x * t * t * t; break; }
    case 51:
    case 53: {
        // At exactly -1 or 1 the value exists but the slope is infinite, so the bound is strict
        // here.
        if (!(std::fabs(x) < 1)) return fail(s, op, 2, 1, x);
        double t = 1 / std::sqrt(1 - x * x);
        D[0] = op == 51 ? t : -t;
        h = (op == 51 ? x : -x) * t * t * t;
        break;
    }
    case 52: {
        if (!(x > 1)) return fail(s, 52, 2, 1, x);
        double t = 1 / std::sqrt(x * x - 1);
        D[0] = t;
        h = -x * t * t * t;
        break;
    }
    case 54: return 0;  // constant coefficients, set by the compiler
    case 64:
        for (int32_t k = 0; k < n - 1; ++k) D[k] = 0;
        // Slopes and breakpoints count as constants, so only the last operand, the argument, has a
        // partial.
        D[n - 1] = pl_slope(v, a, n / 2, v[a[n - 1]]);
        return 0;
    case 79: D[0] = r * (1 - r); h = D[0] * (1 - 2 * r); break;
    case 80: {
        double ax = std::fabs(x), sg = x < 0 ? -1 : (x > 0 ? 1 : 0);
        // At 0 the slope is infinite for y < 1, 1 for y = 1 and 0 above it.
        if (x == 0) {
            if (y < 1) return fail(s, 80, 2, 2, x, y);
            D[0] = y == 1 ? 1 : 0; D[1] = 0;
            if (want_h) {
                if (y < 2) return fail(s, 80, 3, 2, x, y);
                // At y = 2 the function is x * |x|, whose second derivative jumps from -2 to 2 at
                // 0; the middle value 0 is used.
                H[0] = 0; H[1] = 0; H[2] = 0;
            }
            return 0;
        }
        double la = std::log(ax), p1 = std::pow(ax, y - 1);
        D[0] = y * p1;
        D[1] = r * la;
        if (!std::isfinite(D[0]) || !std::isfinite(D[1])) return fail(s, 80, 2, 2, x, y);
        if (want_h) {
            // The sign stays in the second derivative in x but cancels in D[0] and H[1]. For x =
            // -2 and y = 2: r = -4, D[0] = 4 and H[0] = -2.
            H[0] = y * (y - 1) * sg * std::pow(ax, y - 2);
            H[1] = p1 * (1 + y * la);
            H[2] = r * la * la;
            if (!std::isfinite(H[0]) || !std::isfinite(H[1]) || !std::isfinite(H[2])) return fail(s, 80, 3, 2, x, y);
        }
        return 0;
    }
    case T_LIN: return 0;
    case T_REF: D[0] = 1; return 0;
    // Steps, comparisons, logical and counting operators are constant between their jumps, so
    // their partials are zero.
    default:
        for (int32_t k = 0; k < n; ++k) D[k] = 0;
        return 0;
    }
    // Unary library functions.
    if (!std::isfinite(D[0])) return fail(s, op, 2, 1, x);
    // h is checked only when asked for, so a first-order sweep does not fail because of a second
    // derivative it never uses.
    if (want_h) {
        if (!std::isfinite(h)) return fail(s, op, 3, 1, x);
        H[0] = h;
    }
    return 0;
}

namespace {

// The defined variables function f reads, each once per point; a failure
// is recorded with the variable (it fails the functions that read it).
// Stretches of them that lie side by side on the tape run as one pass; if
// such a pass fails, its variables are run one by one to place the failure.
void eval_closure(EvalState& s, const Seg& g) {
    const uint32_t ep = s.epoch;
    for (int32_t q = g.clo_b; q < g.clo_e;) {
        const int32_t k = s.closure[size_t(q)];
        // Already run at this point for another function, whether it succeeded or not; dverr still
        // tells which.
        if (s.dvstamp[size_t(k)] == ep) {
            ++q;
            continue;
        }
        int32_t q2 = q + 1;
        Seg run{};
        run.begin = s.dv[size_t(k)].begin;
        run.end = s.dv[size_t(k)].end;
        // A variable with control entries needs its stamped pass and runs alone. Otherwise the
        // stretch grows while the next variable begins where the last one ended, has no control
        // entries and is not yet evaluated.
        if (!s.dv[size_t(k)].branches)
            for (; q2 < g.clo_e; ++q2) {
                const Seg& d = s.dv[size_t(s.closure[size_t(q2)])];
                if (d.begin != run.end || d.branches || s.dvstamp[size_t(s.closure[size_t(q2)])] == ep) break;
                run.end = d.end;
            }
        if (q2 - q > 1 && forward_seg(s, run) == 0) {
            for (int32_t t = q; t < q2; ++t) {
                s.dvstamp[size_t(s.closure[size_t(t)])] = ep;
                s.dverr[size_t(s.closure[size_t(t)])] = 0;
            }
            q = q2;
            continue;
        }
        // Also the path for a stretch of a single variable. A failure does not stop the loop,
        // because the function being evaluated may not come to read the failed variable.
        for (; q < q2; ++q) {
            const int32_t j = s.closure[size_t(q)];
            int rc = forward_seg(s, s.dv[size_t(j)]);
            s.dvstamp[size_t(j)] = ep;
            if (rc) {
                // An error passed on by T_REF already names the variable where it arose, and that
                // name is kept.
                if (s.err.dv < 0) s.err.dv = j;
                s.errs.push_back(s.err);
                // Stored after the push, so the number is one more than the index and 0 stays free
                // to mean no failure.
                s.dverr[size_t(j)] = int32_t(s.errs.size());
            } else {
                s.dverr[size_t(j)] = 0;
            }
        }
    }
}

}  // namespace

// Brings the nonlinear part of function f up to date. The stamp is set only on success, so a
// function that failed is run again, and reports again, when asked for at the same point.
int eval_nonlin(EvalState& s, int32_t f) {
    if (s.pstamp[size_t(f)] == s.epoch) return 0;
    const Seg& g = s.fn[size_t(f)];
    if (g.clo_b < g.clo_e) eval_closure(s, g);
    if (g.begin < g.end)
        if (int rc = forward_seg(s, g)) return rc;
    s.pstamp[size_t(f)] = s.epoch;
    return 0;
}

// Runs the nonlinear parts of the constraints as one pass over their joined segments, after the
// defined variables they read. True means they are up to date, or there are none. False means the
// caller has to go constraint by constraint: either the tape does not allow one pass, or the pass
// failed somewhere, and then no constraint is stamped.
bool eval_constraints(EvalState& s) {
    if (s.n_con == 0 || s.cons_epoch == s.epoch) return true;
    if (!s.cons_plain) return false;
    if (s.cons_closures)
        for (int32_t f = 0; f < s.n_con; ++f)
            if (s.fn[size_t(f)].clo_b < s.fn[size_t(f)].clo_e) eval_closure(s, s.fn[size_t(f)]);
    Seg run{};
    run.begin = s.fn[0].begin;
    run.end = s.fn[size_t(s.n_con - 1)].end;
    if (forward_seg(s, run)) return false;
    // Lets eval_nonlin return at once for the constraints. Their fstamp is untouched, so
    // eval_function still adds the linear part.
    std::fill(s.pstamp.begin(), s.pstamp.begin() + s.n_con, s.epoch);
    s.cons_epoch = s.epoch;
    return true;
}

// The full value of f: the nonlinear root plus the linear part. A root of -1 means there is no
// nonlinear part and counts as 0. The sum is kept in fval under its own stamp, separate from that
// of eval_nonlin.
int eval_function(EvalState& s, int32_t f) {
    if (s.fstamp[size_t(f)] == s.epoch) return 0;
    if (int rc = eval_nonlin(s, f)) return rc;
    const Seg& g = s.fn[size_t(f)];
    s.fval[size_t(f)] = (g.root >= 0 ? s.val[size_t(g.root)] : 0.0) + lin_value(s, g);
    s.fstamp[size_t(f)] = s.epoch;
    return 0;
}

}  // namespace narvel
