// Defined variables: shared by several constraints, nested, with linear
// terms; the nested affine-tree case the ASL gets wrong; and the current
// point that every first-order call sets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "eval_testutil.h"

namespace {

using evtest::Loaded;
using evtest::Model;
using evtest::near;

// Jacobian in a dense n_con x n_var array (row-major).
std::vector<double> dense_jacobian(ASL* asl, std::vector<double> x) {
    std::vector<double> J(size_t(asl->nzc) + 1), D(size_t(asl->n_con) * size_t(asl->n_var), 0.0);
    fint ne = 0;
    jacval(asl, x.data(), J.data(), &ne);
    EXPECT_EQ(ne, 0) << eval_errmsg(asl);
    for (int i = 0; i < asl->n_con; ++i)
        for (const cgrad* c = asl->Cgrad[i]; c; c = c->next) D[size_t(i) * size_t(asl->n_var) + size_t(c->varno)] = J[size_t(c->goff)];
    return D;
}

// The Jacobian against central differences of the constraint values.
void check_jacobian(ASL* asl, const std::vector<double>& x) {
    int n = asl->n_var, m = asl->n_con;
    std::vector<double> D = dense_jacobian(asl, x);
    for (int j = 0; j < n; ++j) {
        std::vector<double> xp(x), xm(x), cp(static_cast<size_t>(m)), cm(static_cast<size_t>(m));
        double h = 1e-6 * std::max(1.0, std::fabs(x[size_t(j)]));
        xp[size_t(j)] += h;
        xm[size_t(j)] -= h;
        fint ne = 0;
        conval(asl, xp.data(), cp.data(), &ne);
        conval(asl, xm.data(), cm.data(), &ne);
        for (int i = 0; i < m; ++i) {
            double cd = (cp[size_t(i)] - cm[size_t(i)]) / (2 * h);
            EXPECT_TRUE(near(D[size_t(i) * size_t(n) + size_t(j)], cd, 1e-7, 1e-8))
                << "dc" << i << "/dx" << j << " = " << D[size_t(i) * size_t(n) + size_t(j)] << ", differences " << cd;
        }
    }
}

// The smallest model of the ASL's nested-affine-tree defect: V3 = -2.37 + x0
// as a tree, V4 = V3 + V3^2, C0 = V4; at x0 = 0.3 the ASL reports -4.14.
TEST(DefinedVariables, NestedAffineTree) {
    struct Case {
        const char* v4;
        double want;  // dC0/dx0 at x0 = 0.3
    } cases[] = {
        {"add v3 pow v3 n2", 1 + 2 * (0.3 - 2.37)},
        {"add v3 sin v0", 1 + std::cos(0.3)},
        {"sub add mul n-1.152 v0 v3 acos mul n0.9 tanh v3",
         -1.152 + 1 + 0.9 * (1 - std::tanh(0.3 - 2.37) * std::tanh(0.3 - 2.37)) /
                          std::sqrt(1 - 0.81 * std::tanh(0.3 - 2.37) * std::tanh(0.3 - 2.37))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v4);
        Model m;
        m.nv = 3;
        m.dvs = {{3, {}, "add n-2.37 v0"}, {4, {}, c.v4}};
        m.cons = {"v4"};
        Loaded L(m);
        ASL* asl = L.asl;
        ASSERT_NE(asl, nullptr);
        std::vector<double> x = {0.3, 0, 0};
        std::vector<double> D = dense_jacobian(asl, x);
        EXPECT_TRUE(near(D[0], c.want, 1e-13)) << D[0] << " vs " << c.want;
        check_jacobian(asl, x);
    }
    // And its second derivative: d2/dx0^2 (V3 + V3^2) = 2.
    Model m;
    m.nv = 3;
    m.dvs = {{3, {}, "add n-2.37 v0"}, {4, {}, "add v3 pow v3 n2"}};
    m.cons = {"v4"};
    Loaded L(m);
    double x[3] = {0.3, 0, 0}, c[1], H[9], y = 1;
    fint ne = 0;
    conval(L.asl, x, c, &ne);
    EXPECT_DOUBLE_EQ(c[0], -2.07 + 2.07 * 2.07);
    fullhes(L.asl, H, 3, 0, nullptr, &y);
    EXPECT_DOUBLE_EQ(H[0], 2.0);
}

// A defined variable that reads one of a higher index, whose V segment the
// file writes first: v5 = x0 + x1 (and 3 x3), v4 = v5 x2, C0 = v4 + v5^2.
TEST(DefinedVariables, ReadsOneOfHigherIndex) {
    Model m;
    m.nv = 4;
    m.dvs = {{5, {{3, 3}}, "add v0 v1"}, {4, {}, "mul v5 v2"}};
    m.cons = {"add v4 pow v5 n2"};
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    std::vector<double> x = {0.3, -0.4, 0.5, 0.2};
    const double v5 = 0.3 - 0.4 + 0.6;
    double c = 0;
    fint ne = 0;
    conval(asl, x.data(), &c, &ne);
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    EXPECT_TRUE(near(c, v5 * 0.5 + v5 * v5)) << c;
    // dC0 = x2 dv5 + v5 e2 + 2 v5 dv5, dv5 = (1, 1, 0, 3).
    const double g5 = 0.5 + 2 * v5;
    const std::vector<double> want = {g5, g5, v5, 3 * g5};
    std::vector<double> D = dense_jacobian(asl, x);
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(near(D[size_t(j)], want[size_t(j)], 1e-14)) << j << ": " << D[size_t(j)];
    // d2C0 = dv5 e2' + e2 dv5' + 2 dv5 dv5'.
    double H[16], y = 1;
    fullhes(asl, H, 4, 0, nullptr, &y);
    const double dv5[4] = {1, 1, 0, 3};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double h = dv5[i] * (j == 2) + (i == 2) * dv5[j] + 2 * dv5[i] * dv5[j];
            EXPECT_TRUE(near(H[i + 4 * j], h, 1e-14)) << i << "," << j << ": " << H[i + 4 * j];
        }
}

