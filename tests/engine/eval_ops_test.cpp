// Each differentiable operator: value, first and second derivatives against
// hand-derived formulas, at ordinary points and near the edges of domains,
// in the objective and in a constraint (the second of two, on models without
// defined variables, so that jacval takes its one-pass Jacobian). The
// engine's own derivatives are also checked against central differences of
// its values (catching a wrong formula in this table).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "eval_testutil.h"

namespace {

using evtest::Loaded;
using evtest::Model;
using evtest::near;
using F1 = std::function<double(double)>;

// One row of the operator table. The lambdas are written by hand and share nothing with the
// engine, so they serve as the reference for its results and also decide where a difference
// quotient is meaningful.
struct Unary {
    const char* expr;  // in v0
    // Value, first and second derivative as functions of x. At a kink or jump they state the
    // convention expected of the engine: for abs, x < 0 is false at both 0 and -0.0, so the slope
    // there is 1.
    F1 f, d, h;
    // Points to test, in order on the same loaded model. Each must lie where the operator
    // evaluates without error, since check_unary asserts that after every main call.
    std::vector<double> at;
};

double sq(double x) { return x * x; }

const std::vector<Unary>& unary_cases() {
    // Built once, on the first call. Expressions are in prefix form, with v for a variable and n
    // before a constant, so "pow v0 n2" is x^2 and "pow n2 v0" is 2^x. A plterm row gives the
    // number of slopes, then slopes and breakpoints alternating, then the argument.
    static const std::vector<Unary> c = {
        {"abs v0", [](double x) { return std::fabs(x); }, [](double x) { return x < 0 ? -1.0 : 1.0; },
         [](double) { return 0.0; }, {-2, 0, -0.0, 3}},
        {"neg v0", [](double x) { return -x; }, [](double) { return -1.0; }, [](double) { return 0.0; }, {1.5}},
        {"floor v0", [](double x) { return std::floor(x); }, [](double) { return 0.0; }, [](double) { return 0.0; }, {2.5, -2.5}},
        {"ceil v0", [](double x) { return std::ceil(x); }, [](double) { return 0.0; }, [](double) { return 0.0; }, {2.5}},
        {"tanh v0", [](double x) { return std::tanh(x); }, [](double x) { return 1 - sq(std::tanh(x)); },
         [](double x) { return -2 * std::tanh(x) * (1 - sq(std::tanh(x))); }, {0.3, -1, 25, 800}},
        {"tan v0", [](double x) { return std::tan(x); }, [](double x) { return 1 / sq(std::cos(x)); },
         [](double x) { return 2 * std::tan(x) / sq(std::cos(x)); }, {0.5, 1.5707, -1.2}},
        {"sqrt v0", [](double x) { return std::sqrt(x); }, [](double x) { return 0.5 / std::sqrt(x); },
         [](double x) { return -0.25 / (x * std::sqrt(x)); }, {4, 1e-10, 1e300}},
        {"sinh v0", [](double x) { return std::sinh(x); }, [](double x) { return std::cosh(x); },
         [](double x) { return std::sinh(x); }, {1, -2, 700}},
        {"sin v0", [](double x) { return std::sin(x); }, [](double x) { return std::cos(x); },
         [](double x) { return -std::sin(x); }, {0.7, -3}},
        {"log10 v0", [](double x) { return std::log10(x); }, [](double x) { return 1 / (x * std::log(10.0)); },
         [](double x) { return -1 / (x * x * std::log(10.0)); }, {2, 1e-150}},
        {"log v0", [](double x) { return std::log(x); }, [](double x) { return 1 / x; }, [](double x) { return -1 / (x * x); },
         {2, 1e-150, 1e300}},
        {"exp v0", [](double x) { return std::exp(x); }, [](double x) { return std::exp(x); },
         [](double x) { return std::exp(x); }, {0.5, 709, -745}},
        {"cosh v0", [](double x) { return std::cosh(x); }, [](double x) { return std::sinh(x); },
         [](double x) { return std::cosh(x); }, {1, -700}},
        {"cos v0", [](double x) { return std::cos(x); }, [](double x) { return -std::sin(x); },
         [](double x) { return -std::cos(x); }, {0.7, 4}},
        {"atanh v0", [](double x) { return std::atanh(x); }, [](double x) { return 1 / (1 - x * x); },
         [](double x) { return 2 * x / sq(1 - x * x); }, {0.5, -0.999999, 0.999999}},
        {"atan v0", [](double x) { return std::atan(x); }, [](double x) { return 1 / (1 + x * x); },
         [](double x) { return -2 * x / sq(1 + x * x); }, {0.5, -40}},
        {"asinh v0", [](double x) { return std::asinh(x); }, [](double x) { return 1 / std::sqrt(1 + x * x); },
         [](double x) { return -x / std::pow(1 + x * x, 1.5); }, {0.5, -3}},
        {"asin v0", [](double x) { return std::asin(x); }, [](double x) { return 1 / std::sqrt(1 - x * x); },
         [](double x) { return x / std::pow(1 - x * x, 1.5); }, {0.3, -0.999999, 0.999999}},
        {"acos v0", [](double x) { return std::acos(x); }, [](double x) { return -1 / std::sqrt(1 - x * x); },
         [](double x) { return -x / std::pow(1 - x * x, 1.5); }, {0.3, 0.999999}},
        // x^2 - 1 in long double: in double it cancels to 8 digits near 1.
        {"acosh v0", [](double x) { return std::acosh(x); },
         [](double x) { return double(1 / std::sqrt((long double)x * x - 1)); },
         [](double x) { return double(-x / std::pow((long double)x * x - 1, 1.5L)); }, {3, 1.000001}},
        {"logistic v0", [](double x) { return 1 / (1 + std::exp(-x)); },
         [](double x) { double s = 1 / (1 + std::exp(-x)); return s * (1 - s); },
         [](double x) { double s = 1 / (1 + std::exp(-x)); return s * (1 - s) * (1 - 2 * s); }, {0.4, -30}},
        // Powers with a constant exponent (x^2 is its own case) or base.
        {"pow v0 n2", [](double x) { return x * x; }, [](double x) { return 2 * x; }, [](double) { return 2.0; }, {-3, 0, 1e200}},
        {"pow v0 n3", [](double x) { return x * x * x; }, [](double x) { return 3 * x * x; }, [](double x) { return 6 * x; },
         {-2, 0, 1.5}},
        {"pow v0 n0.5", [](double x) { return std::sqrt(x); }, [](double x) { return 0.5 / std::sqrt(x); },
         [](double x) { return -0.25 / (x * std::sqrt(x)); }, {4}},
        {"pow v0 n-2", [](double x) { return 1 / (x * x); }, [](double x) { return -2 / (x * x * x); },
         [](double x) { return 6 / (x * x * x * x); }, {-2, 0.5}},
        {"pow v0 n2.5", [](double x) { return std::pow(x, 2.5); }, [](double x) { return 2.5 * std::pow(x, 1.5); },
         [](double x) { return 3.75 * std::pow(x, 0.5); }, {0, 3}},
        {"pow v0 n0", [](double) { return 1.0; }, [](double) { return 0.0; }, [](double) { return 0.0; }, {0, -2}},
        {"pow n2 v0", [](double x) { return std::pow(2.0, x); }, [](double x) { return std::pow(2.0, x) * std::log(2.0); },
         [](double x) { return std::pow(2.0, x) * sq(std::log(2.0)); }, {3, -1.5}},
        {"pow n0 v0", [](double) { return 0.0; }, [](double) { return 0.0; }, [](double) { return 0.0; }, {2}},
        // Piecewise-linear: slopes -1, 0.5, 2 at breakpoints -1, 2 (f(0) = 0).
        {"plterm 3 n-1 n-1 n0.5 n2 n2 v0",
         [](double x) { return x <= -1 ? -0.5 + (x + 1) * -1 : (x <= 2 ? 0.5 * x : 1 + 2 * (x - 2)); },
         [](double x) { return x <= -1 ? -1.0 : (x <= 2 ? 0.5 : 2.0); }, [](double) { return 0.0; },
         {-3, -1, -0.5, 0, 1, 2, 5}},
        // Breakpoint at 0: the slope to its right there; 0 inside the
        // interval (b1, 0) of the piece holding 0 follows the definition.
        {"plterm 2 n1 n0 n3 v0", [](double x) { return x < 0 ? x : 3 * x; }, [](double x) { return x < 0 ? 1.0 : 3.0; },
         [](double) { return 0.0; }, {-1, 0, 2}},
        {"plterm 2 n1 n-1 n3 v0", [](double x) { return x <= -1 ? -3 + (x + 1) : 3 * x; },
         [](double x) { return x <= -1 ? 1.0 : 3.0; }, [](double) { return 0.0; }, {-0.5, -1, -2}},
    };
    return c;
}

// Value, gradient, fullhes and sphes of the objective op(x0) at x; value,
// Jacobian and Hessian of the constraint op(x0) beside -x0.
void check_unary(const Unary& u, int& compared) {
    Model m;
    m.obj = u.expr;
    // The constraint beside the operator is linear with slope -1, so its Jacobian entry is known
    // exactly and it adds nothing to any Hessian, whatever its multiplier.
    m.cons = {"neg v0", u.expr};
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    // The sparsity pattern has to be set up before sphes is called. With one variable it holds one
    // entry at most, and none if the engine finds the objective has no second derivative; the
    // comparison of Hs below allows for both.
    fint nnz = sphsetup(asl, 0, 0, 0, 0);
    for (double x : u.at) {
        SCOPED_TRACE(std::string(u.expr) + " at " + std::to_string(x));
        fint ne = 0;
        double f = objval(asl, 0, &x, &ne);
        // ASSERT leaves check_unary at once, so the remaining points of this operator are skipped,
        // while the loop in the Unary test goes on with the next operator.
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        // near accepts a == b first, which matters when both are infinite: x^2 at 1e200 overflows
        // to infinity on both sides, and their difference would be NaN.
        EXPECT_TRUE(near(f, u.f(x))) << f << " vs " << u.f(x);
        double g = 0;
        objgrd(asl, 0, &x, &g, &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        // The absolute tolerance drops from the default 1e-14 to 1e-300 so that tiny derivatives
        // are still compared relatively. For sqrt at 1e300 the slope is 5e-151, and under the
        // default any tiny wrong number would pass.
        EXPECT_TRUE(near(g, u.d(x), 1e-12, 1e-300)) << g << " vs " << u.d(x);
        // Starts at -1 so that a call that writes nothing shows up where the expected value is 0.
        // fullhes takes no x: it works at the point evaluated last, so it has to follow objval and
        // objgrd at this x.
        double H = -1;
        fullhes(asl, &H, 1, 0, nullptr, nullptr);
        ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
        EXPECT_TRUE(near(H, u.h(x), 1e-11, 1e-300)) << H << " vs " << u.h(x);
        double Hs = -1;
        sphes(asl, &Hs, 0, nullptr, nullptr);
        // If the pattern is empty, sphes has nothing to write and Hs keeps its -1, so 0 stands in
        // for it. Otherwise the two routines must agree to the last bit, not just within a
        // tolerance.
        EXPECT_EQ(nnz == 1 ? Hs : 0.0, H) << "sphes agrees with fullhes";
        double J[2] = {-1, -1}, c[2] = {-1, -1};
        // Called ahead of conval, so in this pass the Jacobian is computed without constraint
        // values having been asked for at x first.
        jacval(asl, &x, J, &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        EXPECT_EQ(J[0], -1.0);
        EXPECT_TRUE(near(J[1], u.d(x), 1e-12, 1e-300)) << "constraint: " << J[1] << " vs " << u.d(x);
        conval(asl, &x, c, &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        EXPECT_EQ(c[0], -x);
        EXPECT_TRUE(near(c[1], u.f(x))) << "constraint: " << c[1] << " vs " << u.f(x);
        // The linear constraint gets multiplier 2 and the operator 1, so the expected sum is 2 * 0
        // + 1 * h(x). Exchanged multipliers would give 2 * h(x) and fail wherever h is not 0.
        // Objective index -1 with no weights leaves the objective out.
        double y[2] = {2, 1}, Hc = -1;
        fullhes(asl, &Hc, 1, -1, nullptr, y);
        ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
        EXPECT_TRUE(near(Hc, u.h(x), 1e-11, 1e-300)) << "constraint: " << Hc << " vs " << u.h(x);
        // Our derivatives against central differences of our values, where
        // the function is smooth around x.
        double h = 1e-5 * std::max(1.0, std::fabs(x));
        // These come from the table's formulas, so an engine error cannot make a point look
        // unsmooth and escape the check. Stepping out of the domain gives NaN: sqrt at 1e-10 with
        // step 1e-5 takes the root of a negative number, and the point is skipped.
        double fp = u.f(x + h), fm = u.f(x - h);
        // (smooth enough there when differences of the formulas agree with them)
        bool smooth = std::isfinite(fp) && std::isfinite(fm) &&
                      near((fp - fm) / (2 * h), u.d(x), 1e-7, 1e-9) &&
                      near((u.d(x + h) - u.d(x - h)) / (2 * h), u.h(x), 1e-6, 1e-8);
        // Points that fail the test are skipped, not reported. For abs at 0 the quotient is 0
        // against a slope of 1. For exp at 709 the step is 0.00709 and the quotient is off by
        // about h^2 / 6 = 8e-6 relative, above the 1e-7 allowed.
        if (smooth) {
            ++compared;
            double xp = x + h, xm = x - h;
            double cd = (objval(asl, 0, &xp, &ne) - objval(asl, 0, &xm, &ne)) / (2 * h);
            // The tolerance is ten times wider than the one in the smoothness test, so a
            // truncation error let through there does not fail here. g was stored at x before the
            // engine moved to xp and xm.
            EXPECT_TRUE(near(g, cd, 1e-6, 1e-8)) << "gradient " << g << " vs differences " << cd;
            double gp, gm;
            objgrd(asl, 0, &xp, &gp, &ne);
            objgrd(asl, 0, &xm, &gm, &ne);
            // Differences the engine's gradient, not its values, since a second difference of
            // values would lose far more digits. H also dates from before the engine was moved
            // away from x.
            EXPECT_TRUE(near(H, (gp - gm) / (2 * h), 1e-5, 1e-7)) << "Hessian " << H << " vs " << (gp - gm) / (2 * h);
        }
    }
}

TEST(EvalOps, Unary) {
    int compared = 0;
    for (const Unary& u : unary_cases()) check_unary(u, compared);
    // Guards the check itself: were the smoothness test to reject nearly everything, or assertions
    // to cut many operators short, the comparisons would vanish silently. The counter runs on
    // across all operators.
    EXPECT_GT(compared, 45) << "points checked against central differences";
}

// Two-variable counterpart of Unary, with all partials returned by one function because they share
// subexpressions. There is no difference check here, so these formulas are the only reference.
struct Binary {
    const char* expr;  // in v0, v1
    std::function<double(double, double)> f;
    // The order is fixed, as the Binary test reads entries 0 and 1 as the gradient and 2 to 4 as
    // Hessian entries. The mixed partial is given once and stands for both off-diagonal places.
    std::function<std::vector<double>(double, double)> d;  // fx, fy, fxx, fxy, fyy
    std::vector<std::pair<double, double>> at;
};

const std::vector<Binary>& binary_cases() {
    static const std::vector<Binary> c = {
        {"add v0 v1", [](double x, double y) { return x + y; }, [](double, double) { return std::vector<double>{1, 1, 0, 0, 0}; },
         {{1, 2}}},
        {"sub v0 v1", [](double x, double y) { return x - y; },
         [](double, double) { return std::vector<double>{1, -1, 0, 0, 0}; }, {{1, 2}}},
        {"mul v0 v1", [](double x, double y) { return x * y; }, [](double x, double y) { return std::vector<double>{y, x, 0, 1, 0}; },
         {{1.5, -2}, {0, 0}}},
        {"div v0 v1", [](double x, double y) { return x / y; },
         [](double x, double y) {
             // At (3, 2) this gives 0.5, -0.75, 0, -0.25 and 0.75. At (-1, 1e-100) the last entry
             // is -2e300, still finite in a double, so the row probes large results without
             // overflow.
             return std::vector<double>{1 / y, -x / (y * y), 0, -1 / (y * y), 2 * x / (y * y * y)};
         },
         {{3, 2}, {-1, 1e-100}}},
        {"pow v0 v1", [](double x, double y) { return std::pow(x, y); },
         [](double x, double y) {
             // The logarithm needs a positive base, so base 0 has a row of its own below. At (3,
             // 0) p is 1, the x partial is 0, but the mixed one is 3^-1 * (1 + 0) = 1/3, which
             // code treating exponent 0 as a plain constant would lose.
             double p = std::pow(x, y), l = std::log(x);
             return std::vector<double>{y * std::pow(x, y - 1), p * l, y * (y - 1) * std::pow(x, y - 2),
                                        std::pow(x, y - 1) * (1 + y * l), p * l * l};
         },
         {{2, 3}, {0.5, -1.5}, {3, 0}}},
        // Base 0 with exponent 2: both partials 0, d2/dx2 = 2.
        {"pow v0 v1", [](double x, double y) { return std::pow(x, y); },
         [](double, double) { return std::vector<double>{0, 0, 2, 0, 0}; }, {{0, 2}}},
        {"atan2 v0 v1", [](double x, double y) { return std::atan2(x, y); },
         [](double x, double y) {
             // x is the first argument of atan2, the numerator, so the x partial is y / r. At (1,
             // 2) r is 5 and the partials are 0.4, -0.2, -0.16, -0.12 and 0.16.
             double r = x * x + y * y;
             return std::vector<double>{y / r, -x / r, -2 * x * y / (r * r), (x * x - y * y) / (r * r), 2 * x * y / (r * r)};
         },
         {{1, 2}, {-1, -2}, {0, -3}}},
        {"mod v0 v1", [](double x, double y) { return std::fmod(x, y); },
         [](double x, double y) { return std::vector<double>{1, -std::trunc(x / y), 0, 0, 0}; }, {{7.5, 2}, {-7.5, 2}}},
        // less: max(x - y, 0); at x == y the partials are 1, -1.
        {"less v0 v1", [](double x, double y) { return std::max(x - y, 0.0); },
         [](double x, double y) { return x - y < 0 ? std::vector<double>{0, 0, 0, 0, 0} : std::vector<double>{1, -1, 0, 0, 0}; },
         {{3, 1}, {1, 3}, {2, 2}}},
        // min / max: the first operand that attains the extreme.
        {"min 3 v0 v1 v0", [](double x, double y) { return std::min(x, y); },
         [](double x, double y) { return y < x ? std::vector<double>{0, 1, 0, 0, 0} : std::vector<double>{1, 0, 0, 0, 0}; },
         {{1, 2}, {2, 1}, {1, 1}}},
        {"max 2 v1 v0", [](double x, double y) { return std::max(x, y); },
         [](double x, double y) { return x > y ? std::vector<double>{1, 0, 0, 0, 0} : std::vector<double>{0, 1, 0, 0, 0}; },
         {{1, 2}, {2, 1}, {1, 1}}},
        {"sum 3 v0 v1 mul v0 v1", [](double x, double y) { return x + y + x * y; },
         [](double x, double y) { return std::vector<double>{1 + y, 1 + x, 0, 1, 0}; }, {{2, 3}}},
        // if x > y then x^2 else y^3 (the condition carries no derivative).
        {"ifthen gt v0 v1 pow v0 n2 pow v1 n3", [](double x, double y) { return x > y ? x * x : y * y * y; },
         [](double x, double y) {
             // Only the chosen branch contributes: at (3, 1) the value is 9 with partials 6 and 2
             // in x alone, at (1, 3) it is 27 with 27 and 18 in y alone.
             return x > y ? std::vector<double>{2 * x, 0, 2, 0, 0} : std::vector<double>{0, 3 * y * y, 0, 0, 6 * y};
         },
         {{3, 1}, {1, 3}}},
        {"mul sin v0 exp v1", [](double x, double y) { return std::sin(x) * std::exp(y); },
         [](double x, double y) {
             // Each factor depends on one variable, so the mixed partial is the product of the two
             // first derivatives, and differentiating in y reproduces the value.
             double s = std::sin(x), c = std::cos(x), e = std::exp(y);
             return std::vector<double>{c * e, s * e, -s * e, c * e, s * e};
         },
         {{0.3, -0.2}}},
        {"mul v0 v0", [](double x, double) { return x * x; }, [](double x, double) { return std::vector<double>{2 * x, 0, 2, 0, 0}; },
         {{1.5, 0}}},
        // Linear operators above a product (their constant partials are folded).
        {"neg mul v0 v1", [](double x, double y) { return -x * y; },
         [](double x, double y) { return std::vector<double>{-y, -x, 0, -1, 0}; }, {{1.5, 2}}},
        {"sub n1 mul n3 mul v0 v1", [](double x, double y) { return 1 - 3 * x * y; },
         [](double x, double y) { return std::vector<double>{-3 * y, -3 * x, 0, -3, 0}; }, {{1.5, 2}}},
        {"div sum 3 mul v0 v1 v0 n2 n4", [](double x, double y) { return (x * y + x + 2) / 4; },
         [](double x, double y) { return std::vector<double>{(y + 1) / 4, x / 4, 0, 0.25, 0}; }, {{1.5, 2}}},
    };
    return c;
}

// In the objective, and in constraint 1 beside x0 x1 (constraint 0).
TEST(EvalOps, Binary) {
    // Unlike in the unary test, the assertions sit in the test body itself, so the first fatal
    // failure ends the run for all later operators too.
    for (const Binary& b : binary_cases()) {
        Model m;
        m.nv = 2;
        m.obj = b.expr;
        m.cons = {"mul v0 v1", b.expr};
        Loaded L(m);
        ASL* asl = L.asl;
        ASSERT_NE(asl, nullptr);
        for (auto [x, y] : b.at) {
            SCOPED_TRACE(std::string(b.expr) + " at " + std::to_string(x) + ", " + std::to_string(y));
            double pt[2] = {x, y};
            fint ne = 0;
            double f = objval(asl, 0, pt, &ne);
            ASSERT_EQ(ne, 0) << eval_errmsg(asl);
            EXPECT_TRUE(near(f, b.f(x, y))) << f << " vs " << b.f(x, y);
            // Computed once per point and used for both passes, since the same expression is the
            // objective and constraint 1.
            std::vector<double> want = b.d(x, y);
            double g[2];
            objgrd(asl, 0, pt, g, &ne);
            ASSERT_EQ(ne, 0) << eval_errmsg(asl);
            EXPECT_TRUE(near(g[0], want[0])) << g[0] << " vs " << want[0];
            EXPECT_TRUE(near(g[1], want[1])) << g[1] << " vs " << want[1];
            double H[4];
            fullhes(asl, H, 2, 0, nullptr, nullptr);
            ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
            EXPECT_TRUE(near(H[0], want[2])) << "xx " << H[0] << " vs " << want[2];
            EXPECT_TRUE(near(H[1], want[3])) << "xy " << H[1] << " vs " << want[3];
            // fullhes must fill both triangles, and with identical numbers. H[1] is the entry
            // compared with the formula, so this line is what covers H[2].
            EXPECT_EQ(H[1], H[2]) << "symmetric";
            EXPECT_TRUE(near(H[3], want[4])) << "yy " << H[3] << " vs " << want[4];

            double J[4], c[2];
            jacval(asl, pt, J, &ne);
            ASSERT_EQ(ne, 0) << eval_errmsg(asl);
            // Filled through the Cgrad lists, where goff gives an entry's place in J and varno its
            // column, so no storage order is assumed. All four cells get a value because Model
            // lists every variable in every constraint, with coefficient 0 if need be.
            double Jc[2][2];  // [constraint][variable]
            for (int i = 0; i < 2; ++i)
                for (const cgrad* p = asl->Cgrad[i]; p; p = p->next) Jc[i][p->varno] = J[p->goff];
            // Exact comparison is fair here: each partial of a product is just the other factor,
            // with no rounding.
            EXPECT_EQ(Jc[0][0], y);
            EXPECT_EQ(Jc[0][1], x);
            EXPECT_TRUE(near(Jc[1][0], want[0])) << "constraint: " << Jc[1][0] << " vs " << want[0];
            EXPECT_TRUE(near(Jc[1][1], want[1])) << "constraint: " << Jc[1][1] << " vs " << want[1];
            conval(asl, pt, c, &ne);
            ASSERT_EQ(ne, 0) << eval_errmsg(asl);
            EXPECT_EQ(c[0], x * y);
            EXPECT_TRUE(near(c[1], b.f(x, y))) << "constraint: " << c[1] << " vs " << b.f(x, y);
            // Unequal multipliers show whether each reaches its own constraint. For "mul v0 v1"
            // the mixed entry is 1 * 1 + 0.5 * 1 = 1.5, while exchanged ones of 0.5 and 1 matter
            // for other operators, and the diagonal is untouched by x0 x1.
            double yw[2] = {0.5, 1};  // x0 x1 adds 0.5 to the mixed entry
            fullhes(asl, H, 2, -1, nullptr, yw);
            ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
            EXPECT_TRUE(near(H[0], want[2])) << "constraint: xx " << H[0] << " vs " << want[2];
            EXPECT_TRUE(near(H[1], want[3] + 0.5)) << "constraint: xy " << H[1] << " vs " << want[3] + 0.5;
            EXPECT_TRUE(near(H[3], want[4])) << "constraint: yy " << H[3] << " vs " << want[4];
        }
    }
}

// Value-only operators: their results, and no derivative through them.
struct Flat {
    const char* expr;  // in v0, v1, v2
    // Three values even if the expression reads fewer, because the model has three variables
    // regardless.
    std::vector<double> x;
    double f;
};

TEST(EvalOps, PiecewiseConstantAndLogical) {
    // Rounding rows: intdiv cuts toward zero (-3.5 becomes -3), a negative digit count works left
    // of the point (1250.5 to hundreds is 1300), and precision counts significant digits. numberof
    // looks for its first operand among the others: 1 occurs twice in 1, 2, 1. implies has three
    // operands, the last used if the condition is false. The atleast family compares its first
    // operand with the count: with v0 = 1 and a count of 2, atmost is 0.
    const std::vector<Flat> cases = {
        {"intdiv v0 v1", {7, 2, 0}, 3},         {"intdiv v0 v1", {-7, 2, 0}, -3},
        {"round v0 n2", {3.14159, 0, 0}, 3.14}, {"round v0 n-2", {1250.5, 0, 0}, 1300},
        {"round v0 n0", {2.4, 0, 0}, 2},       {"trunc v0 n2", {3.14159, 0, 0}, 3.14},
        {"trunc v0 n0", {-3.7, 0, 0}, -3},     {"trunc v0 n-1", {-37, 0, 0}, -30},
        {"precision v0 n2", {3.14159, 0, 0}, 3.1}, {"precision v0 n3", {-0.0123456, 0, 0}, -0.0123},
        {"count 3 v0 v1 v2", {1, 0, 2}, 2},    {"numberof 4 v0 v1 v2 v0", {1, 1, 2, 0}, 2},
        {"lt v0 v1", {1, 2, 0}, 1},         {"le v0 v1", {2, 2, 0}, 1},
        {"eq v0 v1", {2, 2, 0}, 1},         {"ge v0 v1", {1, 2, 0}, 0},
        {"gt v0 v1", {3, 2, 0}, 1},         {"ne v0 v1", {2, 2, 0}, 0},
        {"lnot v0", {0, 0, 0}, 1},            {"lor v0 v1", {0, 3, 0}, 1},
        {"land v0 v1", {1, 0, 0}, 0},         {"forall 3 v0 v1 v2", {1, 2, 3}, 1},
        {"exists 3 v0 v1 v2", {0, 0, 0}, 0},    {"implies v0 v1 v2", {0, 1, 0}, 0},
        {"implies v0 v1 v2", {1, 1, 0}, 1},      {"iff v0 v1", {0, 5, 0}, 0},
        {"alldiff 3 v0 v1 v2", {1, 2, 3}, 1},    {"alldiff 3 v0 v1 v2", {1, 2, 1}, 0},
        {"not_alldiff 3 v0 v1 v2", {1, 2, 1}, 1},    {"atleast v0 count 2 v1 v2", {1, 1, 0}, 1},
        {"atmost v0 count 2 v1 v2", {1, 1, 1}, 0}, {"exactly v0 count 2 v1 v2", {2, 1, 1}, 1},
        {"not_atleast v0 count 2 v1 v2", {2, 1, 1}, 0}, {"not_atmost v0 count 2 v1 v2", {1, 1, 1}, 1},
        {"not_exactly v0 count 2 v1 v2", {1, 1, 1}, 1},
    };
    for (const Flat& c : cases) {
        SCOPED_TRACE(c.expr);
        Model m;
        m.nv = 3;
        m.obj = c.expr;
        m.cons = {c.expr};
        Loaded L(m);
        ASL* asl = L.asl;
        ASSERT_NE(asl, nullptr);
        std::vector<double> x = c.x;
        x.resize(3);
        fint ne = 0;
        // Compared exactly, so 3.14 must be the very double the literal gives, not a neighbour of
        // it.
        EXPECT_EQ(objval(asl, 0, x.data(), &ne), c.f);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        double g[3];
        objgrd(asl, 0, x.data(), g, &ne);
        EXPECT_EQ(g[0], 0.0);
        EXPECT_EQ(g[1], 0.0);
        EXPECT_EQ(g[2], 0.0);
        // The -1 fill proves that conval and jacval store their zeros instead of leaving the array
        // alone.
        double cv = -1, J[3] = {-1, -1, -1};
        conval(asl, x.data(), &cv, &ne);
        EXPECT_EQ(cv, c.f) << "constraint";
        jacval(asl, x.data(), J, &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        EXPECT_EQ(std::vector<double>(J, J + 3), std::vector<double>(3, 0.0)) << "constraint";
        // Not even a structural entry may appear: an operator that passes no derivative on must
        // not tie its variables together in the pattern.
        EXPECT_EQ(sphsetup(asl, 0, 0, 0, 0), 0) << "no Hessian entry";
    }
}

// The ASL's "x^0 = 1" and the power rules of its own routine.
TEST(EvalOps, PowerConventions) {
    Model m;
    m.nv = 2;
    m.obj = "pow v0 v1";
    Loaded L(m);
    fint ne = 0;
    double a[2] = {0, 0};
    EXPECT_EQ(objval(L.asl, 0, a, &ne), 1.0);
    double b[2] = {-8, 3};
    EXPECT_EQ(objval(L.asl, 0, b, &ne), -512.0);
    // At (0, 1) the x partial is 1 * 0^0, which needs 0^0 = 1. The y partial taken literally is 0
    // * log(0), a NaN, so the 0 expected below has to come from a special case.
    double c[2] = {0, 1};
    double g[2];
    objgrd(L.asl, 0, c, g, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_EQ(g[0], 1.0);
    EXPECT_EQ(g[1], 0.0);
}

// Long sums of like terms are compiled side by side and run as loops, and
// constant factors under sums become coefficients: values, gradient,
// Hessian and a failure inside such a loop, against hand-derived formulas.
TEST(EvalOps, LongSumsOfLikeTerms) {
    constexpr int K = 30;
    Model m;
    m.nv = K + 1;
    // f = sum c_i log x_i + x_i x_{i+1} + (x_i - 1)^2, c_i = 1 + i / 10
    std::string o = "sum " + std::to_string(3 * K);
    auto c = [](int i) { return 1 + i / 10.0; };
    // Each pass appends three operands, which must add up to the 3 * K announced after "sum". The
    // last operand, pow sub v n1 n2, is (x_i - 1)^2.
    for (int i = 0; i < K; ++i) {
        std::string vi = " v" + std::to_string(i), vn = " v" + std::to_string(i + 1);
        o += " mul n" + std::to_string(c(i)) + " log" + vi + " mul" + vi + vn + " pow sub" + vi + " n1 n2";
    }
    m.obj = o;
    // 3 x0 - 2 x1 and 2 sin x0 - 5 x1: scaled operands of add and sub
    m.cons = {"add mul n3 v0 mul v1 n-2", "sub mul n2 sin v0 mul n5 v1"};
    Loaded L(m);
    ASL* asl = L.asl;
    std::vector<double> x(static_cast<size_t>(K + 1));
    // Runs from 0.5 to 2, so every logarithm is defined; x[7] is 0.85, the value put back at the
    // end of the test.
    for (int j = 0; j <= K; ++j) x[size_t(j)] = 0.5 + 0.05 * j;
    fint ne = 0;
    double f = 0;
    std::vector<double> g(size_t(K + 1), 0.0);
    for (int i = 0; i < K; ++i) f += c(i) * std::log(x[size_t(i)]) + x[size_t(i)] * x[size_t(i) + 1] + sq(x[size_t(i)] - 1);
    // Variable j occurs in the terms with index j and, as right-hand neighbour, in the product
    // with index j - 1. The last variable has only the latter, so its derivative is simply x[K -
    // 1].
    for (int j = 0; j <= K; ++j) {
        if (j < K) g[size_t(j)] += c(j) / x[size_t(j)] + x[size_t(j) + 1] + 2 * (x[size_t(j)] - 1);
        if (j > 0) g[size_t(j)] += x[size_t(j) - 1];
    }
    EXPECT_TRUE(near(objval(asl, 0, x.data(), &ne), f, 1e-13));
    std::vector<double> gg(static_cast<size_t>(K + 1));
    objgrd(asl, 0, x.data(), gg.data(), &ne);
    ASSERT_EQ(ne, 0);
    for (int j = 0; j <= K; ++j) EXPECT_TRUE(near(gg[size_t(j)], g[size_t(j)], 1e-13)) << j;
    double cv[2];
    conval(asl, x.data(), cv, &ne);
    EXPECT_TRUE(near(cv[0], 3 * x[0] - 2 * x[1]));
    EXPECT_TRUE(near(cv[1], 2 * std::sin(x[0]) - 5 * x[1]));
    std::vector<double> J(static_cast<size_t>(asl->nzc));
    jacval(asl, x.data(), J.data(), &ne);
    // The list also holds the variables that do not occur in the constraint, as Model writes them
    // with coefficient 0; those entries must come out as 0.
    for (cgrad* p = asl->Cgrad[0]; p; p = p->next)
        EXPECT_TRUE(near(J[size_t(p->goff)], p->varno == 0 ? 3 : p->varno == 1 ? -2 : 0)) << p->varno;
    for (cgrad* p = asl->Cgrad[1]; p; p = p->next)
        EXPECT_TRUE(near(J[size_t(p->goff)], p->varno == 0 ? 2 * std::cos(x[0]) : p->varno == 1 ? -5 : 0)) << p->varno;

    // Lagrangian Hessian with y = (1, 1): the constraints add -2 sin x0.
    double y[2] = {1, 1}, ow = 1;
    // Index -1 with the objective flag set asks for a weighted objective, and the third argument
    // brings in the constraints. sphes is then called with the same choice, and nz gives the size
    // its output needs.
    fint nz = sphsetup(asl, -1, 1, 1, 0);
    std::vector<double> H(static_cast<size_t>(nz));
    sphes(asl, H.data(), -1, &ow, y);
    std::vector<double> D = evtest::sparse_to_dense(asl, H);
    const size_t n = size_t(K + 1);
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < n; ++i) {
            // Tridiagonal: log and square on the diagonal, the neighbour product beside it, 0
            // elsewhere. The last variable's diagonal stays 0. For j = 0, -1 / 0.25 + 2 = -2, and
            // the sine constraint takes off another 2 sin 0.5. Entries outside the sparse pattern
            // read as 0 after expansion and are checked too.
            double want = 0;
            if (i == j && j < size_t(K)) want = -c(int(j)) / sq(x[j]) + 2;
            if (i == j && j == 0) want += -2 * std::sin(x[0]);
            if (i + 1 == j || j + 1 == i) want = 1;
            EXPECT_TRUE(near(D[i + j * n], want, 1e-13)) << i << "," << j;
        }

    // log(0) in the 8th term: the failure names it.
    x[7] = 0;
    // The message goes to stderr, so capture has to start before the call that fails and end
    // before the text is examined.
    testing::internal::CaptureStderr();
    objval(asl, 0, x.data(), &ne);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(ne, 0);
    // The message counts objectives from 1, so index 0 appears as "objective 1".
    EXPECT_NE(err.find("objective 1: cannot evaluate log(0)"), std::string::npos) << err;
    x[7] = 0.85;
    // A failed evaluation must leave no trace: at a valid point the value is a number again, and
    // ne, nonzero from the call before, has to be set back to 0.
    EXPECT_FALSE(std::isnan(objval(asl, 0, x.data(), &ne)));
    EXPECT_EQ(ne, 0);
}

// A chain of sums nested thousands deep, each the last operand of the one
// above with weight 1, -1 (sub, or times -1: merged into it), 2 or 0.5 (kept
// as its own entry), and long sums inside: values, gradient and the
// Hessian's diagonal against the chain summed here.
TEST(EvalOps, DeepChainsOfSums) {
    constexpr int D = 6000, NV = 10;
    Model m;
    m.nv = NV;
    std::vector<double> x(NV);
    for (int j = 0; j < NV; ++j) x[size_t(j)] = 0.3 + 0.1 * j;
    m.x0 = x;
    // W is the product of the weights on the way down to the current level, the factor with which
    // the next term enters the whole sum.
    double f = 0, W = 1;
    std::vector<double> g(NV, 0.0), h(NV, 0.0);
    // Returns a term's text and at the same time adds its share to f, g and h using the current W,
    // so it must be called exactly once per term written and before W moves on.
    auto term = [&](int i) {  // c * x_j, or sin x_j
        // 7 and 10 have no common factor, so ten consecutive i visit every variable. Multiples of
        // 5 land on j = 0 or 5 only, so just those two get sine terms and a nonzero second
        // derivative.
        const int j = (7 * i) % NV;
        if (i % 5 == 0) {
            f += W * std::sin(x[size_t(j)]);
            g[size_t(j)] += W * std::cos(x[size_t(j)]);
            h[size_t(j)] -= W * std::sin(x[size_t(j)]);
            return " sin v" + std::to_string(j);
        }
        // Multiples of 1/8 up to 1.75 survive to_string's six decimals and are exact in binary, so
        // the model's constants equal the ones summed here.
        const double c = 1 + (i % 7) / 8.0;
        f += W * c * x[size_t(j)];
        g[size_t(j)] += W * c;
        return " mul n" + std::to_string(c) + " v" + std::to_string(j);
    };
    std::string e;
    for (int i = 0; i < D; ++i) {
        // Here the rest of the chain is the eighth operand with weight 1, so W is left as it is
        // and the weight rules below are skipped.
        if (i % 500 == 250) {  // a long sum: seven terms, then the rest
            e += " sum 8";
            for (int t = 0; t < 7; ++t) e += term(i + t);
            continue;
        }
        std::string op = " add", wrap;
        double w = 1;
        if (i % 3 == 1) op = " sub", w = -1;
        if (i % 3 == 2) wrap = " mul n-1", w = -1;
        // The two rules by 97 come last and set both op and wrap, overriding what the rules by 3
        // chose. They alternate, doubling then halving, so the size of W only switches between 1
        // and 2 however deep the chain goes.
        if (i % 97 == 3) op = " sub", wrap = " mul n2", w = -2;
        if (i % 97 == 50) op = " add", wrap = " mul n0.5", w = 0.5;
        // The term is the first operand and keeps the weight W; only what follows is scaled by w,
        // so W is updated after term has run.
        e += op + term(i) + wrap;
        W *= w;
    }
    // Every level above still waits for its last operand; this one v0 closes them all and enters
    // with the full product W.
    e += " v0";
    f += W * x[0];
    g[0] += W;
    m.obj = e;
    Loaded L(m);
    ASL* asl = L.asl;
    fint ne = 0;
    // Signs alternate down the chain, so a component can nearly cancel while its rounding error
    // does not. The absolute slack is therefore tied to the size of the whole gradient.
    double scale = 0;
    for (double v : g) scale += std::abs(v);
    EXPECT_TRUE(near(objval(asl, 0, x.data(), &ne), f, 1e-12, 1e-12 * scale));
    std::vector<double> gg(NV);
    objgrd(asl, 0, x.data(), gg.data(), &ne);
    ASSERT_EQ(ne, 0);
    for (int j = 0; j < NV; ++j) EXPECT_TRUE(near(gg[size_t(j)], g[size_t(j)], 1e-12, 1e-12 * scale)) << j;
    double ow = 1;
    fint nz = sphsetup(asl, -1, 1, 0, 0);
    std::vector<double> H(static_cast<size_t>(nz));
    sphes(asl, H.data(), -1, &ow, nullptr);
    std::vector<double> Dn = evtest::sparse_to_dense(asl, H);
    // Step NV + 1 walks the diagonal of the dense matrix: j = 3 reads element 33, row 3 of column
    // 3.
    for (int j = 0; j < NV; ++j) EXPECT_TRUE(near(Dn[size_t(j) * (NV + 1)], h[size_t(j)], 1e-12, 1e-12 * scale)) << j;
}

}  // namespace
