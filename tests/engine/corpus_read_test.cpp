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
#include "reference_json.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using nltest::Problem;

using reftest::Json;
using reftest::num;

// ---- the manifest

struct Entry {
    std::string file;
    // Names joined by commas, as the manifest gives them; has_feature searches this text.
    std::string features;
    bool asl_reads = false;
};

// Reads the tab-separated table into entries: column 0 is the file's path below the corpus, column
// 8 its features, column 9 whether the ASL reads it. Anything but "yes" there counts as rejected.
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
        // Column 9 is read below, so a shorter row, such as a blank line, is passed over.
        if (col.size() < 10) continue;
        out.push_back({col[0], col[8], col[9] == "yes"});
    }
    return out;
}

// Both the list and the name are wrapped in commas, so only whole names match: "noobj" is found in
// "a,noobj" but not in "noobj2".
bool has_feature(const Entry& e, const std::string& f) { return ("," + e.features + ",").find("," + f + ",") != std::string::npos; }

const std::string kCorpus = NARVEL_CORPUS;

// The manifest stands for the whole corpus: without it the tests skip instead of failing.
bool corpus_present() { return fs::exists(kCorpus + "/MANIFEST.tsv"); }

// ---- comparisons

// The references print reals with six significant digits.
::testing::AssertionResult same6(double ours, double ref) {
    // Equality comes first because infinite bounds must match too, and the difference of two equal
    // infinities is NaN, which would fail the test below.
    if (ours == ref) return ::testing::AssertionSuccess();
    // Rounding to six digits moves a value by at most half a unit in the last one, relatively
    // worst just above a power of ten: 1.000005 may print as 1.00000 or 1.00001, off by 5e-6. The
    // extra 0.000001e-6 leaves room for rounding in this comparison itself.
    if (std::isfinite(ours) && std::isfinite(ref) &&
        std::fabs(ours - ref) <= 5.000001e-6 * std::max(std::fabs(ours), std::fabs(ref)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ours << " (ours) vs " << ref << " (reference)";
}

// patched_obj marks a file without an objective whose reference was made with one added. The
// reference then counts one objective more than we do, so the expected total is n_obj + 1.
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
        // A failed ASSERT leaves only this helper, not the calling test, so the later checks of
        // the same file still run.
        ASSERT_TRUE(st.contains(f.first)) << f.first;
        EXPECT_EQ(num(st.at(f.first)), f.second) << f.first;
    }
    // The objective described there is the added one, which our model does not have, so there is
    // no sense to compare.
    if (patched_obj) return;
    ASSERT_TRUE(st.contains("objective statistics"));
    const Json& os = st.at("objective statistics");
    ASSERT_EQ(os.size(), size_t(a.n_obj));
    for (int i = 0; i < a.n_obj; ++i) {
        ASSERT_TRUE(os.contains(std::to_string(i)));
        EXPECT_EQ(os.at(std::to_string(i)).at("objective sense"), a.objtype[i] ? "maximize" : "minimize")
            << "objective " << i;
    }
}

// The reference maps each index, as text, to a pair of lower and upper bound; ours stand in two
// separate arrays of n values each.
void check_bounds(const Json& b, const real* lo, const real* hi, int n, const char* what) {
    // With the size equal to n and each index from 0 to n - 1 found below, the reference can hold
    // no further keys.
    ASSERT_EQ(b.size(), size_t(n)) << what;
    for (int i = 0; i < n; ++i) {
        const auto e = b.find(std::to_string(i));
        ASSERT_TRUE(e != b.end() && e->is_array() && e->size() == 2) << what << " " << i;
        EXPECT_TRUE(same6(lo[i], num((*e)[0]))) << what << " " << i << " lower";
        EXPECT_TRUE(same6(hi[i], num((*e)[1]))) << what << " " << i << " upper";
    }
}

