// Conformance over the nl-corpus: every file the real ASL reads is read, and
// its sizes, bounds, supplied starting points, objective senses and
// Jacobian entry order match the gjh_asl_json reference; every file the
// ASL rejects is rejected with an error that says why.
#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using nltest::Problem;

// ---- a minimal JSON reader (the references use Infinity and -Infinity)

struct Json {
    enum Type { Null, Bool, Num, Str, Arr, Obj } type = Null;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    std::vector<std::pair<std::string, Json>> obj;  // in file order

    const Json* get(const std::string& k) const {
        for (const auto& kv : obj)
            if (kv.first == k) return &kv.second;
        return nullptr;
    }
};

class JsonParser {
public:
    explicit JsonParser(const std::string& s) : s_(s) {}
    bool parse(Json& out) {
        bool ok = value(out);
        ws();
        return ok && p_ == s_.size();
    }

private:
    void ws() {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
    }
    bool lit(const char* w) {
        size_t n = std::strlen(w);
        if (s_.compare(p_, n, w) != 0) return false;
        p_ += n;
        return true;
    }
    bool string(std::string& out) {
        if (s_[p_] != '"') return false;
        ++p_;
        while (p_ < s_.size() && s_[p_] != '"') {
            if (s_[p_] == '\\') {
                ++p_;
                if (p_ >= s_.size()) return false;
                char c = s_[p_];
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            } else {
                out += s_[p_];
            }
            ++p_;
        }
        if (p_ >= s_.size()) return false;
        ++p_;
        return true;
    }
    bool value(Json& v) {
        ws();
        if (p_ >= s_.size()) return false;
        char c = s_[p_];
        if (c == '{') {
            v.type = Json::Obj;
            ++p_;
            ws();
            if (s_[p_] == '}') return ++p_, true;
            for (;;) {
                ws();
                std::string k;
                if (!string(k)) return false;
                ws();
                if (s_[p_++] != ':') return false;
                Json e;
                if (!value(e)) return false;
                v.obj.emplace_back(std::move(k), std::move(e));
                ws();
                if (s_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (s_[p_] == '}') return ++p_, true;
                return false;
            }
        }
        if (c == '[') {
            v.type = Json::Arr;
            ++p_;
            ws();
            if (s_[p_] == ']') return ++p_, true;
            for (;;) {
                Json e;
                if (!value(e)) return false;
                v.arr.push_back(std::move(e));
                ws();
                if (s_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (s_[p_] == ']') return ++p_, true;
                return false;
            }
        }
        if (c == '"') {
            v.type = Json::Str;
            return string(v.str);
        }
        if (lit("true") || lit("false")) return v.type = Json::Bool, true;
        if (lit("null")) return true;
        v.type = Json::Num;
        if (lit("Infinity")) return v.num = INFINITY, true;
        if (lit("-Infinity")) return v.num = -INFINITY, true;
        if (lit("NaN")) return v.num = NAN, true;
        const char* b = s_.c_str() + p_;
        char* e = nullptr;
        v.num = std::strtod(b, &e);
        if (e == b) return false;
        p_ += size_t(e - b);
        return true;
    }

    const std::string& s_;
    size_t p_ = 0;
};

// ---- the manifest

struct Entry {
    std::string file;
    std::string features;
    bool asl_reads = false;
};

std::vector<Entry> manifest(const std::string& dir) {
    std::vector<Entry> out;
    std::ifstream in(dir + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> col;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, '\t')) col.push_back(c);
        if (col.size() < 10) continue;
        out.push_back({col[0], col[8], col[9] == "yes"});
    }
    return out;
}

bool has_feature(const Entry& e, const std::string& f) { return ("," + e.features + ",").find("," + f + ",") != std::string::npos; }

const std::string kCorpus = NARVEL_CORPUS;

bool corpus_present() { return fs::exists(kCorpus + "/MANIFEST.tsv"); }

// ---- comparisons

