// suf_get, suf_count, suf_name: the file's suffixes as dense arrays by name
// and item kind, on a fixture (text and binary) and on every text file of
// the corpus that has S segments, against a scan of the file's own lines.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nl_binary.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using nltest::Problem;

// The values of a suffix as reals, or an empty list when there is none.
std::vector<double> values(ASL* asl, const char* name, int kind, bool* is_real = nullptr) {
    const SufDesc* d = suf_get(asl, name, kind);
    if (!d) return {};
    std::vector<double> v;
    for (int i = 0; i < d->n; ++i) v.push_back((d->kind & ASL_Sufkind_real) ? d->u.r[i] : d->u.i[i]);
    if (is_real) *is_real = d->kind & ASL_Sufkind_real;
    return v;
}

std::vector<std::string> listed(ASL* asl, int kind) {
    std::vector<std::string> out;
    for (int k = 0; k < suf_count(asl, kind); ++k) out.push_back(suf_name(asl, kind, k));
    EXPECT_EQ(suf_name(asl, kind, suf_count(asl, kind)), nullptr);
    EXPECT_EQ(suf_name(asl, kind, -1), nullptr);
    return out;
}

// tests/data/solver_extras.nl: 3 variables, 2 constraints and 1 logical
// constraint, 2 objectives. Its variable sstatus and priority are each given
// twice; for a one-objective variant gjh_asl_json (the ASL) reported
// sstatus {0: 2} and priority {2: 1} (it declares priority integer): the
// later segment replaces the earlier one.
TEST(Suffixes, FixtureTextAndBinary) {
    const std::string text = nltest::read_file(NARVEL_TEST_DATA "/solver_extras.nl");
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        nltest::TempDir d;
        nltest::write_file(d.file("m.nl"), binary ? nl2bin::nl_to_binary(text) : text);
        Problem p(d.file("m"));
        ASSERT_TRUE(p.ok) << p.error;
        struct Case {
            const char* name;
            int kind;
            bool real;
            std::vector<double> want;
        };
        const Case cases[] = {
            {"sstatus", ASL_Sufkind_var, false, {2, 0, 0}},
            {"priority", ASL_Sufkind_var, true, {0, 0, 0.5}},
            {"sstatus", ASL_Sufkind_con, false, {0, 4, 6}},  // the logical constraint last
            {"weight", ASL_Sufkind_obj, true, {0, -1.25}},
            {"rank", ASL_Sufkind_obj, false, {0, 9}},
            {"level", ASL_Sufkind_prob, false, {7}},
            // The real flag in the request is not part of the item kind.
            {"weight", ASL_Sufkind_obj | ASL_Sufkind_real, true, {0, -1.25}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
            bool is_real = !c.real;
            EXPECT_EQ(values(p.asl, c.name, c.kind, &is_real), c.want);
            EXPECT_EQ(is_real, c.real);
        }
        EXPECT_EQ(listed(p.asl, ASL_Sufkind_var), (std::vector<std::string>{"sstatus", "priority"}));
        EXPECT_EQ(listed(p.asl, ASL_Sufkind_con), (std::vector<std::string>{"sstatus"}));
        EXPECT_EQ(listed(p.asl, ASL_Sufkind_obj), (std::vector<std::string>{"weight", "rank"}));
        EXPECT_EQ(listed(p.asl, ASL_Sufkind_prob), (std::vector<std::string>{"level"}));

        // None of that name on those items; the same record on a second request.
        EXPECT_EQ(suf_get(p.asl, "level", ASL_Sufkind_var), nullptr);
        EXPECT_EQ(suf_get(p.asl, "nosuch", ASL_Sufkind_var), nullptr);
        EXPECT_EQ(suf_get(p.asl, "sstatu", ASL_Sufkind_var), nullptr);
        EXPECT_EQ(suf_get(p.asl, nullptr, ASL_Sufkind_var), nullptr);
        const SufDesc* s = suf_get(p.asl, "sstatus", ASL_Sufkind_con);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->sufname, "sstatus");
        EXPECT_EQ(s->n, 3);
        EXPECT_EQ(suf_get(p.asl, "sstatus", ASL_Sufkind_con), s);
    }
}

