// Evaluation failures: which operations fail where (value, gradient,
// Hessian), the failure contract (nerror, err_jmp1, NaN results), one
// diagnostic line, short-circuit operands, and a record that stays usable.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <string>
#include <vector>

#include "eval_testutil.h"

namespace {

using evtest::Loaded;
using evtest::Model;

struct ErrCase {
    const char* expr;  // objective in v0, v1
    double x0, x1;
    int phase;         // 1 value, 2 gradient, 3 Hessian, 0 no failure
    const char* says;  // in the message
};

const ErrCase kCases[] = {
    {"log v0", 0, 0, 1, "log(0)"},
    {"log v0", -1, 0, 1, "log(-1)"},
    {"log10 v0", 0, 0, 1, "log10(0)"},
    {"sqrt v0", -1, 0, 1, "sqrt(-1)"},
    {"sqrt v0", 0, 0, 2, "sqrt"},  // the value 0 is fine, its derivative is not
    {"div v0 v1", 1, 0, 1, "division by zero"},
    {"div v0 v1", 0, 0, 1, "division by zero"},
    {"intdiv v0 v1", 1, 0, 1, "div 0"},
    {"mod v0 v1", 1, 0, 1, "fmod(1, 0)"},
    {"pow v0 v1", -2, 0.5, 1, "pow(-2, 0.5)"},
    {"pow v0 v1", 0, -1, 1, "pow(0, -1)"},
    {"pow v0 v1", 1e300, 2, 1, "pow"},
    {"pow v0 v1", -2, -2, 2, "pow"},  // d/dexponent needs log(base)
    {"pow v0 v1", 0, 0.5, 2, "pow"},
    {"pow v0 v1", 0, 1.5, 3, "second derivative of pow"},
    {"pow v0 n0.5", -1, 0, 1, "pow(-1, 0.5)"},
    {"pow v0 n0.5", 0, 0, 2, "pow"},
    {"pow v0 n1.5", 0, 0, 3, "pow"},
    {"pow v0 n1.5", 0.25, 0, 0, ""},
    {"pow n-2 v0", 0.5, 0, 1, "pow(-2, 0.5)"},
    {"pow n-2 v0", 2, 0, 2, "pow"},
    {"pow v0 n2", 1e200, 0, 0, ""},  // x^2 overflows silently
    {"exp v0", 710, 0, 1, "exp(710)"},
    {"exp v0", -1000, 0, 0, ""},
    {"sinh v0", 711, 0, 1, "sinh(711)"},
    {"cosh v0", -711, 0, 1, "cosh(-711)"},
    {"asin v0", 1.5, 0, 1, "asin(1.5)"},
    {"asin v0", 1, 0, 2, "asin"},
    {"acos v0", -1, 0, 2, "acos"},
    {"acosh v0", 0.5, 0, 1, "acosh(0.5)"},
    {"acosh v0", 1, 0, 2, "acosh"},
    {"atanh v0", 1, 0, 1, "atanh(1)"},
    {"atanh v0", -1.5, 0, 1, "atanh(-1.5)"},
    {"atan2 v0 v1", 0, 0, 2, "atan2"},
    {"logistic v0", -1000, 0, 0, ""},
    // Operands that are not needed are not evaluated.
    {"ifthen gt v0 n0 log v0 n-1", -1, 0, 0, ""},
    {"ifthen gt v0 n0 n-1 log v0", 1, 0, 0, ""},
    {"ifthen gt v0 n0 n-1 log v0", -1, 0, 1, "log(-1)"},
    {"land v1 gt log v0 n0", -1, 0, 0, ""},
    {"lor v1 gt log v0 n0", -1, 1, 0, ""},
    {"forall 3 v1 gt log v0 n0 n1", -1, 0, 0, ""},
    {"exists 3 v1 gt log v0 n0 n1", -1, 1, 0, ""},
    {"implies v1 log v0 n1", -1, 0, 0, ""},
    {"count 2 v1 log v0", -1, 0, 1, "log(-1)"},  // count evaluates every operand
    // No derivative through the condition of an if.
    {"ifthen gt sqrt v0 n1 v1 n2", 0, 3, 0, ""},
};

TEST(EvalErrors, WhereEachOperationFails) {
    for (const ErrCase& c : kCases) {
        SCOPED_TRACE(std::string(c.expr) + " at " + std::to_string(c.x0) + ", " + std::to_string(c.x1));
        Model m;
        m.nv = 2;
        m.obj = c.expr;
        Loaded L(m);
        ASL* asl = L.asl;
        ASSERT_NE(asl, nullptr);
        double x[2] = {c.x0, c.x1};
        fint ne = 0;
        testing::internal::CaptureStderr();
        double f = objval(asl, 0, x, &ne);
        int got = 0;
        if (ne) {
            got = 1;
            EXPECT_TRUE(std::isnan(f));
        } else {
            double g[2];
            objgrd(asl, 0, x, g, &ne);
            if (ne) {
                got = 2;
            } else {
                double H[4];
                fullhes(asl, H, 2, 0, nullptr, nullptr);
                if (eval_error(asl)) got = 3;
            }
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.phase) << eval_errmsg(asl);
        if (c.phase) {
            EXPECT_NE(std::string(eval_errmsg(asl)).find(c.says), std::string::npos) << eval_errmsg(asl);
            EXPECT_EQ(err, std::string(eval_errmsg(asl)) + "\n") << "one line on stderr";
            EXPECT_NE(err.find("objective 1"), std::string::npos) << err;
            const char* phase = c.phase == 1 ? "the value" : c.phase == 2 ? "the gradient" : "the Hessian";
            EXPECT_NE(err.find(phase), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// log(x0) - x1 and sqrt(x1) x0: constraint 2 fails in its derivative at x1 = 0.
Model two_constraints() {
    Model m;
    m.nv = 2;
    m.cons = {"log v0", "mul sqrt v1 v0"};
    m.clin = {{{1, -1}}, {}};
    m.obj = "mul v0 v1";
    return m;
}

void expect_good_jacobian(ASL* asl) {
    double x[2] = {2, 4}, J[4];
    fint ne = 0;
    jacval(asl, x, J, &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    EXPECT_FALSE(eval_error(asl));
    // Column-major entry order: (0,0) (1,0) (0,1) (1,1).
    EXPECT_DOUBLE_EQ(J[0], 0.5);
    EXPECT_DOUBLE_EQ(J[1], 2.0);
    EXPECT_DOUBLE_EQ(J[2], -1.0);
    EXPECT_DOUBLE_EQ(J[3], 0.5);
}

TEST(EvalErrors, NerrorReturnsAndTheRecordStaysUsable) {
    Loaded L(two_constraints());
    ASL* asl = L.asl;
    double bad[2] = {2, 0}, J[4];
    fint ne = 0;
    testing::internal::CaptureStderr();
    jacval(asl, bad, J, &ne);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(ne, 0);
    EXPECT_TRUE(eval_error(asl));
    EXPECT_NE(err.find("constraint 2"), std::string::npos) << err;
    EXPECT_NE(err.find("sqrt"), std::string::npos) << err;
    EXPECT_NE(err.find("Jacobian"), std::string::npos) << err;
    EXPECT_TRUE(std::isnan(J[0]));
    expect_good_jacobian(asl);
    // Values at the failing point are fine (the error is in a derivative).
    double c[2];
    conval(asl, bad, c, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_DOUBLE_EQ(c[0], std::log(2.0));
    EXPECT_DOUBLE_EQ(c[1], 0.0);
}

TEST(EvalErrors, LongJumpLandsAndTheNextCallSucceeds) {
    Loaded L(two_constraints());
    ASL* asl = L.asl;
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    // Each failing operation, with nerror null or negative.
    for (int which = 0; which < 6; ++which) {
        SCOPED_TRACE(which);
        volatile int jumped = 0;
        testing::internal::CaptureStderr();
        if (setjmp(jb.jb) == 0) {
            double bad[2] = {-1, 0}, out[4];
            fint neg = -1;
            switch (which) {
            case 0: objval(asl, 0, bad, nullptr); break;  // fine: x0 x1
            case 1: conval(asl, bad, out, &neg); break;
            case 2: jacval(asl, bad, out, nullptr); break;
            case 3: {
                double b2[2] = {2, 0};
                jacval(asl, b2, out, nullptr);
                break;
            }
            case 4:
            case 5: {
                // Values are fine at (2, 0), so it becomes the current point;
                // the Hessian there needs sqrt'(0).
                double b2[2] = {2, 0}, c[2], y[2] = {1, 1}, H[8];
                conval(asl, b2, c, nullptr);
                if (which == 4) {
                    fullhes(asl, out, 2, 0, nullptr, y);
                } else {
                    sphsetup(asl, 0, 0, 1, 0);
                    sphes(asl, H, 0, nullptr, y);
                }
                break;
            }
            }
        } else {
            jumped = 1;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(jumped, which == 0 ? 0 : 1) << err;
        if (which) {
            EXPECT_EQ(err, std::string(eval_errmsg(asl)) + "\n");
        }
        expect_good_jacobian(asl);
    }
    // A Hessian at a good point after all that.
    double y[2] = {1, 1}, H[4];
    fullhes(asl, H, 2, 0, nullptr, y);
    EXPECT_FALSE(eval_error(asl));
    // At (2, 4): d2/dx0^2 of log(x0) = -1/4; d2 of sqrt(x1) x0: (0,1) 1/(2 sqrt(x1)) = 0.25,
    // (1,1) -x0/(4 x1^1.5) = -1/16; objective x0 x1: (0,1) 1.
    EXPECT_DOUBLE_EQ(H[0], -0.25);
    EXPECT_DOUBLE_EQ(H[1], 1.25);
    EXPECT_DOUBLE_EQ(H[2], 1.25);
    EXPECT_DOUBLE_EQ(H[3], -1.0 / 16);
    asl->err_jmp1 = nullptr;
}

TEST(EvalErrors, WithoutEitherTheResultsAreNaN) {
    Loaded L(two_constraints());
    ASL* asl = L.asl;
    double bad[2] = {-1, 1}, c[2];
    testing::internal::CaptureStderr();
    conval(asl, bad, c, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(eval_error(asl));
    EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]));
    double good[2] = {1, 1};
    conval(asl, good, c, nullptr);
    EXPECT_FALSE(eval_error(asl)) << "reset by the next call";
    EXPECT_EQ(c[0], -1.0);
    EXPECT_EQ(c[1], 1.0);
}

// With eval_quiet the diagnostic is only recorded: nothing on stderr, the
// same words in eval_errmsg, the same contract otherwise.
TEST(EvalErrors, QuietRecordsWithoutPrinting) {
    Loaded L(two_constraints());
    ASL* asl = L.asl;
    double bad[2] = {2, 0}, J[4];
    fint ne = 0;
    testing::internal::CaptureStderr();
    jacval(asl, bad, J, &ne);
    const std::string loud = eval_errmsg(asl);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), loud + "\n");
    asl->eval_quiet = 1;
    ne = 0;
    testing::internal::CaptureStderr();
    jacval(asl, bad, J, &ne);
    double y[2] = {1, 1}, H[4];
    fullhes(asl, H, 2, 0, nullptr, y);  // at (2, 0): sqrt'(0) fails again
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(ne, 0);
    EXPECT_TRUE(eval_error(asl));
    EXPECT_NE(std::string(eval_errmsg(asl)).find("Hessian"), std::string::npos) << eval_errmsg(asl);
    EXPECT_EQ(loud.find("Jacobian") != std::string::npos, true) << loud;
}

// xknown makes x the current point without evaluating: a Hessian that
// follows is taken there, also where the functions cannot be evaluated.
TEST(EvalErrors, XknownSetsThePointOnly) {
    Loaded L(two_constraints());
    ASL* asl = L.asl;
    double good[2] = {2, 4}, c[2], y[2] = {1, 1}, H[4], Href[4];
    conval(asl, good, c, nullptr);
    fullhes(asl, Href, 2, 0, nullptr, y);
    double other[2] = {3, 9};
    conval(asl, other, c, nullptr);
    xknown(asl, good);
    fullhes(asl, H, 2, 0, nullptr, y);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(H[k], Href[k]) << k;
    double bad[2] = {-1, 1};
    testing::internal::CaptureStderr();
    xknown(asl, bad);
    EXPECT_FALSE(eval_error(asl));
    fullhes(asl, H, 2, 0, nullptr, y);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(eval_error(asl)) << "log(-1) fails in the Hessian at the point xknown gave";
}

// A defined variable's derivative failure is reported when the gradient
// is asked for, naming the user; its value failure only where it is used.
TEST(EvalErrors, DefinedVariables) {
    Model m;
    m.nv = 2;
    m.dvs = {{2, {}, "sqrt v0"}, {3, {}, "log v0"}};
    m.cons = {"add v2 v1", "ifthen gt v1 n0 v3 n5"};
    m.obj = "v2";
    Loaded L(m);
    ASL* asl = L.asl;
    fint ne = 0;
    double x[2] = {0, 0}, c[2], g[2];
    EXPECT_EQ(objval(asl, 0, x, &ne), 0.0);
    EXPECT_EQ(ne, 0);
    conval(asl, x, c, &ne);  // log(0) in v3 is not needed: x1 > 0 is false
    EXPECT_EQ(ne, 0) << eval_errmsg(asl);
    EXPECT_EQ(c[1], 5.0);
    testing::internal::CaptureStderr();
    objgrd(asl, 0, x, g, &ne);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(ne, 0);
    EXPECT_NE(err.find("defined variable 2"), std::string::npos) << err;
    EXPECT_NE(err.find("sqrt"), std::string::npos) << err;
    double x2[2] = {0.25, 1};
    testing::internal::CaptureStderr();
    conval(asl, x2, c, &ne);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ne, 0) << err;
    EXPECT_DOUBLE_EQ(c[1], std::log(0.25));
    double x3[2] = {-1, 1};
    testing::internal::CaptureStderr();
    conval(asl, x3, c, &ne);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(ne, 0);
    EXPECT_NE(err.find("constraint 1, defined variable 2: cannot evaluate sqrt(-1)"), std::string::npos) << err;
}

// A long sum the model repeats is computed once, as a defined variable of
// the engine's own; a failure in a defined variable it reads is still the
// failure of every function that reads the sum, placed in that variable.
TEST(EvalErrors, FailureUnderARepeatedSum) {
    const std::string S = "sum 8 n1 v0 v1 v2 v1 v0 v2 v1 ";
    Model m;
    m.nv = 2;
    m.dvs = {{2, {}, "log v0"}};
    m.cons = {"div v0 " + S, "div v1 " + S};
    m.obj = "sin " + S;
    Loaded L(m);
    ASL* asl = L.asl;
    fint ne = 0;
    double x[2] = {2, 1}, c[2];
    conval(asl, x, c, &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    const double s = 1 + 2 * 2 + 3 * 1 + 2 * std::log(2.0);
    EXPECT_DOUBLE_EQ(c[0], 2 / s);
    EXPECT_DOUBLE_EQ(c[1], 1 / s);
    double x2[2] = {-1, 1};
    for (int f = 0; f < 2; ++f) {
        testing::internal::CaptureStderr();
        if (f == 0)
            conval(asl, x2, c, &ne);
        else
            objval(asl, 0, x2, &ne);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(ne, 0);
        EXPECT_NE(err.find(std::string(f == 0 ? "constraint 1" : "objective 1") + ", defined variable 2: cannot evaluate log(-1)"),
                  std::string::npos)
            << err;
    }
}

// Defined variables side by side and constraints without if-then-else parts
// run as one pass each; a failure in such a pass is still placed in the
// defined variable and the constraint it belongs to.
TEST(EvalErrors, FailuresInsidePassesOverManyFunctions) {
    Model m;
    m.nv = 3;
    m.dvs = {{3, {}, "sqrt v0"}, {4, {}, "log v1"}, {5, {{2, 2.0}}, "add v3 v4"}};
    m.cons = {"mul v2 v2", "add v5 v2", "mul v3 v2", "log v2"};
    m.obj = "v5";
    Loaded L(m);
    ASL* asl = L.asl;
    fint ne = 0;
    double x[3] = {4, 1, 0.5}, c[4];
    conval(asl, x, c, &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    const double v5 = 2 + 0 + 2 * 0.5;
    EXPECT_DOUBLE_EQ(c[0], 0.25);
    EXPECT_DOUBLE_EQ(c[1], v5 + 0.5);
    EXPECT_DOUBLE_EQ(c[2], 1.0);
    EXPECT_DOUBLE_EQ(c[3], std::log(0.5));
    std::vector<double> J(static_cast<size_t>(asl->nzc));
    jacval(asl, x, J.data(), &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    auto jac = [&](int i, int j) {
        for (cgrad* p = asl->Cgrad[i]; p; p = p->next)
            if (p->varno == j) return J[size_t(p->goff)];
        return double(NAN);
    };
    EXPECT_DOUBLE_EQ(jac(0, 2), 1.0);
    EXPECT_DOUBLE_EQ(jac(1, 0), 0.25);  // d sqrt(x0) = 1 / (2 sqrt 4)
    EXPECT_DOUBLE_EQ(jac(1, 1), 1.0);
    EXPECT_DOUBLE_EQ(jac(1, 2), 3.0);
    EXPECT_DOUBLE_EQ(jac(2, 0), 0.125);
    EXPECT_DOUBLE_EQ(jac(3, 2), 2.0);

    struct Case {
        double x0, x1, x2;
        const char* conval_says;
        const char* jacval_says;
    } cases[] = {
        {4, 0, 0.5, "constraint 2, defined variable 4: cannot evaluate log(0)",
         "constraint 2, defined variable 4: cannot evaluate log(0)"},
        {-1, 1, 0.5, "constraint 2, defined variable 3: cannot evaluate sqrt(-1)",
         "constraint 2, defined variable 3: cannot evaluate sqrt(-1)"},
        {4, 1, 0, "constraint 4: cannot evaluate log(0)", "constraint 4: cannot evaluate log(0)"},
        {0, 1, 0.5, nullptr, "constraint 2, defined variable 3: the derivative of sqrt is undefined"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.x0) + ", " + std::to_string(k.x1) + ", " + std::to_string(k.x2));
        double y[3] = {k.x0, k.x1, k.x2};
        testing::internal::CaptureStderr();
        conval(asl, y, c, &ne);
        std::string err = testing::internal::GetCapturedStderr();
        if (k.conval_says) {
            EXPECT_NE(ne, 0);
            EXPECT_NE(err.find(k.conval_says), std::string::npos) << err;
            EXPECT_TRUE(std::isnan(c[0]));
        } else {
            EXPECT_EQ(ne, 0) << err;
        }
        testing::internal::CaptureStderr();
        jacval(asl, y, J.data(), &ne);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(ne, 0);
        EXPECT_NE(err.find(k.jacval_says), std::string::npos) << err;
        EXPECT_TRUE(std::isnan(J[0]));
    }
    // And the record works on: the first point again.
    jacval(asl, x, J.data(), &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_DOUBLE_EQ(jac(1, 2), 3.0);
    conval(asl, x, c, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_DOUBLE_EQ(c[1], v5 + 0.5);
}

TEST(EvalErrors, ObjectiveNumbers) {
    Loaded L(two_constraints());
    ASL* asl = L.asl;
    double x[2] = {1, 1}, g[2], H[4];
    fint ne = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(objval(asl, 1, x, &ne)));
    EXPECT_NE(ne, 0);
    objgrd(asl, -1, x, g, &ne);
    EXPECT_NE(ne, 0);
    EXPECT_EQ(sphsetup(asl, 3, 1, 1, 0), 0);
    EXPECT_TRUE(eval_error(asl));
    EXPECT_EQ(asl->sputinfo, nullptr);
    fullhes(asl, H, 2, 7, nullptr, nullptr);
    EXPECT_TRUE(eval_error(asl));
    EXPECT_EQ(sphsetup(asl, 0, 0, 0, 2), 0) << "uptri 2 is refused";
    EXPECT_TRUE(eval_error(asl));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("objective 1 does not exist"), std::string::npos) << err;
    EXPECT_EQ(objval(asl, 0, x, &ne), 1.0);
    EXPECT_EQ(ne, 0);
}

TEST(EvalErrors, ProblemWithoutObjective) {
    Model m;
    m.nv = 2;
    m.has_obj = false;
    m.cons = {"mul v0 v1"};
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_EQ(asl->n_obj, 0);
    double x[2] = {2, 3}, g[2] = {7, 7}, H[4];
    fint ne = 0;
    EXPECT_EQ(objval(asl, 0, x, &ne), 0.0);
    EXPECT_EQ(ne, 0);
    objgrd(asl, 0, x, g, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_EQ(g[0], 0.0);
    EXPECT_EQ(g[1], 0.0);
    double y = 2;
    fullhes(asl, H, 2, 0, nullptr, &y);
    EXPECT_FALSE(eval_error(asl));
    EXPECT_EQ(H[1], 2.0);
    EXPECT_EQ(sphsetup(asl, 0, 0, 1, 0), 2);
    double Hs[2];
    sphes(asl, Hs, 0, nullptr, &y);
    EXPECT_FALSE(eval_error(asl));
    EXPECT_EQ(Hs[0], 2.0);
    EXPECT_EQ(Hs[1], 2.0);
    sphes(asl, Hs, 0, nullptr, nullptr);  // no term at all
    EXPECT_FALSE(eval_error(asl));
    EXPECT_EQ(Hs[0], 0.0);
}

TEST(EvalErrors, SphesDisagreeingWithSphsetup) {
    Loaded L(two_constraints());
    ASL* asl = L.asl;
    double y[2] = {1, 1}, H[8], x[2] = {1, 1}, c[2];
    conval(asl, x, c, nullptr);
    fint nnz = sphsetup(asl, 0, 0, 0, 0);  // objective only
    EXPECT_EQ(nnz, 2);
    testing::internal::CaptureStderr();
    sphes(asl, H, 0, nullptr, y);  // asks for the constraints too
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(eval_error(asl));
    EXPECT_NE(err.find("sphes"), std::string::npos) << err;
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    volatile int jumped = 0;
    testing::internal::CaptureStderr();
    if (setjmp(jb.jb) == 0)
        sphes(asl, H, 0, nullptr, y);
    else
        jumped = 1;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(jumped, 1);
    asl->err_jmp1 = nullptr;
    // Asking for fewer terms than were set up is fine.
    nnz = sphsetup(asl, -1, 1, 1, 0);
    sphes(asl, H, 0, nullptr, nullptr);
    EXPECT_FALSE(eval_error(asl)) << eval_errmsg(asl);
    sphes(asl, H, 0, nullptr, y);
    EXPECT_FALSE(eval_error(asl)) << eval_errmsg(asl);
}

}  // namespace
