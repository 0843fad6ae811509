// Read errors: each broken variant of all_segments.nl fails with a message
// that names the file, the place (line, or byte offset in binary files) and
// what is wrong; the record is then released by ASL_free (the sanitizer
// build checks that nothing leaks).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "nl_binary.h"
#include "test_files.h"

namespace {

using nltest::Problem;

struct Case {
    const char* name;
    const char* find;     // first occurrence is replaced
    const char* replace;
    // In text this is compared as the start of what follows the place, so it may stop short of the
    // full message. A binary row whose place is known compares the whole message, so there it has
    // to be complete.
    const char* what;     // expected text after the place
    // sum_of_two is reported at the count below its opcode, so its delta is 1; imported_call puts
    // f0 two lines below o5, so its delta is 2.
    int line_delta;       // the error's line, relative to the line where `find` starts
    const char* place;    // explicit place instead ("header line 8", "end of file"), or null
    bool binary;          // also check the binary form
    char bin_key;         // binary: the error is at the integer after this key byte ...
    int32_t bin_int;      // ... holding this value (0 key: only "byte N" is checked)
};

// Each edit has to leave a header that jac0dim accepts, since both tests require `opened`; faults
// refused earlier belong in the ReadErrorHeader tests. The fixture has 5 variables (0..4) and two
// defined ones (5 and 6), so v7 is the first index out of range, and declaring one more defined
// variable makes 7 the one without a V segment.
const Case kCases[] = {
    {"unknown_opcode", "o54\n3\n", "o7\n3\n", "unknown opcode 7", 0, nullptr, true, 'o', 7},
    {"opcode_999", "o54\n3\n", "o999\n3\n", "unknown opcode 999", 0, nullptr, true, 'o', 999},
    {"opcode_76", "o54\n3\n", "o76\n3\n", "unknown opcode 76", 0, nullptr, true, 'o', 76},
    {"opcode_81", "o54\n3\n", "o81\n3\n", "unknown opcode 81", 0, nullptr, true, 'o', 81},
    {"opcode_negative", "o54\n3\n", "o-1\n3\n", "unknown opcode -1", 0, nullptr, true, 'o', -1},
    {"nzc_disagrees", " 14 3\t", " 15 3\t", "nzc = 15, but the J segments hold 14 entries", 0, "header line 8", true, 0, 0},
    {"unknown_segment", "d2\n", "Z2\n", "unknown segment letter 'Z'", 0, nullptr, true, 0, 0},
    {"sum_of_two", "o54\n3\n", "o54\n2\n", "operator needs at least 3, got 2", 1, nullptr, true, 0, 0},
    {"var_out_of_range", "o0\nv0\no5", "o0\nv7\no5", "variable 7 out of range (0..6)", 1, nullptr, true, 'v', 7},
    {"defvar_before_V", "v1\nv5\n", "v1\nv6\n", "defined variable 6 used before its V segment", 1, nullptr, true, 'v', 6},
    {"imported_call", "o5\nv1\nn2\n", "o5\nv1\nf0 1\nn2\n", "imported function myfunc is not available", 2, nullptr, true, 0, 0},
    {"undeclared_call", "o5\nv1\nn2\n", "o5\nv1\nf1 1\nn2\n", "call of undeclared imported function 1", 2, nullptr, false, 0, 0},
    {"second_J", "J6 1\n4 1\n", "J5 1\n4 1\n", "second J segment for constraint 5", 0, nullptr, true, 0, 0},
    {"J_var_twice", "J5 2\n1 1\n2 -1", "J5 2\n1 1\n1 -1", "variable 1 listed twice", 2, nullptr, true, 0, 0},
    {"J_count_zero", "J4 1\n3 1\n", "J4 0\n", "entry count 0 out of range (1..5)", 0, nullptr, false, 0, 0},
    {"k_count", "k4\n3\n", "k3\n3\n", "column count 3, wanted 4", 0, nullptr, false, 0, 0},
    {"k_decreasing", "k4\n3\n6\n9\n", "k4\n3\n6\n5\n", "column starts must not decrease", 3, nullptr, true, 0, 0},
    {"bad_bound_code", "4 5\n5 2 4", "6 5\n5 2 4", "bad bound code '6'", 0, nullptr, true, 0, 0},
    {"code5_in_b", "b\n0 0 10\n", "b\n5 1 1\n", "complementarity code 5 in the b segment", 1, nullptr, false, 0, 0},
    {"compl_var_range", "5 2 4", "5 2 6", "complementary variable 6 out of range (1..5)", 0, nullptr, true, 0, 0},
    {"compl_count", "\n 2 1 1 1\t", "\n 2 1 1 2\t",
     "the header declares 3 complementarity conditions, the r segment has 2", 0, "header line 3", true, 0, 0},
    {"compl_undeclared", "\n 2 1 1 1\t", "\n 2 1\t", "complementarity condition, but the header declares none", 0,
     "line 89", false, 0, 0},
    {"empty_line", "d2\n", "\nd2\n", "empty line", 0, nullptr, false, 0, 0},
    {"x_count", "x3\n", "x6\n", "starting value count 6 out of range (0..5)", 0, nullptr, false, 0, 0},
    {"no_b_segment", "b\n0 0 10\n2 1\n1 5\n3\n4 2.5\n", "", "no b segment (variable bounds)", 0, "end of file",
     true, 0, 0},
    {"defvar_missing", " 1 0 0 1 0\t", " 1 0 0 2 0\t", "defined variable 7 has no V segment", 0, "end of file",
     true, 0, 0},
    {"second_C", "C2\nn0\n", "C1\nn0\n", "second C segment for constraint 1", 0, nullptr, true, 0, 0},
    {"plterm_not_constant", "n-1\nn0\nn1\nv2", "n-1\nv0\nn1\nv2", "piecewise-linear term: expected a constant", 1,
     nullptr, false, 0, 0},
    {"plterm_one_slope", "o64\n2\n", "o64\n1\n", "piecewise-linear term: slope count needs at least 2, got 1", 1,
     nullptr, false, 0, 0},
    {"V_index", "V6 0 2", "V7 0 2", "defined variable 7 out of range (5..6)", 0, nullptr, true, 0, 0},
    {"suffix_kind", "S7 1 probval", "S8 1 probval", "suffix kind 8 out of range (0..7)", 0, nullptr, true, 0, 0},
    {"suffix_index", "0 1\n4 3\n", "0 1\n5 3\n", "variable 5 out of range (0..4)", 1, nullptr, true, 0, 0},
    {"not_an_integer", "J3 1\n2 1", "J3 x1\n2 1", "expected an integer", 0, nullptr, false, 0, 0},
    {"lcon_index", "L0\n", "L1\n", "logical constraint 1 out of range (0..0)", 0, nullptr, true, 0, 0},
    {"unknown_node", "o0\nv0\no5", "o0\nw0\no5", "unknown expression node 'w'", 1, nullptr, false, 0, 0},
};

// Counts from 1: one plus the newlines before pos. A pos right after a newline is on the next
// line, while a pos on the newline itself belongs to the line it ends.
int line_of(const std::string& s, size_t pos) {
    int n = 1;
    for (size_t i = 0; i < pos; ++i) n += s[i] == '\n';
    return n;
}

// Read anew on each call, so a test can edit its copy freely.
std::string fixture() { return nltest::read_file(NARVEL_TEST_DATA "/all_segments.nl"); }

// The record's place of the fault, as data, against the place in the
// message's words ("line 12", "byte 40", "header line 8", "end of file").
void expect_place(const ASL* asl, const std::string& words) {
    int place = ASL_place_none;
    // Stays 0 for "end of file", so err_at has to be 0 there.
    long at = 0;
    for (auto [prefix, kind] : {std::pair{"header line ", ASL_place_header}, {"line ", ASL_place_line}, {"byte ", ASL_place_byte}})
        if (place == ASL_place_none && words.compare(0, std::strlen(prefix), prefix) == 0) {
            place = kind;
            at = std::stol(words.substr(std::strlen(prefix)));
        }
    if (words == "end of file") place = ASL_place_end;
    // Words in none of the known forms stop here. A fault that has no place needs its own check of
    // err_place.
    ASSERT_NE(place, ASL_place_none) << words;
    EXPECT_EQ(asl->err_place, place) << words;
    EXPECT_EQ(asl->err_at, at) << words;
}

class ReadErrorText : public ::testing::TestWithParam<Case> {};
class ReadErrorBinary : public ::testing::TestWithParam<Case> {};

std::vector<Case> binary_cases() {
    std::vector<Case> v;
    for (const Case& c : kCases)
        if (c.binary) v.push_back(c);
    return v;
}

// Applies the edit, loads the file through Problem and builds the expected message from path,
// place and `what`. The header has to pass and the later read has to fail, leaving ASL_bad_file in
// the record.
TEST_P(ReadErrorText, MessageAndPlace) {
    const Case& c = GetParam();
    std::string text = fixture();
    size_t pos = text.find(c.find);
    ASSERT_NE(pos, std::string::npos) << c.find;
    text.replace(pos, std::strlen(c.find), c.replace);
    nltest::TempDir d;
    std::string path = d.file("bad.nl");
    nltest::write_file(path, text);
    Problem p(path);
    ASSERT_TRUE(p.opened) << p.error;
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.asl->status, ASL_bad_file);
    std::string place = c.place ? c.place : "line " + std::to_string(line_of(text, pos) + c.line_delta);
    std::string want = path + ": " + place + ": " + c.what;
    // Compares only the first want.size() characters, so further words after `what` are accepted.
    EXPECT_EQ(p.error.compare(0, want.size(), want), 0) << "got:  " << p.error << "\nwant: " << want;
    expect_place(p.asl, place);
}