TEST(Suffixes, NoneBeforeAReadOrAfterAFailedOne) {
    ASL* fresh = ASL_alloc(ASL_read_pfgh);
    EXPECT_EQ(suf_get(fresh, "sstatus", ASL_Sufkind_var), nullptr);
    EXPECT_EQ(suf_count(fresh, ASL_Sufkind_var), 0);
    ASL_free(&fresh);
    EXPECT_EQ(suf_get(nullptr, "sstatus", ASL_Sufkind_var), nullptr);
    EXPECT_EQ(suf_count(nullptr, ASL_Sufkind_var), 0);
    EXPECT_EQ(suf_name(nullptr, ASL_Sufkind_var, 0), nullptr);

    // Cut after the suffixes, inside the constraints: the read fails.
    std::string text = nltest::read_file(NARVEL_TEST_DATA "/solver_extras.nl");
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), text.substr(0, text.find("C1")));
    Problem p(d.file("m"));
    ASSERT_FALSE(p.ok);
    EXPECT_EQ(suf_get(p.asl, "sstatus", ASL_Sufkind_var), nullptr);
    EXPECT_EQ(suf_count(p.asl, ASL_Sufkind_var), 0);
}

// ---- the corpus: each text file's S segments, scanned line by line

struct Scanned {
    bool real = false;
    std::map<int, double> values;
};
using ScannedSuffixes = std::map<std::pair<int, std::string>, Scanned>;  // (item kind, name)

std::string strip(std::string l) {
    size_t c = l.find('#');
    if (c != std::string::npos) l.erase(c);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    return l;
}

// S lines start with 'S' and a digit; no other line of a text .nl does.
ScannedSuffixes scan(const std::string& text) {
    ScannedSuffixes out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != 'S' || !std::isdigit(static_cast<unsigned char>(line[1]))) continue;
        std::istringstream h(strip(line.substr(1)));
        int kind = 0, n = 0;
        std::string name;
        h >> kind >> n >> name;
        Scanned s;
        s.real = kind & 4;
        for (int j = 0; j < n && std::getline(in, line); ++j) {
            std::istringstream v(strip(line));
            int i = 0;
            double x = 0;
            v >> i >> x;
            s.values[i] = x;
        }
        out[{kind & 3, name}] = s;  // a later segment replaces an earlier one
    }
    return out;
}

const std::string kCorpus = NARVEL_CORPUS;

TEST(Suffixes, CorpusTextFilesAgainstTheirSLines) {
    if (!fs::exists(kCorpus + "/MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
        if (e.path().extension() != ".nl") continue;
        std::string text = nltest::read_file(e.path().string());
        if (text.empty() || text[0] != 'g') continue;
        ScannedSuffixes want = scan(text);
        if (want.empty()) continue;
        SCOPED_TRACE(e.path().string());
        Problem p(e.path().string());
        if (!p.ok) continue;  // files the ASL rejects too (tested elsewhere)
        ++files;
        int per_kind[4] = {0, 0, 0, 0};
        for (const auto& [key, s] : want) {
            const auto& [kind, name] = key;
            SCOPED_TRACE(name + " on kind " + std::to_string(kind));
            ++per_kind[kind];
            const int n = kind == 0 ? p.asl->n_var : kind == 1 ? p.asl->n_con + p.asl->n_lcon
                                                   : kind == 2 ? p.asl->n_obj : 1;
            std::vector<double> dense(size_t(n), 0.0);
            for (const auto& [i, v] : s.values) dense[size_t(i)] = v;
            bool is_real = !s.real;
            EXPECT_EQ(values(p.asl, name.c_str(), kind, &is_real), dense);
            EXPECT_EQ(is_real, s.real);
        }
        for (int k = 0; k < 4; ++k) EXPECT_EQ(suf_count(p.asl, k), per_kind[k]) << "kind " << k;
    }
    EXPECT_EQ(files, 17);  // the text files with S segments that the ASL reads
}

}  // namespace
