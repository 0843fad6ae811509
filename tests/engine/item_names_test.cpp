// var_name, con_name, lcon_name, obj_name: names from stub.col and stub.row
// (full, short, missing, CRLF, no final newline, empty lines, a long line,
// more lines than items), AMPL's defaults, and when the files are read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

using nltest::Problem;
using Names = std::vector<std::string>;

// 3 variables, 2 constraints, 1 logical constraint, 2 objectives.
std::string model() { return nltest::read_file(NARVEL_TEST_DATA "/solver_extras.nl"); }

// The four name lists of one model, each in index order. Cases write one out by hand as the
// expected result, and names_of builds the other from the loaded model.
struct Listed {
    Names vars, cons, lcons, objs;
};

// Asks for every index below the four counts in the ASL, so the counts must already have been
// read. A null answer becomes the text "(null)", because building a std::string from a null
// pointer is undefined; it then shows up as a plain mismatch.
Listed names_of(ASL* asl) {
    Listed l;
    auto list = [&](Names& out, const char* (*f)(ASL*, int), int n) {
        for (int i = 0; i < n; ++i) {
            const char* s = f(asl, i);
            out.push_back(s ? s : "(null)");
        }
    };
    list(l.vars, var_name, asl->n_var);
    list(l.cons, con_name, asl->n_con);
    list(l.lcons, lcon_name, asl->n_lcon);
    list(l.objs, obj_name, asl->n_obj);
    return l;
}

// Defaults count from one while the functions count from zero: index 0 gives _svar[1].
const Names kDefaultVars = {"_svar[1]", "_svar[2]", "_svar[3]"};
const Names kDefaultCons = {"_scon[1]", "_scon[2]"};
const Names kDefaultLcons = {"_slogcon[1]"};
const Names kDefaultObjs = {"_sobj[1]", "_sobj[2]"};

TEST(ItemNames, FromTheFilesOrAmplDefaults) {
    const std::string big(100000, 'a');
    struct Case {
        const char* what;
        // nullopt leaves the file out altogether, whereas "" creates a file of zero bytes; both
        // must give the defaults.
        std::optional<std::string> col, row;  // no file when empty
        Listed want;
    };
    const Case cases[] = {
        {"full", "x\ny\nz\n", "c1\nc2\nl1\nprofit\ncost\n",
         {{"x", "y", "z"}, {"c1", "c2"}, {"l1"}, {"profit", "cost"}}},
        {"missing", std::nullopt, std::nullopt, {kDefaultVars, kDefaultCons, kDefaultLcons, kDefaultObjs}},
        {"short", "x\n", "c1\nc2\n", {{"x", "_svar[2]", "_svar[3]"}, {"c1", "c2"}, kDefaultLcons, kDefaultObjs}},
        {"short inside the objectives", "x\ny\nz\n", "c1\nc2\nl1\nprofit\n",
         {{"x", "y", "z"}, {"c1", "c2"}, {"l1"}, {"profit", "_sobj[2]"}}},
        {"CRLF", "x\r\ny\r\nz\r\n", "c1\r\nc2\r\nl1\r\nprofit\r\ncost\r\n",
         {{"x", "y", "z"}, {"c1", "c2"}, {"l1"}, {"profit", "cost"}}},
        {"no final newline", "x\ny\nz", "c1\nc2\nl1\nprofit\r\ncost\r",
         {{"x", "y", "z"}, {"c1", "c2"}, {"l1"}, {"profit", "cost"}}},
        {"empty lines keep their place", "x\n\nz\n", "\r\nc2\n\nprofit\n",
         {{"x", "_svar[2]", "z"}, {"_scon[1]", "c2"}, kDefaultLcons, {"profit", "_sobj[2]"}}},
        {"more lines than items", "x\ny\nz\ndefvar\n", "c1\nc2\nl1\nprofit\ncost\nmore\n",
         {{"x", "y", "z"}, {"c1", "c2"}, {"l1"}, {"profit", "cost"}}},
        {"a long line", big + "\ny\n", "c1\n" + big, {{big, "y", "_svar[3]"}, {"c1", big}, kDefaultLcons, kDefaultObjs}},
        {"empty files", "", "", {kDefaultVars, kDefaultCons, kDefaultLcons, kDefaultObjs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps one case's name files from being found by the next.
        // It is declared before the Problem because names are read on request, so the files must
        // still exist when names_of runs.
        nltest::TempDir d;
        nltest::write_file(d.file("m.nl"), model());
        if (c.col) nltest::write_file(d.file("m.col"), *c.col);
        if (c.row) nltest::write_file(d.file("m.row"), *c.row);
        Problem p(d.file("m"));
        ASSERT_TRUE(p.ok) << p.error;
        Listed got = names_of(p.asl);
        EXPECT_EQ(got.vars, c.want.vars);
        EXPECT_EQ(got.cons, c.want.cons);
        EXPECT_EQ(got.lcons, c.want.lcons);
        EXPECT_EQ(got.objs, c.want.objs);
    }
}

// Directories stand in for the two name files. The model must still load, and the failed read must
// end in default names, not in null.
TEST(ItemNames, UnreadableFileGivesDefaults) {
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), model());
    ASSERT_EQ(mkdir(d.file("m.col").c_str(), 0700), 0);  // opens, but reading fails
    ASSERT_EQ(mkdir(d.file("m.row").c_str(), 0700), 0);
    Problem p(d.file("m"));
    ASSERT_TRUE(p.ok) << p.error;
    Listed got = names_of(p.asl);
    EXPECT_EQ(got.vars, kDefaultVars);
    EXPECT_EQ(got.cons, kDefaultCons);
    EXPECT_EQ(got.objs, kDefaultObjs);
}