// The reference lists just the supplied values, so the check runs both ways: each listed value
// must match ours, and the have flags must be set for exactly the listed indices.
void check_start(const Json& s, const real* v, const char* have, int n, const char* what) {
    std::vector<char> listed(size_t(n), 0);
    for (const auto& kv : s.items()) {
        int i = std::stoi(kv.key());
        // Checked before i is used to index listed and v.
        ASSERT_TRUE(i >= 0 && i < n) << what << " " << i;
        listed[size_t(i)] = 1;
        EXPECT_TRUE(same6(v[i], num(kv.value()))) << what << " " << i;
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bool(have[i]), bool(listed[size_t(i)])) << what << " " << i << " given flag";
        if (!listed[size_t(i)]) {
            // A value the file does not supply must read as zero, not as leftover memory, also
            // when the caller gave the array.
            EXPECT_EQ(v[i], 0.0) << what << " " << i << " default";
        }
    }
}

// ref: the reference Jacobian's keys ("i_j") in file order.
void check_jacobian_order(const ASL& a, const std::vector<std::string>& ref) {
    // goff is an entry's place in the file's Jacobian order, so the row-wise lists are scattered
    // back into that order: variable 5 in constraint 2 with goff 7 puts "2_5" in ours[7]. A place
    // no entry claims stays empty and fails the comparison.
    std::vector<std::string> ours(size_t(a.nzc));
    for (int i = 0; i < a.n_con; ++i)
        for (const cgrad* g = a.Cgrad[i]; g; g = g->next)
            ours[size_t(g->goff)] = std::to_string(i) + "_" + std::to_string(g->varno);
    EXPECT_EQ(ours, ref);
    // Column starts count from 0, may repeat for an empty column, and must close at the number of
    // nonzeros.
    for (int j = 0; j < a.n_var; ++j) EXPECT_LE(a.A_colstarts[j], a.A_colstarts[j + 1]);
    EXPECT_EQ(a.A_colstarts[a.n_var], a.nzc);
}

// Each expression's nodes stand in prefix order, each subtree in one
// stretch: a node's first operand right after it, each next one right
// after the subtree of the one before (the compiler reads terms' shapes so).
void check_prefix_order(const narvel::Model& m) {
    std::vector<int32_t> end(m.nodes.size());  // one past the node's subtree
    // Going backwards settles each operand's end before its parent needs it. For x + 2 * y the
    // nodes are +, x, *, 2, y: the ends of nodes 4, 3, 2 and 1 are 5, 4, 5 and 2, so + expects
    // operands at 1 and 2 and ends at 5.
    for (size_t v = m.nodes.size(); v-- > 0;) {
        const narvel::Node& nd = m.nodes[v];
        // A node without operands, whatever its operator, covers only itself.
        const bool leaf = nd.op == narvel::op::num || nd.op == narvel::op::var || nd.op == narvel::op::str || nd.nargs == 0;
        if (leaf) {
            end[v] = int32_t(v) + 1;
            continue;
        }
        int32_t next = int32_t(v) + 1;
        for (int32_t k = 0; k < nd.nargs; ++k) {
            const int32_t c = m.kids[size_t(nd.first + k)];
            // Has to stop here on a mismatch: an operand that is not at next may lie before v,
            // where end is not yet filled in.
            ASSERT_EQ(c, next) << "node " << v << ", operand " << k;
            next = end[size_t(c)];
        }
        end[v] = next;
    }
}

// Every suffix the reference lists (gjh_asl_json reports the ones it
// declares) is kept under its kind and name with the same values.
void check_suffixes(const narvel::Model& m, const Json& ref) {
    // The order matters: a name's position is the suffix kind held in the low two bits of
    // Suffix::kind, so "objective" is 2.
    const char* kinds[] = {"variable", "constraint", "objective", "problem"};
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(ref.contains(kinds[k]));
        for (const auto& [name, vals] : ref.at(kinds[k]).items()) {
            const narvel::Suffix* s = nullptr;
            for (const narvel::Suffix& x : m.suffixes)
                if (x.name == name && (x.kind & 3) == k) s = &x;
            ASSERT_NE(s, nullptr) << kinds[k] << " suffix " << name;
            // Maps make the order of the entries irrelevant, yet a zero stored on one side only
            // still counts as a difference. Bit 4 of kind says whether the values are in rvalue or
            // ivalue.
            std::map<int, double> ours, theirs;
            for (size_t i = 0; i < s->index.size(); ++i)
                ours[s->index[i]] = (s->kind & 4) ? s->rvalue[i] : s->ivalue[i];
            for (const auto& [ix, v] : vals.items()) theirs[std::stoi(ix)] = num(v);
            EXPECT_EQ(ours, theirs) << kinds[k] << " suffix " << name;
        }
    }
}