// One defined variable with linear terms used by several constraints and
// the objective, another nested in it.
TEST(DefinedVariables, SharedAndNested) {
    Model m;
    m.nv = 4;
    m.dvs = {{4, {{3, 2}}, "add mul v0 v1 sin v2"},  // v4 = x0 x1 + sin x2 + 2 x3
             {5, {{0, 1}}, "mul v4 v4"}};           // v5 = v4^2 + x0
    m.cons = {"pow v4 n2", "mul v4 v0", "exp v5", "add v4 v5", "v4"};
    m.clin = {{}, {{1, 3}}, {}, {{2, -1}}, {{3, 1}}};
    m.obj = "add v5 mul v3 v4";
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    std::vector<double> x = {0.3, -0.4, 0.5, 0.2};
    double v4 = 0.3 * -0.4 + std::sin(0.5) + 0.4, v5 = v4 * v4 + 0.3;
    std::vector<double> c(5);
    fint ne = 0;
    conval(asl, x.data(), c.data(), &ne);
    ASSERT_EQ(ne, 0);
    EXPECT_TRUE(near(c[0], v4 * v4));
    EXPECT_TRUE(near(c[1], v4 * 0.3 + 3 * -0.4));
    EXPECT_TRUE(near(c[2], std::exp(v5)));
    EXPECT_TRUE(near(c[3], v4 + v5 - 0.5));
    EXPECT_TRUE(near(c[4], v4 + 0.2));
    EXPECT_TRUE(near(objval(asl, 0, x.data(), &ne), v5 + 0.2 * v4));
    // Gradients: dv4 = (x1, x0, cos x2, 2), dv5 = 2 v4 dv4 + e0.
    double dv4[4] = {-0.4, 0.3, std::cos(0.5), 2};
    std::vector<double> g(4);
    objgrd(asl, 0, x.data(), g.data(), &ne);
    for (int j = 0; j < 4; ++j) {
        double want = 2 * v4 * dv4[j] + (j == 0) + 0.2 * dv4[j] + (j == 3 ? v4 : 0);
        EXPECT_TRUE(near(g[size_t(j)], want)) << j;
    }
    std::vector<double> D = dense_jacobian(asl, x);
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(near(D[size_t(j)], 2 * v4 * dv4[j])) << "c0 " << j;
    check_jacobian(asl, x);
    check_jacobian(asl, {-1.1, 0.7, 2.5, -0.3});
}

