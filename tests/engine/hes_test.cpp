// Hessian of the Lagrangian: structure (against the ASL's on small models,
// recorded with gjh_asl_json), values against differences of gradients,
// fullhes against sphes, symmetry, uptri, weights, and a structure that
// never depends on the point or the multipliers.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "eval_testutil.h"

namespace {

using evtest::Dv;
using evtest::Loaded;
using evtest::Model;
using evtest::near;
using Pairs = std::set<std::pair<int, int>>;

// Upper-triangle entries of the current sphsetup structure.
Pairs structure(ASL* asl) {
    Pairs p;
    const SputInfo* s = asl->sputinfo;
    for (int j = 0; j < asl->n_var; ++j)
        for (fint k = s->hcolstarts[j]; k < s->hcolstarts[j + 1]; ++k)
            if (s->hrownos[k] <= j) p.insert({s->hrownos[k], j});
    return p;
}

// Gradient of the Lagrangian (objective weight w, multipliers y).
std::vector<double> lgrad(ASL* asl, std::vector<double> x, double w, const std::vector<double>& y) {
    int n = asl->n_var;
    std::vector<double> g(static_cast<size_t>(n), 0.0), go(static_cast<size_t>(n)), J(static_cast<size_t>(asl->nzc) + 1);
    fint ne = 0;
    if (asl->n_obj) {
        objgrd(asl, 0, x.data(), go.data(), &ne);
        for (int j = 0; j < n; ++j) g[size_t(j)] += w * go[size_t(j)];
    }
    if (asl->n_con) {
        jacval(asl, x.data(), J.data(), &ne);
        for (int i = 0; i < asl->n_con; ++i)
            for (const cgrad* c = asl->Cgrad[i]; c; c = c->next) g[size_t(c->varno)] += y[size_t(i)] * J[size_t(c->goff)];
    }
    EXPECT_EQ(ne, 0) << eval_errmsg(asl);
    return g;
}

// fullhes, sphes (both triangles and upper) and central differences of the
// gradient agree at x.
void check_values(ASL* asl, const std::vector<double>& x, double w, const std::vector<double>& y) {
    int n = asl->n_var;
    fint ne = 0;
    std::vector<double> xx(x);
    objval(asl, 0, xx.data(), &ne);  // the current point
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    std::vector<double> F(size_t(n) * size_t(n), -9.0);
    const real* yp = asl->n_con ? y.data() : nullptr;
    fullhes(asl, F.data(), n, 0, &w, const_cast<real*>(yp));
    ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_EQ(F[size_t(i + j * n)], F[size_t(j + i * n)]) << "symmetric " << i << "," << j;
    for (int uptri : {0, 1}) {
        fint nnz = sphsetup(asl, 0, 1, asl->n_con > 0, uptri);
        std::vector<double> H(size_t(nnz) + 1, -9.0);
        sphes(asl, H.data(), 0, &w, const_cast<real*>(yp));
        ASSERT_FALSE(eval_error(asl)) << eval_errmsg(asl);
        std::vector<double> D = evtest::sparse_to_dense(asl, H);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (uptri && i > j) continue;
                EXPECT_EQ(D[size_t(i + j * n)], F[size_t(i + j * n)]) << "sphes uptri " << uptri << " at " << i << "," << j;
            }
    }
    for (int j = 0; j < n; ++j) {
        double h = 1e-6 * std::max(1.0, std::fabs(x[size_t(j)]));
        std::vector<double> xp(x), xm(x);
        xp[size_t(j)] += h;
        xm[size_t(j)] -= h;
        std::vector<double> gp = lgrad(asl, xp, w, y), gm = lgrad(asl, xm, w, y);
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(near(F[size_t(i + j * n)], (gp[size_t(i)] - gm[size_t(i)]) / (2 * h), 1e-6, 1e-6))
                << "H(" << i << "," << j << ") = " << F[size_t(i + j * n)] << " vs " << (gp[size_t(i)] - gm[size_t(i)]) / (2 * h);
    }
}

struct StructCase {
    const char* name;
    Model m;
    Pairs asl;  // the ASL's structure, upper triangle
};

Model mk(int nv, const char* obj, std::vector<Dv> dvs = {}, std::vector<std::string> cons = {}) {
    Model m;
    m.nv = nv;
    m.obj = obj;
    m.dvs = std::move(dvs);
    m.cons = std::move(cons);
    return m;
}

