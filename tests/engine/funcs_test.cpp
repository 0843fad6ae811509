// Imported functions. The real sample library (amplfunc.so) against the
// ASL's references for hyp.nl and means.nl; our test library
// (tests/fixtures/funclib.c) for what the sample does not show: failures
// through Errmsg, string arguments, the checks of a call, AtExit, Tempmem,
// funcinfo, dig, how often a function is called, and two problems sharing a
// library. Derivatives are checked against hand-derived formulas.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asl.h"
#include "nl_binary.h"
#include "reference_json.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using reftest::Json;

const std::string kAmplfunc = NARVEL_AMPLFUNC_DIR;
const std::string kFunclib = NARVEL_FUNCLIB;

// An environment variable set (or, with null, unset) for a scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// The function libraries of a scope: AMPLFUNC (null: unset), no ampl_funclibs.
struct Libraries {
    EnvVar amplfunc, funclibs;
    explicit Libraries(const char* list) : amplfunc("AMPLFUNC", list), funclibs("ampl_funclibs", nullptr) {}
    explicit Libraries(const std::string& list) : Libraries(list.c_str()) {}
};

// The test library's counts and AtExit log, read through its own exports
// (the test's reference keeps it loaded across the problems).
struct Funclib {
    void* h = dlopen(NARVEL_FUNCLIB, RTLD_NOW);
    const char* (*exit_log)() = reinterpret_cast<const char* (*)()>(h ? dlsym(h, "funclib_exit_log") : nullptr);
    long (*calls)(int) = reinterpret_cast<long (*)(int)>(h ? dlsym(h, "funclib_calls") : nullptr);
    int (*loads)() = reinterpret_cast<int (*)()>(h ? dlsym(h, "funclib_loads") : nullptr);
    bool ok() const { return exit_log && calls && loads; }
    std::vector<long> counts() const { return {calls(0), calls(1), calls(2)}; }
};
Funclib& funclib() {
    static Funclib f;
    return f;
}

// A text .nl file: variables with starting values, F declarations ("TYPE
// NARGS NAME", numbered in order), shared defined variables (before every use), one
// constraint per body, an optional objective; every variable in every J and
// G list (coefficient 0). Expressions are node lines, each ending in \n.
struct TestModel {
    std::vector<double> x0{0.0};
    std::vector<std::string> funcs, defvars, cons;
    std::string obj;
};

std::string nl_text(const TestModel& s) {
    const size_t nv = s.x0.size(), nc = s.cons.size(), no = s.obj.empty() ? 0 : 1;
    auto n = [](size_t v) { return std::to_string(v); };
    std::string t = "g3 1 1 0\n";
    t += " " + n(nv) + " " + n(nc) + " " + n(no) + " 0 0\n";
    t += " " + n(nc) + " " + n(no) + "\n 0 0\n";
    t += " " + n(nv) + " " + n(nv) + " " + n(nv) + "\n";
    t += " 0 " + n(s.funcs.size()) + " 0 1\n 0 0 0 0 0\n";
    t += " " + n(nc * nv) + " " + n(no * nv) + "\n 0 0\n";
    t += " " + n(s.defvars.size()) + " 0 0 0 0\n";
    for (size_t k = 0; k < s.funcs.size(); ++k) t += "F" + n(k) + " " + s.funcs[k] + "\n";
    for (size_t k = 0; k < s.defvars.size(); ++k) t += "V" + n(nv + k) + " 0 0\n" + s.defvars[k];
    for (size_t i = 0; i < nc; ++i) t += "C" + n(i) + "\n" + s.cons[i];
    if (no) t += "O0 0\n" + s.obj;
    t += "x" + n(nv) + "\n";
    for (size_t j = 0; j < nv; ++j) {
        char b[64];
        std::snprintf(b, sizeof b, "%zu %.17g\n", j, s.x0[j]);
        t += b;
    }
    if (nc) {
        t += "r\n";
        for (size_t i = 0; i < nc; ++i) t += "3\n";
    }
    t += "b\n";
    for (size_t j = 0; j < nv; ++j) t += "3\n";
    if (nc && nv > 1) {
        t += "k" + n(nv - 1) + "\n";
        for (size_t j = 0; j + 1 < nv; ++j) t += n(nc * (j + 1)) + "\n";
    }
    auto all_vars = [&](char key, size_t i) {
        t += key + n(i) + " " + n(nv) + "\n";
        for (size_t j = 0; j < nv; ++j) t += n(j) + " 0\n";
    };
    for (size_t i = 0; i < nc; ++i) all_vars('J', i);
    if (no) all_vars('G', 0);
    return t;
}

