// Products with the derivatives: hvcomp against the sparse Hessian times the
// vector and against central differences of the Lagrangian's gradient;
// jacvec and jactvec against the Jacobian from jacval. On the generated
// families and on every corpus file the engine evaluates at its start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/nlgen/families.h"
#include "asl.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// A direction and multipliers different in every entry.
std::vector<double> direction(int n) {
    std::vector<double> p(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) p[size_t(j)] = 0.3 + 0.7 * std::sin(1.0 + j);
    return p;
}
std::vector<double> multipliers(int m) {
    std::vector<double> y(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) y[size_t(i)] = 0.9 - 0.4 * (i % 5);
    return y;
}

// sigma grad f + J' y at x (nerror set when something fails).
std::vector<double> lagrangian_gradient(ASL* asl, std::vector<double> x, double sigma, const std::vector<double>& y,
                                        fint& ne) {
    const int n = asl->n_var;
    std::vector<double> g(size_t(n), 0.0), J(size_t(asl->nzc) + 1);
    ne = 0;
    if (asl->n_obj > 0) objgrd(asl, 0, x.data(), g.data(), &ne);
    for (double& v : g) v *= sigma;
    if (ne == 0 && asl->n_con > 0) {
        jacval(asl, x.data(), J.data(), &ne);
        for (int i = 0; i < asl->n_con; ++i)
            for (cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) g[size_t(cg->varno)] += y[size_t(i)] * J[size_t(cg->goff)];
    }
    return g;
}

// The sparse Hessian (sphes) and hvcomp along d, under a jump buffer: false
// when either failed.
bool hessian_and_product(ASL* asl, double* ow, double* y, std::vector<double>& d, std::vector<double>& H,
                         std::vector<double>& hv) {
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    if (setjmp(jb.jb)) {
        asl->err_jmp1 = nullptr;
        return false;
    }
    // hvcomp first: on a fresh model it is the first operation that needs
    // second partials.
    hvcomp(asl, hv.data(), d.data(), 0, ow, y);
    const fint nnz = sphsetup(asl, 0, 1, asl->n_con > 0, 0);
    H.assign(size_t(nnz) + 1, 0.0);
    sphes(asl, H.data(), 0, ow, y);
    asl->err_jmp1 = nullptr;
    return true;
}

struct Outcome {
    bool evaluated = false;  // every product was made (the model evaluates at x)
    std::string failure;     // what disagreed, empty when nothing
};