// Structures reported by gjh_asl_json (ASL 20190605) for these models. A
// nonlinear defined variable brings a dense block over its variables;
// everything else is the exact pattern.
std::vector<StructCase> struct_cases() {
    return {
        {"product and square", mk(3, "add mul v0 v1 mul n3 pow v2 n2"), {{0, 1}, {2, 2}}},
        {"x0 x1 exp(x2)", mk(3, "mul mul v0 v1 exp v2"), {{0, 1}, {0, 2}, {1, 2}, {2, 2}}},
        {"linear dv in a product", mk(2, "mul v2 v1", {{2, {{0, 1}}, "n0"}}), {{0, 1}}},
        {"nonlinear dv in a product", mk(3, "mul v3 v2", {{3, {}, "mul v0 v1"}}), {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}}},
        {"if with a square", mk(2, "ifthen ge v0 n1 pow v1 n2 n0"), {{1, 1}}},
        {"dv with constant multiple", mk(3, "mul v3 v2", {{3, {{0, 2}}, "mul v1 n3"}}), {{0, 2}, {1, 2}}},
        {"dv of linear terms", mk(3, "mul v3 v2", {{3, {{0, 2}, {1, 3}}, "n0"}}), {{0, 2}, {1, 2}}},
        {"sum times x2", mk(3, "mul add v0 v1 v2"), {{0, 2}, {1, 2}}},
        {"dv sum times x2", mk(3, "mul v3 v2", {{3, {}, "add v0 v1"}}), {{0, 2}, {1, 2}}},
        {"dv with a linear term", mk(4, "mul v4 v3", {{4, {{2, 2}}, "mul v0 v1"}}),
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 3}}},
        {"dv used linearly", mk(3, "add v3 n0", {{3, {}, "mul v0 v1"}}), {{0, 0}, {0, 1}, {1, 1}}},
        {"nested dvs", mk(4, "add v5 n0", {{4, {}, "mul v0 v1"}, {5, {}, "mul v4 v2"}}),
         {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}}},
        {"dv only in a condition", mk(3, "ifthen ge v3 n1 pow v2 n2 n0", {{3, {}, "mul v0 v1"}}), {{2, 2}}},
        {"exp(x0) + x1 in a dv", mk(3, "mul v3 v2", {{3, {}, "add exp v0 v1"}}), {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}}},
        {"exp(x0) and a linear x1", mk(3, "mul v3 v2", {{3, {{1, 1}}, "exp v0"}}), {{0, 0}, {0, 1}, {0, 2}, {1, 2}}},
        {"dv used twice", mk(4, "add mul v4 v2 mul v4 v3", {{4, {}, "mul v0 v1"}}),
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}}},
        {"linear dv over a nonlinear one", mk(4, "mul v5 v3", {{4, {}, "mul v0 v1"}, {5, {}, "add v4 v2"}}),
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}}},
        {"nested dv with a linear term", mk(4, "mul v5 v3", {{4, {}, "mul v0 v1"}, {5, {{2, 1}}, "v4"}}),
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 3}}},
        {"dv in objective and constraint", mk(5, "add mul v5 v3 v4", {{5, {}, "mul v0 v1"}}, {"mul v4 v5"}),
         {{0, 0}, {0, 1}, {0, 3}, {0, 4}, {1, 1}, {1, 3}, {1, 4}}},
        {"if in a dv", mk(4, "mul v4 v3", {{4, {}, "ifthen ge v0 n1 v1 v2"}}), {{1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}}},
        {"abs in a dv", mk(4, "mul v4 v3", {{4, {}, "add abs v0 v1"}}), {{0, 0}, {0, 1}, {0, 3}, {1, 1}, {1, 3}}},
        {"max in a dv", mk(4, "mul v4 v3", {{4, {}, "max 2 v0 v1"}}), {{0, 0}, {0, 1}, {0, 3}, {1, 1}, {1, 3}}},
        {"constant if in a dv", mk(4, "mul v4 v3", {{4, {}, "ifthen ge v0 n1 n1 n2"}}), {}},
        {"scaled squares of sums with constants",
         mk(3, "sum 3 pow sum 3 mul n2 v0 n-0.7 mul n3 v1 n2 mul n0.64 pow sum 3 n6 mul n-2 v0 mul n0.5 v2 n2 neg mul v0 v2"),
         {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 2}}},
        {"constant if plus x1 in a dv", mk(4, "mul v4 v3", {{4, {}, "add ifthen ge v0 n1 n1 n2 v1"}}), {{1, 1}, {1, 3}}},
    };
}

TEST(Hessian, StructureAsTheAslHasIt) {
    for (StructCase& c : struct_cases()) {
        SCOPED_TRACE(c.name);
        Loaded L(c.m);
        ASL* asl = L.asl;
        ASSERT_NE(asl, nullptr);
        sphsetup(asl, 0, 0, asl->n_con > 0, 0);
        EXPECT_EQ(structure(asl), c.asl);
        std::vector<double> x(size_t(asl->n_var));
        for (size_t j = 0; j < x.size(); ++j) x[j] = 1.5 + j + 0.1 * double(j * j);
        check_values(asl, x, 1.0, std::vector<double>(size_t(asl->n_con), 1.0));
    }
}

