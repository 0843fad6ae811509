// The generated model families, read back by the engine and evaluated, against
// the families' hand-written reference functions: sizes, structure, bounds,
// values and first and second derivatives, for text and binary files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../tools/nlgen/families.h"
#include "asl.h"

namespace {

// Runs each family through a full round trip: build it, write it to a temporary .nl file, load
// that file with jac0dim and pfgh_read, then query both sides at the same points. SetUp leaves fam
// and asl describing one problem, and the tests compare the two, exactly for structure and within
// a relative tolerance for computed values. The Hessian calls take no point of their own, so
// objval and conval must run first. TearDown frees the engine's problem and deletes the file.
struct GenCase {
    const char* family;
    long size;
    bool binary;
};

// Becomes the test's name suffix, which googletest needs unique and limited to letters, digits and
// underscores; size 5 in binary gives the family name followed by "5_binary".
std::string case_name(const testing::TestParamInfo<GenCase>& p) {
    return std::string(p.param.family) + std::to_string(p.param.size) + (p.param.binary ? "_binary" : "_text");
}

// The size check must be fatal, since the loop indexes want by got's length. The tolerance is
// absolute near zero and relative for large values: 1e-11 for a wanted 0, about 1e-8 for a wanted
// 1000.
void expect_near_all(const char* what, const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-11 * (1 + std::fabs(want[k]))) << what << " entry " << k;
}

class GenFamily : public testing::TestWithParam<GenCase> {
protected:
    // A fatal failure here makes googletest skip the test body but still call TearDown, so cleanup
    // has to cope with a partly finished setup.
    void SetUp() override {
        const GenCase& c = GetParam();
        fam = nlgen::make_family(c.family, c.size);
        ASSERT_TRUE(fam);
        // The process id together with the case keeps test processes running in parallel from
        // overwriting each other's files.
        path = testing::TempDir() + "narvel_gen_" + std::to_string(getpid()) + "_" + c.family +
               std::to_string(c.size) + (c.binary ? "b" : "t") + ".nl";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_TRUE(fam->write(f, c.binary));
        // Closing flushes the buffered output, so a late write error shows here, and the file is
        // complete before jac0dim opens it by name.
        ASSERT_EQ(std::fclose(f), 0);
        asl = ASL_alloc(ASL_read_pfgh);
        ASSERT_TRUE(asl);
        // Makes jac0dim return null for a file it cannot open instead of ending the process;
        // ASL_return_read_err below does the same for read errors.
        asl->return_nofile = 1;
        std::FILE* nl = jac0dim(asl, path.c_str(), static_cast<ftnlen>(path.size()));
        ASSERT_TRUE(nl) << (asl->errmsg ? asl->errmsg : "");
        ASSERT_EQ(pfgh_read(asl, nl, ASL_return_read_err), 0) << (asl->errmsg ? asl->errmsg : "");
    }
    void TearDown() override {
        ASL_free(&asl);
        // The path is still empty if make_family failed, as SetUp stops before building it.
        if (!path.empty()) std::remove(path.c_str());
    }

    // Lower and upper bound k of a (LU, U) pair of arrays in either ASL layout.
    static void bounds(const real* lu, const real* u, int k, double& lo, double& up) {
        // With a separate upper array, both are indexed by k. Otherwise the pairs are interleaved:
        // k = 2 reads lu[4] and lu[5].
        if (u) {
            lo = lu[k];
            up = u[k];
        } else {
            lo = lu[2 * k];
            up = lu[2 * k + 1];
        }
    }
    // Bounds are compared without a tolerance; infinities match only when their signs agree.
    static bool same_bound(double a, double b) { return a == b || (std::isinf(a) && std::isinf(b) && (a > 0) == (b > 0)); }

    // A point near the start, different in every component.
    std::vector<double> point(double t) const {
        std::vector<double> x(fam->x0);
        // With t = 1 the shifts run from 0.05 to 0.11 and repeat every seven components; t = 0
        // gives the start itself.
        for (size_t j = 0; j < x.size(); ++j) x[j] += t * (0.05 + 0.01 * static_cast<double>(j % 7));
        return x;
    }
    std::vector<double> multipliers() const {
        std::vector<double> y(static_cast<size_t>(fam->m));
        // Cycles through 0.7, 0.4, 0.1, -0.2 and -0.5, so both signs occur and no constraint drops
        // out through a zero weight.
        for (size_t i = 0; i < y.size(); ++i) y[i] = 0.7 - 0.3 * static_cast<double>(i % 5);
        return y;
    }
    // The reference Lagrangian Hessian as a dense symmetric n x n matrix.
    std::vector<double> dense_hessian(const std::vector<double>& x, double ow, const std::vector<double>& y) const {
        const size_t n = static_cast<size_t>(fam->n);
        std::vector<double> vals(fam->hrow.size()), H(n * n, 0.0);
        fam->hes(x.data(), ow, fam->m ? y.data() : nullptr, vals.data());
        for (size_t k = 0; k < vals.size(); ++k) {
            size_t r = static_cast<size_t>(fam->hrow[k]), c = static_cast<size_t>(fam->hcol[k]);
            // Storage is by columns: with n = 5, entry (1, 3) goes to index 16 and its mirror to
            // 8. A diagonal entry is added once, or it would double.
            H[r + c * n] += vals[k];
            if (r != c) H[c + r * n] += vals[k];
        }
        return H;
    }

