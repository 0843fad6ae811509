// Evaluation conformance over the nl-corpus: objective, constraints,
// gradient, Jacobian and Lagrangian Hessian at each reference's point and
// multipliers match gjh_asl_json (the real ASL); every Hessian entry the
// reference lists is in our structure. A difference passes as rounding noise
// only when it is small (capped, and listed in the output), and as a
// reference defect only for the entries pinned in kSettled. Writes our
// Hessian sizes against the reference's to corpus_hessian_nnz.tsv in the
// working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "reference_json.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

using reftest::Json;
using reftest::num;
using reftest::parse;

const std::string kCorpus = NARVEL_CORPUS;

struct Entry {
    std::string file, features;
    bool asl_reads;
};

std::vector<Entry> manifest() {
    std::vector<Entry> out;
    std::ifstream in(kCorpus + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> col;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, '\t')) col.push_back(c);
        if (col.size() >= 10) out.push_back({col[0], col[8], col[9] == "yes"});
    }
    return out;
}

bool close(double a, double b) {
    if (a == b) return true;
    return std::fabs(a - b) <= 1e-12 + 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

std::pair<int, int> key2(const std::string& k) {
    size_t u = k.find('_');
    return {std::stoi(k.substr(0, u)), std::stoi(k.substr(u + 1))};
}

// The reference's point: the file's values where it gives them (the JSON
// shows them rounded), the assumed value elsewhere.
std::vector<double> point(const ASL* asl, const Json& ref, bool primal) {
    const char* which = primal ? "primal" : "dual";
    int n = primal ? asl->n_var : asl->n_con;
    const real* given = primal ? asl->X0 : asl->pi0;
    const char* have = primal ? asl->havex0 : asl->havepi0;
    double assumed = num(ref.at("assumed starting points").at(which));
    std::vector<double> v(size_t(n), assumed);
    for (int i = 0; i < n; ++i)
        if (have[i]) v[size_t(i)] = given[i];
    EXPECT_EQ(ref.at("supplied starting points").at(which).size(),
              size_t(std::count(have, have + n, char(1))));
    return v;
}

struct Counter {
    int bad = 0;
    bool more() { return ++bad <= 8; }
};

// Where the reference is known to be wrong, and why.
struct Known {
    bool skip_jacobian = false;  // the whole Jacobian
    bool skip_col0 = false;      // Jacobian column 0
    bool sqrt_at_0 = false;      // derivatives undefined at the point: we report it, the ASL gives 0
};

Known known(const std::string& file) {
    Known k;
    // The k segment contradicts the J segments and the ASL trusts k.
    if (file == "moi/hs071_free_constraint.nl") k.skip_jacobian = true;
    // -numberof(...): the ASL reports -1 for variable 0 (even where the
    // constraint does not use it); numberof is piecewise constant.
    if (file == "ampl-mp/magic.nl" || file == "ampl-mp/balassign1.nl" || file == "ampl-mp/numberof.nl") k.skip_col0 = true;
    // sqrt(x0) in a defined variable at x0 = 0.
    if (file == "scip/commonexpr2.nl") k.sqrt_at_0 = true;
    return k;
}

// Reference entries the ASL gets wrong, by file, multipliers and entry. Each
// must disagree with the reference and agree with central differences of our
// values; no other disagreement is excused that way. dvfirst1: the defined
// variable max(x1, x2) is x2 at the point, yet the ASL's Hessian of
// x0 max(x1, x2) pairs x0 with x1.
const std::set<std::string> kSettled = {
    "ampl-asl/dvfirst1.nl dual 1 H 0_1",
    "ampl-asl/dvfirst1.nl dual 1 H 0_2",
    "ampl-asl/dvfirst1.nl dual 1 H 1_0",
    "ampl-asl/dvfirst1.nl dual 1 H 2_0",
};

// The pinned entries met, and what they showed.
std::map<std::string, std::string>& settled() {
    static std::map<std::string, std::string> v;
    return v;
}

// Differences excused as rounding noise, with their sizes.
std::vector<std::string>& noise_excused() {
    static std::vector<std::string> v;
    return v;
}

// Gradient of the Lagrangian (objective 0 weight 1, multipliers y).
std::vector<double> lagrangian_gradient(ASL* asl, const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> g(size_t(asl->n_var) + 1), Jv(size_t(asl->nzc) + 1);
    fint ne = 0;
    objgrd(asl, 0, const_cast<double*>(x.data()), g.data(), &ne);
    if (asl->n_con > 0) jacval(asl, const_cast<double*>(x.data()), Jv.data(), &ne);
    for (int i = 0; i < asl->n_con; ++i)
        for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) g[size_t(cg->varno)] += y[size_t(i)] * Jv[size_t(cg->goff)];
    return g;
}