// A model mixing shared defined variables, nesting, products and an if.
Model mixed() {
    Model m;
    m.nv = 5;
    m.dvs = {{5, {{3, 2}}, "add mul v0 v1 sin v2"},  // x0 x1 + sin x2 + 2 x3
             {6, {}, "mul v5 v5"},                   // v5^2
             {7, {{4, -1}}, "exp mul n0.1 v6"}};     // exp(0.1 v6) - x4
    m.cons = {"pow v5 n2", "mul v5 v0", "exp mul n0.2 v5", "add v7 ifthen gt v0 v1 mul v0 v4 pow v4 n3", "div v1 v6"};
    m.clin = {{{4, 1}}, {}, {{0, -1}}, {}, {}};
    m.obj = "add v6 mul v3 v7";
    m.olin = {{2, 0.5}};
    m.x0 = {0.3, -0.4, 0.5, 0.2, 0.1};
    return m;
}

TEST(Hessian, MixedModelAgainstDifferences) {
    Loaded L(mixed());
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    std::vector<double> y = {0.5, -1, 2, 0.25, 1.5};
    check_values(asl, {0.3, -0.4, 0.5, 0.2, 0.1}, 1.0, y);
    check_values(asl, {-0.7, 0.9, 1.5, -0.2, 0.4}, -2.0, y);  // the other branch of the if
    check_values(asl, {1.1, 0.2, -0.5, 0.7, -0.3}, 0.5, {0, 0, 0, 0, 0});
}

// A chain of defined variables over four variables, its last links read by
// every function: many nodes over few variables (element Hessians), next to
// functions of one short shared link (edge pushing).
TEST(Hessian, LongSharedChainOverFewVariables) {
    Model m;
    m.nv = 4;
    m.dvs.push_back({4, {}, "mul v0 v1"});
    for (int k = 1; k < 12; ++k)
        m.dvs.push_back({4 + k, {{k % 4, 0.5}}, "mul sin v" + std::to_string(3 + k) + " v" + std::to_string(k % 4)});
    m.cons = {"mul v15 v13", "pow sum 3 v14 v12 v2 n2", "mul v4 v3", "exp v4"};
    m.clin = {{}, {{1, 1}}, {}, {}};
    m.obj = "sum 3 mul v15 v10 sin v11 mul v4 v4";
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    check_values(asl, {0.7, -0.9, 1.2, 0.4}, 1.0, {0.5, -1.5, 2, 0.25});
    check_values(asl, {-0.3, 1.1, 0.2, -0.8}, -0.5, {1, 0, -1, 3});
}

// Functions whose terms are products and squares of variables or of sums
// of them and functions of one variable, scaled, each term's adjoint its
// function's weight times a constant (taken as one stretch per function),
// some stretches broken by terms of other kinds, under multipliers that
// differ from function to function, zero among them.
TEST(Hessian, TermsOfProductsAcrossFunctions) {
    Model m = mk(4, "sum 6 mul v0 v1 pow v2 n2 mul n-0.75 exp v2 mul n3 mul v1 v3 mul n-0.5 pow sub v0 v2 n2 sin v3", {},
                 {"sum 3 mul v0 v2 mul v1 v1 pow mul n2 v3 n2",
                  "sum 5 mul v2 v3 sin v0 mul n-1 mul v0 v3 mul n2.5 mul add v0 v1 v3 mul v1 v2",
                  "mul v1 v2", "add mul v0 v0 mul v3 v1"});
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    check_values(asl, {0.7, -0.9, 1.2, 0.4}, 1.0, {0.5, -1.5, 2, 0.25});
    check_values(asl, {-0.3, 1.1, 0.2, -0.8}, -0.5, {1, 0, -1, 3});
    check_values(asl, {0.2, 0.6, -1.3, 0.9}, 0.0, {0, 2, 0, -0.5});
}

// Squares and products of linear forms, without pairs above them: a
// variable twice in one form, (x0 + x0 - x1)^2, forms sharing variables,
// forms nested through negations and scalings, a form of one variable and
// of sixteen, the largest taken without the general step.
TEST(Hessian, SquaresAndProductsOfLinearForms) {
    std::string sixteen = "sum 16 ";
    for (int j = 0; j < 16; ++j) sixteen += "mul n" + std::to_string(0.5 + 0.1 * j) + " v" + std::to_string(j % 5) + " ";
    Model m = mk(5,
                 ("sum 5 pow sum 3 v0 v0 neg v1 n2 mul sub v0 v2 add v0 mul n2 v1 "
                  "mul n-1.5 pow sub v3 neg mul n3 v4 n2 mul add v2 v2 add v2 n1 pow " +
                  sixteen + "n2")
                     .c_str(),
                 {}, {"mul sub v1 v3 sub v3 v1", "pow mul n2 sub v4 v0 n2"});
    // Forms over nonlinear operands too: (x1 - x0^2)^2, a product of two,
    // and a defined variable read in a form and as a term of the same sum.
    Model k = mk(5,
                 "sum 4 mul n100 pow sub v1 pow v0 n2 n2 mul sub v2 sin v0 add v1 exp v3 "
                 "pow sub v4 mul n2 v5 n2 v5",
                 {{5, {}, "mul v0 v3"}}, {"pow add v2 mul n0.5 cos v4 n2", "mul v5 sub v1 v5"});
    for (const Model* mm : {&m, &k}) {
        Loaded L(*mm);
        ASL* asl = L.asl;
        ASSERT_NE(asl, nullptr);
        check_values(asl, {0.7, -0.9, 1.2, 0.4, -0.3}, 1.0, {0.5, -1.5});
        check_values(asl, {-0.3, 1.1, 0.2, -0.8, 0.6}, -0.5, {2, 0.25});
    }
}