    std::unique_ptr<nlgen::Family> fam;
    std::string path;
    ASL* asl = nullptr;
};

TEST_P(GenFamily, HeaderAndStructure) {
    const nlgen::Family& F = *fam;
    EXPECT_EQ(asl->binary_nl, GetParam().binary ? 1 : 0);
    EXPECT_EQ(asl->n_var, F.n);
    EXPECT_EQ(asl->n_con, F.m);
    EXPECT_EQ(asl->n_obj, 1);
    EXPECT_EQ(asl->nzc, static_cast<int>(F.jcol.size()));
    EXPECT_EQ(asl->nzo, static_cast<int>(F.gcol.size()));
    EXPECT_EQ(asl->nlc, F.hdr.nlc);
    EXPECT_EQ(asl->nlo, F.hdr.nlo);
    EXPECT_EQ(asl->nlvc, F.hdr.nlvc);
    EXPECT_EQ(asl->nlvo, F.hdr.nlvo);
    EXPECT_EQ(asl->nlvb, F.hdr.nlvb);
    EXPECT_EQ(asl->n_cc, F.hdr.ncc_lin + F.hdr.ncc_nl);
    EXPECT_EQ(asl->nlcc, F.hdr.ncc_nl);
    EXPECT_EQ(asl->como1, F.hdr.como1);

    for (int j = 0; j < F.n; ++j) {
        EXPECT_EQ(asl->X0[j], F.x0[j]) << "x0 " << j;
        double lo, up, rlo, rup;
        bounds(asl->LUv, asl->Uvx, j, lo, up);
        nlgen::Family::bound_values(F.vbounds[j], rlo, rup);
        EXPECT_TRUE(same_bound(lo, rlo) && same_bound(up, rup)) << "variable bounds " << j;
    }
    for (int i = 0; i < F.m; ++i) {
        double lo, up, rlo, rup;
        bounds(asl->LUrhs, asl->Urhsx, i, lo, up);
        nlgen::Family::bound_values(F.cbounds[i], rlo, rup);
        EXPECT_TRUE(same_bound(lo, rlo) && same_bound(up, rup)) << "constraint bounds " << i;
        const nlgen::Bound& b = F.cbounds[i];
        if (asl->n_cc) {
            ASSERT_TRUE(asl->cvar);
            // A cvar of 0 means that the row complements no variable, so variables are numbered
            // from 1 here.
            EXPECT_EQ(asl->cvar[i], b.code == 5 ? static_cast<int>(b.b) : 0) << "cvar " << i;
        }
        // Jacobian rows: every listed variable, increasing, with its coefficient.
        std::vector<int> cols;
        std::vector<double> coefs;
        for (cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) {
            cols.push_back(cg->varno);
            coefs.push_back(cg->coef);
            // FirstDerivatives uses goff to index an array of nzc values, so it must stay in this
            // range.
            EXPECT_GE(cg->goff, 0);
            EXPECT_LT(cg->goff, asl->nzc);
        }
        std::vector<int> rcols(F.jcol.begin() + F.jstart[i], F.jcol.begin() + F.jstart[i + 1]);
        std::vector<double> rcoefs(F.jlin.begin() + F.jstart[i], F.jlin.begin() + F.jstart[i + 1]);
        EXPECT_EQ(cols, rcols) << "row " << i;
        EXPECT_EQ(coefs, rcoefs) << "row " << i;
    }
    std::vector<int> gcols;
    std::vector<double> gcoefs;
    for (ograd* og = asl->Ograd[0]; og; og = og->next) {
        gcols.push_back(og->varno);
        gcoefs.push_back(og->coef);
    }
    EXPECT_EQ(gcols, F.gcol);
    EXPECT_EQ(gcoefs, F.glin);
}