// Makes the same edit in the text and converts the result, so the fault reaches the reader in
// binary form. The place is then mostly a byte offset, worked out from the converted bytes where
// the row allows it.
TEST_P(ReadErrorBinary, MessageAndPlace) {
    const Case& c = GetParam();
    std::string text = fixture();
    size_t pos = text.find(c.find);
    text.replace(pos, std::strlen(c.find), c.replace);
    // An item the converter does not know ends its output (right after it).
    nl2bin::Converted conv = nl2bin::convert(text, false);
    // The bytes are used even when conversion stopped early, because the cut-off output still ends
    // with the item under test.
    const std::string& bin = conv.bytes;
    ASSERT_FALSE(bin.empty()) << conv.error;
    nltest::TempDir d;
    std::string path = d.file("bad.nl");
    nltest::write_file(path, bin);
    Problem p(path);
    ASSERT_TRUE(p.opened) << p.error;
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.asl->status, ASL_bad_file);
    std::string place;
    if (c.place) {
        // Header faults keep their line number, as the header is made of text lines in the binary
        // form too.
        place = c.place;
    } else if (c.bin_key) {
        // The key and its integer as they lie in the file: 'o' with 7 gives five bytes, the last
        // four in this machine's order. The length 5 is passed on below because such an integer
        // holds zero bytes, which would end a C string.
        char pat[5] = {c.bin_key};
        std::memcpy(pat + 1, &c.bin_int, 4);
        // Starts past the header so that its text cannot match, and takes the first match, so the
        // pair must not occur earlier in the body.
        size_t at = bin.find(std::string(pat, 5), nltest::header_size(bin));
        ASSERT_NE(at, std::string::npos);
        // Steps over the key byte: a match at offset 300 gives "byte 301", where the integer
        // begins.
        place = "byte " + std::to_string(at + 1);
    } else if (std::string(c.name) == "unknown_segment") {
        // The output ends with the unknown letter, so its offset, counted from 0, is the size less
        // one.
        place = "byte " + std::to_string(bin.size() - 1);
    }
    if (!place.empty()) {
        EXPECT_EQ(p.error, path + ": " + place + ": " + c.what);
        expect_place(p.asl, place);
    } else {
        // The row gives no exact offset, so the wording and the kind of place are checked, but not
        // the number in err_at.
        EXPECT_NE(p.error.find(path + ": byte "), std::string::npos) << p.error;
        EXPECT_NE(p.error.find(c.what), std::string::npos) << p.error;
        EXPECT_EQ(p.asl->err_place, ASL_place_byte);
    }
}