// The references print reals with six significant digits.
::testing::AssertionResult same6(double ours, double ref) {
    if (ours == ref) return ::testing::AssertionSuccess();
    if (std::isfinite(ours) && std::isfinite(ref) &&
        std::fabs(ours - ref) <= 5.000001e-6 * std::max(std::fabs(ours), std::fabs(ref)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ours << " (ours) vs " << ref << " (reference)";
}

void check_stats(const ASL& a, const Json& st, bool patched_obj) {
    const std::pair<const char*, int> fields[] = {
        {"no. linear network constraints", a.lnc},
        {"no. of linear binary variables", a.nbv},
        {"no. of linear non-binary integer variables", a.niv},
        {"total no. of nonlinear constraints", a.nlc},
        {"number of equality constraints or -1 if unknown (ampl prior to 19970627)", a.n_eqn},
        {"total complementarity conditions", a.n_cc},
        {"nonlinear complementarity conditions", a.nlcc},
        {"no. of nonlinear network constraints", a.nlnc},
        {"no. of nonlinear objectives", a.nlo},
        {"no. of nonlinear variables in both constraints and objectives", a.nlvb},
        {"no. of nonlinear variables in constraints", a.nlvc},
        {"no. of nonlinear variables in objectives", a.nlvo},
        {"integer nonlinear variables in both constraints and objectives", a.nlvbi},
        {"integer nonlinear vars just in constraints", a.nlvci},
        {"integer nonlinear vars just in objectives", a.nlvoi},
        {"no. of (linear) network variables (arcs)", a.nwv},
        {"no. of nonzeros in constraints' Jacobian", a.nzc},
        {"no. of logical constraints", a.n_lcon},
        {"no. of nonzeros in all objective gradients", a.nzo},
        {"total no. of variables", a.n_var},
        {"total no. of constraints", a.n_con},
        {"total no. of objectives", a.n_obj + (patched_obj ? 1 : 0)},
    };
    for (const auto& f : fields) {
        const Json* v = st.get(f.first);
        ASSERT_NE(v, nullptr) << f.first;
        EXPECT_EQ(v->num, f.second) << f.first;
    }
    if (patched_obj) return;
    const Json* os = st.get("objective statistics");
    ASSERT_NE(os, nullptr);
    ASSERT_EQ(os->obj.size(), size_t(a.n_obj));
    for (int i = 0; i < a.n_obj; ++i) {
        const Json* o = os->get(std::to_string(i));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->get("objective sense")->str, a.objtype[i] ? "maximize" : "minimize") << "objective " << i;
    }
}

void check_bounds(const Json& b, const real* lo, const real* hi, int n, const char* what) {
    ASSERT_EQ(b.obj.size(), size_t(n)) << what;
    for (int i = 0; i < n; ++i) {
        const Json* e = b.get(std::to_string(i));
        ASSERT_TRUE(e && e->arr.size() == 2) << what << " " << i;
        EXPECT_TRUE(same6(lo[i], e->arr[0].num)) << what << " " << i << " lower";
        EXPECT_TRUE(same6(hi[i], e->arr[1].num)) << what << " " << i << " upper";
    }
}

void check_start(const Json& s, const real* v, const char* have, int n, const char* what) {
    std::vector<char> listed(size_t(n), 0);
    for (const auto& kv : s.obj) {
        int i = std::stoi(kv.first);
        ASSERT_TRUE(i >= 0 && i < n) << what << " " << i;
        listed[size_t(i)] = 1;
        EXPECT_TRUE(same6(v[i], kv.second.num)) << what << " " << i;
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bool(have[i]), bool(listed[size_t(i)])) << what << " " << i << " given flag";
        if (!listed[size_t(i)]) {
            EXPECT_EQ(v[i], 0.0) << what << " " << i << " default";
        }
    }
}

void check_jacobian_order(const ASL& a, const Json& jac) {
    std::vector<std::string> ours(size_t(a.nzc));
    for (int i = 0; i < a.n_con; ++i)
        for (const cgrad* g = a.Cgrad[i]; g; g = g->next)
            ours[size_t(g->goff)] = std::to_string(i) + "_" + std::to_string(g->varno);
    std::vector<std::string> ref;
    for (const auto& kv : jac.obj) ref.push_back(kv.first);
    EXPECT_EQ(ours, ref);
    for (int j = 0; j < a.n_var; ++j) EXPECT_LE(a.A_colstarts[j], a.A_colstarts[j + 1]);
    EXPECT_EQ(a.A_colstarts[a.n_var], a.nzc);
}

// Every suffix the reference lists (gjh_asl_json reports the ones it
// declares) is kept under its kind and name with the same values.
void check_suffixes(const narvel::Model& m, const Json& ref) {
    const char* kinds[] = {"variable", "constraint", "objective", "problem"};
    for (int k = 0; k < 4; ++k) {
        const Json* byname = ref.get(kinds[k]);
        ASSERT_NE(byname, nullptr);
        for (const auto& [name, vals] : byname->obj) {
            const narvel::Suffix* s = nullptr;
            for (const narvel::Suffix& x : m.suffixes)
                if (x.name == name && (x.kind & 3) == k) s = &x;
            ASSERT_NE(s, nullptr) << kinds[k] << " suffix " << name;
            std::map<int, double> ours, theirs;
            for (size_t i = 0; i < s->index.size(); ++i)
                ours[s->index[i]] = (s->kind & 4) ? s->rvalue[i] : s->ivalue[i];
            for (const auto& [ix, v] : vals.obj) theirs[std::stoi(ix)] = v.num;
            EXPECT_EQ(ours, theirs) << kinds[k] << " suffix " << name;
        }
    }
}