// Squares of sums over 24 variables, several sharing them: dense blocks
// whose nodes have many partners.
TEST(Hessian, DenseBlocksOfManyVariables) {
    auto square = [](int n, double a, double b) {
        std::string t = "pow sum " + std::to_string(n + 1) + " ";
        for (int j = 0; j < n; ++j) t += "mul n" + std::to_string(a + 0.1 * ((j * 7) % 5)) + " v" + std::to_string(j) + " ";
        return t + "n" + std::to_string(b) + " n2 ";
    };
    Model m;
    m.nv = 24;
    m.obj = "sum 3 " + square(24, -0.3, 0.2) + "mul n0.64 " + square(20, 0.1, -0.5) + square(24, 0.4, 1);
    m.cons = {square(18, -0.2, 0.1), "mul " + square(24, 0.2, 0) + "v3"};
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    std::vector<double> x(24);
    for (int j = 0; j < 24; ++j) x[size_t(j)] = 0.05 * j - 0.4;
    check_values(asl, x, 1.5, {0.5, -2});
    EXPECT_EQ(sphsetup(asl, 0, 0, 1, 0), 24 * 24);
}

// Dense rows: every variable with far more partners than a short list
// holds. First its pairs reached by creates, by pushes of both kinds, by a
// shared defined variable's dense block, by element Hessians and by
// products of variables whose rows are dense already, the same pair often
// several times over; then pairs reached once, named again by a dense block
// after the elimination.
TEST(Hessian, DenseRows) {
    constexpr int n = 30;
    // The models over n variables, or among many more that nothing reads:
    // the pairs met more than once are then found by sorting them, not in a
    // table of all pairs. d(k) reads defined variable k.
    for (const int nv : {n, 8 * n}) {
        auto v = [](int j) { return "v" + std::to_string(j) + " "; };
        auto d = [nv](int k) { return "v" + std::to_string(nv + k) + " "; };
        auto num = [](double c) { return "n" + std::to_string(c) + " "; };
        auto lin_sum = [&](double a) {  // sum_j c_j x_j
            std::string t = "sum " + std::to_string(n) + " ";
            for (int j = 0; j < n; ++j) t += "mul " + num(a + 0.05 * ((j * 5) % 7)) + v(j);
            return t;
        };
        auto sum_of = [](const std::vector<std::string>& terms) {
            std::string t = "sum " + std::to_string(terms.size()) + " ";
            for (const std::string& u : terms) t += u;
            return t;
        };
        // Products of most pairs first, so that the rows are dense before the rest.
        std::vector<std::string> products;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if ((i * 7 + j * 3) % 4 != 0) products.push_back("mul " + num(0.1 * ((i + 2 * j) % 9) - 0.4) + "mul " + v(i) + v(j));
        Model many;
        many.nv = nv;
        many.dvs = {{nv, {}, "pow " + lin_sum(-0.3) + "n2"},            // (a'x)^2, a dense block
                    {nv + 1, {{4, 1}}, "sin mul " + d(0) + v(2)}};  // sin(d0 x2) + x4
        // A chain over the last four variables, read by several functions: element Hessians.
        many.dvs.push_back({nv + 2, {}, "mul " + v(n - 4) + v(n - 3)});
        for (int k = 1; k < 12; ++k)
            many.dvs.push_back({nv + 2 + k, {{n - 4 + k % 4, 0.5}}, "mul sin " + d(1 + k) + v(n - 4 + k % 4)});
        many.cons = {sum_of(products),
                     "log add n1 pow " + lin_sum(0.2) + "n2",  // a square below a node: pushes of two edges
                     sum_of({"mul " + v(3) + "sin " + lin_sum(-0.1), "mul " + v(7) + "cos " + lin_sum(0.15),  // pushes of one edge
                             "mul " + d(0) + v(5)}),
                     "exp mul n0.1 " + d(1), "mul " + d(0) + d(1), "mul " + d(0) + v(9),
                     "mul " + d(13) + d(11), "pow sum 3 " + d(12) + d(10) + v(n - 2) + "n2 ", "exp " + d(2),
                     // Products of variables whose rows are dense by now, a pair twice in one function.
                     sum_of({"mul " + v(3) + v(8), "mul " + num(2) + "mul " + v(8) + v(3), "mul " + v(12) + v(20), "mul " + v(0) + v(4)})};
        many.obj = sum_of({"mul " + d(0) + v(1), "pow " + d(1) + "n2 ", "mul " + v(11) + "exp " + lin_sum(0.05)});
        // Read linearly, x1 x3 + x2 x4: its block names (1, 2), (1, 4), (2, 3)
        // and (3, 4), which only one product each reaches.
        Model once;
        once.nv = nv;
        once.dvs = {{nv, {}, "add mul " + v(1) + v(3) + "mul " + v(2) + v(4)}};
        once.cons = {sum_of(products), "add " + d(0) + "n0 "};
        once.obj = "mul " + v(5) + v(6);
        for (const Model* m : {&many, &once}) {
            SCOPED_TRACE(std::string(m == &many ? "met many times" : "met once") + ", variables " + std::to_string(nv));
            Loaded L(*m);
            ASL* asl = L.asl;
            ASSERT_NE(asl, nullptr);
            std::vector<double> x(size_t(nv), 0.1), x2(size_t(nv), -0.2), y(m->cons.size()), y2(m->cons.size());
            for (int j = 0; j < n; ++j) {
                x[size_t(j)] = 0.03 * j - 0.35;
                x2[size_t(j)] = 0.3 * std::sin(1.0 + j);
            }
            for (size_t i = 0; i < y.size(); ++i) {
                y[i] = 0.5 + 0.3 * double(i % 4) - 0.4 * double(i % 3);
                y2[i] = std::cos(2.0 + double(i));
            }
            check_values(asl, x, 1.0, y);
            check_values(asl, x2, -0.5, y2);
            const fint nnz = sphsetup(asl, 0, 0, 1, 1);
            EXPECT_EQ(size_t(nnz), structure(asl).size());  // each entry once
            if (m == &many) {
                EXPECT_EQ(nnz, n * (n + 1) / 2);
            }
        }
    }
}