// googletest accepts only letters, digits and underscores here and wants each name once in a
// suite, so a new row's `name` has to keep to that.
std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, ReadErrorText, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Cases, ReadErrorBinary, ::testing::ValuesIn(binary_cases()), case_name);

TEST(ReadErrorCut, InsideTheHeader) {
    for (const std::string& s : {fixture(), nl2bin::nl_to_binary(fixture(), false)}) {
        size_t cut = 0;
        for (int i = 0; i < 3; ++i) cut = s.find('\n', cut) + 1;
        nltest::TempDir d;
        std::string path = d.file("cut.nl");
        nltest::write_file(path, s.substr(0, cut));
        Problem p(path);
        EXPECT_FALSE(p.opened);
        EXPECT_EQ(p.asl->status, ASL_bad_file);
        EXPECT_EQ(p.asl->filename, nullptr);
        EXPECT_EQ(p.error, path + ": line 4: file ends inside the header");
        expect_place(p.asl, "line 4");
    }
}

TEST(ReadErrorCut, InsideASegmentText) {
    std::string text = fixture();
    // 9 is the length of the matched text, so the file ends after the first of the four entries J1
    // declares. cut is then the start of the next entry's line, which is the line the message must
    // name.
    size_t cut = text.find("J1 4\n2 0\n") + 9;
    nltest::TempDir d;
    std::string path = d.file("cut.nl");
    nltest::write_file(path, text.substr(0, cut));
    Problem p(path);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, path + ": line " + std::to_string(line_of(text, cut)) + ": file ends inside the J segment");
    expect_place(p.asl, "line " + std::to_string(line_of(text, cut)));
}