// The three products at x against their references. Relative tolerance tol
// for the exact references, a looser one for central differences.
Outcome check_products(ASL* asl, const std::vector<double>& x, double tol, bool differences = true) {
    Outcome out;
    const int n = asl->n_var, m = asl->n_con;
    std::vector<double> xv(x);
    fint ne = 0;
    // The references at x: J from jacval, the sparse Hessian from sphes.
    std::vector<double> J(size_t(asl->nzc) + 1);
    if (m > 0) jacval(asl, xv.data(), J.data(), &ne);
    if (asl->n_obj > 0 && ne == 0) {
        std::vector<double> g(static_cast<size_t>(n));
        objgrd(asl, 0, xv.data(), g.data(), &ne);
    }
    if (ne != 0) return out;
    std::vector<double> d = direction(n), w = multipliers(m);
    std::vector<double> jd(size_t(m) + 1), jtw(size_t(n) + 1, 0.0);
    jacvec(asl, xv.data(), d.data(), jd.data(), &ne);
    if (ne == 0) jactvec(asl, xv.data(), w.data(), jtw.data(), &ne);
    if (ne != 0) {
        out.failure = "a Jacobian product failed where jacval did not: " + std::string(eval_errmsg(asl));
        return out;
    }
    std::vector<double> jd_ref(size_t(m), 0.0), jtw_ref(size_t(n), 0.0);
    for (int i = 0; i < m; ++i)
        for (cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) {
            jd_ref[size_t(i)] += J[size_t(cg->goff)] * d[size_t(cg->varno)];
            jtw_ref[size_t(cg->varno)] += J[size_t(cg->goff)] * w[size_t(i)];
        }
    auto near = [](double a, double b, double t, double scale) {
        return std::fabs(a - b) <= t * std::max({1.0, std::fabs(b), scale});
    };
    auto scale_of = [](const std::vector<double>& v) {
        double s = 0;
        for (double e : v) s = std::max(s, std::fabs(e));
        return s;
    };
    const double sjd = scale_of(jd_ref), sjtw = scale_of(jtw_ref);
    for (int i = 0; i < m; ++i)
        if (!near(jd[size_t(i)], jd_ref[size_t(i)], tol, sjd))
            return out.failure = "J*d row " + std::to_string(i) + ": " + std::to_string(jd[size_t(i)]) + " vs " +
                                 std::to_string(jd_ref[size_t(i)]),
                   out;
    for (int j = 0; j < n; ++j)
        if (!near(jtw[size_t(j)], jtw_ref[size_t(j)], tol, sjtw))
            return out.failure = "J'*w entry " + std::to_string(j) + ": " + std::to_string(jtw[size_t(j)]) + " vs " +
                                 std::to_string(jtw_ref[size_t(j)]),
                   out;

    // hvcomp for multipliers 0 and y and objective weights 0, 1, -1.
    for (int with_y = 0; with_y < 2; ++with_y) {
        std::vector<double> y = with_y ? multipliers(m) : std::vector<double>(size_t(m), 0.0);
        for (double sigma : {1.0, 0.0, -1.0}) {
            const std::string tag = std::string(with_y ? "y" : "y=0") + ", sigma " + std::to_string(sigma);
            std::vector<double> hv(static_cast<size_t>(n)), H;
            double ow[1] = {sigma};
            if (!hessian_and_product(asl, asl->n_obj ? ow : nullptr, m > 0 ? y.data() : nullptr, d, H, hv))
                return out.failure = tag + ": " + eval_errmsg(asl), out;
            std::vector<double> hp(size_t(n), 0.0);
            const SputInfo* s = asl->sputinfo;
            for (int j = 0; j < n; ++j)
                for (fint k = s->hcolstarts[j]; k < s->hcolstarts[j + 1]; ++k)
                    hp[size_t(s->hrownos[k])] += H[size_t(k)] * d[size_t(j)];
            const double shp = scale_of(hp);
            for (int j = 0; j < n; ++j)
                if (!near(hv[size_t(j)], hp[size_t(j)], tol, shp)) {
                    return out.failure = tag + ": hvcomp entry " + std::to_string(j) + ": " +
                                         std::to_string(hv[size_t(j)]) + " vs sphes " + std::to_string(hp[size_t(j)]),
                           out;
                }
            // Central differences of the gradient along d, with a few steps
            // (large curvature needs a small one, rounding a large one).
            if (differences) {
                std::vector<double> cd_err(size_t(n), 1.0);
                for (double h : {1e-6, 1e-7, 1e-5, 1e-8}) {
                    std::vector<double> xp(x), xm(x);
                    for (int j = 0; j < n; ++j) {
                        xp[size_t(j)] += h * d[size_t(j)];
                        xm[size_t(j)] -= h * d[size_t(j)];
                    }
                    fint e1 = 0, e2 = 0;
                    std::vector<double> gp = lagrangian_gradient(asl, xp, sigma, y, e1);
                    std::vector<double> gm = lagrangian_gradient(asl, xm, sigma, y, e2);
                    if (e1 != 0 || e2 != 0) continue;
                    for (int j = 0; j < n; ++j) {
                        const double cd = (gp[size_t(j)] - gm[size_t(j)]) / (2 * h);
                        const double e = std::fabs(hv[size_t(j)] - cd) / std::max({1.0, std::fabs(cd), shp});
                        cd_err[size_t(j)] = std::min(cd_err[size_t(j)], e);
                    }
                }
                for (int j = 0; j < n; ++j)
                    if (cd_err[size_t(j)] > 1e-4) {
                        return out.failure = tag + ": hvcomp entry " + std::to_string(j) + ": " +
                                             std::to_string(hv[size_t(j)]) + " disagrees with central differences",
                               out;
                    }
            }
            // Back to x for the next round (the differences moved the point).
            xknown(asl, xv.data());
        }
    }
    out.evaluated = true;
    return out;
}

struct FamilyCase {
    const char* family;
    long size;
};

class ProductsFamily : public testing::TestWithParam<FamilyCase> {};

TEST_P(ProductsFamily, AgainstTheHessianTheJacobianAndDifferences) {
    const FamilyCase& c = GetParam();
    std::unique_ptr<nlgen::Family> fam = nlgen::make_family(c.family, c.size);
    ASSERT_TRUE(fam);
    nltest::TempDir dir;
    const std::string path = dir.file("fam.nl");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_TRUE(fam->write(f, false));
    ASSERT_EQ(std::fclose(f), 0);
    nltest::Problem p(path);
    ASSERT_TRUE(p.ok) << p.error;
    std::vector<double> x(fam->x0);
    for (size_t j = 0; j < x.size(); ++j) x[j] += 0.05 + 0.01 * double(j % 7);
    const Outcome o = check_products(p.asl, x, 1e-10);
    EXPECT_TRUE(o.evaluated) << o.failure;
    EXPECT_EQ(o.failure, "");
}

INSTANTIATE_TEST_SUITE_P(Families, ProductsFamily,
                         testing::Values(FamilyCase{"rosenbrock", 40}, FamilyCase{"lsq", 40}, FamilyCase{"control", 40},
                                         FamilyCase{"qp", 40}, FamilyCase{"compl", 40}),
                         [](const testing::TestParamInfo<FamilyCase>& i) { return std::string(i.param.family); });