// An objective alone: its value at x against want, its gradient against
// central differences, and its Hessian (check_values) at x and, with
// weight w2, at x2.
void check_objective(const Model& m, const std::vector<double>& x, double want, const std::vector<double>& x2, double w2) {
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    fint ne = 0;
    std::vector<double> xx(x);
    EXPECT_TRUE(near(objval(asl, 0, xx.data(), &ne), want, 1e-14)) << objval(asl, 0, xx.data(), &ne) << " vs " << want;
    std::vector<double> g(x.size());
    objgrd(asl, 0, xx.data(), g.data(), &ne);
    for (size_t j = 0; j < x.size(); ++j) {
        std::vector<double> xp(x), xm(x);
        xp[j] += 1e-6;
        xm[j] -= 1e-6;
        const double cd = (objval(asl, 0, xp.data(), &ne) - objval(asl, 0, xm.data(), &ne)) / 2e-6;
        EXPECT_TRUE(near(g[j], cd, 1e-7, 1e-8)) << j << ": " << g[j] << " vs " << cd;
    }
    check_values(asl, x, 1.0, {});
    check_values(asl, x2, w2, {});
}

// A long sum whose terms come in a few shapes (compiled side by side) mixed
// with terms of their own, an if among them: values and every derivative.
TEST(Hessian, LongSumOfAlikeTerms) {
    Model m;
    m.nv = 6;
    m.dvs = {{6, {{5, 1}}, "mul v0 v1"}};
    std::string obj = "sum 40 ";
    std::vector<std::string> shapes = {"mul n%c pow sub v%i v%j n2 ", "sin mul v%i v%j ", "mul v6 v%i ", "pow v%i n3 "};
    double want = 0;
    std::vector<double> x = {0.3, -0.7, 1.1, 0.4, -0.2, 0.9};
    double v6 = x[0] * x[1] + x[5];
    for (int t = 0; t < 40; ++t) {
        int i = t % 6, j = (t * 5 + 1) % 6;
        double c = 0.5 + 0.01 * t;
        if (t % 13 == 5) {  // an if: not grouped
            obj += "ifthen gt v" + std::to_string(i) + " n0 exp v" + std::to_string(j) + " n1 ";
            want += x[size_t(i)] > 0 ? std::exp(x[size_t(j)]) : 1;
            continue;
        }
        std::string sh = shapes[size_t(t % 4)];
        auto put = [&](const std::string& key, const std::string& val) {
            for (size_t q; (q = sh.find(key)) != std::string::npos;) sh.replace(q, key.size(), val);
        };
        put("%c", std::to_string(c));
        put("%i", std::to_string(i));
        put("%j", std::to_string(j));
        obj += sh;
        double d = x[size_t(i)] - x[size_t(j)];
        want += t % 4 == 0 ? std::stod(std::to_string(c)) * d * d
                : t % 4 == 1 ? std::sin(x[size_t(i)] * x[size_t(j)])
                : t % 4 == 2 ? v6 * x[size_t(i)]
                             : x[size_t(i)] * x[size_t(i)] * x[size_t(i)];
    }
    m.obj = obj;
    check_objective(m, x, want, {-0.3, 0.7, 1.1, -0.4, 0.2, 0.9}, 2.0);
}