// The same suffixes through suf_get: dense over their items, zeros where
// the reference lists no value.
void check_dense_suffixes(ASL* asl, const Json& ref) {
    const char* kinds[] = {"variable", "constraint", "objective", "problem"};
    for (int k = 0; k < 4; ++k)
        for (const auto& [name, vals] : ref.at(kinds[k]).items()) {
            // Looked up by name and kind together, since the same name may be used for variables
            // and constraints alike.
            const SufDesc* d = suf_get(asl, name.c_str(), k);
            ASSERT_NE(d, nullptr) << kinds[k] << " suffix " << name;
            std::vector<double> ours, theirs(size_t(d->n), 0.0);
            for (int i = 0; i < d->n; ++i) ours.push_back((d->kind & ASL_Sufkind_real) ? d->u.r[i] : d->u.i[i]);
            // at() throws on an index beyond d->n, so a dense array that is too short fails the
            // test instead of being written past its end.
            for (const auto& [ix, v] : vals.items()) theirs.at(size_t(std::stoi(ix))) = num(v);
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
        // read counts the files read so far, so the first passes false, the second true, and so
        // on. Both ways of providing the arrays thus face the same checks below.
        Problem p(path, (read & 1) != 0);  // alternate caller-given and reader-made arrays
        ASSERT_TRUE(p.ok) << p.error;
        ++read;
        // Done before the reference is looked for, so that files without one are covered too.
        check_prefix_order(p.asl->engine->model);
        std::string ref_text = nltest::read_file(path + ".gjh.json");
        if (ref_text.empty()) continue;  // several objectives, or no evaluation point: no reference
        Json ref;
        std::vector<std::string> jac_keys;
        // The two names lead to the nested Jacobian object, whose keys are collected in jac_keys
        // as they occur in the text; check_jacobian_order needs that order.
        ASSERT_TRUE(reftest::parse(ref_text, ref, {"initial evaluations", "constraints' jacobian"}, &jac_keys))
            << "reference does not parse";
        ++compared;
        const ASL& a = *p.asl;
        check_stats(a, ref.at("problem statistics"), has_feature(e, "noobj"));
        check_bounds(ref.at("variable bounds"), a.LUv, a.Uvx, a.n_var, "variable");
        check_bounds(ref.at("constraint bounds"), a.LUrhs, a.Urhsx, a.n_con, "constraint");
        const Json& sp = ref.at("supplied starting points");
        check_start(sp.at("primal"), a.X0, a.havex0, a.n_var, "x0");
        check_start(sp.at("dual"), a.pi0, a.havepi0, a.n_con, "pi0");
        // The array of complementary variables exists exactly when the file has complementarity
        // conditions.
        EXPECT_EQ(a.n_cc > 0, a.cvar != nullptr);
        check_suffixes(a.engine->model, ref.at("suffixes"));
        check_dense_suffixes(p.asl, ref.at("suffixes"));
        if (!bad_reference_jacobian(e.file))
            check_jacobian_order(a, jac_keys);
    }
    // Fixed counts catch a corpus or reference set that shrank: without them, absent files would
    // be passed over unnoticed. Six of the files read have no reference.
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
        // Opening must succeed, so that the failure comes from the file's content and not from a
        // wrong path.
        EXPECT_TRUE(p.opened);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.asl->status, ASL_bad_file);
        auto w = why.find(e.file);
        // A rejected file without an entry in why stops the test, as w is dereferenced next.
        ASSERT_NE(w, why.end()) << "no expected reason listed";
        std::string want = path + ": " + w->second;
        // Only the beginning is compared: the message must start with the path, the line and the
        // reason, and may go on after that.
        EXPECT_EQ(p.error.compare(0, want.size(), want), 0) << p.error;
        // The place as data: the line the message names.
        EXPECT_EQ(p.asl->err_place, ASL_place_line);
        EXPECT_EQ(p.asl->err_at, std::stol(w->second.substr(5)));
        ++rejected;
    }
    // Equals the number of reasons listed above; a rejected file missing from the manifest shows
    // up here.
    EXPECT_EQ(rejected, 11);
}

}  // namespace
