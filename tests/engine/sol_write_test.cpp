// write_sol: text and binary layouts byte for byte (the text case is the
// observed example of the format notes, the binary one a file that
// gjh_asl_json -s wrote for a binary model with the same header), and the
// failures: a file that cannot be created, non-finite values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "nl_binary.h"
#include "test_files.h"

namespace {

using nltest::Problem;

// Two variables, one constraint; `line1` is the first header line.
std::string model(const std::string& line1) {
    // A text .nl model: minimize v0^2 + v1 subject to v0*v1 >= 1, both variables free. What the
    // .sol takes from it is the option words of line1 and the two counts. The vectors in the tests
    // need not solve it: 0.1 and 1/3 break the constraint and are written all the same.
    return line1 +
           "\n 2 1 1 0 0\n 1 1\n 0 0\n 2 2 2\n 0 0 0 1\n 0 0 0 0 0\n 2 2\n 0 0\n 0 0 0 0 0\n"
           "C0\no2\nv0\nv1\nO0 0\no0\no5\nv0\nn2\nv1\nr\n2 1\nb\n3\n3\nk1\n1\nJ0 2\n0 0\n1 0\nG0 2\n0 0\n1 1\n";
}

// Everything one write_sol call leaves behind, held as copies so that it outlives the model and
// its directory. error is filled only when rc is not zero.
struct Written {
    int rc;
    std::string sol;
    std::string out;
    std::string error;
};

// Runs one whole round: it writes the model as m.nl, loads it, calls write_sol with stdout
// captured and reads m.sol back. x and y may be null, and their lengths must fit the model's
// variable and constraint counts, as nothing here checks them.
Written write(const std::string& nl_bytes, const char* msg, real* x, real* y) {
    nltest::TempDir d;
    std::string path = d.file("m.nl");
    nltest::write_file(path, nl_bytes);
    Problem p(d.file("m"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a model that fails to load
    // is reported here but does not stop the function.
    EXPECT_TRUE(p.ok) << p.error;
    Written w;
    ::testing::internal::CaptureStdout();
    // Runs between the start and the end of the capture, so out holds only what write_sol prints.
    w.rc = write_sol(p.asl, msg, x, y, nullptr);
    w.out = ::testing::internal::GetCapturedStdout();
    w.sol = nltest::read_file(d.file("m.sol"));
    if (w.rc) w.error = p.asl->errmsg;
    return w;
}

// Bytes in this machine's order, with no swapping. Expected files built from it fit either kind of
// machine, unlike the ones spelled out as byte arrays.
template <class T>
std::string raw(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
// The data between two copies of its 4-byte length. An empty string gives eight zero bytes, which
// is how the message is ended.
std::string rec(const std::string& data) {
    return raw<int32_t>(int32_t(data.size())) + data + raw<int32_t>(int32_t(data.size()));
}

// Looks at the lowest-addressed byte of a 16-bit 1: it is 1 on a little-endian machine and 0 on a
// big-endian one. Tests with literal byte arrays skip that part when this is false.
bool little_endian() {
    const uint16_t one = 1;
    return *reinterpret_cast<const unsigned char*>(&one) == 1;
}

TEST(WriteSol, TextWithVbtol) {
    real x[] = {1.5, 2};
    real y[] = {0.5};
    Written w = write(model("g3 1 3 0 0.5"), "harness message\n\nsecond line\n", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    // The empty line inside the message comes out as a line with one blank, because a truly empty
    // line would end the message for a reader. The message's own last newline adds no further
    // line. The option count is 5, three words plus 2 for the vbtol that follows the counts.
    EXPECT_EQ(w.sol,
              "harness message\n \nsecond line\n\nOptions\n5\n1\n3\n0\n1\n1\n2\n2\n0.5\n0.5\n1.5\n2\n");
    // Stdout gets the message unchanged, without the added blank, and one more newline.
    EXPECT_EQ(w.out, "harness message\n\nsecond line\n\n");
}

TEST(WriteSol, TextNumbersRoundTrip) {
    real x[] = {0.1, 1.0 / 3};
    real y[] = {-1e20};
    Written w = write(model("g3 1 1 0"), "", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    // Each number has just enough digits to read back as the same double: 0.1 stays short, while
    // 1/3 needs sixteen. An empty message leaves only the empty line that ends it, and the dual
    // comes before the primals.
    EXPECT_EQ(w.sol, "\nOptions\n3\n1\n1\n0\n1\n1\n2\n2\n-1e+20\n0.1\n0.3333333333333333\n");
    EXPECT_EQ(w.out, "\n");
}

TEST(WriteSol, TextWithoutOptionsOrVectors) {
    // k = 0: no Options block and no counts; null vectors write nothing.
    Written w = write(model("g0"), "msg", nullptr, nullptr);
    ASSERT_EQ(w.rc, 0) << w.error;
    EXPECT_EQ(w.sol, "msg\n\n");
    real x[] = {3, 4};
    w = write(model("g2 1 1"), "msg", x, nullptr);
    // After the option words come constraints, duals, variables and primals: 1, 0, 2, 2. The null
    // y makes the number of duals 0 while the constraint count stays 1, so a reader knows that the
    // next values are primals.
    EXPECT_EQ(w.sol, "msg\n\nOptions\n2\n1\n1\n1\n0\n2\n2\n3\n4\n");
}

TEST(WriteSol, BinaryInThisByteOrder) {
    if (!little_endian()) GTEST_SKIP() << "expected bytes are little-endian";
    real x[] = {-2, -2};
    real y[] = {1};
    // The false asks for a model in this machine's byte order, the case in which the solution is
    // binary too.
    Written w = write(nl2bin::nl_to_binary(model("g3 0 1 0"), false), "", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    // As gjh_asl_json -s wrote it for a model with the same header.
    const unsigned char asl[] = {
        0x06, 0x00, 0x00, 0x00, 0x62, 0x69, 0x6e, 0x61, 0x72, 0x79, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x4f, 0x70, 0x74, 0x69, 0x6f, 0x6e, 0x73, 0x03,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00,
        0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f, 0x08, 0x00, 0x00, 0x00,
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0xc0, 0x10, 0x00, 0x00, 0x00};
    // The length is passed because the data is full of NULs, and a string built from the pointer
    // alone would stop at the first one.
    EXPECT_EQ(w.sol, std::string(reinterpret_cast<const char*>(asl), sizeof asl));
}

TEST(WriteSol, BinaryWithMessageAndVbtol) {
    real x[] = {1.5, 2};
    real y[] = {0.5};
    Written w = write(nl2bin::nl_to_binary(model("g3 1 3 0 0.5"), false), "two\nlines", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    // 7 + 32 + 8 = 47 bytes. vbtol sits at the end of this record, not in one of its own.
    std::string opts = "Options" + raw<int32_t>(5) + raw<int32_t>(1) + raw<int32_t>(3) + raw<int32_t>(0) +
                       raw<int32_t>(1) + raw<int32_t>(1) + raw<int32_t>(2) + raw<int32_t>(2) + raw<double>(0.5);
    // The options record's length counts the vbtol bytes (what .sol readers expect).
    std::string want = rec("binary") + rec("two\nlines") + rec("") + rec(opts) + rec(raw<double>(0.5)) +
                       rec(raw<double>(1.5) + raw<double>(2));
    EXPECT_EQ(w.sol, want);
    EXPECT_EQ(w.out, "two\nlines\n");
}

TEST(WriteSol, ByteSwappedBinaryModelGivesTextSolution) {
    real x[] = {1, 2};
    real y[] = {3};
    // The true gives the model in the byte order this machine does not use. The expected solution
    // is text, so the test needs no check of the byte order.
    Written w = write(nl2bin::nl_to_binary(model("g3 1 1 0"), true), "m", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    EXPECT_EQ(w.sol, "m\n\nOptions\n3\n1\n1\n0\n1\n1\n2\n2\n3\n1\n2\n");
}

// Three constraints with distinct duals: each vector keeps its order in
// every form. The expected bytes are spelled out here, not built.
TEST(WriteSol, SeveralConstraintsKeepTheirOrder) {
    // Each constraint is one variable alone, with an upper bound, a lower bound and an equality in
    // turn, so the three rows differ in kind as well as in their duals.
    const std::string nl =
        "g3 1 1 0\n 3 3 1 0 0\n 0 0\n 0 0\n 0 0 0\n 0 0 0 1\n 0 0 0 0 0\n 3 1\n 0 0\n 0 0 0 0 0\n"
        "C0\nn0\nC1\nn0\nC2\nn0\nO0 0\nn0\nr\n1 1\n2 0\n4 3\nb\n3\n3\n3\nk2\n1\n2\n"
        "J0 1\n0 1\nJ1 1\n1 1\nJ2 1\n2 1\nG0 1\n0 1\n";
    // No two of the six values are equal, so a swap within a vector or between the vectors changes
    // the output. All are exact in binary and short in decimal, which keeps the expected text and
    // bytes easy to spell out.
    real x[] = {1, 2.5, -4};
    real y[] = {0.25, -3, 7};
    const std::string text = "msg\n\nOptions\n3\n1\n1\n0\n3\n3\n3\n3\n0.25\n-3\n7\n1\n2.5\n-4\n";
    Written w = write(nl, "msg", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    EXPECT_EQ(w.sol, text);
    w = write(nl2bin::nl_to_binary(nl, true), "msg", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    EXPECT_EQ(w.sol, text) << "a byte-swapped model gets a text .sol";

    // The skip leaves the test at this point; the two text checks above have already run on every
    // machine.
    if (!little_endian()) GTEST_SKIP() << "expected bytes are little-endian";
    const unsigned char bin[] = {
        0x06, 0, 0, 0, 'b', 'i', 'n', 'a', 'r', 'y', 0x06, 0, 0, 0,  // "binary"
        0x03, 0, 0, 0, 'm', 's', 'g', 0x03, 0, 0, 0,                // the message
        0, 0, 0, 0, 0, 0, 0, 0,                                     // end of the message
        0x27, 0, 0, 0, 'O', 'p', 't', 'i', 'o', 'n', 's',           // 7 + 8 ints
        3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,             // 3 words: 1 1 0
        3, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0,             // n_con, duals, n_var, primals
        0x27, 0, 0, 0,
        0x18, 0, 0, 0,                                              // duals
        0, 0, 0, 0, 0, 0, 0xd0, 0x3f,                               // 0.25
        0, 0, 0, 0, 0, 0, 0x08, 0xc0,                               // -3
        0, 0, 0, 0, 0, 0, 0x1c, 0x40,                               // 7
        0x18, 0, 0, 0,
        0x18, 0, 0, 0,                                              // primals
        0, 0, 0, 0, 0, 0, 0xf0, 0x3f,                               // 1
        0, 0, 0, 0, 0, 0, 0x04, 0x40,                               // 2.5
        0, 0, 0, 0, 0, 0, 0x10, 0xc0,                               // -4
        0x18, 0, 0, 0};
    w = write(nl2bin::nl_to_binary(nl, false), "msg", x, y);
    ASSERT_EQ(w.rc, 0) << w.error;
    EXPECT_EQ(w.sol, std::string(reinterpret_cast<const char*>(bin), sizeof bin));
}

TEST(WriteSol, FileThatCannotBeCreated) {
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), model("g3 1 1 0"));
    Problem p(d.file("m"));
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(mkdir(d.file("m.sol").c_str(), 0700), 0);  // a directory stands in the way
    real x[] = {1, 2};
    real y[] = {3};
    ::testing::internal::CaptureStdout();
    int rc = write_sol(p.asl, "m", x, y, nullptr);
    // The capture is ended before the first check, so that a failure report is not swallowed with
    // the output.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, 0);
    EXPECT_EQ(p.asl->status, ASL_cannot_write);
    // The system's reason is built with strerror, as its wording differs between platforms.
    EXPECT_EQ(std::string(p.asl->errmsg), "can't open " + d.file("m.sol") + ": " + std::strerror(EISDIR));
    // The message must not be shown when no solution file could be opened.
    EXPECT_EQ(out, "");
}

TEST(WriteSol, NonFiniteValuesAreRefused) {
    struct C {
        double xv, yv;
        const char* want;
    };
    // Each row has one bad value. x[0] is finite, so the message has to name index 1 for the
    // primals, and the third row has good primals, so the duals must be checked as well.
    const C cases[] = {{NAN, 0, "primal value x[1] is NaN"},
                       {INFINITY, 0, "primal value x[1] is Infinity"},
                       {0, -INFINITY, "dual value y[0] is -Infinity"}};
    for (const C& c : cases) {
        real x[] = {1, c.xv};
        real y[] = {c.yv};
        nltest::TempDir d;
        nltest::write_file(d.file("m.nl"), model("g3 1 1 0"));
        // An earlier solution is in place, so the last check can tell whether the values were
        // tested before the file was opened for writing, which would have emptied it.
        nltest::write_file(d.file("m.sol"), "old");
        Problem p(d.file("m"));
        ASSERT_TRUE(p.ok) << p.error;
        ::testing::internal::CaptureStdout();
        int rc = write_sol(p.asl, "m", x, y, nullptr);
        ::testing::internal::GetCapturedStdout();
        EXPECT_NE(rc, 0);
        EXPECT_EQ(p.asl->status, ASL_cannot_write);
        // The prefix is "can't write", where a failed open says "can't open"; the status is the
        // same for both.
        EXPECT_EQ(std::string(p.asl->errmsg), "can't write " + d.file("m.sol") + ": " + c.want);
        EXPECT_EQ(nltest::read_file(d.file("m.sol")), "old");  // left alone
    }
}

TEST(WriteSol, ReplacesAnExistingFileBesideTheModel) {
    nltest::TempDir d;
    nltest::write_file(d.file("m.nl"), model("g3 1 1 0"));
    // The name is given with its extension here, and the solution still goes to m.sol, not to
    // m.nl.sol.
    Problem p(d.file("m.nl"));
    ASSERT_TRUE(p.ok) << p.error;
    real x[] = {1, 2};
    real y[] = {3};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(write_sol(p.asl, "first", x, y, nullptr), 0);
    // Changed between the calls so that the file shows which one wrote it: the first primal must
    // be 5, and nothing of the first solution may remain.
    x[0] = 5;
    EXPECT_EQ(write_sol(p.asl, "second", x, y, nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first\nsecond\n");
    EXPECT_EQ(nltest::read_file(d.file("m.sol")), "second\n\nOptions\n3\n1\n1\n0\n1\n1\n2\n2\n3\n5\n2\n");
}

}  // namespace