// A long sum whose grouped terms stand among plain operands (variables out
// of order, scaled, repeated; numbers; a defined variable) and a term that
// holds a long sum of its own: the operands are reordered by slot, their
// coefficients with them, and the inner sum is compiled inside the outer.
TEST(Hessian, LongSumAmongPlainOperands) {
    Model m;
    m.nv = 6;
    m.dvs = {{6, {{4, 2}}, "sin v2"}};  // v6 = sin x2 + 2 x4
    std::vector<double> x = {0.3, -0.7, 1.1, 0.4, -0.2, 0.9};
    const double v6 = std::sin(x[2]) + 2 * x[4];
    std::string obj = "sum 22 v5 mul n3 v1 n2.5 v6 mul v0 n-2 v5 ";
    double want = x[5] + 3 * x[1] + 2.5 + v6 - 2 * x[0] + x[5];
    for (int t = 0; t < 12; ++t) {  // twelve products: one group
        const int i = t % 6, j = (t + 2) % 6;
        obj += "mul v" + std::to_string(i) + " v" + std::to_string(j) + " ";
        want += x[size_t(i)] * x[size_t(j)];
    }
    // exp of a sum of nine cosines: compiled on its own, with its long sum inside.
    std::string inner = "exp sum 9 ";
    double s = 0;
    for (int k = 0; k < 9; ++k) {
        inner += "cos mul n" + std::to_string(k + 1) + " v" + std::to_string(k % 6) + " ";
        s += std::cos((k + 1) * x[size_t(k % 6)]);
    }
    obj += inner + "v3 n-1 mul n0.5 v6 ";
    want += std::exp(s) + x[3] - 1 + 0.5 * v6;
    m.obj = obj;
    check_objective(m, x, want, {-0.3, 0.2, 0.5, -0.4, 0.8, 0.1}, 0.5);
}

// Terms that are products and squares of variables, times constants on
// either side or inside (c*x*y as (c*x)*y, -x*y, x*x, (c*x)^2, (c*x)*(d*x),
// a zero factor), and functions of one scaled variable (sin, exp, log, x^k,
// k^x), beside terms that are not of those kinds (of a sum, of a node that
// is an operand elsewhere, under sin): those of the first kinds get their
// creates at once in the set-up.
TEST(Hessian, SumOfScaledProducts) {
    Model m;
    m.nv = 5;
    const std::vector<double> x = {0.3, -0.7, 1.1, 0.4, -0.2};
    const auto X = [&x](int j) { return x[size_t(j)]; };
    const std::vector<std::pair<std::string, double>> terms = {
        {"mul mul n3 v0 v1 ", 3 * X(0) * X(1)},
        {"mul v2 mul v3 n-0.5 ", X(2) * (X(3) * -0.5)},
        {"mul neg v1 v4 ", -X(1) * X(4)},
        {"mul v3 v3 ", X(3) * X(3)},
        {"pow mul n1.5 v2 n2 ", (1.5 * X(2)) * (1.5 * X(2))},
        {"mul mul n2 v4 mul v4 n-3 ", (2 * X(4)) * (X(4) * -3)},
        {"mul mul n0 v0 v2 ", 0.0},
        {"mul n7 mul v1 v2 ", 7 * X(1) * X(2)},
        {"mul add v0 v1 v3 ", (X(0) + X(1)) * X(3)},
        {"sin mul v0 v4 ", std::sin(X(0) * X(4))},
        {"mul mul v2 v2 v0 ", X(2) * X(2) * X(0)},
        {"sin mul n2 v1 ", std::sin(2 * X(1))},
        {"exp neg v3 ", std::exp(-X(3))},
        {"log mul v2 n4 ", std::log(X(2) * 4)},
        {"pow v0 n3 ", X(0) * X(0) * X(0)},
        {"pow n2 mul n-1 v4 ", std::pow(2.0, -X(4))},
        {"cos add v1 v3 ", std::cos(X(1) + X(3))},
        {"mul sin v0 v3 ", std::sin(X(0)) * X(3)},
    };
    std::string obj = "sum " + std::to_string(terms.size()) + " ";
    double want = 0;
    for (const auto& [text, value] : terms) {
        obj += text;
        want += value;
    }
    m.obj = obj;
    check_objective(m, x, want, {-0.3, 0.2, 0.5, -0.4, 0.8}, 0.5);
}

