// One home for each operator's rules: its value and the check that fails it,
// its first partials and what fails them, its second partials. Every
// interpreter takes them from here: the forward pass and its runs, the
// reverse pass, the one-pass Jacobian, the Hessian replay, and the compiler
// (constant partials). The interpreters only dispatch; they hold no formula.
//
// Rule<op::X> has one of four shapes, told by the functions it has:
//   unary    bool value(double x, double& r)
//            bool d1(double x, double r, double& d)   false: fails before it is formed
//            double d2(double x, double r, double d), or d2v(double r) when the
//            second partial needs only the value
//            (an entry may carry more operands, without derivative: sqr's exponent)
//   binary   bool value(double x, double y, double& r)
//            int partials(double x, double y, double r, double* D, double* H, bool want_h)
//   ternary  bool value(double c, double a, double b, double& r)
//            void partials(double c, double* D)
//   list     bool value(const Operands&, double& r)
//            void partials(const Operands&, double r, double* D), or, for an
//            entry with second partials (Hess::dense, packed over the
//            operands: H[k + l(l+1)/2], k <= l),
//            int partials(const Operands&, double r, double* D, double* H, bool want_h)
// value() is false when the value fails (failure kind fail_value);
// partials() returns 0 or the failure kind, after writing D[k] for every
// operand and, when want_h, the second partials of the opcode table's Hess
// shape (H[0] for one; H[0..2] = 00, 01, 11 for a binary operator). An
// operator without derivative (Deriv::none) has no partials: they are 0.
// The library functions' first and second partials fail when they are not
// finite (kCheckPartial), after their own checks.
#ifndef NARVEL_OP_RULES_H
#define NARVEL_OP_RULES_H

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "opcodes.h"