// The file formats a model is read in.
enum class Form { text, binary, swapped };
const char* form_name(Form f) { return f == Form::text ? "text" : f == Form::binary ? "binary" : "byte-swapped binary"; }

// A model read from text (or its binary form) in a scratch folder.
struct Loaded {
    nltest::TempDir dir;
    std::unique_ptr<nltest::Problem> p;
    explicit Loaded(const std::string& text, Form form = Form::text) {
        const std::string path = dir.file("model.nl");
        nltest::write_file(path, form == Form::text ? text : nl2bin::nl_to_binary(text, form == Form::swapped));
        p = std::make_unique<nltest::Problem>(path);
    }
    ASL* asl() const { return p->asl; }
    bool ok() const { return p->ok; }
    const std::string& error() const { return p->error; }
};

bool close(double a, double b) { return std::fabs(a - b) <= 1e-12 + 1e-9 * std::max(std::fabs(a), std::fabs(b)); }

// Everything at x with multipliers y (objective weight 1), dense; the
// failure flags of the first- and second-order operations.
struct At {
    double f = 0;
    std::vector<double> c, g, J, H;  // J[i * n_var + j], H[i * n_var + j]
    fint nerror_f = 0, nerror_c = 0, nerror_g = 0, nerror_J = 0;
    bool hes_failed = false;
    std::string msg;  // the last failure's diagnostic
};

At evaluate(ASL* asl, std::vector<double> x, std::vector<double> y) {
    const size_t nv = size_t(asl->n_var), nc = size_t(asl->n_con);
    At r;
    r.c.assign(nc, 0);
    r.g.assign(nv, 0);
    r.J.assign(nc * nv, 0);
    r.H.assign(nv * nv, 0);
    auto note = [&](fint e) {
        if (e) r.msg = eval_errmsg(asl);
    };
    if (asl->n_obj) {
        r.f = objval(asl, 0, x.data(), &r.nerror_f);
        note(r.nerror_f);
    }
    conval(asl, x.data(), r.c.data(), &r.nerror_c);
    note(r.nerror_c);
    if (asl->n_obj) {
        objgrd(asl, 0, x.data(), r.g.data(), &r.nerror_g);
        note(r.nerror_g);
    }
    std::vector<double> jv(size_t(asl->nzc) + 1);
    jacval(asl, x.data(), jv.data(), &r.nerror_J);
    note(r.nerror_J);
    for (size_t i = 0; i < nc; ++i)
        for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) r.J[i * nv + size_t(cg->varno)] = jv[size_t(cg->goff)];
    fullhes(asl, r.H.data(), fint(nv), asl->n_obj ? 0 : -1, nullptr, nc ? y.data() : nullptr);
    r.hes_failed = eval_error(asl) != 0;
    if (r.hes_failed) r.msg = eval_errmsg(asl);
    return r;
}

void expect_all(const std::vector<double>& ours, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(ours.size(), want.size()) << what;
    for (size_t k = 0; k < ours.size(); ++k) EXPECT_TRUE(close(ours[k], want[k])) << what << "[" << k << "] ours " << ours[k] << " want " << want[k];
}

// ------------------------------------------------------------ the sample library

std::pair<int, int> entry(const std::string& key) {
    const size_t u = key.find('_');
    return {std::stoi(key.substr(0, u)), std::stoi(key.substr(u + 1))};
}

// The file's starting values where it gives them, the reference's assumed value elsewhere.
std::vector<double> start(const ASL* asl, const Json& ref, bool primal) {
    const int n = primal ? asl->n_var : asl->n_con;
    std::vector<double> v(size_t(n), reftest::num(ref.at("assumed starting points").at(primal ? "primal" : "dual")));
    for (int i = 0; i < n; ++i)
        if ((primal ? asl->havex0 : asl->havepi0)[i]) v[size_t(i)] = (primal ? asl->X0 : asl->pi0)[i];
    return v;
}

class SampleLibrary : public ::testing::TestWithParam<const char*> {};