// Uses the other byte order, so a swapped file meets its end too. The expected offset is the size
// of the cut file, where the data ran out, not the start of the coefficient.
TEST(ReadErrorCut, InsideASegmentBinary) {
    std::string bin = nl2bin::nl_to_binary(fixture(), true);
    bin.resize(bin.size() - 5);  // into the last coefficient of G1
    nltest::TempDir d;
    std::string path = d.file("cut.nl");
    nltest::write_file(path, bin);
    Problem p(path);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, path + ": byte " + std::to_string(bin.size()) + ": file ends inside the G segment");
    expect_place(p.asl, "byte " + std::to_string(bin.size()));
}

TEST(ReadErrorHeader, Table) {
    struct H {
        const char* find;
        const char* replace;
        const char* want;
    };
    const H cases[] = {
        {" 5 7 2 1 1 1\t", " 5 7\t", "line 2: found 2 integers, wanted at least 3"},
        {"g3 1 1 0", "g10 1 1 0", "line 1: option count 10 is not in 0..9"},
        {"g3 1 1 0", "g3 1", "line 1: found 1 option words, wanted 3"},
        {"g3 1 1 0", "h3 1 1 0", "line 1: unsupported binary variant 'h'"},
        {"g3 1 1 0", "x3 1 1 0", "line 1: not an .nl file (expected 'g' or 'b' at the start)"},
        {" 5 7 2 1 1 1\t", " 0 7 2 1 1 1\t", "line 2: the problem has no variables"},
        {" 5 7 2 1 1 1\t", " 5 -7 2 1 1 1\t", "line 2: negative or oversized count"},
        {" 0 1 0 1\t", " 0 1 3 1\t", "line 6: unrecognized binary format (arith 3)"},
        {" 14 3\t", " 14\t", "line 8: found 1 integer, wanted 2"},
        {"\n 2 1 1 1\t", "\n 8 1 1 1\t", "line 3: more nonlinear constraints than constraints"},
    };
    for (const H& h : cases) {
        std::string text = fixture();
        text.replace(text.find(h.find), std::strlen(h.find), h.replace);
        nltest::TempDir d;
        std::string path = d.file("h.nl");
        nltest::write_file(path, text);
        Problem p(path);
        EXPECT_FALSE(p.opened) << h.want;
        EXPECT_EQ(p.asl->status, ASL_bad_file);
        EXPECT_EQ(p.error, path + ": " + h.want);
        expect_place(p.asl, std::string(h.want).substr(0, std::string(h.want).find(':')));
    }
}

}  // namespace

namespace {

// Header faults that used to be reported as something else: a count beyond
// 64 bits, a count the file cannot hold, a directory.
TEST(ReadErrorHeader, NamesTheCountTheLineOrTheDirectory) {
    nltest::TempDir d;
    const std::string text = fixture();
    struct HeaderCase {
        const char* what;
        const char* from;
        const char* to;
        // Drops everything after the header, so the size quoted in the message is 0 whatever the
        // fixture's body holds.
        bool cut_body;
        const char* want;  // after "path: "
    };
    // The first count is 10^20, above the unsigned 64-bit limit of about 1.8 * 10^19.
    const HeaderCase cases[] = {
        {"beyond 64 bits", " 5 7 2 1 1 1", " 100000000000000000000 7 2 1 1 1", false,
         "line 2: count 100000000000000000000 is too large"},
        {"more than the file holds", " 14 3", " 900 3", true,
         "line 8: nzc 900 is too large for the file (the header's counts need at least 918 bytes after the header, "
         "the file has 0)"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string t = text;
        t.replace(t.find(c.from), std::strlen(c.from), c.to);
        // Measured after the edit, since 900 is one digit longer than 14 and moves the end of the
        // header.
        if (c.cut_body) t = t.substr(0, nltest::header_size(t));
        std::string path = d.file("h.nl");
        nltest::write_file(path, t);
        Problem p(path);
        EXPECT_FALSE(p.opened);
        EXPECT_EQ(p.asl->status, ASL_bad_file);
        EXPECT_EQ(p.error, path + ": " + c.want);
        expect_place(p.asl, std::string(c.want).substr(0, std::string(c.want).find(':')));
    }
    // A directory, named with or without its .nl ending.
    std::string dir = d.file("model.nl");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The second name lacks its ending and leads to the same directory once .nl is appended, so
    // both must give the same message.
    for (const std::string& name : {dir, dir.substr(0, dir.size() - 3)}) {
        Problem p(name);
        EXPECT_FALSE(p.opened);
        EXPECT_EQ(p.asl->status, ASL_bad_file) << name;
        EXPECT_EQ(p.error, dir + " is a directory, not an .nl file");
        // The path itself is at fault, so there is no line or byte to report.
        EXPECT_EQ(p.asl->err_place, ASL_place_none);
    }
}

}  // namespace