namespace narvel {

// Failure kinds, as nerror reports them.
enum : int { fail_value = 1, fail_first = 2, fail_second = 3, fail_unknown = 4 };

struct CallTable;  // funcs.h

// What list rules read besides their operands' values.
struct RuleEnv {
    const std::vector<std::string>* strings = nullptr;  // string literals, by index
    double* scratch = nullptr;                          // room for every operand of an entry
    CallTable* calls = nullptr;                         // imported functions' call sites
};

// The operands of one entry, as list rules see them.
struct Operands {
    const double* v;     // values by slot
    const int32_t* a;    // the entry's operand slots
    int32_t n;           // their number
    const double* coef;  // the entry's operand coefficients (sum, lin)
    const RuleEnv* env;
    int32_t aux = -1;    // the entry's aux (an imported function's call site)
    double x(int32_t k) const { return v[a[k]]; }
};

struct RuleBase {
    // The partials need no check where the value passed: the reverse pass
    // takes them without calling partials().
    static constexpr bool kFast = false;
    // The first and second partials fail when not finite. Polynomial ones
    // are never checked (they are added as they are, even when zero).
    static constexpr bool kCheckPartial = true;
    // The partials are the entry's coefficients, set once by the compiler.
    static constexpr bool kCoefficients = false;
};

template <int32_t Op>
struct Rule {
    static constexpr bool kMissing = true;
};

// ---------------------------------------------------------------- helpers

constexpr double kLn10 = 2.302585092994045684;

// a^b: x^0 = 1 (also 0^0), 0 to a negative power fails, so does a result
// that is not finite.
inline bool pw(double a, double b, double& r) {
    if (b == 0) {
        r = 1;
        return true;
    }
    if (a == 0) {
        r = 0;
        return b > 0;
    }
    r = std::pow(a, b);
    return std::isfinite(r);
}

// round, trunc and precision through correctly rounded decimal conversion.
double round_places(double a, double b);
double trunc_places(double a, double b);
double precision_digits(double a, double b);
// Piecewise-linear term with p slopes, constants at v[a[0 .. 2p-2]]:
// s1 b1 s2 ... b(p-1) sp; f(0) = 0, slope s_i between b(i-1) and b(i).
double pl_value(const double* v, const int32_t* a, int32_t p, double x);
// Slope at x; at a breakpoint b != 0 the piece to its left, at a
// breakpoint at 0 the piece to its right.
double pl_slope(const double* v, const int32_t* a, int32_t p, double x);
// Two values that index string literals compare the strings, others compare as numbers.
bool same_string(const std::vector<std::string>& str, double x, double y);

inline double truth(bool b) { return b ? 1 : 0; }

// ---------------------------------------------------------------- unary

// A library function: value f(x), failing when not finite.
#define NARVEL_FINITE_VALUE(f)                 \
    static bool value(double x, double& r) {   \
        r = f(x);                              \
        return std::isfinite(r);               \
    }

template <>
struct Rule<op::floor> : RuleBase {
    static bool value(double x, double& r) { return r = std::floor(x), true; }
};
template <>
struct Rule<op::ceil> : RuleBase {
    static bool value(double x, double& r) { return r = std::ceil(x), true; }
};
template <>
struct Rule<op::abs> : RuleBase {
    static constexpr bool kCheckPartial = false;
    static bool value(double x, double& r) { return r = std::fabs(x), true; }
    // -1 below 0, else 1 (also at 0 and -0).
    static bool d1(double x, double, double& d) { return d = x < 0 ? -1 : 1, true; }
};
template <>
struct Rule<op::neg> : RuleBase {
    static constexpr bool kFast = true, kCheckPartial = false;
    static bool value(double x, double& r) { return r = -x, true; }
    static bool d1(double, double, double& d) { return d = -1, true; }
};
template <>
struct Rule<op::lnot> : RuleBase {
    static bool value(double x, double& r) { return r = truth(x == 0), true; }
};
template <>
struct Rule<op::tanh> : RuleBase {
    static constexpr bool kFast = true;
    static bool value(double x, double& r) { return r = std::tanh(x), true; }
    static bool d1(double, double r, double& d) { return d = 1 - r * r, true; }
    static double d2v(double r) { return -2 * r * (1 - r * r); }
};
template <>
struct Rule<op::tan> : RuleBase {
    NARVEL_FINITE_VALUE(std::tan)
    static bool d1(double x, double, double& d) {
        const double c = std::cos(x);
        if (c == 0 || !std::isfinite(c)) return false;
        d = 1 / (c * c);
        return true;
    }
    static double d2(double, double r, double d) { return 2 * r * d; }
};
template <>
struct Rule<op::sqrt> : RuleBase {
    static bool value(double x, double& r) {
        if (!(x >= 0) || !std::isfinite(x)) return false;
        r = std::sqrt(x);
        return true;
    }
    static bool d1(double, double r, double& d) {
        if (r == 0) return false;
        d = 0.5 / r;
        return true;
    }
    static double d2(double x, double r, double) { return -0.25 / (r * x); }
};
template <>
struct Rule<op::sinh> : RuleBase {
    NARVEL_FINITE_VALUE(std::sinh)
    static bool d1(double x, double, double& d) { return d = std::cosh(x), true; }
    static double d2v(double r) { return r; }
};
template <>
struct Rule<op::sin> : RuleBase {
    static constexpr bool kFast = true;
    NARVEL_FINITE_VALUE(std::sin)
    static bool d1(double x, double, double& d) { return d = std::cos(x), true; }
    static double d2v(double r) { return -r; }
};
template <>
struct Rule<op::log10> : RuleBase {
    NARVEL_FINITE_VALUE(std::log10)
    static bool d1(double x, double, double& d) { return d = 1 / (x * kLn10), true; }
    static double d2(double x, double, double d) { return -d / x; }
};
template <>
struct Rule<op::log> : RuleBase {
    NARVEL_FINITE_VALUE(std::log)
    static bool d1(double x, double, double& d) { return d = 1 / x, true; }
    static double d2(double, double, double d) { return -d * d; }
};
template <>
struct Rule<op::exp> : RuleBase {
    static constexpr bool kFast = true;
    NARVEL_FINITE_VALUE(std::exp)
    static bool d1(double, double r, double& d) { return d = r, true; }
    static double d2v(double r) { return r; }
};
template <>
struct Rule<op::cosh> : RuleBase {
    NARVEL_FINITE_VALUE(std::cosh)
    static bool d1(double x, double, double& d) { return d = std::sinh(x), true; }
    static double d2v(double r) { return r; }
};
template <>
struct Rule<op::cos> : RuleBase {
    static constexpr bool kFast = true;
    NARVEL_FINITE_VALUE(std::cos)
    static bool d1(double x, double, double& d) { return d = -std::sin(x), true; }
    static double d2v(double r) { return -r; }
};
template <>
struct Rule<op::atanh> : RuleBase {
    static bool value(double x, double& r) {
        if (!(std::fabs(x) < 1)) return false;
        r = std::atanh(x);
        return true;
    }
    static bool d1(double x, double, double& d) { return d = 1 / (1 - x * x), true; }
    static double d2(double x, double, double d) { return 2 * x * d * d; }
};
template <>
struct Rule<op::atan> : RuleBase {
    NARVEL_FINITE_VALUE(std::atan)
    static bool d1(double x, double, double& d) { return d = 1 / (1 + x * x), true; }
    static double d2(double x, double, double d) { return -2 * x * d * d; }
};
template <>
struct Rule<op::asinh> : RuleBase {
    NARVEL_FINITE_VALUE(std::asinh)
    // hypot: 1 + x^2 overflows for |x| > 1.3e154, where the partial is 1/|x|.
    static bool d1(double x, double, double& d) { return d = 1 / std::hypot(1.0, x), true; }
    static double d2(double x, double, double d) { return -x * d * d * d; }
};
template <>
struct Rule<op::asin> : RuleBase {
    NARVEL_FINITE_VALUE(std::asin)
    static bool d1(double x, double, double& d) {
        if (!(std::fabs(x) < 1)) return false;
        d = 1 / std::sqrt(1 - x * x);
        return true;
    }
    static double d2(double x, double, double d) { return x * d * d * d; }
};
template <>
struct Rule<op::acos> : RuleBase {
    NARVEL_FINITE_VALUE(std::acos)
    // The negative of asin's.
    static bool d1(double x, double r, double& d) {
        if (!Rule<op::asin>::d1(x, r, d)) return false;
        d = -d;
        return true;
    }
    static double d2(double x, double r, double d) { return -Rule<op::asin>::d2(x, r, -d); }
};
template <>
struct Rule<op::acosh> : RuleBase {
    NARVEL_FINITE_VALUE(std::acosh)
    static bool d1(double x, double, double& d) {
        if (!(x > 1)) return false;
        d = 1 / (std::sqrt(x - 1) * std::sqrt(x + 1));  // x^2 - 1 overflows for x > 1.3e154
        return true;
    }
    static double d2(double x, double, double d) { return -x * d * d * d; }
};
template <>
struct Rule<op::logistic> : RuleBase {
    static bool value(double x, double& r) { return r = 1.0 / (1.0 + std::exp(-x)), true; }
    static bool d1(double, double r, double& d) { return d = r * (1 - r), true; }
    static double d2(double, double r, double d) { return d * (1 - 2 * r); }
};
// a^2 in its base (operand 1 is the constant 2).
template <>
struct Rule<op::sqr> : RuleBase {
    static constexpr bool kFast = true, kCheckPartial = false;
    static constexpr double kD2 = 2;  // a constant second partial
    static bool value(double x, double& r) { return r = x * x, true; }
    static bool d1(double x, double, double& d) { return d = 2 * x, true; }
    static double d2(double, double, double) { return kD2; }
};
// A defined variable's value where another expression reads it.
template <>
struct Rule<op::ref> : RuleBase {
    static constexpr bool kCheckPartial = false;
    static bool value(double x, double& r) { return r = x, true; }
    static bool d1(double, double, double& d) { return d = 1, true; }
};

#undef NARVEL_FINITE_VALUE

// ---------------------------------------------------------------- binary

template <>
struct Rule<op::add> : RuleBase {
    static constexpr bool kFast = true;
    static bool value(double x, double y, double& r) { return r = x + y, true; }
    static int partials(double, double, double, double* D, double*, bool) {
        D[0] = 1;
        D[1] = 1;
        return 0;
    }
};
template <>
struct Rule<op::sub> : RuleBase {
    static constexpr bool kFast = true;
    static bool value(double x, double y, double& r) { return r = x - y, true; }
    static int partials(double, double, double, double* D, double*, bool) {
        D[0] = 1;
        D[1] = -1;
        return 0;
    }
};
template <>
struct Rule<op::mul> : RuleBase {
    static constexpr bool kFast = true;
    static constexpr double kD2 = 1;  // the cross second partial, a constant
    static bool value(double x, double y, double& r) { return r = x * y, true; }
    static int partials(double x, double y, double, double* D, double* H, bool want_h) {
        D[0] = y;
        D[1] = x;
        if (want_h) {
            H[0] = 0;
            H[1] = kD2;
            H[2] = 0;
        }
        return 0;
    }
};
template <>
struct Rule<op::div> : RuleBase {
    static bool value(double x, double y, double& r) {
        if (y == 0) return false;
        r = x / y;
        return true;
    }
    // The second partials divide by y twice rather than by y * y, which
    // over- or underflows where they do not.
    static int partials(double x, double y, double, double* D, double* H, bool want_h) {
        const double q = x / y;
        D[0] = 1 / y;
        D[1] = -q / y;
        if (want_h) {
            H[0] = 0;
            H[1] = -D[0] / y;
            H[2] = -2 * D[1] / y;
        }
        return 0;
    }
};
template <>
struct Rule<op::mod> : RuleBase {
    static bool value(double x, double y, double& r) {
        r = std::fmod(x, y);
        return std::isfinite(r);
    }
    static int partials(double x, double y, double, double* D, double*, bool) {
        D[0] = 1;
        D[1] = -std::trunc(x / y);
        return 0;
    }
};
// x^y, neither operand a constant.
template <>
struct Rule<op::pow> : RuleBase {
    static bool value(double x, double y, double& r) { return pw(x, y, r); }
    static int partials(double x, double y, double r, double* D, double* H, bool want_h) {
        if (x < 0) return fail_first;
        if (x == 0) {
            if (y > 1) {
                D[0] = 0;
                D[1] = 0;
                if (want_h) {
                    if (y < 2) return fail_second;
                    H[0] = y == 2 ? 2 : 0;
                    H[1] = 0;
                    H[2] = 0;
                }
                return 0;
            }
            if (y == 1) {
                D[0] = 1;
                D[1] = 0;
                if (want_h) return fail_second;
                return 0;
            }
            return fail_first;
        }
        const double lx = std::log(x);
        D[0] = y * std::pow(x, y - 1);
        D[1] = r * lx;
        if (!std::isfinite(D[0]) || !std::isfinite(D[1])) return fail_first;
        if (want_h) {
            H[0] = y * (y - 1) * std::pow(x, y - 2);
            H[1] = std::pow(x, y - 1) * (1 + y * lx);
            H[2] = r * lx * lx;
            if (!std::isfinite(H[0]) || !std::isfinite(H[1]) || !std::isfinite(H[2])) return fail_second;
        }
        return 0;
    }
};
// x^k, k a constant (not 2).
template <>
struct Rule<op::powk> : RuleBase {
    static bool value(double x, double y, double& r) { return pw(x, y, r); }
    static int partials(double x, double y, double, double* D, double* H, bool want_h) {
        D[1] = 0;
        if (x == 0) {
            if (y > 0 && y < 1) return fail_first;
            D[0] = y == 1 ? 1 : 0;
            if (want_h) {
                if (y > 1 && y < 2) return fail_second;
                H[0] = y == 2 ? 2 : 0;
            }
            return 0;
        }
        D[0] = y * std::pow(x, y - 1);
        if (!std::isfinite(D[0])) return fail_first;
        if (want_h) {
            H[0] = y * (y - 1) * std::pow(x, y - 2);
            if (!std::isfinite(H[0])) return fail_second;
        }
        return 0;
    }
};
// k^y, k a constant.
template <>
struct Rule<op::kpow> : RuleBase {
    static bool value(double x, double y, double& r) { return pw(x, y, r); }
    static int partials(double x, double, double r, double* D, double* H, bool want_h) {
        D[0] = 0;
        if (x < 0) return fail_first;
        if (x == 0) {
            D[1] = 0;
            if (want_h) H[0] = 0;
            return 0;
        }
        const double lx = std::log(x);
        D[1] = r * lx;
        if (!std::isfinite(D[1])) return fail_first;
        if (want_h) {
            H[0] = r * lx * lx;
            if (!std::isfinite(H[0])) return fail_second;
        }
        return 0;
    }
};
// max(x - y, 0); NaN stays NaN.
template <>
struct Rule<op::less> : RuleBase {
    static bool value(double x, double y, double& r) {
        r = x - y;
        if (!(r >= 0)) r = r < 0 ? 0 : r;
        return true;
    }
    static int partials(double x, double y, double, double* D, double*, bool) {
        const bool below = x - y < 0;
        D[0] = below ? 0 : 1;
        D[1] = below ? 0 : -1;
        return 0;
    }
};
template <>
struct Rule<op::atan2> : RuleBase {
    static bool value(double x, double y, double& r) {
        r = std::atan2(x, y);
        return std::isfinite(r);
    }
    // With x, y scaled by 2^-e, e the exponent of the larger (exact, and
    // the same roundings as unscaled where nothing over- or underflows):
    // x^2 + y^2 and its square stay in range whatever the arguments.
    static int partials(double x, double y, double, double* D, double* H, bool want_h) {
        const double m = std::max(std::fabs(x), std::fabs(y));
        if (m == 0 || !std::isfinite(m)) return fail_first;
        const int e = std::ilogb(m);
        const double xs = std::ldexp(x, -e), ys = std::ldexp(y, -e), q = xs * xs + ys * ys;
        D[0] = std::ldexp(ys / q, -e);
        D[1] = std::ldexp(-xs / q, -e);
        if (!std::isfinite(D[0]) || !std::isfinite(D[1])) return fail_first;
        if (want_h) {
            const double q2 = q * q;
            H[0] = std::ldexp(-2 * xs * ys / q2, -2 * e);
            H[1] = std::ldexp((xs * xs - ys * ys) / q2, -2 * e);
            H[2] = std::ldexp(2 * xs * ys / q2, -2 * e);
            if (!std::isfinite(H[0]) || !std::isfinite(H[1]) || !std::isfinite(H[2])) return fail_second;
        }
        return 0;
    }
};
// sign(x) |x|^y.
template <>
struct Rule<op::signpow> : RuleBase {
    static bool value(double x, double y, double& r) {
        double m;
        if (!pw(std::fabs(x), y, m)) return false;
        r = x < 0 ? -m : (x > 0 ? m : 0.0 * m);
        if (x == 0 && y == 0) r = 0;
        return true;
    }
    static int partials(double x, double y, double r, double* D, double* H, bool want_h) {
        const double ax = std::fabs(x), sg = x < 0 ? -1 : (x > 0 ? 1 : 0);
        if (x == 0) {
            if (y < 1) return fail_first;
            D[0] = y == 1 ? 1 : 0;
            D[1] = 0;
            if (want_h) {
                if (y < 2) return fail_second;
                H[0] = 0;
                H[1] = 0;
                H[2] = 0;
            }
            return 0;
        }
        const double la = std::log(ax), p1 = std::pow(ax, y - 1);
        D[0] = y * p1;
        D[1] = r * la;
        if (!std::isfinite(D[0]) || !std::isfinite(D[1])) return fail_first;
        if (want_h) {
            H[0] = y * (y - 1) * sg * std::pow(ax, y - 2);
            H[1] = p1 * (1 + y * la);
            H[2] = r * la * la;
            if (!std::isfinite(H[0]) || !std::isfinite(H[1]) || !std::isfinite(H[2])) return fail_second;
        }
        return 0;
    }
};
// x/y truncated toward 0.
template <>
struct Rule<op::intdiv> : RuleBase {
    static bool value(double x, double y, double& r) {
        if (y == 0) return false;
        r = std::trunc(x / y);
        return true;
    }
};
template <>
struct Rule<op::precision> : RuleBase {
    static bool value(double x, double y, double& r) { return r = precision_digits(x, y), true; }
};
template <>
struct Rule<op::round> : RuleBase {
    static bool value(double x, double y, double& r) { return r = round_places(x, y), true; }
};
template <>
struct Rule<op::trunc> : RuleBase {
    static bool value(double x, double y, double& r) { return r = trunc_places(x, y), true; }
};

// Logical and relational operators: 1 or 0. The short-circuit of or / and
// is compiled into control entries; the entry itself sees both operands.
#define NARVEL_TRUTH_RULE(name, expr)                                                 \
    template <>                                                                       \
    struct Rule<op::name> : RuleBase {                                                \
        static bool value(double x, double y, double& r) { return r = truth(expr), true; } \
    };
NARVEL_TRUTH_RULE(lor, x != 0 || y != 0)
NARVEL_TRUTH_RULE(land, x != 0 && y != 0)
NARVEL_TRUTH_RULE(lt, x < y)
NARVEL_TRUTH_RULE(le, x <= y)
NARVEL_TRUTH_RULE(eq, x == y)
NARVEL_TRUTH_RULE(ge, x >= y)
NARVEL_TRUTH_RULE(gt, x > y)
NARVEL_TRUTH_RULE(ne, x != y)
NARVEL_TRUTH_RULE(iff, (x != 0) == (y != 0))
#undef NARVEL_TRUTH_RULE
// a <= count, a >= count, ... (the second operand is a count).
template <>
struct Rule<op::atleast> : Rule<op::le> {};
template <>
struct Rule<op::atmost> : Rule<op::ge> {};
template <>
struct Rule<op::exactly> : Rule<op::eq> {};
template <>
struct Rule<op::not_atleast> : Rule<op::gt> {};
template <>
struct Rule<op::not_atmost> : Rule<op::lt> {};
template <>
struct Rule<op::not_exactly> : Rule<op::ne> {};

// ---------------------------------------------------------------- ternary

// The branch chosen by the condition (only it was evaluated).
template <>
struct Rule<op::ifthen> : RuleBase {
    static bool value(double c, double a, double b, double& r) { return r = c != 0 ? a : b, true; }
    static void partials(double c, double* D) {
        const bool t = c != 0;
        D[0] = 0;
        D[1] = t ? 1 : 0;
        D[2] = t ? 0 : 1;
    }
};
// The same choice between strings (an imported function's argument).
template <>
struct Rule<op::ifsym> : Rule<op::ifthen> {};
template <>
struct Rule<op::implies> : RuleBase {
    static bool value(double c, double a, double b, double& r) { return r = truth(c != 0 ? a != 0 : b != 0), true; }
};

// ---------------------------------------------------------------- lists

// min and max: the partial goes to the first operand that attains the value.
struct Extremum : RuleBase {
    static void partials(const Operands& o, double r, double* D) {
        bool found = false;
        for (int32_t k = 0; k < o.n; ++k) {
            D[k] = (!found && o.x(k) == r) ? 1 : 0;
            if (D[k] != 0) found = true;
        }
    }
};
template <>
struct Rule<op::min> : Extremum {
    static bool value(const Operands& o, double& r) {
        r = o.x(0);
        for (int32_t k = 1; k < o.n; ++k)
            if (o.x(k) < r) r = o.x(k);
        return true;
    }
};
template <>
struct Rule<op::max> : Extremum {
    static bool value(const Operands& o, double& r) {
        r = o.x(0);
        for (int32_t k = 1; k < o.n; ++k)
            if (o.x(k) > r) r = o.x(k);
        return true;
    }
};
// Sum of coefficient x operand, in four partial sums so that the additions
// do not wait on each other (the rounding can differ from a left-to-right
// sum in the last bits). The compiler keeps the operands' constant factors
// as coefficients.
template <>
struct Rule<op::sum> : RuleBase {
    static constexpr bool kCoefficients = true;
    struct Acc {
        double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        double total() const { return (r0 + r1) + (r2 + r3); }
    };
    // Adds c[k] * x(k) for k < n.
    template <class Load>
    static void add(Acc& s, const double* c, int32_t n, Load x) {
        int32_t k = 0;
        for (; k + 4 <= n; k += 4) {
            s.r0 += c[k] * x(k);
            s.r1 += c[k + 1] * x(k + 1);
            s.r2 += c[k + 2] * x(k + 2);
            s.r3 += c[k + 3] * x(k + 3);
        }
        for (; k < n; ++k) s.r0 += c[k] * x(k);
    }
    static bool value(const Operands& o, double& r) {
        Acc s;
        add(s, o.coef, o.n, [&o](int32_t k) { return o.x(k); });
        r = s.total();
        return true;
    }
};
// A defined variable's value: its expression and its linear terms, left to right.
template <>
struct Rule<op::lin> : RuleBase {
    static constexpr bool kCoefficients = true;
    static bool value(const Operands& o, double& r) {
        r = 0;
        for (int32_t k = 0; k < o.n; ++k) r += o.coef[k] * o.x(k);
        return true;
    }
};
template <>
struct Rule<op::count> : RuleBase {
    static bool value(const Operands& o, double& r) {
        r = 0;
        for (int32_t k = 0; k < o.n; ++k)
            if (o.x(k) != 0) r += 1;
        return true;
    }
};
// How many of operands 1.. equal operand 0.
template <>
struct Rule<op::numberof> : RuleBase {
    static bool value(const Operands& o, double& r) {
        r = 0;
        for (int32_t k = 1; k < o.n; ++k)
            if (o.x(k) == o.x(0)) r += 1;
        return true;
    }
};
template <>
struct Rule<op::numberofs> : RuleBase {
    static bool value(const Operands& o, double& r) {
        r = 0;
        for (int32_t k = 1; k < o.n; ++k)
            if (same_string(*o.env->strings, o.x(k), o.x(0))) r += 1;
        return true;
    }
};
template <>
struct Rule<op::forall> : RuleBase {
    static bool value(const Operands& o, double& r) {
        r = 1;
        for (int32_t k = 0; k < o.n; ++k)
            if (o.x(k) == 0) r = 0;
        return true;
    }
};
template <>
struct Rule<op::exists> : RuleBase {
    static bool value(const Operands& o, double& r) {
        r = 0;
        for (int32_t k = 0; k < o.n; ++k)
            if (o.x(k) != 0) r = 1;
        return true;
    }
};
// Whether the operands are pairwise different (exact equality).
template <>
struct Rule<op::alldiff> : RuleBase {
    static bool different(const Operands& o) {
        double* w = o.env->scratch;
        for (int32_t k = 0; k < o.n; ++k) w[k] = o.x(k);
        std::sort(w, w + o.n);
        bool diff = true;
        for (int32_t k = 1; k < o.n; ++k)
            if (w[k] == w[k - 1]) diff = false;
        return diff;
    }
    static bool value(const Operands& o, double& r) { return r = truth(different(o)), true; }
};
template <>
struct Rule<op::not_alldiff> : RuleBase {
    static bool value(const Operands& o, double& r) { return r = truth(!Rule<op::alldiff>::different(o)), true; }
};
// 2p operands: the 2p-1 constants, then the argument.
template <>
struct Rule<op::plterm> : RuleBase {
    static bool value(const Operands& o, double& r) { return r = pl_value(o.v, o.a, o.n / 2, o.x(o.n - 1)), true; }
    static void partials(const Operands& o, double, double* D) {
        for (int32_t k = 0; k < o.n - 1; ++k) D[k] = 0;
        D[o.n - 1] = pl_slope(o.v, o.a, o.n / 2, o.x(o.n - 1));
    }
};

// A call of an imported function (funcs_call.cpp) at call site `site` of
// the table, operands at slots a of the values v: its numeric arguments,
// then its string ones. Its partials are checked where it is called. (The
// operands go by their fields: an Operands whose address escaped would be
// made in memory for every entry of the passes.)
bool call_value(CallTable* c, int32_t site, const double* v, const int32_t* a, double& r);
int call_partials(CallTable* c, int32_t site, const double* v, const int32_t* a, double* D, double* H, bool want_h);
template <>
struct Rule<op::call> : RuleBase {
    static constexpr bool kCheckPartial = false;
    static bool value(const Operands& o, double& r) { return call_value(o.env->calls, o.aux, o.v, o.a, r); }
    static int partials(const Operands& o, double, double* D, double* H, bool want_h) {
        return call_partials(o.env->calls, o.aux, o.v, o.a, D, H, want_h);
    }
};

// ---------------------------------------------------------------- shapes and checks

template <class R>
concept UnaryRule = requires(double x, double& r) {
    { R::value(x, r) } -> std::same_as<bool>;
};
template <class R>
concept BinaryRule = requires(double x, double& r) {
    { R::value(x, x, r) } -> std::same_as<bool>;
};
template <class R>
concept TernaryRule = requires(double x, double& r) {
    { R::value(x, x, x, r) } -> std::same_as<bool>;
};
template <class R>
concept ListRule = requires(const Operands& o, double& r) {
    { R::value(o, r) } -> std::same_as<bool>;
};
template <class R>
concept ListRuleSecond = requires(const Operands& o, double x, double* D, bool b) {
    { R::partials(o, x, D, D, b) } -> std::same_as<int>;
};
template <class R>
concept SecondFromValue = requires(double r) {
    { R::d2v(r) } -> std::same_as<double>;
};

// The unary second partial, from whichever form the rule gives.
template <class R>
inline double unary_d2(double x, double r, double d) {
    if constexpr (SecondFromValue<R>)
        return R::d2v(r);
    else
        return R::d2(x, r, d);
}

// Operands a value reads (1 or 2) for the shapes that runs can loop over; 0 otherwise.
template <int32_t Op>
constexpr int value_operands() {
    using R = Rule<Op>;
    if constexpr (UnaryRule<R>)
        return 1;
    else if constexpr (BinaryRule<R>)
        return 2;
    else
        return 0;
}

namespace opdetail {

// Whether Rule<Op> exists and agrees with the opcode table.
template <int32_t Op>
constexpr bool rule_fits() {
    using R = Rule<Op>;
    if constexpr (requires { R::kMissing; }) {
        return false;
    } else {
        constexpr OpInfo i = op_info(Op);
        constexpr bool derivs = i.deriv != Deriv::none;
        if constexpr (UnaryRule<R>) {
            if (!(i.arity == Arity::unary || i.deriv == Deriv::first)) return false;
            if (derivs && !requires(double x, double& d) { R::d1(x, x, d); }) return false;
            if (i.hess != Hess::none &&
                !(SecondFromValue<R> || requires(double x) { R::d2(x, x, x); }))
                return false;
            return true;
        } else if constexpr (BinaryRule<R>) {
            return i.arity == Arity::binary &&
                   (!derivs || requires(double x, double* D, bool b) { R::partials(x, x, x, D, D, b); });
        } else if constexpr (TernaryRule<R>) {
            return i.arity == Arity::ternary && (!derivs || requires(double x, double* D) { R::partials(x, D); });
        } else if constexpr (ListRule<R>) {
            if (i.hess == Hess::dense) return i.arity == Arity::list && ListRuleSecond<R>;
            return (i.arity == Arity::nary1 || i.arity == Arity::nary3 || i.arity == Arity::plterm ||
                    i.arity == Arity::list) &&
                   (!derivs || R::kCoefficients ||
                    requires(const Operands& o, double x, double* D) { R::partials(o, x, D); });
        } else {
            return false;
        }
    }
}

#define NARVEL_RULE_CHECK(name, ...) \
    static_assert(rule_fits<op::name>(), "operator " #name ": no rule, or a rule that disagrees with the opcode table");
NARVEL_FILE_OPERATORS(NARVEL_RULE_CHECK)
NARVEL_TAPE_KINDS(NARVEL_RULE_CHECK)
#undef NARVEL_RULE_CHECK

}  // namespace opdetail

// What the rules say about an operator, for code that holds its code at run
// time (the compiler, the Hessian's set-up and replay).
struct RuleTraits {
    bool fast = false;                // see RuleBase::kFast
    bool second_from_value = false;   // fast, and its one second partial needs only the value
    bool constant_second = false;     // its one nonzero second partial is a constant ...
    double second = 0;                // ... this one
    int8_t value_operands = 0;        // see value_operands()
};

namespace opdetail {

template <int32_t Op>
constexpr RuleTraits traits_of() {
    using R = Rule<Op>;
    RuleTraits t;
    t.fast = R::kFast;
    t.second_from_value = R::kFast && SecondFromValue<R>;
    if constexpr (requires { R::kD2; }) {
        t.constant_second = true;
        t.second = R::kD2;
    }
    t.value_operands = int8_t(value_operands<Op>());
    return t;
}

struct TraitTable {
    RuleTraits e[op::kCount];
    constexpr TraitTable() : e() {
#define NARVEL_RULE_TRAITS(name, ...) e[op::name] = traits_of<op::name>();
        NARVEL_FILE_OPERATORS(NARVEL_RULE_TRAITS)
        NARVEL_TAPE_KINDS(NARVEL_RULE_TRAITS)
#undef NARVEL_RULE_TRAITS
    }
};
inline constexpr TraitTable kTraits{};
inline constexpr RuleTraits kNoTraits{};

}  // namespace opdetail

constexpr const RuleTraits& rule_traits(int32_t code) {
    return code >= 0 && code < op::kCount ? opdetail::kTraits.e[code] : opdetail::kNoTraits;
}

namespace opdetail {
template <int32_t Op>
inline double d2v_of(double r) {
    if constexpr (traits_of<Op>().second_from_value)
        return Rule<Op>::d2v(r);
    else
        return (void)r, 0.0;
}
}  // namespace opdetail

// The second partial of a fast unary operator from its value (the Hessian
// replay of nodes that need no first partial); 0 for other codes.
inline double second_from_value(int32_t code, double r) {
    switch (code) {
#define NARVEL_SECOND_FROM_VALUE(name, ...) \
    case op::name: return opdetail::d2v_of<op::name>(r);
        NARVEL_FILE_OPERATORS(NARVEL_SECOND_FROM_VALUE)
        NARVEL_TAPE_KINDS(NARVEL_SECOND_FROM_VALUE)
#undef NARVEL_SECOND_FROM_VALUE
    default: return 0;
    }
}

}  // namespace narvel

#endif