// Values, gradient, Jacobian and the Lagrangian Hessian (its sparse
// structure holding every entry the reference lists; the products with it)
// at multipliers 0 and 1, as the real ASL evaluates them with the same library.
TEST_P(SampleLibrary, MatchesTheAsl) {
    const std::string lib = kAmplfunc + "/amplfunc.so", model = kAmplfunc + "/" + GetParam();
    if (!fs::exists(lib) || !fs::exists(model)) GTEST_SKIP() << "no sample library at " << kAmplfunc;
    Libraries libs(lib);
    nltest::Problem p(model);
    ASSERT_TRUE(p.ok) << p.error;
    ASL* asl = p.asl;
    const size_t nv = size_t(asl->n_var), nc = size_t(asl->n_con);
    for (const char* suffix : {".gjh.json", ".gjh-y1.json"}) {
        SCOPED_TRACE(suffix);
        Json ref;
        ASSERT_TRUE(reftest::parse(nltest::read_file(model + suffix), ref));
        const std::vector<double> x = start(asl, ref, true), y = start(asl, ref, false);
        const Json& ev = ref.at("initial evaluations");
        const Json& o0 = ev.at("objective function").at("0");
        const At r = evaluate(asl, x, y);
        EXPECT_EQ(r.nerror_f + r.nerror_c + r.nerror_g + r.nerror_J, 0) << r.msg;
        EXPECT_FALSE(r.hes_failed) << r.msg;
        EXPECT_TRUE(close(r.f, reftest::num(o0.at("value")))) << r.f;
        std::vector<double> c(nc), g(nv), J(nc * nv), H(nv * nv);
        for (const auto& kv : ev.at("constraints").items()) c[size_t(std::stoi(kv.key()))] = reftest::num(kv.value());
        for (const auto& kv : o0.at("gradient").items()) g[size_t(std::stoi(kv.key()))] = reftest::num(kv.value());
        for (const auto& kv : ev.at("constraints' jacobian").items()) {
            const auto [i, j] = entry(kv.key());
            J[size_t(i) * nv + size_t(j)] = reftest::num(kv.value());
        }
        const Json& lh = o0.at("lagrangian hessian");
        for (const auto& kv : lh.items()) {
            const auto [i, j] = entry(kv.key());
            H[size_t(i) * nv + size_t(j)] = reftest::num(kv.value());
        }
        expect_all(r.c, c, "c");
        expect_all(r.g, g, "g");
        expect_all(r.J, J, "J");
        expect_all(r.H, H, "H (fullhes)");

        // The sparse Hessian: every reference entry in the structure.
        const fint nnz = sphsetup(asl, 0, 0, nc > 0, 0);
        std::vector<double> hs(size_t(nnz) + 1);
        sphes(asl, hs.data(), 0, nullptr, nc ? const_cast<double*>(y.data()) : nullptr);
        std::map<std::pair<int, int>, double> sparse;
        for (size_t j = 0; j < nv; ++j)
            for (fint k = asl->sputinfo->hcolstarts[j]; k < asl->sputinfo->hcolstarts[j + 1]; ++k)
                sparse[{asl->sputinfo->hrownos[k], int(j)}] = hs[size_t(k)];
        for (const auto& kv : lh.items()) {
            const auto it = sparse.find(entry(kv.key()));
            ASSERT_NE(it, sparse.end()) << "H " << kv.key() << " not in the structure";
            EXPECT_TRUE(close(it->second, reftest::num(kv.value()))) << "H " << kv.key();
        }
        // Products: H p, J d and J' w against the matrices.
        std::vector<double> pv(nv), hv(nv), jd(nc), jtw(nv), w(nc);
        for (size_t j = 0; j < nv; ++j) pv[j] = 0.5 + 0.25 * double(j);
        for (size_t i = 0; i < nc; ++i) w[i] = 1.5 - double(i);
        hvcomp(asl, hv.data(), pv.data(), 0, nullptr, nc ? const_cast<double*>(y.data()) : nullptr);
        fint ne = 0;
        jacvec(asl, const_cast<double*>(x.data()), pv.data(), jd.data(), &ne);
        jactvec(asl, const_cast<double*>(x.data()), w.data(), jtw.data(), &ne);
        EXPECT_EQ(ne, 0);
        std::vector<double> Hp(nv, 0.0), Jp(nc, 0.0), JTw(nv, 0.0);
        for (size_t i = 0; i < nv; ++i)
            for (size_t j = 0; j < nv; ++j) Hp[i] += H[i * nv + j] * pv[j];
        for (size_t i = 0; i < nc; ++i)
            for (size_t j = 0; j < nv; ++j) {
                Jp[i] += J[i * nv + j] * pv[j];
                JTw[j] += J[i * nv + j] * w[i];
            }
        expect_all(hv, Hp, "hvcomp");
        expect_all(jd, Jp, "jacvec");
        expect_all(jtw, JTw, "jactvec");
    }
}

