// Reading every segment kind and bound code, in every encoding: the fixture
// all_segments.nl as text, text with CRLF line ends, text without its final
// newline, binary in this machine's byte order and binary byte-swapped.
// Expected values are worked out by hand from the fixture (and agree with
// gjh_asl_json on the fixture's single-objective variant).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine.h"
#include "nl_binary.h"
#include "test_files.h"

namespace {

using nltest::Problem;

// The numeric order matters: enc_name uses the enumerator's value as an index into its table of
// names.
enum class Enc { Text, TextCrlf, TextNoFinalNewline, Binary, BinarySwapped };

// Builds the file contents for one encoding from the fixture's text. Both binary forms come from
// the same converter and differ only in its `swapped` argument.
std::string encode(const std::string& text, Enc e) {
    switch (e) {
    case Enc::Text:
        return text;
    case Enc::TextCrlf: {
        std::string s;
        for (char c : text) {
            // The carriage return goes in before the newline is copied, so "r\n" becomes "r\r\n".
            if (c == '\n') s += '\r';
            s += c;
        }
        return s;
    }
    case Enc::TextNoFinalNewline:
        // Drops exactly one character, whatever it is, so the text must be non-empty and end in a
        // plain newline. SetUp checks the first condition before it calls encode.
        return text.substr(0, text.size() - 1);
    case Enc::Binary:
        return nl2bin::nl_to_binary(text, false);
    case Enc::BinarySwapped:
        return nl2bin::nl_to_binary(text, true);
    }
    // Reached only for a value outside the enumerators; it gives the function a result on that
    // path too.
    return {};
}

// Renders an expression as an s-expression and checks that its nodes are
// laid out in prefix order (each subtree occupies consecutive node ids).
struct Render {
    const narvel::Model& m;
    // The id the next visited node must have. It starts at the root and after each visit is one
    // past the last node rendered, so a finished subtree leaves it at the place where the next
    // sibling must begin.
    int32_t next;
    // Goes from true to false only, so one misplaced node anywhere marks the whole expression.
    bool prefix_ok = true;