// Sums among a sum's operands, with the signs of sub and of -1 factors on
// the way, are taken into the outer sum; one scaled by 3 and one under a
// product stay sums of their own.
TEST(Hessian, SumsInSums) {
    Model m;
    m.nv = 6;
    m.obj = "sum 3 sub v0 sum 3 v1 mul n-1 sub v2 v3 add v4 mul v5 v5 "
            "mul n3 add v1 v2 "
            "mul sub v0 sub v3 v4 v5";
    const std::vector<double> x = {0.3, -0.7, 1.1, 0.4, -0.2, 0.9};
    const double want = x[0] - (x[1] - (x[2] - x[3]) + (x[4] + x[5] * x[5])) + 3 * (x[1] + x[2]) + (x[0] - (x[3] - x[4])) * x[5];
    check_objective(m, x, want, {-0.3, 0.2, 0.5, -0.4, 0.8, 0.1}, 0.5);
}

// Long sums of variables and numbers that stand in several places (S, and T,
// which differs from S in its number only): under quotients and sin, as a
// long sum's term, inside an if, as a defined variable's and a constraint's
// whole expression. Values against the formulas, gradient and Jacobian
// against their central differences, every Hessian (check_values).
TEST(Hessian, RepeatedSums) {
    const std::string S = "sum 8 n1 v0 v1 v2 v3 v4 v5 v6 ", T = "sum 8 n2 v0 v1 v2 v3 v4 v5 v6 ";
    Model m;
    m.nv = 6;
    m.dvs = {{6, {}, "exp v0"}, {7, {}, S}};
    m.obj = "sum 10 div v0 " + S + "div v1 " + S + "mul v7 v2 " + S + "sin " + S + "sin " + T + "ifthen gt v3 n0 log " +
            S + "n0 mul v4 v5 cos " + S + "div v2 " + T;
    m.cons = {S, "div v3 " + S, "mul v7 " + T};
    auto s_of = [](const std::vector<double>& x) {
        return 1 + x[0] + x[1] + x[2] + x[3] + x[4] + x[5] + std::exp(x[0]);
    };
    auto want_obj = [&](const std::vector<double>& x) {
        const double s = s_of(x), t = s + 1;
        return x[0] / s + x[1] / s + s * x[2] + s + std::sin(s) + std::sin(t) + (x[3] > 0 ? std::log(s) : 0) +
               x[4] * x[5] + std::cos(s) + x[2] / t;
    };
    auto want_cons = [&](const std::vector<double>& x) {
        const double s = s_of(x);
        return std::vector<double>{s, x[3] / s, s * (s + 1)};
    };
    Loaded L(m);
    ASL* asl = L.asl;
    ASSERT_NE(asl, nullptr);
    for (const std::vector<double>& x :
         {std::vector<double>{0.3, -0.7, 1.1, 0.4, -0.2, 0.9}, std::vector<double>{-0.3, 0.2, 0.5, -0.4, 0.8, 0.1}}) {
        std::vector<double> xx(x), c(3), J(size_t(asl->nzc));
        fint ne = 0;
        EXPECT_TRUE(near(objval(asl, 0, xx.data(), &ne), want_obj(x), 1e-14));
        conval(asl, xx.data(), c.data(), &ne);
        ASSERT_EQ(ne, 0);
        const std::vector<double> wc = want_cons(x);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(c[size_t(i)], wc[size_t(i)], 1e-14)) << i;
        jacval(asl, xx.data(), J.data(), &ne);
        for (int i = 0; i < 3; ++i)
            for (const cgrad* g = asl->Cgrad[i]; g; g = g->next) {
                std::vector<double> xp(x), xm(x);
                xp[size_t(g->varno)] += 1e-6;
                xm[size_t(g->varno)] -= 1e-6;
                const double cd = (want_cons(xp)[size_t(i)] - want_cons(xm)[size_t(i)]) / 2e-6;
                EXPECT_TRUE(near(J[size_t(g->goff)], cd, 1e-7, 1e-8)) << i << "," << g->varno;
            }
        std::vector<double> g(6);
        objgrd(asl, 0, xx.data(), g.data(), &ne);
        for (size_t j = 0; j < 6; ++j) {
            std::vector<double> xp(x), xm(x);
            xp[j] += 1e-6;
            xm[j] -= 1e-6;
            EXPECT_TRUE(near(g[j], (want_obj(xp) - want_obj(xm)) / 2e-6, 1e-7, 1e-8)) << j;
        }
        check_values(asl, x, 0.7, {0.5, -1.5, 0.25});
    }
}

