// write_sol_ex: the objno line (objective, solve result number) and the
// suffix sections, text and binary. One case per form against bytes written
// out by hand from the format's description; the other cases are read back
// with solread's reader. Also: what the .nl's flags leave out, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nl_binary.h"
#include "sol_reader.h"
#include "test_files.h"

namespace {

using nltest::Problem;

// 3 variables, 2 constraints (and a logical one), 2 objectives, flags 1;
// `line1` replaces the first header line, `flags` the header's flags.
std::string model(const std::string& line1 = "g3 1 1 0", int flags = 1) {
    std::string nl = nltest::read_file(NARVEL_TEST_DATA "/solver_extras.nl");
    // Replaces only what stands before the first tab, so the rest of that header line stays.
    nl.replace(0, nl.find('\t'), line1);
    // Finds the flags line by its text. The 8 characters replaced leave the tab in place, and the
    // data file must contain this pattern: otherwise find gives npos and replace throws.
    size_t f = nl.find(" 0 0 0 1\t");
    nl.replace(f, 8, " 0 0 0 " + std::to_string(flags));
    return nl;
}

struct Written {
    int rc = 0;
    int status = 0;     // the record's after the call
    std::string path;   // of the .sol file, which held "old" before the call
    std::string sol;    // its bytes after the call
    std::string out;    // what the call printed
    std::string error;  // errmsg when rc != 0
};

// Loads nl_bytes as a problem, calls write_sol_ex once and returns all that can be observed of the
// call. The file and the error text are copied into the result because the directory and the
// problem are local to this function.
Written write(const std::string& nl_bytes, const char* msg, real* x, real* y, const SolExtras* ex) {
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), nl_bytes);
    Written w{0, 0, d.file("m.sol"), "", "", ""};
    // Gives the refusal tests something to find unchanged, and makes a successful call replace an
    // existing file.
    nltest::write_file(w.path, "old");
    Problem p(d.file("m"));
    // EXPECT, not ASSERT: googletest's fatal assertions return without a value, which a function
    // returning Written cannot do.
    EXPECT_TRUE(p.ok) << p.error;
    ::testing::internal::CaptureStdout();
    w.rc = write_sol_ex(p.asl, msg, x, y, ex);
    w.out = ::testing::internal::GetCapturedStdout();
    w.status = p.asl->status;
    if (w.rc) w.error = p.asl->errmsg;
    w.sol = nltest::read_file(w.path);
    return w;
}