INSTANTIATE_TEST_SUITE_P(Models, SampleLibrary, ::testing::Values("hyp.nl", "means.nl"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param).substr(0, std::string(i.param).find('.'));
                         });

// Without a library, or with one that cannot serve, the read fails with a
// message naming the function and the libraries tried; never an exit.
TEST(SampleLibraryMissing, RefusedWithItsMessage) {
    const std::string model = kAmplfunc + "/hyp.nl";
    if (!fs::exists(model)) GTEST_SKIP() << "no sample models at " << kAmplfunc;
    struct Case {
        const char* amplfunc;  // null: unset
        std::string want;      // after "FILE: "
    } cases[] = {
        {nullptr, "line 13: imported function hypot is not available: no library provides it (AMPLFUNC is not set and "
                  "there is no amplfunc.dll in the current directory)"},
        {"", "line 13: imported function hypot is not available: no library provides it (AMPLFUNC names no library)"},
        {NARVEL_FUNCLIB, "line 13: imported function hypot is not available: no library provides it (library tried: " +
                             kFunclib + ")"},
        {"/nonexistent/amplfunc.so", "line 11: imported function hypot: the library /nonexistent/amplfunc.so cannot be opened"},
        {NARVEL_NOFUNCADD, "line 11: imported function hypot: the library " + std::string(NARVEL_NOFUNCADD) +
                               " has no funcadd_ASL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amplfunc ? c.amplfunc : "(unset)");
        Libraries libs(c.amplfunc);
        nltest::Problem p(model);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.asl->status, ASL_bad_file);
        const std::string want = model + ": " + c.want;
        EXPECT_EQ(p.error.compare(0, want.size(), want), 0) << p.error;
        EXPECT_EQ(p.asl->err_place, ASL_place_line);
    }
}

// ------------------------------------------------------------ where libraries come from

// One library as a directory (amplfunc.dll in it), from the current
// directory without AMPLFUNC, named twice, among blank lines, and through
// ampl_funclibs, which AMPLFUNC does not override.
TEST(FunctionLibraries, TheirPlaces) {
    Funclib& fl = funclib();
    ASSERT_TRUE(fl.ok());
    nltest::TempDir d;
    ASSERT_EQ(symlink(kFunclib.c_str(), d.file("amplfunc.dll").c_str()), 0);
    TestModel s;
    s.x0 = {4};
    s.funcs = {"0 1 scaled"};
    s.obj = "f0 1\nv0\n";
    const std::string text = nl_text(s);
    auto loads_one = [&](const char* what) {
        SCOPED_TRACE(what);
        const int before = fl.loads();
        Loaded m(text);
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(fl.loads(), before + 1) << "funcadd_ASL once per problem";
        fint ne = 0;
        EXPECT_EQ(objval(m.asl(), 0, m.asl()->X0, &ne), 10.0);
    };
    {
        Libraries libs(d.path());
        loads_one("a directory");
    }
    {
        Libraries libs(kFunclib + "\n\n" + kFunclib + "\r\n");
        loads_one("the same library twice");
    }
    {
        Libraries libs("/nonexistent/amplfunc.so");
        EnvVar first("ampl_funclibs", kFunclib.c_str());
        loads_one("ampl_funclibs before AMPLFUNC");
    }
    const fs::path cwd = fs::current_path();
    fs::current_path(d.path());
    {
        Libraries libs(nullptr);
        loads_one("amplfunc.dll in the current directory");
    }
    {
        Libraries libs("amplfunc.dll");
        loads_one("a name without a folder: the current directory's");
    }
    fs::current_path(cwd);
}

// ------------------------------------------------------------ calls

