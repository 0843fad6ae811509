// Second derivatives at points where intermediates over- or underflow but
// the Hessian does not: huge coordinates (1e150 .. 1e300), quotients by
// huge or tiny divisors, atan2 of huge and tiny arguments, asinh and acosh
// of huge ones. fullhes, sphes and
// hvcomp against hand-derived formulas evaluated in long double (whose
// exponent range holds every intermediate), and against central
// differences of the gradient. The ASL (gjh_asl_json) agrees on the
// quotients and products, and gives NaN for atan2 at every point here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "eval_testutil.h"

namespace {

using evtest::Dv;
using evtest::Loaded;
using evtest::Model;
using LD = long double;
// Gradient and dense Hessian (column-major, nv x nv) at x.
using Ref = std::function<void(const LD* x, LD* g, LD* H)>;

struct RangeCase {
    const char* name;
    int nv;
    const char* expr;  // the objective, and constraint 0
    std::vector<Dv> dvs;
    std::vector<std::vector<double>> at;
    Ref ref;
};

// x0 / (1 + x1^2)
void ref_ratio_square(const LD* x, LD* g, LD* H) {
    const LD y = 1 + x[1] * x[1];
    g[0] = 1 / y;
    g[1] = -2 * x[0] * x[1] / (y * y);
    H[0] = 0;
    H[1] = H[2] = -2 * x[1] / (y * y);
    H[3] = x[0] * (6 * x[1] * x[1] - 2) / (y * y * y);
}

// s atan2(x0, x1)
Ref atan2_ref(LD s) {
    return [s](const LD* x, LD* g, LD* H) {
        const LD q = x[0] * x[0] + x[1] * x[1];
        g[0] = s * x[1] / q;
        g[1] = -s * x[0] / q;
        H[0] = -s * 2 * x[0] * x[1] / (q * q);
        H[1] = H[2] = s * (x[0] * x[0] - x[1] * x[1]) / (q * q);
        H[3] = s * 2 * x[0] * x[1] / (q * q);
    };
}

const std::vector<RangeCase>& range_cases() {
    static const std::vector<RangeCase> c = {
        // The square overflows to inf, the quotient's partials are 0; the
        // square's partial pushed twice is 4e400 against an adjoint of 0.
        {"x0 / (1 + x1^2)", 2, "div v0 add n1 pow v1 n2", {}, {{0.5, 1e200}, {-3, 1e300}, {1e300, -1e300}}, ref_ratio_square},
        {"x0 / (1 + x1 x1)", 2, "div v0 add n1 mul v1 v1", {}, {{0.5, 1e200}, {1e300, 1e300}}, ref_ratio_square},
        {"x0 / (1 + v2), v2 = x1 x1", 2, "div v0 add n1 v2", {Dv{2, {}, "mul v1 v1"}}, {{0.5, 1e200}, {-2, 1e300}},
         ref_ratio_square},
        // A product's partial squared (x2^2 = 1e400) against a second-order
        // adjoint that stays 0, the branch that would add to it not taken
        // (the shape of ampl-asl/dvif1.nl).
        {"v3 + v4 x0 + (if x0 > 1e300 then v4^2), v3 = x0 x1, v4 = x2 x1", 3,
         "sum 3 v3 mul v4 v0 ifthen gt v0 n1e300 pow v4 n2 n0", {Dv{3, {}, "mul v0 v1"}, Dv{4, {}, "mul v2 v1"}},
         {{1, 1e-100, 1e200}, {-2, 3e-150, 1e250}},
         [](const LD* x, LD* g, LD* H) {
             g[0] = x[1] + x[1] * x[2];
             g[1] = x[0] + x[0] * x[2];
             g[2] = x[0] * x[1];
             H[0] = H[4] = H[8] = 0;
             H[1] = H[3] = 1 + x[2];
             H[2] = H[6] = x[1];
             H[5] = H[7] = x[0];
         }},
        {"x0 / (x1 x2)", 3, "div v0 mul v1 v2", {}, {{1, 1e200, -1e200}, {1e300, 1e300, 1e300}},
         [](const LD* x, LD* g, LD* H) {
             const LD a = x[0], b = x[1], c = x[2];
             g[0] = 1 / (b * c);
             g[1] = -a / (b * b * c);
             g[2] = -a / (b * c * c);
             H[0] = 0;
             H[1] = H[3] = -1 / (b * b * c);
             H[2] = H[6] = -1 / (b * c * c);
             H[4] = 2 * a / (b * b * b * c);
             H[5] = H[7] = a / (b * b * c * c);
             H[8] = 2 * a / (b * c * c * c);
         }},
        // Finite, nonzero entries: the product's partial squared (1e400)
        // times log's second partial (-1e-200) is -1e200.
        {"log(x0 x1)", 2, "log mul v0 v1", {}, {{1e-100, 1e200}, {3e-150, 2e250}},
         [](const LD* x, LD* g, LD* H) {
             g[0] = 1 / x[0];
             g[1] = 1 / x[1];
             H[0] = -1 / (x[0] * x[0]);
             H[1] = H[2] = 0;
             H[3] = -1 / (x[1] * x[1]);
         }},
        // x1^2 overflows (1e320) where 1/x1^2 and 2 x0/x1^3 do not; x0^2
        // underflows (1e-400) where 2e-300/x0^3 does not.
        {"x0 / x1", 2, "div v0 v1", {}, {{1e300, 1e160}, {-1e300, 3e155}},
         [](const LD* x, LD* g, LD* H) {
             g[0] = 1 / x[1];
             g[1] = -x[0] / (x[1] * x[1]);
             H[0] = 0;
             H[1] = H[2] = -1 / (x[1] * x[1]);
             H[3] = 2 * x[0] / (x[1] * x[1] * x[1]);
         }},
        {"1e-300 / x0", 1, "div n1e-300 v0", {}, {{1e-200}, {-3e-180}},
         [](const LD* x, LD* g, LD* H) {
             g[0] = -1e-300L / (x[0] * x[0]);
             H[0] = 2e-300L / (x[0] * x[0] * x[0]);
         }},
        // Linear: the quotient's cross partial (-1e400) meets no tangent.
        {"x0 / 1e-200", 1, "div v0 n1e-200", {}, {{3}, {-1e100}},
         [](const LD*, LD* g, LD* H) {
             g[0] = 1e200L;
             H[0] = 0;
         }},
        // x^2 + y^2 overflows (the derivatives are about 1e-300 and 0) or
        // underflows, or its square does.
        {"atan2(x0, x1)", 2, "atan2 v0 v1", {},
         {{1e300, 2e300}, {-1e300, 2e300}, {1e300, -1e308}, {2, 1e300}, {1e-150, 3e-150}, {-5e-154, 2e-160}},
         atan2_ref(1)},
        // 1 + x^2 and x^2 - 1 overflow; the partials are about 1/|x|.
        {"asinh(x0)", 1, "asinh v0", {}, {{1e200}, {-3e250}, {2e154}},
         [](const LD* x, LD* g, LD* H) {
             g[0] = 1 / std::sqrt(1 + x[0] * x[0]);
             H[0] = -x[0] * g[0] * g[0] * g[0];
         }},
        {"acosh(x0)", 1, "acosh v0", {}, {{1e200}, {3e250}, {2e154}},
         [](const LD* x, LD* g, LD* H) {
             g[0] = 1 / std::sqrt(x[0] * x[0] - 1);
             H[0] = -x[0] * g[0] * g[0] * g[0];
         }},
        // The same scaled up, so that the second derivatives are ordinary
        // numbers (about 1e-11).
        {"1e300 atan2(x0, x1)", 2, "mul n1e300 atan2 v0 v1", {}, {{6e154, -8e154}, {-1.5e155, 1e155}},
         atan2_ref(1e300L)},
    };
    return c;
}

// a agrees with the reference r (rounded to double) to rel, where either is
// above the absolute floor.
bool agrees(double a, LD r, double rel = 1e-9, double floor = 1e-300) {
    const double b = double(r);
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    return std::fabs(a - b) <= floor + rel * std::max(std::fabs(a), std::fabs(b));
}

void check_point(ASL* asl, const RangeCase& c, const std::vector<double>& x) {
    const int n = c.nv;
    const size_t N = size_t(n);
    std::vector<LD> xl(x.begin(), x.end()), gr(N), Hr(N * N);
    c.ref(xl.data(), gr.data(), Hr.data());
    std::vector<double> xv(x);
    fint ne = 0;
    const double f = objval(asl, 0, xv.data(), &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    ASSERT_TRUE(std::isfinite(f));
    std::vector<double> g(N);
    objgrd(asl, 0, xv.data(), g.data(), &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    for (size_t j = 0; j < N; ++j) EXPECT_TRUE(agrees(g[j], gr[j], 1e-12)) << "gradient " << j << ": " << g[j] << " vs " << double(gr[j]);
    double con = 0;
    conval(asl, xv.data(), &con, &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);

    // The objective alone (weight 1), then objective and constraint with
    // weights 0.5 and 2: the reference times 1 and 2.5.
    for (int lagr = 0; lagr < 2; ++lagr) {
        const double scale = lagr ? 2.5 : 1.0;
        double ow[1] = {0.5}, y[1] = {2};
        real* owp = lagr ? ow : nullptr;
        real* yp = lagr ? y : nullptr;
        const std::string tag = lagr ? "objective and constraint: " : "objective: ";
        std::vector<double> F(N * N, -9.0);
        fullhes(asl, F.data(), n, lagr ? -1 : 0, owp, yp);
        ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
        for (size_t k = 0; k < N * N; ++k)
            EXPECT_TRUE(agrees(F[k], scale * Hr[k])) << tag << "fullhes (" << k % N << "," << k / N << ") = " << F[k] << " vs "
                                                   << double(scale * Hr[k]);
        const fint nnz = sphsetup(asl, lagr ? -1 : 0, lagr, lagr, 0);
        std::vector<double> S(size_t(nnz) + 1, -9.0);
        sphes(asl, S.data(), lagr ? -1 : 0, owp, yp);
        ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
        std::vector<double> D = evtest::sparse_to_dense(asl, S);
        for (size_t k = 0; k < N * N; ++k)
            EXPECT_TRUE(agrees(D[k], scale * Hr[k])) << tag << "sphes (" << k % N << "," << k / N << ") = " << D[k] << " vs "
                                                   << double(scale * Hr[k]);
        // hvcomp along each unit vector (a column) and along all ones. Its
        // adjoints' tangents are numbers of their own, which can underflow
        // where the products of sphes do not (-x0/y^2 times x1 in log(x0 x1)
        // at x0 = 3e-150): checked to the scale of the row.
        for (size_t d = 0; d <= N; ++d) {
            std::vector<double> p(N, d == N ? 1.0 : 0.0), hv(N, -9.0);
            if (d < N) p[d] = 1;
            hvcomp(asl, hv.data(), p.data(), lagr ? -1 : 0, owp, yp);
            ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
            for (size_t i = 0; i < N; ++i) {
                LD r = 0, row = 0;
                for (size_t j = 0; j < N; ++j) {
                    r += Hr[i + j * N] * LD(p[j]);
                    row = std::max(row, std::fabs(scale * Hr[i + j * N]));
                }
                EXPECT_TRUE(agrees(hv[i], scale * r, 1e-9, 1e-300 + 1e-9 * double(row))) << tag << "hvcomp along " << (d == N ? "ones" : "e" + std::to_string(d))
                                                      << ", entry " << i << ": " << hv[i] << " vs " << double(scale * r);
            }
        }
    }

    // Central differences of the gradient, relative to each column's largest entry.
    for (size_t j = 0; j < N; ++j) {
        const double h = 1e-5 * std::fabs(x[j]);
        std::vector<double> xp(x), xm(x), gp(N), gm(N);
        xp[j] += h;
        xm[j] -= h;
        objgrd(asl, 0, xp.data(), gp.data(), &ne);
        objgrd(asl, 0, xm.data(), gm.data(), &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        LD col = 0;
        for (size_t i = 0; i < N; ++i) col = std::max(col, std::fabs(Hr[i + j * N]));
        for (size_t i = 0; i < N; ++i) {
            const double cd = (gp[i] - gm[i]) / (2 * h);
            EXPECT_LE(std::fabs(cd - double(Hr[i + j * N])), 1e-300 + 1e-6 * double(col))
                << "central difference (" << i << "," << j << ") = " << cd << " vs " << double(Hr[i + j * N]);
        }
    }
}

TEST(HessianRange, HugeAndTinyIntermediates) {
    if (std::numeric_limits<LD>::max_exponent10 < 2000) GTEST_SKIP() << "long double cannot hold the references";
    for (const RangeCase& c : range_cases()) {
        Model m;
        m.nv = c.nv;
        m.obj = c.expr;
        m.cons = {c.expr};
        m.dvs = c.dvs;
        Loaded L(m);
        ASSERT_NE(L.asl, nullptr);
        for (const std::vector<double>& x : c.at) {
            std::ostringstream at;
            for (double v : x) at << ' ' << v;
            SCOPED_TRACE(std::string(c.name) + " at" + at.str());
            check_point(L.asl, c, x);
        }
    }
}

}  // namespace