// The bytes of v in the machine's own order, so the expected strings built from it follow the
// host.
template <class T>
std::string raw(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
std::string ints(std::initializer_list<int32_t> v) {
    std::string s;
    for (int32_t i : v) s += raw(i);
    return s;
}
// One record of the binary format: the data between two copies of its 4-byte length. rec("ok") is
// 10 bytes, and rec("") is two zero lengths with nothing between.
std::string rec(const std::string& data) { return raw<int32_t>(int32_t(data.size())) + data + raw<int32_t>(int32_t(data.size())); }

// Looks at the byte stored first: it holds the 1 only when the low byte comes first.
bool little_endian() {
    const uint16_t one = 1;
    return *reinterpret_cast<const unsigned char*>(&one) == 1;
}

// The values every case writes.
real kX[] = {1, 2.5, -3};
// Not const because the write functions take plain real pointers.
real kY[] = {0.5, -1};
// The 0 in the middle is there to be left out: the sections list only nonzero entries, here 0 1
// and 2 3.
const int kVarStatus[] = {1, 0, 3};
const int kConStatus[] = {2, 0};
const real kVarReal[] = {0, 0.25, 0};

// Covers an integer suffix on variables and on constraints, a real one and one with a table, in
// the order given.
TEST(WriteSolEx, TextBytes) {
    const int state[] = {0, 1, 0};
    const SolSuffix sufs[] = {
        {"sstatus", ASL_Sufkind_var, kVarStatus, nullptr, nullptr},
        {"sstatus", ASL_Sufkind_con, kConStatus, nullptr, nullptr},
        {"zL", ASL_Sufkind_var | ASL_Sufkind_real, nullptr, kVarReal, nullptr},
        {"state", ASL_Sufkind_var, state, nullptr, "0 none\n1 bas\n"},
    };
    // objno is left at its default, which the expected line `objno 0 400` shows as 0.
    SolExtras ex;
    ex.solve_result_num = 400;
    ex.suffixes = sufs;
    ex.nsuffixes = 4;
    Written w = write(model(), "ok", kX, kY, &ex);
    ASSERT_EQ(w.rc, 0) << w.error;
    // After the three options come 2 constraints, 2 dual values, 3 variables and 3 primal values,
    // then the duals before the primals. A suffix line gives kind, entry count, name length, table
    // length and table lines. Lengths include a terminating NUL: sstatus is 7 + 1 = 8, and the
    // state table is 13 + 1 = 14. Its line count is its two newlines plus one, 3. Kind 4 is
    // variables (0) with the real bit (4).
    EXPECT_EQ(w.sol,
              "ok\n\nOptions\n3\n1\n1\n0\n2\n2\n3\n3\n0.5\n-1\n1\n2.5\n-3\n"
              "objno 0 400\n"
              "suffix 0 2 8 0 0\nsstatus\n0 1\n2 3\n"
              "suffix 1 1 8 0 0\nsstatus\n0 2\n"
              "suffix 4 1 3 0 0\nzL\n1 0.25\n"
              "suffix 0 1 6 14 3\nstate\n0 none\n1 bas\n\n1 1\n");
}

TEST(WriteSolEx, BinaryBytes) {
    if (!little_endian()) GTEST_SKIP() << "expected bytes are little-endian";
    const SolSuffix sufs[] = {
        {"sstatus", ASL_Sufkind_var, kVarStatus, nullptr, nullptr},
        {"zL", ASL_Sufkind_var | ASL_Sufkind_real, nullptr, kVarReal, "t"},
    };
    SolExtras ex;
    ex.objno = 1;
    // 0 is a real result code, distinct from the -1 that means none was set, so it has to be
    // written.
    ex.solve_result_num = 0;
    ex.suffixes = sufs;
    ex.nsuffixes = 2;
    Written w = write(nl2bin::nl_to_binary(model()), "ok", kX, kY, &ex);
    ASSERT_EQ(w.rc, 0) << w.error;
    // The empty record ends the message. A suffix is one record: a tag, four integers (kind,
    // entries, name length, table length; no line count as in text), the name and table each with
    // its NUL, then index and value pairs. For zL with table "t" the lengths are 3 and 2. The
    // strings with embedded NULs need explicit lengths, or they would be cut at the first one.
    std::string want = rec("binary") + rec("ok") + rec("") + rec("Options" + ints({3, 1, 1, 0, 2, 2, 3, 3})) +
                       rec(raw(0.5) + raw(-1.0)) + rec(raw(1.0) + raw(2.5) + raw(-3.0)) + rec(ints({1, 0})) +
                       rec("\nSuffix\n" + ints({0, 2, 8, 0}) + std::string("sstatus\0", 8) + ints({0, 1, 2, 3})) +
                       rec("\nSuffix\n" + ints({4, 1, 3, 2}) + std::string("zL\0t\0", 5) + ints({1}) + raw(0.25));
    EXPECT_EQ(w.sol, want);
}

// ---- read back

struct Suf {
    std::string name;
    int kind;
    std::vector<int> index;
    // Integer values are held as double too, so one comparison serves both kinds of suffix.
    std::vector<double> value;
    // Null when no table is expected.
    const char* table;
};

// One case: a header, the extras to write and what the reader must then find. The suffix pointer
// and count in ex are not set here; the test loop fills them from given.
struct RoundTrip {
    const char* what;
    std::string line1;
    int flags;
    SolExtras ex;
    std::vector<SolSuffix> given;
    // What the file must say.
    bool objno_line;
    // Checked even when no objno line is expected; it is then the reader's initial value, 0, as
    // the code is then -1.
    int objno;
    bool code;
    int solve_result_num;
    std::vector<Suf> want;
};

// Each case is written twice, from a text and from a binary .nl, and the .sol file must come back
// in the same encoding with the same content.
TEST(WriteSolEx, ReadBackTextAndBinary) {
    const int none[] = {0, 0, 0};
    const int obj_rank[] = {0, 7};
    // A small value that must survive the text form exactly, since the values read back are
    // compared with ==.
    const real obj_gap[] = {1e-9, 0};
    const int prob_state[] = {5};
    const int state[] = {0, 1, 0};
    auto ex = [](int objno, int code) {
        SolExtras e;
        e.objno = objno;
        e.solve_result_num = code;
        return e;
    };
    // Zero entries disappear on the way: status {1, 0, 3} is expected as indices {0, 2} with
    // values {1, 3}, and a suffix with nothing but zeros leaves no section. In the flags cases bit
    // 1 is clear (0 and 2), so the suffixes and the result code are dropped, and the objno line
    // remains only for a nonzero objective number.
    const std::vector<RoundTrip> cases = {
        {"solve result only", "g3 1 1 0", 1, ex(0, 200), {}, true, 0, true, 200, {}},
        {"objective 2, no solve result", "g3 1 1 0", 1, ex(1, -1), {}, true, 1, true, -1, {}},
        {"nothing set: no objno line", "g3 1 1 0", 1, ex(0, -1), {}, false, 0, false, -1, {}},
        {"all-zero suffix: no section, no objno line", "g3 1 1 0", 1, ex(0, -1),
         {{"sstatus", ASL_Sufkind_var, none, nullptr, nullptr}}, false, 0, false, -1, {}},
        {"every item kind", "g3 1 1 0", 1, ex(0, 0),
         {{"sstatus", ASL_Sufkind_var, kVarStatus, nullptr, nullptr},
          {"sstatus", ASL_Sufkind_con, kConStatus, nullptr, nullptr},
          {"gap", ASL_Sufkind_obj | ASL_Sufkind_real, nullptr, obj_gap, nullptr},
          {"rank", ASL_Sufkind_obj, obj_rank, nullptr, nullptr},
          {"state", ASL_Sufkind_prob, prob_state, nullptr, nullptr}},
         true, 0, true, 0,
         {{"sstatus", 0, {0, 2}, {1, 3}, nullptr},
          {"sstatus", 1, {0}, {2}, nullptr},
          {"gap", 6, {0}, {1e-9}, nullptr},
          {"rank", 2, {1}, {7}, nullptr},
          {"state", 3, {0}, {5}, nullptr}}},
        {"tables with and without a final newline", "g3 1 1 0", 1, ex(0, 100),
         {{"a", ASL_Sufkind_var, state, nullptr, "0\tnone\n1\tbas\n"},
          {"b", ASL_Sufkind_var, state, nullptr, "0\tnone\n1\tbas"}},
         true, 0, true, 100,
         {{"a", 0, {1}, {1}, "0\tnone\n1\tbas\n"}, {"b", 0, {1}, {1}, "0\tnone\n1\tbas"}}},
        {"vbtol in the Options block", "g3 1 3 0 0.5", 1, ex(0, 500),
         {{"sstatus", ASL_Sufkind_var, kVarStatus, nullptr, nullptr}}, true, 0, true, 500,
         {{"sstatus", 0, {0, 2}, {1, 3}, nullptr}}},
        // AMPL did not ask: only a nonzero objective number is written.
        {"flags without bit 1", "g3 1 1 0", 0, ex(1, 400),
         {{"sstatus", ASL_Sufkind_var, kVarStatus, nullptr, nullptr}}, true, 1, false, -1, {}},
        {"flags without bit 1, objective 1", "g3 1 1 0", 2, ex(0, 400),
         {{"sstatus", ASL_Sufkind_var, kVarStatus, nullptr, nullptr}}, false, 0, false, -1, {}},
        {"no Options block", "g0", 1, ex(0, 300), {}, true, 0, true, 300, {}},
    };
    for (const RoundTrip& c : cases)
        for (bool binary : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (binary ? ", binary" : ", text"));
            SolExtras e = c.ex;
            // Points into the case's own vector, which outlives the call. An empty list goes with
            // a count of 0, so its pointer may be null.
            e.suffixes = c.given.data();
            e.nsuffixes = int(c.given.size());
            std::string nl = model(c.line1, c.flags);
            // The message holds an empty line on purpose: in the text form an empty line ends the
            // message, so the writer must put something on it.
            Written w = write(binary ? nl2bin::nl_to_binary(nl) : nl, "first\n\nthird", kX, kY, &e);
            ASSERT_EQ(w.rc, 0) << w.error;
            solread::Solution s;
            // Constraints first, then variables, as in the model.
            const solread::Sizes sizes{2, 3};
            ASSERT_EQ(solread::read_sol(w.sol, s, &sizes), "");
            EXPECT_EQ(s.binary, binary);
            // The text form comes back with a space on the middle line; the binary form marks its
            // end by a record and keeps the message as given.
            EXPECT_EQ(s.message, binary ? "first\n\nthird" : "first\n \nthird");
            EXPECT_EQ(s.x, std::vector<double>(kX, kX + 3));
            EXPECT_EQ(s.y, std::vector<double>(kY, kY + 2));
            EXPECT_EQ(s.has_objno, c.objno_line);
            EXPECT_EQ(s.objno, c.objno);
            EXPECT_EQ(s.has_solve_result, c.code);
            EXPECT_EQ(s.solve_result_num, c.solve_result_num);
            // Fatal, because the loop below indexes s.suffixes by the expected count.
            ASSERT_EQ(s.suffixes.size(), c.want.size());
            for (size_t k = 0; k < c.want.size(); ++k) {
                const solread::Suffix& got = s.suffixes[k];
                const Suf& want = c.want[k];
                SCOPED_TRACE(want.name);
                EXPECT_EQ(got.name, want.name);
                EXPECT_EQ(got.kind, want.kind);
                EXPECT_EQ(got.index, want.index);
                std::vector<double> v(got.rvalue.begin(), got.rvalue.end());
                // Bit 4 of the kind marks real values; without it the numbers are in ivalue.
                if (!(want.kind & 4)) v.assign(got.ivalue.begin(), got.ivalue.end());
                EXPECT_EQ(v, want.value);
                EXPECT_EQ(got.has_table, want.table != nullptr);
                EXPECT_EQ(got.table, want.table ? want.table : "");
            }
        }
}