TEST(ItemNames, OutOfRangeAndBeforeAnyRead) {
    ASL* fresh = ASL_alloc(ASL_read_pfgh);
    // With no model read there are no counts to check the index against, so the answer is null and
    // not a default name.
    EXPECT_EQ(var_name(fresh, 0), nullptr);
    EXPECT_EQ(con_name(fresh, 0), nullptr);
    ASL_free(&fresh);
    EXPECT_EQ(var_name(nullptr, 0), nullptr);

    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), model());
    Problem p(d.file("m"));
    ASSERT_TRUE(p.ok) << p.error;
    const struct {
        const char* (*f)(ASL*, int);
        // The number of items of that kind in the model, so valid indexes run from 0 to n - 1. The
        // loop tries both sides of the range and its last valid index.
        int n;
    } kinds[] = {{var_name, 3}, {con_name, 2}, {lcon_name, 1}, {obj_name, 2}};
    for (const auto& k : kinds) {
        EXPECT_EQ(k.f(p.asl, -1), nullptr);
        EXPECT_EQ(k.f(p.asl, k.n), nullptr);
        EXPECT_NE(k.f(p.asl, k.n - 1), nullptr);
    }
}

TEST(ItemNames, EachFileIsReadOnceAtItsFirstRequest) {
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), model());
    Problem p(d.file("m"));
    ASSERT_TRUE(p.ok) << p.error;
    // Written after the model was read: the first request still finds them.
    nltest::write_file(d.file("m.col"), "x\ny\nz\n");
    nltest::write_file(d.file("m.row"), "c1\nc2\nl1\nprofit\ncost\n");
    // This first request loads the col file. The pointer is kept to compare addresses later.
    const char* x = var_name(p.asl, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x, "x");
    // Objective 1 is the fifth row line: 2 constraints + 1 logical constraint + index 1 = position
    // 4 from zero, "cost". The request also loads the row file before it is overwritten below.
    EXPECT_STREQ(obj_name(p.asl, 1), "cost");
    // Changed afterwards: the names already read stay, at the same addresses.
    nltest::write_file(d.file("m.col"), "changed\n");
    nltest::write_file(d.file("m.row"), "changed\n");
    // EXPECT_EQ on two char pointers compares addresses, not text, so this fails if the name was
    // stored again elsewhere.
    EXPECT_EQ(var_name(p.asl, 0), x);
    // Index 2 was not requested before the change; getting "z" shows that the first request took
    // in the whole file.
    EXPECT_STREQ(var_name(p.asl, 2), "z");
    EXPECT_STREQ(con_name(p.asl, 0), "c1");
}

TEST(ItemNames, NamesAreAvailableOnceTheHeaderIsRead) {
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), model());
    nltest::write_file(d.file("m.col"), "x\n");
    ASL* asl = ASL_alloc(ASL_read_pfgh);
    // Only the header is parsed here, and pfgh_read is not called. The file therefore stays open
    // and the test has to close it.
    FILE* f = jac0dim(asl, d.file("m").c_str(), -1);
    ASSERT_NE(f, nullptr) << asl->errmsg;
    EXPECT_STREQ(var_name(asl, 0), "x");
    EXPECT_STREQ(var_name(asl, 1), "_svar[2]");
    std::fclose(f);
    ASL_free(&asl);
}

TEST(ItemNames, ManyVariablesNumberedFromOne) {
    const int n = 100000;
    std::string nl = "g3 1 1 0\n " + std::to_string(n) +
                     " 0 1 0 0\n 0 0\n 0 0\n 0 0 0\n 0 0 0 1\n 0 0 0 0 0\n 0 1\n 0 0\n 0 0 0 0 0\nO0 0\nn0\nb\n";
    // One bound line per variable; code 3 stands alone, with no numbers after it.
    for (int i = 0; i < n; ++i) nl += "3\n";
    nl += "G0 1\n0 1\n";
    std::string col;
    // Names only the first half, v0 to v49999. Index 49999 is thus the last from the file, and
    // index 50000 falls back to _svar[50001].
    for (int i = 0; i < n / 2; ++i) col += "v" + std::to_string(i) + "\n";
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), nl);
    nltest::write_file(d.file("m.col"), col);
    Problem p(d.file("m"));
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_STREQ(var_name(p.asl, 0), "v0");
    EXPECT_STREQ(var_name(p.asl, n / 2 - 1), ("v" + std::to_string(n / 2 - 1)).c_str());
    EXPECT_STREQ(var_name(p.asl, n / 2), ("_svar[" + std::to_string(n / 2 + 1) + "]").c_str());
    EXPECT_STREQ(var_name(p.asl, n - 1), "_svar[100000]");
    EXPECT_STREQ(obj_name(p.asl, 0), "_sobj[1]");
}

}  // namespace