// The same suffixes through suf_get: dense over their items, zeros where
// the reference lists no value.
void check_dense_suffixes(ASL* asl, const Json& ref) {
    const char* kinds[] = {"variable", "constraint", "objective", "problem"};
    for (int k = 0; k < 4; ++k)
        for (const auto& [name, vals] : ref.get(kinds[k])->obj) {
            const SufDesc* d = suf_get(asl, name.c_str(), k);
            ASSERT_NE(d, nullptr) << kinds[k] << " suffix " << name;
            std::vector<double> ours, theirs(size_t(d->n), 0.0);
            for (int i = 0; i < d->n; ++i) ours.push_back((d->kind & ASL_Sufkind_real) ? d->u.r[i] : d->u.i[i]);
            for (const auto& [ix, v] : vals.obj) theirs.at(size_t(std::stoi(ix))) = v.num;
            EXPECT_EQ(ours, theirs) << kinds[k] << " suffix " << name;
        }
}

// Files whose reference Jacobian the ASL got wrong: the k segment
// contradicts the J segments, and the ASL trusts k.
bool bad_reference_jacobian(const std::string& f) { return f == "moi/hs071_free_constraint.nl"; }

TEST(Corpus, FilesTheAslReads) {
    if (!corpus_present()) GTEST_SKIP() << "no corpus at " << kCorpus;
    int read = 0, compared = 0;
    for (const Entry& e : manifest(kCorpus)) {
        if (!e.asl_reads) continue;
        SCOPED_TRACE(e.file);
        std::string path = kCorpus + "/" + e.file;
        Problem p(path, (read & 1) != 0);  // alternate caller-given and reader-made arrays
        ASSERT_TRUE(p.ok) << p.error;
        ++read;
        std::string ref_text = nltest::read_file(path + ".gjh.json");
        if (ref_text.empty()) continue;  // several objectives, or no evaluation point: no reference
        Json ref;
        ASSERT_TRUE(JsonParser(ref_text).parse(ref)) << "reference does not parse";
        ++compared;
        const ASL& a = *p.asl;
        check_stats(a, *ref.get("problem statistics"), has_feature(e, "noobj"));
        check_bounds(*ref.get("variable bounds"), a.LUv, a.Uvx, a.n_var, "variable");
        check_bounds(*ref.get("constraint bounds"), a.LUrhs, a.Urhsx, a.n_con, "constraint");
        const Json* sp = ref.get("supplied starting points");
        check_start(*sp->get("primal"), a.X0, a.havex0, a.n_var, "x0");
        check_start(*sp->get("dual"), a.pi0, a.havepi0, a.n_con, "pi0");
        EXPECT_EQ(a.n_cc > 0, a.cvar != nullptr);
        check_suffixes(a.engine->model, *ref.get("suffixes"));
        check_dense_suffixes(p.asl, *ref.get("suffixes"));
        if (!bad_reference_jacobian(e.file))
            check_jacobian_order(a, *ref.get("initial evaluations")->get("constraints' jacobian"));
    }
    EXPECT_EQ(read, 205);
    EXPECT_EQ(compared, 199);
}

TEST(Corpus, FilesTheAslRejects) {
    if (!corpus_present()) GTEST_SKIP() << "no corpus at " << kCorpus;
    // Why each one fails; the place is checked as well.
    const std::map<std::string, std::string> why = {
        {"ampl-mp/element.nl", "line 13: imported function element is not available"},
        {"ampl-mp/ssd.nl", "line 14: imported function ssd_uniform is not available"},
        {"pounce/idaes_helmholtz.nl", "line 21: imported function vf_hp is not available"},
        {"pounce/hs069.nl", "line 28: imported function myerf is not available"},
        {"ampl-mp/max-with-zero-args.nl", "line 13: operator needs at least 1, got 0"},
        {"ampl-mp/nl_read_error_01.nl", "line 17: unknown opcode 999"},
        {"pyomo/t1a_square.nl", "line 24: complementary variable 6 out of range (1..5)"},
        {"pyomo/t2a_nlxfrm.nl", "line 19: complementary variable 6 out of range (1..5)"},
        {"pyomo/t11_nl.nl", "line 17: complementary variable 5 out of range (1..3)"},
        // No V segment for v6 (nor v7) although C0 uses it.
        {"ampl-mp/viold_with_obj.nl", "line 21: defined variable 6 used before its V segment"},
        // The V segment's linear term names variable 7 of 3.
        {"ampl-asl/linvar_range.nl", "line 20: variable 7 out of range (0..2)"},
    };
    int rejected = 0;
    for (const Entry& e : manifest(kCorpus)) {
        if (e.asl_reads) continue;
        SCOPED_TRACE(e.file);
        std::string path = kCorpus + "/" + e.file;
        Problem p(path);
        EXPECT_TRUE(p.opened);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.asl->status, ASL_bad_file);
        auto w = why.find(e.file);
        ASSERT_NE(w, why.end()) << "no expected reason listed";
        std::string want = path + ": " + w->second;
        EXPECT_EQ(p.error.compare(0, want.size(), want), 0) << p.error;
        ++rejected;
    }
    EXPECT_EQ(rejected, 11);
}

}  // namespace