// posq(a_1 .. a_n) = (sum_p p a_p)^2, a string counting as its length.
// Strings in any position, chosen by a symbolic if, and calls inside calls
// and inside defined variables: values and derivatives by the chain rule,
// against hand-derived formulas, in every file format.
TEST(ImportedCalls, StringArgumentsAndNesting) {
    Libraries libs(kFunclib);
    TestModel s;
    s.x0 = {1, 2};
    s.funcs = {"1 -1 posq", "0 1 scaled"};
    // v2 = posq(scaled(x0), "ab", x1^2) = (2.5 x0 + 4 + 3 x1^2)^2
    s.defvars = {"f0 3\nf1 1\nv0\nh2:ab\no5\nv1\nn2\n"};
    // c0 = posq(if x0 < 0 then "abc" else "z", x1) = (len + 2 x1)^2
    // c1 = v2 x0
    s.cons = {"f0 2\no65\no22\nv0\nn0\nh3:abc\nh1:z\nv1\n", "o2\nv2\nv0\n"};
    // f = v2 + posq("q", x0, "rs", x1) = v2 + (1 + 2 x0 + 6 + 4 x1)^2
    s.obj = "o0\nv2\nf0 4\nh1:q\nv0\nh2:rs\nv1\n";
    const std::string text = nl_text(s);
    for (Form form : {Form::text, Form::binary, Form::swapped})
        for (double x0 : {1.0, -0.5}) {
            SCOPED_TRACE(std::string(form_name(form)) + ", x0 = " + std::to_string(x0));
            Loaded m(text, form);
            ASSERT_TRUE(m.ok()) << m.error();
            const double x1 = 2, y0 = 0.5, y1 = -1.5;
            const At r = evaluate(m.asl(), {x0, x1}, {y0, y1});
            EXPECT_EQ(r.msg, "");
            const double S = 2.5 * x0 + 4 + 3 * x1 * x1, dS0 = 2.5, dS1 = 6 * x1;  // v2 = S^2
            const double L = x0 < 0 ? 3 : 1, T = L + 2 * x1;                         // c0 = T^2
            const double U = 7 + 2 * x0 + 4 * x1;                                     // f - v2 = U^2
            const double v2 = S * S, v2_0 = 2 * S * dS0, v2_1 = 2 * S * dS1;
            const double v2_00 = 2 * dS0 * dS0, v2_01 = 2 * dS0 * dS1, v2_11 = 2 * dS1 * dS1 + 2 * S * 6;
            expect_all({r.f}, {v2 + U * U}, "f");
            expect_all(r.c, {T * T, v2 * x0}, "c");
            expect_all(r.g, {v2_0 + 4 * U, v2_1 + 8 * U}, "g");
            expect_all(r.J, {0, 4 * T, v2 + x0 * v2_0, x0 * v2_1}, "J");
            // Hessians: f, c0 (8 on x1 x1), c1 = v2 x0.
            const double h00 = v2_00 + 8 + y1 * (2 * v2_0 + x0 * v2_00);
            const double h01 = v2_01 + 16 + y1 * (v2_1 + x0 * v2_01);
            const double h11 = v2_11 + 32 + y0 * 8 + y1 * x0 * v2_11;
            expect_all(r.H, {h00, h01, h01, h11}, "H");
        }
}

// Constant arguments have dig set; a call that derivatives do not reach
// (an if's condition) gets neither derivs nor dig; a call of constants only
// is a constant.
TEST(ImportedCalls, DigAndCallsWithoutDerivatives) {
    Libraries libs(kFunclib);
    TestModel s;
    s.x0 = {5, 6};
    s.funcs = {"0 2 digs", "0 1 scaled"};
    s.cons = {"f0 2\nv0\nn3\n", "o2\nv1\nf1 1\nn4\n"};
    s.obj = "o35\no22\nf0 2\nv0\nn3\nn0\nv0\nv1\n";  // if digs(x0, 3) < 0 then x0 else x1
    Loaded m(nl_text(s));
    ASSERT_TRUE(m.ok()) << m.error();
    const At r = evaluate(m.asl(), {5, 6}, {1, 1});
    EXPECT_EQ(r.msg, "");
    expect_all(r.c, {2, 60}, "c (dig[1] set for the constant 3)");
    EXPECT_EQ(r.f, 5) << "digs in the condition is called without dig: -1";
    expect_all(r.g, {1, 0}, "g");
    expect_all(r.J, {0, 0, 0, 10}, "J");
}