// A failure inside a product comes back like any other: with the function
// and the phase named, the arrays clean for the next product.
TEST(Products, FailuresAreReportedAndLeaveNothingBehind) {
    nltest::TempDir dir;
    const std::string path = dir.file("sq.nl");
    // f = sqrt(x0) * x1; c0 = x0 * x1 + log(x1) (x1 shared through a defined variable).
    nltest::write_file(path,
                       "g3 1 1 0\n 2 1 1 0 0\n 1 1\n 0 0\n 2 2 2\n 0 0 0 1\n 0 0 0 0 0\n 2 2\n 0 0\n 1 0 0 0 0\n"
                       "V2 0 0\no43\nv1\nC0\no0\no2\nv0\nv1\nv2\nO0 0\no2\no39\nv0\nv1\nr\n3\nb\n3\n3\nk1\n1\nJ0 2\n0 0\n"
                       "1 0\nG0 2\n0 0\n1 0\n");
    nltest::Problem p(path);
    ASSERT_TRUE(p.ok) << p.error;
    ASL* asl = p.asl;
    asl->eval_quiet = 1;
    double x[2] = {0, 2}, d[2] = {1, 1}, hv[2], y[1] = {1};
    fint ne = 0;
    double c[1];
    conval(asl, x, c, &ne);
    ASSERT_EQ(ne, 0);
    objval(asl, 0, x, &ne);  // sqrt(0) = 0 is fine; its derivative is not
    ASSERT_EQ(ne, 0);
    Jmp_buf jb;
    asl->err_jmp1 = &jb;
    volatile int jumped = 0;
    if (setjmp(jb.jb) == 0) hvcomp(asl, hv, d, 0, nullptr, y);
    else jumped = 1;
    EXPECT_EQ(jumped, 1);
    EXPECT_NE(std::string(eval_errmsg(asl)).find("objective 1"), std::string::npos) << eval_errmsg(asl);
    EXPECT_NE(std::string(eval_errmsg(asl)).find("Hessian times a vector"), std::string::npos) << eval_errmsg(asl);
    // The constraint alone (objective weight 0) at the same point is fine:
    // H = [[0, 1], [1, -1/x1^2]] for x0 x1 + log(x1).
    double ow[1] = {0};
    jumped = 0;
    if (setjmp(jb.jb) == 0) hvcomp(asl, hv, d, 0, ow, y);
    else jumped = 1;
    ASSERT_EQ(jumped, 0) << eval_errmsg(asl);
    EXPECT_DOUBLE_EQ(hv[0], 1);
    EXPECT_DOUBLE_EQ(hv[1], 1 - 0.25);
    asl->err_jmp1 = nullptr;
    // J*d and J'*w through the defined variable: J = [x1, x0 + 1/x1].
    double jd[1], jtw[2], w[1] = {3};
    jacvec(asl, x, d, jd, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_DOUBLE_EQ(jd[0], 2 + 0.5);
    jactvec(asl, x, w, jtw, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_DOUBLE_EQ(jtw[0], 6);
    EXPECT_DOUBLE_EQ(jtw[1], 1.5);
    // log(x1) fails at x1 = -1: the value, reported through nerror.
    double bad[2] = {1, -1};
    jacvec(asl, bad, d, jd, &ne);
    EXPECT_NE(ne, 0);
    EXPECT_NE(std::string(eval_errmsg(asl)).find("log(-1)"), std::string::npos) << eval_errmsg(asl);
    ne = 0;
    jacvec(asl, x, d, jd, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_DOUBLE_EQ(jd[0], 2.5);
}

// Files whose start is not a point where central differences tell the
// Hessian: the derivatives jump there.
const char* const kNoDifferences[][2] = {
    {"pyomo/small12.ampl.nl", "if-then-else conditions x3 <= 0 ... hold with equality at x = 0"},
};

// Every corpus file the ASL reads and the engine evaluates at its start.
TEST(ProductsCorpus, AgainstTheHessianTheJacobianAndDifferences) {
    const std::string corpus = NARVEL_CORPUS;
    if (!fs::exists(corpus + "/MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << corpus;
    std::ifstream in(corpus + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    int checked = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> col;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, '\t')) col.push_back(c);
        if (col.size() < 10 || col[9] != "yes" || std::stoi(col[5]) > 2000) continue;
        SCOPED_TRACE(col[0]);
        nltest::Problem p(corpus + "/" + col[0]);
        if (!p.ok) continue;  // files the engine refuses: the read tests cover them
        p.asl->eval_quiet = 1;
        std::vector<double> x(p.asl->X0, p.asl->X0 + p.asl->n_var);
        bool differences = true;
        for (const auto& e : kNoDifferences) differences = differences && col[0] != e[0];
        const Outcome o = check_products(p.asl, x, 1e-9, differences);
        EXPECT_EQ(o.failure, "");
        checked += o.evaluated;
    }
    EXPECT_GT(checked, 150);
}

}  // namespace