double step(double x) { return 1e-6 * std::max(1.0, std::fabs(x)); }

bool cd_agrees(double ours, double cd) { return std::fabs(ours - cd) <= 1e-7 + 1e-5 * std::max(std::fabs(ours), std::fabs(cd)); }

// dc_i/dx_j by central differences of our constraint values.
double cd_jacobian(ASL* asl, std::vector<double> x, int i, int j) {
    std::vector<double> cp(size_t(asl->n_con) + 1), cm(cp.size());
    fint ne = 0;
    double h = step(x[size_t(j)]), x0 = x[size_t(j)];
    x[size_t(j)] = x0 + h;
    conval(asl, x.data(), cp.data(), &ne);
    x[size_t(j)] = x0 - h;
    conval(asl, x.data(), cm.data(), &ne);
    return (cp[size_t(i)] - cm[size_t(i)]) / (2 * h);
}

// Rounding noise: how far our value moves when x moves by 1e-15 relative.
double noise(ASL* asl, const std::vector<double>& x, int what, int idx) {
    std::vector<double> xp(x);
    for (double& v : xp) v *= 1 + 1e-15;
    std::vector<double> a(size_t(std::max({asl->n_var, asl->n_con, asl->nzc})) + 1), b(a.size());
    fint ne = 0;
    for (int pass = 0; pass < 2; ++pass) {
        double* px = const_cast<double*>(pass ? xp.data() : x.data());
        double* out = pass ? b.data() : a.data();
        if (what == 0) conval(asl, px, out, &ne);
        if (what == 1) objgrd(asl, 0, px, out, &ne);
        if (what == 2) jacval(asl, px, out, &ne);
    }
    return std::fabs(a[size_t(idx)] - b[size_t(idx)]);
}

// Near a discontinuity the noise is the jump: the allowance is capped, so
// that a wrong value there still fails.
constexpr double kNoiseCap = 1e-10;

bool close_or_noise(ASL* asl, const std::vector<double>& x, int what, int idx, double ours, double ref, const std::string& tag) {
    if (close(ours, ref)) return true;
    const double d = std::fabs(ours - ref), n = noise(asl, x, what, idx);
    if (d > 4 * n + 1e-12 || d > kNoiseCap * std::max(1.0, std::fabs(ref))) return false;
    char b[160];
    std::snprintf(b, sizeof b, ": ours %.17g, reference %.17g, noise %.3g", ours, ref, n);
    noise_excused().push_back(tag + b);
    return true;
}

// A pinned entry (see kSettled) where central differences cd agree with ours.
bool settled_by_differences(const std::string& key, double ours, double cd, double ref) {
    if (!kSettled.count(key) || !cd_agrees(ours, cd)) return false;
    settled()[key] = "ours " + std::to_string(ours) + ", central differences " + std::to_string(cd) + ", reference " +
                     std::to_string(ref);
    return true;
}