// A function that sets Errmsg fails the value, the first or the second
// partials as its leading character says, with its own message; results
// that are not finite fail too. A first-partial failure does not fail the
// value, a second-partial one neither the value nor the gradient.
TEST(ImportedCalls, FailuresByErrmsg) {
    Libraries libs(kFunclib);
    struct Case {
        const char* func;
        double x;
        int fails;  // 0 none, 1 value, 2 gradient, 3 Hessian
        const char* msg;
    } cases[] = {
        {"errval", 2, 0, ""},
        {"errval", -1, 1, "objective 1: imported function errval: no value at -1 (computing the value)"},
        {"errgrad", -1, 2, "objective 1: imported function errgrad: no slope at negative x (computing the gradient)"},
        {"errhes", 2, 0, ""},
        {"errhes", -1, 3, "objective 1: imported function errhes: no curvature at negative x (computing the Hessian)"},
        {"inv", 0, 1, "objective 1: imported function inv: its value is not finite (inf) (computing the value)"},
        {"inv", 1e-200, 2, "objective 1: imported function inv: a first partial is not finite (-inf) (computing the gradient)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.func) + " at " + std::to_string(c.x));
        TestModel s;
        s.x0 = {c.x};
        s.funcs = {std::string("0 1 ") + c.func};
        s.obj = "f0 1\nv0\n";
        Loaded m(nl_text(s));
        ASSERT_TRUE(m.ok()) << m.error();
        ASL* asl = m.asl();
        double x = c.x, g = 0, H = 0, p = 1, hv = 0;
        const std::string msg = std::string("narvel: ") + c.msg;
        fint ne = 0;
        const double f = objval(asl, 0, &x, &ne);
        EXPECT_EQ(ne, c.fails == 1 ? 1 : 0);
        if (c.fails == 1) {
            EXPECT_EQ(eval_errmsg(asl), msg);
        }
        objgrd(asl, 0, &x, &g, &ne);
        EXPECT_EQ(ne, c.fails == 1 || c.fails == 2 ? c.fails : 0);
        if (c.fails == 2) {
            EXPECT_EQ(eval_errmsg(asl), msg);
        }
        fullhes(asl, &H, 1, 0, nullptr, nullptr);
        EXPECT_EQ(eval_error(asl) != 0, c.fails != 0);
        if (c.fails == 3) {
            EXPECT_EQ(eval_errmsg(asl), msg);
        }
        hvcomp(asl, &hv, &p, 0, nullptr, nullptr);
        EXPECT_EQ(eval_error(asl) != 0, c.fails != 0);
        if (c.fails == 0) {
            const bool cube = std::string(c.func) != "inv";
            EXPECT_EQ(f, cube ? x * x * x : 1 / x);
            EXPECT_EQ(g, cube ? 3 * x * x : -1 / (x * x));
            EXPECT_EQ(H, cube ? 6 * x : 2 / (x * x * x));
            EXPECT_EQ(hv, H);
        }
    }
}

// The checks of a call at reading: its argument count against its F
// segment and its library, string arguments where either forbids them, a
// function no library provides (only when it is called), functions for
// AMPL alone; each a read error at the call, text and binary.
TEST(ImportedCalls, ChecksAtReading) {
    Libraries libs(kFunclib);
    struct Case {
        const char* decl;  // F0 ...
        const char* call;  // the objective
        const char* what;  // "" reads
    } cases[] = {
        {"0 -1 add2", "f0 3\nv0\nv0\nv0\n", "imported function add2 is called with 3 arguments, the library "},
        {"0 2 add2", "f0 1\nv0\n", "imported function add2 is called with 1 argument, its F segment declares 2 arguments"},
        {"0 -3 tmp", "f0 1\nv0\n", "imported function tmp is called with 1 argument, its F segment declares at least 2 arguments"},
        {"0 -1 tmp", "f0 0\n", "imported function tmp is called with 0 arguments, the library "},
        {"0 -1 posq", "f0 2\nv0\nh1:a\n", "imported function posq: argument 2 is a string, its F segment declares numeric arguments only"},
        {"1 2 add2", "f0 2\nh1:a\nv0\n", "imported function add2: argument 1 is a string, the library's function takes numeric arguments only"},
        {"1 -1 posq", "f0 2\nv0\nh1:a\n", ""},
        {"0 1 nosuch", "f0 1\nv0\n", "imported function nosuch is not available: no library provides it (library tried: "},
        {"0 -1 strval", "f0 1\nv0\n", "imported function strval is not available"},
        {"0 0 randval", "f0 0\n", "imported function randval is not available"},
        {"0 1 nosuch", "v0\n", ""},  // declared, never called
    };
    for (const Case& c : cases)
        for (bool binary : {false, true}) {
            SCOPED_TRACE(std::string(c.decl) + (binary ? " (binary)" : ""));
            TestModel s;
            s.funcs = {c.decl};
            s.obj = c.call;
            const std::string text = nl_text(s);
            Loaded m(text, binary ? Form::binary : Form::text);
            if (!*c.what) {
                EXPECT_TRUE(m.ok()) << m.error();
                continue;
            }
            ASSERT_FALSE(m.ok());
            EXPECT_EQ(m.asl()->status, ASL_bad_file);
            // The place is the call's: its line, or the offset of its f byte.
            const size_t call = text.find("O0 0\n") + 5;
            std::string place = "line " + std::to_string(std::count(text.begin(), text.begin() + long(call), '\n') + 1);
            if (binary) {
                const std::string bin = nl2bin::nl_to_binary(text);
                place = "byte " + std::to_string(bin.find('f', bin.find('O', nltest::header_size(bin))));
            }
            const std::string want = m.p->error.substr(0, m.p->error.find(": ") + 2) + place + ": " + c.what;
            EXPECT_EQ(m.error().compare(0, want.size(), want), 0) << m.error() << "\nwant " << want;
        }
}

// A call is made once per point and node, its first partials with its
// value; the second partials in one more call when a Hessian asks. A
// defined variable's call serves every function that reads it.
TEST(ImportedCalls, OnceAPointPerNode) {
    Libraries libs(kFunclib);
    Funclib& fl = funclib();
    ASSERT_TRUE(fl.ok());
    TestModel s;
    s.x0 = {2, 3};
    s.funcs = {"0 2 counted"};
    s.defvars = {"f0 2\nv0\nv1\n"};             // v2 = x0 x1
    s.cons = {"v2\n", "o2\nv2\nn3\n"};          // v2, 3 v2
    s.obj = "o0\nf0 2\nv0\nv1\nv2\n";          // x0 x1 + v2
    Loaded m(nl_text(s));
    ASSERT_TRUE(m.ok()) << m.error();
    ASL* asl = m.asl();
    const std::vector<long> base = fl.counts();
    auto since = [&] {
        std::vector<long> c = fl.counts();
        for (size_t k = 0; k < 3; ++k) c[k] -= base[k];
        return c;
    };
    double x[2] = {2, 3}, c[2], g[2], J[4], y[2] = {1, 1}, H[4], p[2] = {1, 0}, hv[2];
    fint ne = 0;
    conval(asl, x, c, &ne);
    EXPECT_EQ(since(), (std::vector<long>{1, 1, 0})) << "the defined variable's call, its partials with it";
    jacval(asl, x, J, &ne);
    EXPECT_EQ(since(), (std::vector<long>{1, 1, 0}));
    objval(asl, 0, x, &ne);
    objgrd(asl, 0, x, g, &ne);
    EXPECT_EQ(since(), (std::vector<long>{2, 2, 0})) << "the objective's own call";
    const fint nnz = sphsetup(asl, 0, 0, 1, 0);
    std::vector<double> hs(static_cast<size_t>(nnz));
    sphes(asl, hs.data(), 0, nullptr, y);
    EXPECT_EQ(since(), (std::vector<long>{4, 4, 2})) << "one call with hes per node";
    sphes(asl, hs.data(), 0, nullptr, y);
    fullhes(asl, H, 2, 0, nullptr, y);
    hvcomp(asl, hv, p, 0, nullptr, y);
    EXPECT_EQ(since(), (std::vector<long>{4, 4, 2}));
    EXPECT_EQ(ne, 0);
    expect_all({c[0], c[1], g[0], g[1], J[0], J[1], J[2], J[3]}, {6, 18, 6, 4, 3, 9, 2, 6}, "values and partials");
    expect_all({H[0], H[1], H[2], H[3], hv[0], hv[1]}, {0, 6, 6, 0, 0, 6}, "H");  // d2/dx0dx1: 2 + y0 + 3 y1
    // A new point: the defined variable's call, then the objective's, then both with hes.
    double x2[2] = {1, 1};
    conval(asl, x2, c, &ne);
    EXPECT_EQ(since(), (std::vector<long>{5, 5, 2}));
    sphes(asl, hs.data(), 0, nullptr, y);
    EXPECT_EQ(since(), (std::vector<long>{8, 8, 4}));
}

// funcinfo reaches every call; Tempmem memory serves a call (several
// large blocks, released when it returns).
TEST(ImportedCalls, FuncinfoAndTempmem) {
    Libraries libs(kFunclib);
    TestModel s;
    s.x0 = {1.5, -2};
    s.funcs = {"0 1 scaled", "0 -3 tmp"};
    s.cons = {"f1 3\nv0\nv1\nf0 1\nv0\n"};  // tmp(x0, x1, scaled(x0)) = x0^2 + x1^2 + 6.25 x0^2
    s.obj = "f0 1\nv1\n";                   // 2.5 x1
    Loaded m(nl_text(s));
    ASSERT_TRUE(m.ok()) << m.error();
    for (int k = 0; k < 20; ++k) {
        const double x0 = 1.5 + k, x1 = -2;
        const At r = evaluate(m.asl(), {x0, x1}, {2});
        ASSERT_EQ(r.msg, "");
        expect_all({r.f}, {2.5 * x1}, "f");
        expect_all(r.c, {7.25 * x0 * x0 + x1 * x1}, "c");
        expect_all(r.g, {0, 2.5}, "g");
        expect_all(r.J, {14.5 * x0, 2 * x1}, "J");
        expect_all(r.H, {29, 0, 0, 4}, "H");
    }
}

// ------------------------------------------------------------ the problem owns it all

// Each problem calls funcadd_ASL with its own record and keeps its own
// AtExit callbacks, which run at its ASL_free, last registered first (one
// registered during a call included); two problems on one library are
// independent and may be freed in either order.
TEST(ImportedFunctionsPerProblem, AtExitAndTwoProblems) {
    Libraries libs(kFunclib);
    Funclib& fl = funclib();
    ASSERT_TRUE(fl.ok());
    TestModel s;
    s.x0 = {2};
    s.funcs = {"0 1 errval", "0 1 late"};
    s.obj = "o0\nf0 1\nv0\nf1 1\nv0\n";  // errval(x) + late(x)
    const std::string text = nl_text(s);
    for (bool first_freed_first : {true, false}) {
        SCOPED_TRACE(first_freed_first ? "freed in loading order" : "freed in reverse order");
        auto a = std::make_unique<Loaded>(text);
        const int ka = fl.loads();
        auto b = std::make_unique<Loaded>(text);
        const int kb = fl.loads();
        ASSERT_TRUE(a->ok() && b->ok());
        EXPECT_EQ(kb, ka + 1);
        // Interleaved, one failing: neither disturbs the other.
        double xa = -1, xb = 7;
        fint ea = 0, eb = 0;
        objval(a->asl(), 0, &xa, &ea);
        EXPECT_EQ(objval(b->asl(), 0, &xb, &eb), 350);  // 343 + 7; late at 7 registers a callback
        EXPECT_NE(ea, 0);
        EXPECT_EQ(eb, 0);
        xa = 2;
        EXPECT_EQ(objval(a->asl(), 0, &xa, &ea), 10);
        EXPECT_EQ(ea, 0);
        auto freed = [&](std::unique_ptr<Loaded>& m) {
            const std::string before = fl.exit_log();
            m.reset();
            return std::string(fl.exit_log()).substr(before.size());
        };
        auto tags = [](int k, bool with_late) {
            const std::string n = std::to_string(k);
            return (with_late ? n + ":late " : "") + n + ":3 " + n + ":2 " + n + ":1 ";
        };
        if (first_freed_first) {
            EXPECT_EQ(freed(a), tags(ka, false));
            EXPECT_EQ(freed(b), tags(kb, true));
        } else {
            EXPECT_EQ(freed(b), tags(kb, true));
            EXPECT_EQ(freed(a), tags(ka, false));
        }
    }
}

}  // namespace