// First-order calls set the point; the Hessian works where the last one was
// (the file's starting point before any).
TEST(CurrentPoint, EveryFirstOrderCallSetsIt) {
    Model m;
    m.nv = 2;
    m.obj = "mul pow v0 n3 v1";       // x0^3 x1: H00 = 6 x0 x1
    m.cons = {"mul v0 pow v1 n2"};    // x0 x1^2: H11 = 2 x0
    m.x0 = {1, 2};
    Loaded L(m);
    ASL* asl = L.asl;
    auto h = [&](double& h00, double& h11) {
        double H[4], y = 1;
        fullhes(asl, H, 2, 0, nullptr, &y);
        EXPECT_FALSE(eval_error(asl)) << eval_errmsg(asl);
        h00 = H[0];
        h11 = H[3];
    };
    double h00, h11;
    h(h00, h11);
    EXPECT_EQ(h00, 12.0) << "at X0";
    EXPECT_EQ(h11, 2.0);
    fint ne = 0;
    double xa[2] = {2, 3}, xb[2] = {-1, 4}, xc[2] = {0.5, 1}, xd[2] = {3, -2}, out[2];
    objval(asl, 0, xa, &ne);
    h(h00, h11);
    EXPECT_EQ(h00, 36.0);
    conval(asl, xb, out, &ne);
    h(h00, h11);
    EXPECT_EQ(h00, -24.0);
    EXPECT_EQ(h11, -2.0);
    objgrd(asl, 0, xc, out, &ne);
    h(h00, h11);
    EXPECT_EQ(h00, 3.0);
    jacval(asl, xd, out, &ne);
    h(h00, h11);
    EXPECT_EQ(h00, -36.0);
    // A point changed in place is a new point.
    xd[0] = 1;
    objval(asl, 0, xd, &ne);
    h(h00, h11);
    EXPECT_EQ(h00, -12.0);
    double fullh[4], y = 1;
    std::vector<double> sp(static_cast<size_t>(sphsetup(asl, 0, 0, 1, 0)));
    sphes(asl, sp.data(), 0, nullptr, &y);
    fullhes(asl, fullh, 2, 0, nullptr, &y);
    EXPECT_EQ(sp[0], fullh[0]);
}

// Values and gradients at alternating points stay right (nothing stale).
TEST(CurrentPoint, AlternatingPoints) {
    Model m;
    m.nv = 2;
    m.dvs = {{2, {}, "mul v0 v1"}};
    m.obj = "sin v2";
    m.cons = {"exp v2", "add v2 v0"};
    Loaded L(m);
    ASL* asl = L.asl;
    fint ne = 0;
    double pts[3][2] = {{0.1, 0.2}, {1.5, -0.5}, {0.1, 0.2}};
    for (int r = 0; r < 2; ++r)
        for (auto& p : pts) {
            double v = p[0] * p[1], g[2], c[2], J[4];
            EXPECT_DOUBLE_EQ(objval(asl, 0, p, &ne), std::sin(v));
            conval(asl, p, c, &ne);
            EXPECT_DOUBLE_EQ(c[0], std::exp(v));
            objgrd(asl, 0, p, g, &ne);
            EXPECT_DOUBLE_EQ(g[0], std::cos(v) * p[1]);
            EXPECT_DOUBLE_EQ(g[1], std::cos(v) * p[0]);
            jacval(asl, p, J, &ne);
            EXPECT_DOUBLE_EQ(J[0], std::exp(v) * p[1]);
            EXPECT_DOUBLE_EQ(J[1], p[1] + 1);
            EXPECT_DOUBLE_EQ(J[2], std::exp(v) * p[0]);
            EXPECT_DOUBLE_EQ(J[3], p[0]);
            objgrd(asl, 0, pts[1], g, &ne);  // a gradient elsewhere in between
        }
}

}  // namespace