// Hessian of the Lagrangian at the current point with the reference's
// multipliers; returns our nnz (both triangles).
int check_hessian(ASL* asl, const Json& ref, const std::string& tag, Counter& cnt, const std::vector<double>& x,
                  const std::string& file) {
    std::vector<double> y = point(asl, ref, false);
    fint nnz = sphsetup(asl, 0, 0, asl->n_con > 0, 0);
    std::vector<double> H(size_t(nnz) + 1);
    sphes(asl, H.data(), 0, nullptr, asl->n_con > 0 ? y.data() : nullptr);
    EXPECT_FALSE(eval_error(asl)) << tag << ": " << eval_errmsg(asl);
    std::map<std::pair<int, int>, double> ours;
    const SputInfo* si = asl->sputinfo;
    for (int j = 0; j < asl->n_var; ++j)
        for (fint k = si->hcolstarts[j]; k < si->hcolstarts[j + 1]; ++k) ours[{si->hrownos[k], j}] = H[size_t(k)];
    const Json& lh = ref.at("initial evaluations").at("objective function").at("0").at("lagrangian hessian");
    for (const auto& kv : lh.items()) {
        auto ij = key2(kv.key());
        auto it = ours.find(ij);
        if (it == ours.end()) {
            if (cnt.more()) ADD_FAILURE() << tag << ": Hessian entry " << kv.key() << " missing from our structure";
            continue;
        }
        const double rv = num(kv.value());
        if (close(it->second, rv)) continue;
        const std::string key = file + " " + tag + " H " + kv.key();
        if (kSettled.count(key)) {
            int j = ij.second;
            std::vector<double> xp(x), xm(x);
            double h = step(x[size_t(j)]);
            xp[size_t(j)] += h;
            xm[size_t(j)] -= h;
            double cd = (lagrangian_gradient(asl, xp, y)[size_t(ij.first)] - lagrangian_gradient(asl, xm, y)[size_t(ij.first)]) / (2 * h);
            lagrangian_gradient(asl, x, y);  // back to the point
            if (settled_by_differences(key, it->second, cd, rv)) continue;
        }
        if (cnt.more()) ADD_FAILURE() << tag << ": H " << kv.key() << " ours " << it->second << " ref " << rv;
    }
    for (const auto& [ij, v] : ours) {
        std::string k = std::to_string(ij.first) + "_" + std::to_string(ij.second);
        if (!lh.contains(k) && v != 0 && cnt.more()) ADD_FAILURE() << tag << ": H " << k << " = " << v << ", not in the reference";
    }
    return int(nnz);
}