TEST(Hessian, StructureIndependentOfPointAndMultipliers) {
    Loaded L(mixed());
    ASL* asl = L.asl;
    fint nnz = sphsetup(asl, 0, 0, 1, 0);
    std::vector<fint> cs(asl->sputinfo->hcolstarts, asl->sputinfo->hcolstarts + asl->n_var + 1);
    std::vector<fint> rn(asl->sputinfo->hrownos, asl->sputinfo->hrownos + nnz);
    for (int j = 0; j < asl->n_var; ++j)
        for (fint k = cs[size_t(j)] + 1; k < cs[size_t(j) + 1]; ++k) EXPECT_LT(rn[size_t(k) - 1], rn[size_t(k)]);
    Pairs full;
    for (int j = 0; j < asl->n_var; ++j)
        for (fint k = cs[size_t(j)]; k < cs[size_t(j) + 1]; ++k) full.insert({rn[size_t(k)], j});
    for (auto [i, j] : full) EXPECT_TRUE(full.count({j, i})) << "both triangles: " << i << "," << j;
    double x[5] = {-0.7, 0.9, 1.5, -0.2, 0.4}, c[5];
    fint ne = 0;
    conval(asl, x, c, &ne);
    std::vector<double> y1(5, 0.0), y2 = {1, 2, 3, 4, 5}, H1(static_cast<size_t>(nnz)), H2(static_cast<size_t>(nnz));
    EXPECT_EQ(sphsetup(asl, 0, 0, 1, 0), nnz);
    sphes(asl, H1.data(), 0, nullptr, y1.data());
    sphes(asl, H2.data(), 0, nullptr, y2.data());
    EXPECT_EQ(std::vector<fint>(asl->sputinfo->hrownos, asl->sputinfo->hrownos + nnz), rn);
    EXPECT_NE(H1, H2);
    // The upper triangle is the upper half of the full structure.
    fint nu = sphsetup(asl, 0, 0, 1, 1);
    EXPECT_EQ(structure(asl), [&] {
        Pairs u;
        for (auto [i, j] : full)
            if (i <= j) u.insert({i, j});
        return u;
    }());
    EXPECT_EQ(2 * nu - nnz, fint(std::count_if(full.begin(), full.end(), [](auto p) { return p.first == p.second; })));
    // Back to both triangles: the same arrays as before.
    EXPECT_EQ(sphsetup(asl, 0, 0, 1, 0), nnz);
    EXPECT_EQ(std::vector<fint>(asl->sputinfo->hcolstarts, asl->sputinfo->hcolstarts + asl->n_var + 1), cs);
}

TEST(Hessian, Weights) {
    Model m;
    m.nv = 2;
    m.obj = "pow v0 n3";  // f: 6 x0 on (0,0)
    m.cons = {"mul v0 v1"};  // c: 1 on (0,1)
    Loaded L(m);
    ASL* asl = L.asl;
    double x[2] = {2, 5}, c[1];
    fint ne = 0;
    conval(asl, x, c, &ne);
    double H[4], y = 3, ow = -2;
    fullhes(asl, H, 2, 0, nullptr, &y);
    EXPECT_EQ(H[0], 12.0);
    EXPECT_EQ(H[2], 3.0);
    fullhes(asl, H, 2, 0, &ow, nullptr);  // ow[nobj]
    EXPECT_EQ(H[0], -24.0);
    EXPECT_EQ(H[2], 0.0);
    fullhes(asl, H, 2, -1, &ow, &y);  // every objective, weighted by ow
    EXPECT_EQ(H[0], -24.0);
    EXPECT_EQ(H[2], 3.0);
    fullhes(asl, H, 2, -1, nullptr, &y);  // no objective term
    EXPECT_EQ(H[0], 0.0);
    EXPECT_EQ(H[1], 3.0);
    // A leading dimension larger than n_var leaves the padding alone.
    double P[6] = {7, 7, 7, 7, 7, 7};
    fullhes(asl, P, 3, 0, nullptr, &y);
    EXPECT_EQ(P[0], 12.0);
    EXPECT_EQ(P[1], 3.0);
    EXPECT_EQ(P[2], 7.0);
    EXPECT_EQ(P[3], 3.0);
    EXPECT_EQ(P[4], 0.0);
    EXPECT_EQ(P[5], 7.0);
}

TEST(Hessian, LinearProblem) {
    Model m;
    m.nv = 3;
    m.obj = "n4";
    m.olin = {{0, 1}, {2, -1}};
    m.cons = {"n0", "v1"};
    Loaded L(m);
    ASL* asl = L.asl;
    EXPECT_EQ(sphsetup(asl, 0, 0, 1, 0), 0);
    for (int j = 0; j <= 3; ++j) EXPECT_EQ(asl->sputinfo->hcolstarts[j], 0);
    double y[2] = {1, 1}, H[9];
    sphes(asl, H, 0, nullptr, y);
    EXPECT_FALSE(eval_error(asl));
    fullhes(asl, H, 3, 0, nullptr, y);
    for (double v : H) EXPECT_EQ(v, 0.0);
    fint ne = 0;
    double x[3] = {1, 2, 3};
    EXPECT_EQ(objval(asl, 0, x, &ne), 2.0);
}

}  // namespace