TEST_P(GenFamily, FirstDerivatives) {
    const nlgen::Family& F = *fam;
    for (double t : {0.0, 1.0, -0.5}) {
        std::vector<double> x = point(t);
        // A nonnegative value passed in asks the evaluators to report errors through ne rather
        // than exit.
        fint ne = 0;
        double f = objval(asl, 0, x.data(), &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        double fr = F.obj(x.data());
        EXPECT_NEAR(f, fr, 1e-12 * (1 + std::fabs(fr))) << "t " << t;

        std::vector<double> g(static_cast<size_t>(F.n)), gr(static_cast<size_t>(F.n));
        objgrd(asl, 0, x.data(), g.data(), &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        F.grad(x.data(), gr.data());
        expect_near_all("gradient", g, gr);

        if (F.m == 0) continue;
        std::vector<double> c(static_cast<size_t>(F.m)), cr(static_cast<size_t>(F.m));
        conval(asl, x.data(), c.data(), &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        F.con(x.data(), cr.data());
        expect_near_all("constraints", c, cr);

        std::vector<double> J(F.jcol.size()), Jr(F.jcol.size()), Jmapped(F.jcol.size());
        jacval(asl, x.data(), J.data(), &ne);
        ASSERT_EQ(ne, 0) << eval_errmsg(asl);
        F.jac(x.data(), Jr.data());
        for (int i = 0; i < F.m; ++i) {
            int k = F.jstart[i];
            // jacval stores each value at its goff, while the reference runs row by row; following
            // the links puts J into the reference's order before comparing.
            for (cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) Jmapped[static_cast<size_t>(k++)] = J[static_cast<size_t>(cg->goff)];
        }
        expect_near_all("jacobian", Jmapped, Jr);
    }
}

TEST_P(GenFamily, Hessians) {
    const nlgen::Family& F = *fam;
    const int n = F.n;
    std::vector<double> x = point(0.7), y = multipliers();
    fint ne = 0;
    // The value is not needed: the call sets the point at which fullhes and sphes evaluate the
    // objective, as conval does for the constraints.
    objval(asl, 0, x.data(), &ne);
    if (F.m) {
        std::vector<double> c(static_cast<size_t>(F.m));
        conval(asl, x.data(), c.data(), &ne);
    }
    ASSERT_EQ(ne, 0) << eval_errmsg(asl);
    double ow = 1.5;
    real* yp = F.m ? y.data() : nullptr;
    std::vector<double> Hr = dense_hessian(x, ow, y);

    // The filler exposes any entry that fullhes leaves unwritten, including one that should be
    // zero.
    std::vector<double> H(static_cast<size_t>(n) * static_cast<size_t>(n), -7.0);
    fullhes(asl, H.data(), n, -1, &ow, yp);
    ASSERT_EQ(eval_error(asl), 0) << eval_errmsg(asl);
    expect_near_all("fullhes", H, Hr);

    for (int uptri : {1, 0}) {
        // Each pass rebuilds the structure, so the sputinfo pointers are fetched again after the
        // call.
        fint nnz = sphsetup(asl, -1, 1, F.m ? 1 : 0, uptri);
        ASSERT_TRUE(asl->sputinfo);
        const fint* cs = asl->sputinfo->hcolstarts;
        const fint* rn = asl->sputinfo->hrownos;
        ASSERT_EQ(cs[n], nnz);
        // As tight as the reference structure (which holds no structural zero).
        fint diag = static_cast<fint>(std::count_if(F.hrow.begin(), F.hrow.end(), [&, k = size_t{0}](int r) mutable {
            // The counter walks hcol in step with hrow, so this counts the entries whose row
            // equals their column.
            return r == F.hcol[k++];
        }));
        fint upper = static_cast<fint>(F.hrow.size());
        // Both triangles hold each off-diagonal entry twice: 9 upper entries with 5 on the
        // diagonal give 13. The reference must therefore list each pair once.
        EXPECT_EQ(nnz, uptri ? upper : 2 * upper - diag) << "uptri " << uptri;
        std::vector<double> Hs(static_cast<size_t>(nnz));
        sphes(asl, Hs.data(), -1, &ow, yp);
        ASSERT_EQ(eval_error(asl), 0) << eval_errmsg(asl);
        std::vector<double> D(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0), want(D.size(), 0.0);
        for (int j = 0; j < n; ++j)
            for (fint k = cs[j]; k < cs[j + 1]; ++k) {
                // Fatal because the row indexes D below.
                ASSERT_TRUE(rn[k] >= 0 && rn[k] < n);
                if (k > cs[j]) {
                    // Strict order also rules out duplicates, which the plain assignment into D
                    // would hide.
                    EXPECT_LT(rn[k - 1], rn[k]) << "rows ascend in column " << j;
                }
                if (uptri) {
                    EXPECT_LE(rn[k], j);
                }
                D[static_cast<size_t>(rn[k]) + static_cast<size_t>(j) * n] = Hs[static_cast<size_t>(k)];
            }
        // For the upper triangle, want stays zero below the diagonal; positions outside the sparse
        // structure are zero in D, so a missing nonzero entry shows up as a mismatch.
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                if (!uptri || i <= j) want[static_cast<size_t>(i) + static_cast<size_t>(j) * n] = Hr[static_cast<size_t>(i) + static_cast<size_t>(j) * n];
        expect_near_all(uptri ? "sphes upper" : "sphes full", D, want);
    }
}

// Two sizes in two formats make four cases per family.
std::vector<GenCase> cases() {
    std::vector<GenCase> v;
    for (const char* f : nlgen::kFamilies)
        for (long size : {5L, 41L})
            for (bool binary : {false, true}) v.push_back({f, size, binary});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Families, GenFamily, testing::ValuesIn(cases()), case_name);

}  // namespace