// Default extras and a null pointer must both give the bytes of plain write_sol, for a text model,
// a binary one and one whose options carry a vbtol.
TEST(WriteSolEx, NothingSetWritesWhatWriteSolWrites) {
    for (const std::string& nl : {model(), nl2bin::nl_to_binary(model()), model("g3 1 3 0 0.5")}) {
        nltest::TempDir d;
        nltest::write_file(d.file("m.nl"), nl);
        Problem p(d.file("m"));
        ASSERT_TRUE(p.ok) << p.error;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(write_sol(p.asl, "m", kX, kY, nullptr), 0);
        // Read before the next call, which writes to the same path.
        std::string plain = nltest::read_file(d.file("m.sol"));
        SolExtras nothing;
        ASSERT_EQ(write_sol_ex(p.asl, "m", kX, kY, &nothing), 0);
        EXPECT_EQ(nltest::read_file(d.file("m.sol")), plain);
        ASSERT_EQ(write_sol_ex(p.asl, "m", kX, kY, nullptr), 0);
        EXPECT_EQ(nltest::read_file(d.file("m.sol")), plain);
        ::testing::internal::GetCapturedStdout();
    }
}

// Each case breaks one rule, and the call must then fail with the exact reason, print nothing and
// leave the existing file as it was.
TEST(WriteSolEx, BadExtrasAreRefused) {
    const int vals[] = {1, 0, 0};
    const real bad[] = {0, NAN, 0};
    const real inf[] = {0, 0, -INFINITY};
    struct Case {
        SolExtras ex;
        std::vector<SolSuffix> sufs;
        const char* why;
    };
    // -100 means that nsuffixes keeps its default. It cannot be -1, since that is one of the bad
    // counts under test.
    auto ex = [](int objno, int code, int n = -100) {
        SolExtras e;
        e.objno = objno;
        e.solve_result_num = code;
        if (n != -100) e.nsuffixes = n;
        return e;
    };
    // With 2 objectives the valid numbers are 0 and 1, plus -1 for none. A suffix with an unusable
    // name is reported by its position in the list, from 0, so the second one is "suffix 1"; the
    // others are reported by name, and the value cases also by the index of the bad entry.
    const std::vector<Case> cases = {
        {ex(2, 0), {}, "objective number 2 out of range (-1..1)"},
        {ex(-2, 0), {}, "objective number -2 out of range (-1..1)"},
        {ex(0, -2), {}, "solve result number -2 is below -1"},
        {ex(0, 0, -1), {}, "no suffix list for -1 suffixes"},
        {ex(0, 0, 1), {}, "no suffix list for 1 suffixes"},
        {ex(0, 0), {{nullptr, 0, vals, nullptr, nullptr}}, "suffix 0: the name must be one word"},
        {ex(0, 0), {{"", 0, vals, nullptr, nullptr}}, "suffix 0: the name must be one word"},
        {ex(0, 0), {{"s", 0, vals, nullptr, nullptr}, {"two words", 0, vals, nullptr, nullptr}},
         "suffix 1: the name must be one word"},
        {ex(0, 0), {{"line\nend", 0, vals, nullptr, nullptr}}, "suffix 0: the name must be one word"},
        {ex(0, 0), {{"s", 8, vals, nullptr, nullptr}}, "suffix s: kind 8 is not in 0..7"},
        {ex(0, 0), {{"s", -1, vals, nullptr, nullptr}}, "suffix s: kind -1 is not in 0..7"},
        {ex(0, 0), {{"s", ASL_Sufkind_con, nullptr, nullptr, nullptr}}, "suffix s on constraints: no integer values"},
        {ex(0, 0), {{"s", ASL_Sufkind_real, vals, nullptr, nullptr}}, "suffix s on variables: no real values"},
        {ex(0, 0), {{"s", 0, vals, nullptr, nullptr}, {"s", 0, vals, nullptr, nullptr}},
         "suffix s on variables: given twice"},
        {ex(0, 0), {{"zL", ASL_Sufkind_real, nullptr, bad, nullptr}}, "suffix zL on variables: value [1] is NaN"},
        {ex(0, 0), {{"zU", ASL_Sufkind_real, nullptr, inf, nullptr}},
         "suffix zU on variables: value [2] is -Infinity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SolExtras e = c.ex;
        // An empty list must not overwrite the count: the cases with -1 and 1 suffixes rely on a
        // count without a list.
        if (!c.sufs.empty()) {
            e.suffixes = c.sufs.data();
            e.nsuffixes = int(c.sufs.size());
        }
        Written w = write(model(), "m", kX, kY, &e);
        EXPECT_NE(w.rc, 0);
        EXPECT_EQ(w.status, ASL_cannot_write);
        EXPECT_EQ(w.error, "can't write " + w.path + ": " + c.why);
        // The refusal is reported through the return code, status and errmsg alone.
        EXPECT_EQ(w.out, "");
        EXPECT_EQ(w.sol, "old");  // left alone
    }
}

// Name and kind together identify a suffix, so s on variables and s on constraints both get a
// section, whereas the refusal test rejects the same name twice on variables.
TEST(WriteSolEx, SameNameOnOtherItemsIsAnotherSuffix) {
    // And objno -1 (no objective) is written as it is.
    const int vals[] = {1, 2, 3};
    // Both share vals, but only the first two values are used for the 2 constraints; the logical
    // constraint adds no entry.
    const SolSuffix sufs[] = {{"s", ASL_Sufkind_var, vals, nullptr, nullptr},
                              {"s", ASL_Sufkind_con, vals, nullptr, nullptr}};
    SolExtras e;
    e.objno = -1;
    e.suffixes = sufs;
    e.nsuffixes = 2;
    // Without x and y the Options block keeps the model's sizes, 2 and 3, and gives 0 values for
    // each; the empty message leaves just its closing blank line.
    Written w = write(model(), "", nullptr, nullptr, &e);
    ASSERT_EQ(w.rc, 0) << w.error;
    EXPECT_EQ(w.sol, "\nOptions\n3\n1\n1\n0\n2\n0\n3\n0\nobjno -1 -1\n"
                     "suffix 0 3 2 0 0\ns\n0 1\n1 2\n2 3\nsuffix 1 2 2 0 0\ns\n0 1\n1 2\n");
}

}  // namespace