    // Renders one node and recurses into its children from left to right. With root 10 and leaf
    // children 11 and 12, `next` runs 10, 11, 12, 13; a child stored at 14 instead of 12 would
    // clear prefix_ok but still be rendered.
    std::string operator()(int32_t id) {
        if (id != next) prefix_ok = false;
        next = id + 1;
        const narvel::Node& n = m.nodes[size_t(id)];
        char b[32];
        switch (n.op) {
        case narvel::op::num:
            // %g keeps six significant digits, so the rendering cannot tell nearly equal constants
            // apart. Where the exact value matters, compare the node's value() as well.
            std::snprintf(b, sizeof b, "%g", n.value());
            return b;
        case narvel::op::var:
            // Defined variables share this numbering and follow the real ones: with the fixture's
            // five variables, v5 is defvars[0] and v6 is defvars[1].
            return "v" + std::to_string(n.index);
        case narvel::op::str:
            return "'" + m.strings[size_t(n.index)] + "'";
        default: {
            std::string s = "(o" + std::to_string(n.op);
            // Children are found through the kids table, from n.first on, not by assuming that
            // they follow the parent. This keeps the rendering right even when the layout check
            // fails.
            for (int32_t k = 0; k < n.nargs; ++k) s += " " + (*this)(m.kids[size_t(n.first + k)]);
            return s + ")";
        }
        }
    }
};

// Turns a root into comparable text. A negative root means that no expression is stored, and a
// layout error is put in front of the text so that the string comparison in the test fails and
// shows why.
std::string expr(const narvel::Model& m, int32_t root) {
    if (root < 0) return "none";
    Render r{m, root};
    std::string s = r(root);
    return r.prefix_ok ? s : "not in prefix order: " + s;
}

// Each test runs once per encoding and expects the same values every time; only binary_nl depends
// on the parameter. Each run writes its own file in its own directory.
class AllSegments : public ::testing::TestWithParam<Enc> {
protected:
    void SetUp() override {
        std::string text = nltest::read_file(NARVEL_TEST_DATA "/all_segments.nl");
        // A fatal failure here keeps the test body from running, so a fixture that cannot be found
        // is reported once and not as a series of wrong counts.
        ASSERT_FALSE(text.empty());
        path_ = dir_.file("all.nl");
        nltest::write_file(path_, encode(text, GetParam()));
    }
    nltest::TempDir dir_;
    std::string path_;
};

TEST_P(AllSegments, HeaderCounts) {
    Problem p(path_);
    ASSERT_TRUE(p.ok) << p.error;
    const ASL& a = *p.asl;
    EXPECT_EQ(a.n_var, 5);
    EXPECT_EQ(a.n_con, 7);
    EXPECT_EQ(a.n_obj, 2);
    EXPECT_EQ(a.nranges, 1);
    EXPECT_EQ(a.n_eqn, 1);
    // The logical constraint is counted apart from the seven of n_con, which is why the arrays
    // over constraints below have seven entries.
    EXPECT_EQ(a.n_lcon, 1);
    EXPECT_EQ(a.nlc, 2);
    EXPECT_EQ(a.nlo, 1);
    EXPECT_EQ(a.n_cc, 2);
    EXPECT_EQ(a.nlcc, 1);
    EXPECT_EQ(a.nlvc, 4);
    EXPECT_EQ(a.nlvo, 2);
    EXPECT_EQ(a.nlvb, 2);
    EXPECT_EQ(a.nfunc, 1);
    EXPECT_EQ(a.flags, 1);
    // Equals the sum of the row lengths in JacobianStructure, 3+4+2+1+1+2+1 = 14, and the last
    // entry of A_colstarts.
    EXPECT_EQ(a.nzc, 14);
    EXPECT_EQ(a.nzo, 3);
    EXPECT_EQ(a.comb, 1);
    EXPECT_EQ(a.comc1, 1);
    EXPECT_EQ(std::vector<int>(a.ampl_options, a.ampl_options + 4), (std::vector<int>{3, 1, 1, 0}));
    bool binary = GetParam() == Enc::Binary || GetParam() == Enc::BinarySwapped;
    // 0 stands for text, 1 for binary in this machine's byte order and 2 for binary that had to be
    // swapped.
    EXPECT_EQ(a.binary_nl, binary ? (GetParam() == Enc::Binary ? 1 : 2) : 0);
}

TEST_P(AllSegments, ArraysAndBounds) {
    // The results must not depend on who allocated the arrays, so the same expectations run with
    // the caller's arrays and with the reader's own.
    for (bool caller_arrays : {true, false}) {
        Problem p(path_, caller_arrays);
        ASSERT_TRUE(p.ok) << p.error;
        const ASL& a = *p.asl;
        const double I = INFINITY;
        EXPECT_EQ(std::vector<double>(a.X0, a.X0 + 5), (std::vector<double>{1, 0, 3, 0, 2.5}));
        // Tells a start value given in the file from a default: variables 1 and 3 read 0 in X0
        // because nothing was given for them.
        EXPECT_EQ(std::vector<char>(a.havex0, a.havex0 + 5), (std::vector<char>{1, 0, 1, 0, 1}));
        EXPECT_EQ(std::vector<double>(a.LUv, a.LUv + 5), (std::vector<double>{0, 1, -I, -I, 2.5}));
        EXPECT_EQ(std::vector<double>(a.Uvx, a.Uvx + 5), (std::vector<double>{10, I, 5, I, 2.5}));
        EXPECT_EQ(std::vector<double>(a.pi0, a.pi0 + 7), (std::vector<double>{0.5, 0, 0, 0, 0, 0, -1}));
        EXPECT_EQ(std::vector<char>(a.havepi0, a.havepi0 + 7), (std::vector<char>{1, 0, 0, 0, 0, 0, 1}));
        // codes 5 (k=1), 0, 1, 2, 3, 4, 5 (k=2, constant 1.5 moved into the bound)
        EXPECT_EQ(std::vector<double>(a.LUrhs, a.LUrhs + 7), (std::vector<double>{0, -1, -I, -4, -I, 5, -I}));
        // For the last row, body + 1.5 <= 0 becomes body <= -1.5. The root of that row in
        // Expressions must then be 0, or the constant would count twice.
        EXPECT_EQ(std::vector<double>(a.Urhsx, a.Urhsx + 7), (std::vector<double>{I, 2, 3, I, I, 5, -1.5}));
        ASSERT_NE(a.cvar, nullptr);
        // Variable numbers count from 1 here, because 0 marks a row without a complementarity
        // condition. The two non-zero entries match n_cc.
        EXPECT_EQ(std::vector<int>(a.cvar, a.cvar + 7), (std::vector<int>{2, 0, 0, 0, 0, 0, 4}));
        EXPECT_EQ(std::vector<int>(a.objtype, a.objtype + 2), (std::vector<int>{0, 1}));
    }
}

TEST_P(AllSegments, JacobianStructure) {
    Problem p(path_);
    ASSERT_TRUE(p.ok) << p.error;
    const ASL& a = *p.asl;
    // Column j owns the goff values from entry j up to, not including, entry j+1. Column 1 owns 3,
    // 4 and 5, which are rows 0, 1 and 5 in the table below.
    EXPECT_EQ(std::vector<int>(a.A_colstarts, a.A_colstarts + 6), (std::vector<int>{0, 3, 6, 9, 12, 14}));
    // (varno, coef, goff) per constraint, in increasing varno; goff runs
    // column by column, increasing constraint within a column. J1 is listed
    // out of order in the file.
    struct E {
        int var;
        double coef;
        int goff;
        bool operator==(const E& o) const { return var == o.var && coef == o.coef && goff == o.goff; }
    };
    // Entries with coefficient 0 belong here: the variable occurs in the nonlinear part, so its
    // derivative needs a slot even without a linear term.
    const std::vector<std::vector<E>> want = {
        {{0, 0, 0}, {1, 0, 3}, {3, -1, 9}},
        {{0, 1, 1}, {1, 0, 4}, {2, 0, 6}, {3, 0, 10}},
        {{0, 1, 2}, {4, 1, 12}},
        {{2, 1, 7}},
        {{3, 1, 11}},
        {{1, 1, 5}, {2, -1, 8}},
        {{4, 1, 13}},
    };
    for (int i = 0; i < 7; ++i) {
        std::vector<E> got;
        for (const cgrad* g = a.Cgrad[i]; g; g = g->next) got.push_back({g->varno, g->coef, g->goff});
        // Compared separately because EXPECT_TRUE on the vectors prints no elements; this tells a
        // missing or extra entry from a wrong one.
        EXPECT_EQ(got.size(), want[size_t(i)].size()) << "constraint " << i;
        EXPECT_TRUE(got == want[size_t(i)]) << "constraint " << i;
    }
    std::vector<std::pair<int, double>> o0, o1;
    for (const ograd* g = a.Ograd[0]; g; g = g->next) o0.push_back({g->varno, g->coef});
    for (const ograd* g = a.Ograd[1]; g; g = g->next) o1.push_back({g->varno, g->coef});
    EXPECT_EQ(o0, (std::vector<std::pair<int, double>>{{0, 0}, {1, 0}}));
    EXPECT_EQ(o1, (std::vector<std::pair<int, double>>{{4, 3}}));
    const narvel::Model& m = a.engine->model;
    ASSERT_EQ(m.con_lin.size(), 7u);
    EXPECT_EQ(m.con_lin[1].size(), 4u);
    EXPECT_EQ(m.con_lin[1][0].var, 2);  // file order kept in the model
}

TEST_P(AllSegments, Expressions) {
    Problem p(path_);
    ASSERT_TRUE(p.ok) << p.error;
    const narvel::Model& m = p.asl->engine->model;
    ASSERT_EQ(m.con_root.size(), 7u);
    EXPECT_EQ(expr(m, m.con_root[0]), "(o54 v0 v1 v5)");
    EXPECT_EQ(expr(m, m.con_root[1]), "(o35 (o22 v0 0) v6 (o64 -1 0 1 v2))");
    EXPECT_EQ(expr(m, m.con_root[5]), "0");
    EXPECT_EQ(expr(m, m.con_root[6]), "0");  // linear complementarity constant folded away
    ASSERT_EQ(m.lcon_root.size(), 1u);
    EXPECT_EQ(expr(m, m.lcon_root[0]), "(o70 (o23 v0 1) (o30 v1 2) (o61 'a' 'bc' 'a'))");
    ASSERT_EQ(m.obj_root.size(), 2u);
    EXPECT_EQ(expr(m, m.obj_root[0]), "(o0 v0 (o5 v1 2))");
    EXPECT_EQ(expr(m, m.obj_root[1]), "7.5");
    // A constant objective keeps its root and also has its value here; an objective with a real
    // expression has 0.
    EXPECT_EQ(m.obj_const, (std::vector<double>{0, 7.5}));

    ASSERT_EQ(m.defvars.size(), 2u);
    // The nonlinear part only. With the linear terms checked below, v5 stands for v0*v1 + 2*v0 -
    // v3, which is where the -1 for variable 3 in row 0 of the Jacobian comes from.
    EXPECT_EQ(expr(m, m.defvars[0].root), "(o2 v0 v1)");
    EXPECT_EQ(m.defvars[0].pos, 0);
    ASSERT_EQ(m.defvars[0].lin.size(), 2u);
    EXPECT_EQ(m.defvars[0].lin[0].var, 0);
    EXPECT_EQ(m.defvars[0].lin[0].coef, 2);
    EXPECT_EQ(m.defvars[0].lin[1].var, 3);
    EXPECT_EQ(m.defvars[0].lin[1].coef, -1);
    EXPECT_EQ(expr(m, m.defvars[1].root), "(o5 v5 2)");
    // Position 2 ties v6 to the constraint with index 1, the one body that uses it; position 0
    // above marks a shared defined variable.
    EXPECT_EQ(m.defvars[1].pos, 2);
    EXPECT_TRUE(m.defvars[1].lin.empty());
}

TEST_P(AllSegments, FunctionsAndSuffixes) {
    Problem p(path_);
    ASSERT_TRUE(p.ok) << p.error;
    const narvel::Model& m = p.asl->engine->model;
    ASSERT_EQ(m.funcs.size(), 1u);
    EXPECT_EQ(m.funcs[0].name, "myfunc");
    EXPECT_EQ(m.funcs[0].type, 1);
    EXPECT_EQ(m.funcs[0].nargs, -1);
    ASSERT_EQ(m.suffixes.size(), 4u);
    const narvel::Suffix& s0 = m.suffixes[0];
    EXPECT_EQ(s0.name, "sstatus");
    EXPECT_EQ(s0.kind, 0);
    EXPECT_EQ(s0.index, (std::vector<int32_t>{0, 4}));
    EXPECT_EQ(s0.ivalue, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(s0.rvalue.empty());
    const narvel::Suffix& s1 = m.suffixes[1];
    EXPECT_EQ(s1.name, "scale");
    // The low two bits of the kind name the target (0 variables, 1 constraints, 2 objectives, 3
    // the problem) and 4 marks real values. So 5 = 4+1 fills rvalue, while kinds 0 and 2 fill
    // ivalue.
    EXPECT_EQ(s1.kind, 5);
    EXPECT_EQ(s1.index, (std::vector<int32_t>{7}));  // the logical constraint
    EXPECT_EQ(s1.rvalue, (std::vector<double>{2.5}));
    EXPECT_EQ(m.suffixes[2].name, "objpri");
    EXPECT_EQ(m.suffixes[2].kind, 2);
    EXPECT_EQ(m.suffixes[2].ivalue, (std::vector<int32_t>{4}));
    EXPECT_EQ(m.suffixes[3].name, "probval");
    EXPECT_EQ(m.suffixes[3].kind, 7);
    EXPECT_EQ(m.suffixes[3].rvalue, (std::vector<double>{1.25}));
}

std::string enc_name(const ::testing::TestParamInfo<Enc>& i) {
    // Must list the names in the order of Enc. A new encoding needs an entry here and one in the
    // Values list below, and gtest requires the names to be unique.
    static const char* const names[] = {"Text", "TextCrlf", "TextNoFinalNewline", "Binary", "BinarySwapped"};
    return names[int(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Encodings, AllSegments,
                         ::testing::Values(Enc::Text, Enc::TextCrlf, Enc::TextNoFinalNewline, Enc::Binary,
                                           Enc::BinarySwapped),
                         enc_name);

// Small bodies that exercise one rule each. Header for one variable, one
// constraint, one objective; `body` replaces everything after it.
std::string tiny(const std::string& body, const std::string& line2 = " 1 1 1 0 0", const std::string& line10 = " 0 0 0 0 0",
                 const std::string& line8 = " 1 0") {
    return "g3 1 1 0\n" + line2 + "\n 0 0\n 0 0\n 0 0 0\n 0 0 0 1\n 0 0 0 0 0\n" + line8 + "\n 0 0\n" + line10 + "\n" +
           body;
}

// The caller owns the result. Every call overwrites the same t.nl, which does not disturb an
// earlier Problem because its constructor has already done the reading.
Problem* load_text(nltest::TempDir& d, const std::string& text, bool binary = false) {
    std::string path = d.file("t.nl");
    nltest::write_file(path, binary ? nl2bin::nl_to_binary(text, false) : text);
    return new Problem(path);
}

TEST(ReadRules, NumbersInTextFiles) {
    // strtod forms: leading '+', '.5', exponents, hex floats, inf/nan words;
    // 1e+20 stays finite; 'l' constants; tabs before reals and spaces after keys.
    nltest::TempDir d;
    std::unique_ptr<Problem> p(load_text(
        d, tiny("C0\no54\n6\nn+5\nn.5\nn 1e+20\nn0x1.8p1\nl-3\nv0\nO0 0\nn-Infinity\nr\n0\t-inf  +INF\nb\n0 -1E-1 nan\n"
                "x1\n0\t0x10\nJ0 1\n0 2.5e0\n")));
    ASSERT_TRUE(p->ok) << p->error;
    const narvel::Model& m = p->asl->engine->model;
    // 0x1.8p1 is 1.5 * 2 = 3, and the `l` constant shows up as an ordinary number.
    EXPECT_EQ(expr(m, m.con_root[0]), "(o54 5 0.5 1e+20 3 -3 v0)");
    // Takes the third child of the sum directly, since the six digits of %g above would hide a
    // small error in 1e20.
    EXPECT_EQ(m.nodes[size_t(m.kids[size_t(m.nodes[size_t(m.con_root[0])].first) + 2])].value(), 1e20);
    EXPECT_EQ(m.obj_const[0], -INFINITY);
    EXPECT_EQ(p->asl->LUrhs[0], -INFINITY);
    EXPECT_EQ(p->asl->Urhsx[0], INFINITY);
    EXPECT_EQ(p->asl->LUv[0], -0.1);
    // NaN compares unequal to itself, so EXPECT_EQ could not be used.
    EXPECT_TRUE(std::isnan(p->asl->Uvx[0]));
    EXPECT_EQ(p->asl->X0[0], 16);
    EXPECT_EQ(p->asl->Cgrad[0]->coef, 2.5);
}

TEST(ReadRules, OptionalHeaderFields) {
    // Old short lines: 4 fields on line 2 (no n_eqn), 2 on line 5 (no nlvb)
    // and 2 on line 7; no arith/flags on line 6; no k segment.
    nltest::TempDir d;
    std::string text =
        "g3 0 0 0\n 2 1 1 0\n 0 0\n 0 0\n 0 0\n 0 0\n 0 0\n 2 1\n 0 0\n 0 0 0 0 0\n"
        "C0\nn0\nO0 1\nn3\nr\n1 4\nb\n3\n3\nJ0 2\n0 1\n1 1\nG0 1\n1 -1\n";
    std::unique_ptr<Problem> p(load_text(d, text));
    ASSERT_TRUE(p->ok) << p->error;
    const ASL& a = *p->asl;
    // -1 means the file did not say, which differs from a count of zero. The missing n_lcon, in
    // contrast, reads as 0.
    EXPECT_EQ(a.n_eqn, -1);
    EXPECT_EQ(a.nranges, 0);
    EXPECT_EQ(a.n_lcon, 0);
    EXPECT_EQ(a.nlvb, -1);
    EXPECT_EQ(a.arith, 0);
    EXPECT_EQ(a.flags, 0);
    EXPECT_EQ(std::vector<int>(a.ampl_options, a.ampl_options + 4), (std::vector<int>{3, 0, 0, 0}));
    EXPECT_EQ(a.cvar, nullptr);
    EXPECT_EQ(a.n_cc, 0);
    // A_colstarts built from the J segments when the file has no k.
    EXPECT_EQ(std::vector<int>(a.A_colstarts, a.A_colstarts + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(a.objtype[0], 1);
    EXPECT_EQ(a.engine->model.obj_const[0], 3);
}

TEST(ReadRules, IntegerVariablesOfEachNonlinearGroup) {
    // Distinct counts in each group (agreeing with gjh_asl_json on the file).
    Problem p(NARVEL_TEST_DATA "/gw_nlvint.nl");
    ASSERT_TRUE(p.ok) << p.error;
    const ASL& a = *p.asl;
    // The integer counts 1, 2 and 3 differ from each other, so a mix-up among these three fields
    // would show.
    EXPECT_EQ((std::vector<int>{a.nlvb, a.nlvc, a.nlvo, a.nlvbi, a.nlvci, a.nlvoi, a.nbv, a.niv}),
              (std::vector<int>{2, 5, 9, 1, 2, 3, 0, 0}));
    fint ne = 0;
    double c[2];
    // Exact comparison works because the expected values are whole quarters, which a double holds
    // without rounding.
    EXPECT_EQ(objval(p.asl, 0, a.X0, &ne), 21.25);
    conval(p.asl, a.X0, c, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_EQ(std::vector<double>(c, c + 2), (std::vector<double>{5.25, 1.75}));
}

TEST(ReadRules, OptionWordsAndVbtol) {
    nltest::TempDir d;
    std::string text = tiny("C0\nn0\nO0 0\nn0\nr\n3\nb\n3\nJ0 1\n0 1\n");
    // Replaces the first line up to its newline. The leading 9 is the number of option words that
    // follow, so ampl_options has ten entries with the count itself, and 0.125 comes after them.
    text.replace(0, text.find('\n'), "g9 2 3 0 4 20130906 0 4 0 240 0.125\t# problem");
    std::unique_ptr<Problem> p(load_text(d, text));
    ASSERT_TRUE(p->ok) << p->error;
    const ASL& a = *p->asl;
    EXPECT_EQ(std::vector<int>(a.ampl_options, a.ampl_options + 10),
              (std::vector<int>{9, 2, 3, 0, 4, 20130906, 0, 4, 0, 240}));
    EXPECT_EQ(a.ampl_vbtol, 0.125);
}

TEST(ReadRules, ComplementarityHeaderWithoutDetailFields) {
    // Line 3 with four fields: ndcc and nzlb unknown (-1).
    nltest::TempDir d;
    std::string text = "g3 1 1 0\n 2 1 1 0 0\n 0 0 1 0\n 0 0\n 0 0 0\n 0 0 0 1\n 0 0 0 0 0\n 1 0\n 0 0\n 0 0 0 0 0\n"
                       "C0\nn0\nO0 0\nn0\nr\n5 3 2\nb\n3\n0 0 1\nJ0 1\n0 1\n";
    std::unique_ptr<Problem> p(load_text(d, text));
    ASSERT_TRUE(p->ok) << p->error;
    EXPECT_EQ(p->asl->n_cc, 1);
    EXPECT_EQ(p->asl->nlcc, 0);
    EXPECT_EQ(p->asl->ndcc, -1);
    // With two variables in the file, the 2 can only be a number counted from 1: it means the
    // second variable, bounded by 0 and 1.
    EXPECT_EQ(p->asl->cvar[0], 2);
    // Code 5 with k=3 opens both sides of the row; in the fixture, k=1 opens only the upper side
    // and k=2 only the lower.
    EXPECT_EQ(p->asl->LUrhs[0], -INFINITY);
    EXPECT_EQ(p->asl->Urhsx[0], INFINITY);
}

TEST(ReadRules, StringsAcrossLinesAndShortConstants) {
    nltest::TempDir d;
    // h strings may hold newlines; 's' constants exist only in binary files.
    std::string body = "C0\no61\n2\nh3:a\nb\nh1:#\nO0 0\no0\ns7\nv0\nr\n3\nb\n3\nJ0 1\n0 0\n";
    std::string text = tiny(body, " 1 1 1 0 0");
    std::unique_ptr<Problem> p(load_text(d, text, true));
    ASSERT_TRUE(p->ok) << p->error;
    const narvel::Model& m = p->asl->engine->model;
    EXPECT_EQ(expr(m, m.con_root[0]), "(o61 'a\nb' '#')");
    EXPECT_EQ(expr(m, m.obj_root[0]), "(o0 7 v0)");
    // The same text read as text: the s node is refused.
    std::unique_ptr<Problem> q(load_text(d, text));
    EXPECT_FALSE(q->ok);
    EXPECT_NE(q->error.find("line 19: 's' constants are valid only in binary files"), std::string::npos) << q->error;
}

TEST(ReadRules, MissingExpressionSegmentsAreAbsent) {
    // No C or O segment: the roots stay -1 (the evaluator reads them as 0).
    nltest::TempDir d;
    // The header still announces one constraint and one objective, so the root arrays have an
    // entry for each.
    std::unique_ptr<Problem> p(load_text(d, tiny("r\n3\nb\n3\nJ0 1\n0 1\n")));
    ASSERT_TRUE(p->ok) << p->error;
    EXPECT_EQ(p->asl->engine->model.con_root[0], -1);
    EXPECT_EQ(p->asl->engine->model.obj_root[0], -1);
    EXPECT_EQ(p->asl->engine->model.obj_const[0], 0);
}

TEST(ReadRules, KSegmentThatDisagreesWithJIsNotTrusted) {
    // K (non-cumulative) form; a k that contradicts the J segments gives way to them.
    nltest::TempDir d;
    std::string head = "g3 1 1 0\n 2 2 1 0 0\n 0 0\n 0 0\n 0 0 0\n 0 0 0 1\n 0 0 0 0 0\n 4 0\n 0 0\n 0 0 0 0 0\n"
                       "C0\nn0\nC1\nn0\nr\n3\n3\nb\n3\n3\n";
    std::string js = "J0 2\n0 1\n1 2\nJ1 2\n0 3\n1 4\n";
    // The first two forms both say that column 0 has two entries; for the first column, a count
    // and a running total are the same number. The last one says 1, against the two entries in the
    // J segments.
    for (std::string k : {"K1\n2\n", "k1\n2\n", "k1\n1\n"}) {
        std::unique_ptr<Problem> p(load_text(d, head + k + js));
        ASSERT_TRUE(p->ok) << p->error;
        const ASL& a = *p->asl;
        EXPECT_EQ(std::vector<int>(a.A_colstarts, a.A_colstarts + 3), (std::vector<int>{0, 2, 4})) << k;
        EXPECT_EQ(a.Cgrad[0]->goff, 0);
        // Column 1 starts at 2, so row 0 gets 2 and row 1 gets 3. Had the k value 1 been used,
        // column 1 would start at 1, the slot that row 1 already holds in column 0.
        EXPECT_EQ(a.Cgrad[0]->next->goff, 2);
        EXPECT_EQ(a.Cgrad[1]->goff, 1);
        EXPECT_EQ(a.Cgrad[1]->next->goff, 3);
    }
}

}  // namespace