TEST(CorpusEval, MatchesReferences) {
    if (!fs::exists(kCorpus + "/MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    std::ofstream table("corpus_hessian_nnz.tsv");
    table << "file\tn_var\tours\tref\tours_y1\tref_y1\n";
    int compared = 0;
    for (const Entry& e : manifest()) {
        if (!e.asl_reads) continue;
        std::string path = kCorpus + "/" + e.file;
        std::string text = nltest::read_file(path + ".gjh.json");
        if (text.empty()) continue;
        SCOPED_TRACE(e.file);
        Json ref;
        ASSERT_TRUE(parse(text, ref));
        nltest::Problem pb(path);
        ASSERT_TRUE(pb.ok) << pb.error;
        ASL* asl = pb.asl;
        ++compared;
        Counter cnt;
        std::vector<double> x = point(asl, ref, true);
        const Json& ev = ref.at("initial evaluations");
        const Json& o0 = ev.at("objective function").at("0");
        fint ne = 0;
        double f = objval(asl, 0, x.data(), &ne);
        EXPECT_EQ(ne, 0) << eval_errmsg(asl);
        EXPECT_TRUE(close(f, num(o0.at("value")))) << "f ours " << f << " ref " << num(o0.at("value"));

        std::vector<double> c(size_t(asl->n_con) + 1);
        conval(asl, x.data(), c.data(), &ne);
        EXPECT_EQ(ne, 0) << eval_errmsg(asl);
        for (const auto& kv : ev.at("constraints").items()) {
            int i = std::stoi(kv.key());
            if (!close_or_noise(asl, x, 0, i, c[size_t(i)], num(kv.value()), e.file + " c" + kv.key()) && cnt.more())
                ADD_FAILURE() << "c" << i << " ours " << c[size_t(i)] << " ref " << num(kv.value());
        }

        std::vector<double> g(size_t(asl->n_var) + 1);
        objgrd(asl, 0, x.data(), g.data(), &ne);
        EXPECT_EQ(ne, 0) << eval_errmsg(asl);
        std::vector<double> gref(size_t(asl->n_var), 0.0);
        for (const auto& kv : o0.at("gradient").items()) gref[size_t(std::stoi(kv.key()))] = num(kv.value());
        for (int j = 0; j < asl->n_var; ++j)
            if (!close_or_noise(asl, x, 1, j, g[size_t(j)], gref[size_t(j)], e.file + " g" + std::to_string(j)) && cnt.more())
                ADD_FAILURE() << "g" << j << " ours " << g[size_t(j)] << " ref " << gref[size_t(j)];

        const Known kn = known(e.file);
        std::vector<double> Jv(size_t(asl->nzc) + 1);
        jacval(asl, x.data(), Jv.data(), &ne);
        if (kn.sqrt_at_0) {
            // The derivative of sqrt at 0 is undefined: a failure, not a value.
            EXPECT_NE(ne, 0);
            EXPECT_NE(std::string(eval_errmsg(asl)).find("sqrt"), std::string::npos) << eval_errmsg(asl);
            std::vector<double> y = point(asl, ref, false);
            fint nnz = sphsetup(asl, 0, 0, 1, 0);
            std::vector<double> H(size_t(nnz) + 1);
            sphes(asl, H.data(), 0, nullptr, y.data());
            EXPECT_FALSE(eval_error(asl)) << "with dual 0 the constraint using sqrt has weight 0";
            table << e.file << '\t' << asl->n_var << '\t' << nnz << '\t' << o0.at("lagrangian hessian").size()
                  << "\t-\t-\n";
            continue;
        }
        EXPECT_EQ(ne, 0) << eval_errmsg(asl);
        std::map<std::pair<int, int>, double> jac;
        for (int i = 0; i < asl->n_con; ++i)
            for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) jac[{i, cg->varno}] = Jv[size_t(cg->goff)];
        for (const auto& kv : ev.at("constraints' jacobian").items()) {
            if (kn.skip_jacobian) break;
            auto ij = key2(kv.key());
            const double rv = num(kv.value());
            if (kn.skip_col0 && ij.second == 0) continue;
            auto it = jac.find(ij);
            if (it == jac.end()) {
                if (cnt.more()) ADD_FAILURE() << "Jacobian entry " << kv.key() << " not in our structure";
                continue;
            }
            if (close(it->second, rv)) continue;
            int goff = -1;
            for (const cgrad* cg = asl->Cgrad[ij.first]; cg; cg = cg->next)
                if (cg->varno == ij.second) goff = cg->goff;
            if (close_or_noise(asl, x, 2, goff, it->second, rv, e.file + " J " + kv.key())) continue;
            const std::string key = e.file + " J " + kv.key();
            if (kSettled.count(key) && settled_by_differences(key, it->second, cd_jacobian(asl, x, ij.first, ij.second), rv))
                continue;
            if (cnt.more()) ADD_FAILURE() << "J " << kv.key() << " ours " << it->second << " ref " << rv;
        }

        jacval(asl, x.data(), Jv.data(), &ne);  // back to the point
        int ours = check_hessian(asl, ref, "dual 0", cnt, x, e.file);
        int refn = int(o0.at("lagrangian hessian").size());
        table << e.file << '\t' << asl->n_var << '\t' << ours << '\t' << refn;
        std::string t1 = nltest::read_file(path + ".gjh-y1.json");
        if (!t1.empty()) {
            Json r1;
            ASSERT_TRUE(parse(t1, r1));
            int ours1 = check_hessian(asl, r1, "dual 1", cnt, x, e.file);
            table << '\t' << ours1 << '\t'
                  << r1.at("initial evaluations").at("objective function").at("0").at("lagrangian hessian").size();
        } else {
            table << "\t\t";
        }
        table << '\n';
    }
    EXPECT_EQ(compared, 199);
    for (const auto& [k, m] : settled()) std::printf("reference differs, central differences agree with us: %s: %s\n", k.c_str(), m.c_str());
    for (const std::string& k : kSettled) EXPECT_TRUE(settled().count(k)) << k << " is pinned but was not settled";
    std::printf("%zu differences excused as rounding noise (each at most %g max(1, |reference|)):\n", noise_excused().size(), kNoiseCap);
    for (const std::string& m : noise_excused()) std::printf("  %s\n", m.c_str());
}

}  // namespace
