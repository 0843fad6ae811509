// solread's .sol reader: the format notes' observed text example, CRLF,
// binary in both byte orders, the binary Options record with and without
// its vbtol bytes counted, files without an Options block, and a table of
// broken files with the place and reason each is refused for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sol_reader.h"

namespace {

using solread::Solution;

// The bytes of one value as they lie in this machine's memory; with swap they are reversed, which
// gives the other byte order. The reversal runs over the whole string, so it is right for a single
// number only, and longer runs must be joined from separate calls.
template <class T>
std::string raw(T v, bool swap = false) {
    std::string s(reinterpret_cast<const char*>(&v), sizeof v);
    if (swap) s = std::string(s.rbegin(), s.rend());
    return s;
}
// Swaps within each integer and keeps their sequence: ints({1, 2}, true) is 1 and then 2, each
// with its four bytes reversed.
std::string ints(std::initializer_list<int32_t> v, bool swap = false) {
    std::string s;
    for (int32_t i : v) s += raw(i, swap);
    return s;
}
// One binary record: a 4-byte length, the data, and the same length again. The two lengths are
// swapped here, but d is taken as it is, so the caller must build it with the same swap flag.
// rec("") is therefore eight zero bytes, the record that ends the message.
std::string rec(const std::string& d, bool swap = false) {
    return raw<int32_t>(int32_t(d.size()), swap) + d + raw<int32_t>(int32_t(d.size()), swap);
}

// The observed ASL output of the format notes: 3 option words with vbtol,
// 1 constraint, 2 variables.
const std::string kObserved =
    "harness message\n \nsecond line\n\nOptions\n5\n1\n3\n0\n1\n1\n2\n2\n0.5\n0.5\n1.5\n2\nobjno 0 0\n";

// Shared by the text and binary forms, which must all give the same Solution. The middle message
// line holds one blank, so it belongs to the message and does not end it. The real values are
// exact in binary, which lets EXPECT_EQ compare them without a tolerance.
void expect_observed(const Solution& s) {
    EXPECT_EQ(s.message, "harness message\n \nsecond line");
    EXPECT_TRUE(s.has_options);
    EXPECT_EQ(s.options, (std::vector<int>{1, 3, 0}));
    EXPECT_TRUE(s.has_vbtol);
    EXPECT_EQ(s.vbtol, 0.5);
    EXPECT_EQ(s.n_con, 1);
    EXPECT_EQ(s.n_var, 2);
    EXPECT_EQ(s.y, (std::vector<double>{0.5}));
    EXPECT_EQ(s.x, (std::vector<double>{1.5, 2}));
    EXPECT_TRUE(s.has_objno);
    EXPECT_EQ(s.objno, 0);
    EXPECT_TRUE(s.has_solve_result);
    EXPECT_EQ(s.solve_result_num, 0);
    EXPECT_TRUE(s.suffixes.empty());
}

// The same content in binary: the Options record with vbtol, its length
// counting the vbtol bytes or (as the ASL's writer has it) not.
std::string observed_binary(bool swap, bool vbtol_counted) {
    // The leading 5 stands for three option words plus 2, the mark that vbtol follows; without
    // vbtol the count is just the number of words. The data is 7 bytes of name, 32 of integers and
    // 8 of vbtol, 47 in all.
    std::string opts = "Options" + ints({5, 1, 3, 0, 1, 1, 2, 2}, swap) + raw(0.5, swap);
    std::string options_record = rec(opts, swap);
    if (!vbtol_counted) {
        // Both length words say 39 although 47 bytes lie between them, so a reader that trusts the
        // first length looks for the closing one eight bytes early, inside vbtol.
        const std::string n = raw<int32_t>(int32_t(opts.size() - 8), swap);
        options_record = n + opts + n;
    }
    // The order is fixed: the "binary" mark, the message, the empty record that ends it, options,
    // duals, primals, and last objno with the solve result.
    return rec("binary", swap) + rec("harness message\n \nsecond line", swap) + rec("", swap) + options_record +
           rec(raw(0.5, swap), swap) + rec(raw(1.5, swap) + raw(2.0, swap), swap) + rec(ints({0, 0}, swap), swap);
}

TEST(SolReader, ObservedTextAndItsForms) {
    // Every line end is changed, those of the empty lines too, so the "\r\n" after the message
    // must still count as an empty line. In the form with more empty lines, substr(30) cuts off
    // the three message lines (16 + 2 + 12 characters) and starts at the empty line before
    // Options.
    std::string crlf;
    for (char c : kObserved) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const struct {
        const char* what;
        std::string bytes;
        bool binary, swapped;
    } forms[] = {
        {"text", kObserved, false, false},
        {"text with CRLF", crlf, false, false},
        {"text, more empty lines after the message and at the end", "harness message\n \nsecond line\n\n\n" +
                                                                         kObserved.substr(30) + "\n\n",
         false, false},
        {"binary", observed_binary(false, true), true, false},
        {"binary, vbtol left out of the Options record's length", observed_binary(false, false), true, false},
        {"binary, other byte order", observed_binary(true, true), true, true},
        {"binary, other byte order, vbtol left out", observed_binary(true, false), true, true},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        Solution s;
        // expect_observed makes sense only after a successful read, hence ASSERT: the first form
        // that is refused ends the test, and the trace names it.
        ASSERT_EQ(solread::read_sol(f.bytes, s), "");
        EXPECT_EQ(s.binary, f.binary);
        EXPECT_EQ(s.swapped, f.swapped);
        expect_observed(s);
    }
}

TEST(SolReader, WithoutOptionsBlock) {
    // One constraint and two variables. Without an Options block a text file has no counts, so
    // these decide that 0.5 is the dual and the next two lines are the primals.
    const solread::Sizes sizes{1, 2};
    Solution s;
    EXPECT_EQ(solread::read_sol("m\n\n0.5\n1.5\n2\nobjno 1\n", s), "line 3: no Options block, and the model's sizes were not given");
    ASSERT_EQ(solread::read_sol("m\n\n0.5\n1.5\n2\nobjno 1\n", s, &sizes), "");
    EXPECT_FALSE(s.has_options);
    EXPECT_EQ(s.y, (std::vector<double>{0.5}));
    EXPECT_EQ(s.x, (std::vector<double>{1.5, 2}));
    EXPECT_TRUE(s.has_objno);
    EXPECT_EQ(s.objno, 1);
    // The objno line has a single integer here; the solve result would be the second one.
    EXPECT_FALSE(s.has_solve_result);

    // Binary records carry their own counts; given sizes bound them.
    const std::string bin = rec("binary") + rec("") + rec("") + rec(raw(1.5) + raw(2.0));
    ASSERT_EQ(solread::read_sol(bin, s), "");
    // The second empty record in bin is an empty dual record, since the first one already ends the
    // message. s still comes from the text file read before, so this also needs read_sol to
    // replace the old counts.
    EXPECT_EQ(s.n_con, 0);
    EXPECT_EQ(s.n_var, 2);
    EXPECT_EQ(s.x, (std::vector<double>{1.5, 2}));
    ASSERT_EQ(solread::read_sol(bin, s, &sizes), "");
    // With sizes given, n_con is the model's count even though the file holds no duals.
    EXPECT_EQ(s.n_con, 1);
    const solread::Sizes small{1, 1};
    // Byte offsets count from 0 and point at the record's leading length: 14 bytes for "binary"
    // and 8 for each of the two empty records put the primals at 30.
    EXPECT_EQ(solread::read_sol(bin, s, &small), "byte 30: 2 primal values, at most 1");

    EXPECT_EQ(solread::read_sol(kObserved, s, &small),
              "line 14: the file is for 1 constraints and 2 variables, the model has 1 and 1");
}

TEST(SolReader, SuffixSections) {
    // The five integers are kind, number of values, name length, table length and table lines.
    // Both lengths count a closing NUL that the text does not show: "sstatus" gives 8, and the 13
    // characters of the second table give 14. Its 3 table lines include the empty one, which is
    // not part of the stored table.
    const std::string text = kObserved +
                             "suffix 0 2 8 0 0\nsstatus\n0 1\n1 3\n"
                             "suffix 5 1 5 14 3\ndual\n0\tnone\n1\tbas\n\n0 -0.25\n"
                             "suffix 10 1 2 0 0\np\n0 4\n";
    Solution s;
    ASSERT_EQ(solread::read_sol(text, s), "");
    ASSERT_EQ(s.suffixes.size(), 3u);
    EXPECT_EQ(s.suffixes[0].name, "sstatus");
    EXPECT_EQ(s.suffixes[0].index, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.suffixes[0].ivalue, (std::vector<int>{1, 3}));
    EXPECT_FALSE(s.suffixes[0].has_table);
    EXPECT_EQ(s.suffixes[1].kind, 5);
    EXPECT_EQ(s.suffixes[1].table, "0\tnone\n1\tbas\n");
    // Kind 5 is 4 + 1: the 4 marks real values, so they land in rvalue and not in ivalue, and the
    // 1 stands for constraints.
    EXPECT_EQ(s.suffixes[1].rvalue, (std::vector<double>{-0.25}));
    EXPECT_EQ(s.suffixes[2].kind, 10);  // problem, in-out
    EXPECT_EQ(s.suffixes[2].ivalue, (std::vector<int>{4}));

    // A binary suffix record has four integers, without the count of table lines, and lists all
    // indices before all values, where the text has pairs: 0, 1, 1, 3 means 0 to 1 and 1 to 3. The
    // explicit length 8 keeps the NULs that end name and table.
    std::string bin = observed_binary(false, true) +
                      rec("\nSuffix\n" + ints({0, 2, 8, 0}) + std::string("sstatus\0", 8) + ints({0, 1, 1, 3})) +
                      rec("\nSuffix\n" + ints({5, 1, 5, 3}) + std::string("dual\0t\n\0", 8) + ints({0}) + raw(-0.25));
    ASSERT_EQ(solread::read_sol(bin, s), "");
    // s held three suffixes from the text file; two now means that a read replaces the list and
    // does not add to it.
    ASSERT_EQ(s.suffixes.size(), 2u);
    EXPECT_EQ(s.suffixes[0].ivalue, (std::vector<int>{1, 3}));
    EXPECT_EQ(s.suffixes[1].table, "t\n");
    EXPECT_EQ(s.suffixes[1].rvalue, (std::vector<double>{-0.25}));
}

TEST(SolReader, BrokenFilesSayWhereAndWhy) {
    const std::string head = "m\n\nOptions\n3\n1\n1\n0\n1\n1\n2\n2\n";  // counts end on line 11
    const std::string values = head + "0.5\n1.5\n2\n";                   // primals end on line 14
    const std::string bin_head = rec("binary") + rec("");               // 22 bytes
    const std::string bin_opts = rec("Options" + ints({3, 1, 1, 0, 1, 1, 2, 2}));  // 39 + 8 bytes
    // The records take 22 + 47 + 16 + 24 bytes, so whatever a case appends starts at byte 109.
    const std::string bin_values = bin_head + bin_opts + rec(raw(0.5)) + rec(raw(1.5) + raw(2.0));
    const struct {
        const char* what;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"no message end", "m\nmore\n", "line 2: the message has no end (no empty line)"},
        {"option count", "m\n\nOptions\n12\n", "line 4: option count 12 is not in 1..11"},
        {"option word", "m\n\nOptions\n3\n1\nx\n", "line 6: option word 'x' is not an integer"},
        {"too many duals", "m\n\nOptions\n3\n1\n1\n0\n1\n5\n2\n2\n", "line 11: 5 dual values for 1 constraints"},
        {"too many primals", "m\n\nOptions\n3\n1\n1\n0\n1\n1\n2\n3\n", "line 11: 3 primal values for 2 variables"},
        {"file ends in the values", head + "0.5\n1\n", "line 14: the file ends before the primal value"},
        {"bad value", head + "0.5\nx\n2\n", "line 13: primal value 'x' is not a number"},
        {"trailing text on a value", head + "0.5\n1 2\n2\n", "line 13: primal value '1 2' is not a number"},
        {"objno fields", values + "objno 0 1 2\n", "line 15: objno wants one or two integers"},
        {"objno twice", values + "objno 0 1\nobjno 0 1\n", "line 16: unexpected line 'objno 0 1'"},
        {"unexpected line", values + "junk\n", "line 15: unexpected line 'junk'"},
        {"a line of blanks", values + "  \n", "line 15: a line of blanks"},
        {"text after the end", values + "\nobjno 0 1\n", "line 16: text after an empty line"},
        {"suffix fields", values + "suffix 0 1 2 0\n", "line 15: a suffix line has five integers"},
        {"suffix kind", values + "suffix 16 1 2 0 0\n", "line 15: suffix kind 16 is not in 0..15"},
        {"suffix counts", values + "suffix 0 1 2 3 0\n", "line 15: bad suffix counts"},
        {"suffix name length", values + "suffix 0 1 3 0 0\ns\n0 1\n", "line 16: suffix name 's' is not 2 long"},
        {"suffix table length", values + "suffix 0 1 2 5 2\ns\nab\n\n0 1\n",
         "line 18: suffix table of 3 characters, the count says 4"},
        {"suffix index", values + "suffix 0 1 2 0 0\ns\n2 1\n", "line 17: variable index 2 out of range (0..1)"},
        {"problem index", values + "suffix 3 1 2 0 0\ns\n1 1\n", "line 17: problem index 1 out of range (0..0)"},
        {"integer suffix value", values + "suffix 1 1 2 0 0\ns\n0 1.5\n", "line 17: suffix value '1.5' is not an integer"},
        {"suffix ends early", values + "suffix 0 2 2 0 0\ns\n0 1\n", "line 18: the file ends before the suffix values"},
        {"binary: ends before the duals", bin_head, "byte 22: the file ends before the dual values"},
        {"binary: length beyond the file", bin_head + ints({100}), "byte 22: record length 100 does not fit the file"},
        {"binary: lengths differ", bin_head + ints({8}) + raw(1.0) + ints({9}), "byte 22: the record's two lengths differ"},
        {"binary: dual count", bin_head + bin_opts + rec(raw(0.5) + raw(0.5)),
         "byte 69: 2 dual values, the Options block says 1"},
        {"binary: not whole reals", bin_head + bin_opts + rec("abc"), "byte 69: the dual record is not a whole number of reals"},
        {"binary: Options record too long", bin_head + rec("Options" + ints({3, 1, 1, 0, 1, 1, 2, 2, 9})),
         "byte 22: 4 extra bytes in the Options record"},
        {"binary: unexpected record", bin_values + rec("abcde"), "byte 109: unexpected record of 5 bytes"},
        {"binary: suffix length", bin_values + rec("\nSuffix\n" + ints({0, 1, 2, 0}) + std::string("s\0", 2) + ints({0})),
         "byte 109: the suffix record's length does not match its counts"},
        {"binary: suffix name", bin_values + rec("\nSuffix\n" + ints({0, 1, 2, 0}) + "ss" + ints({0, 1})),
         "byte 109: the suffix name is not one NUL-terminated string of its length"},
        {"binary: suffix index", bin_values + rec("\nSuffix\n" + ints({1, 1, 2, 0}) + std::string("s\0", 2) + ints({1, 1})),
         "byte 109: constraint index 1 out of range (0..0)"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every wrong row. Each row gets
    // its own Solution, and nothing from the row before can affect it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Solution s;
        EXPECT_EQ(solread::read_sol(c.bytes, s), c.why);
    }
}

TEST(SolReader, FileErrorsNameTheFile) {
    Solution s;
    // With nothing read there is no line or byte to name, so the message has only the path.
    EXPECT_EQ(solread::read_sol_file("/nonexistent/m.sol", s), "can't open /nonexistent/m.sol");
}

}  // namespace
