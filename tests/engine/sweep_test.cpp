// Truncation and corruption sweep: real models, text and binary, cut at many
// offsets, with bytes flipped and dropped at many places. Every variant is
// either read into a consistent record (then evaluated once at its starting
// point) or rejected with a status and a message naming the file; none may
// crash, hang or leak (the sanitizer build runs this too). The intact binary
// fixtures, in either byte order, read as their text twin. The fixtures that
// fuzzing found are replayed with their expected outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../fuzz/nl_invariants.h"
#include "asl.h"
#include "nl_binary.h"
#include "same_model.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Scratch {
public:
    Scratch() {
        // Thousands of small files: tmpfs when there is one.
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                         : fs::temp_directory_path();
        std::string t = (base / "narvel-sweep-XXXXXX").string();
        if (!mkdtemp(t.data())) t.clear();
        dir_ = t;
        stub_ = dir_ + "/m";
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    const std::string& stub() const { return stub_; }
    bool ok() const { return !dir_.empty(); }

private:
    std::string dir_, stub_;
};

enum class Outcome { read, rejected_header, rejected_body };

struct Result {
    Outcome outcome;
    std::string message;
    std::string fault;  // empty when the outcome is well-formed
};

// Loads bytes the way ampl_init does: jac0dim, the six arrays and the
// Jacobian buffer from M1alloc, pfgh_read.
Result load(const Scratch& s, const std::string& bytes, bool evaluate = true) {
    {
        std::ofstream out(s.stub() + ".nl", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Result r{Outcome::read, "", ""};
    ASL* asl = ASL_alloc(ASL_read_pfgh);
    asl->return_nofile = 1;
    FILE* nl = jac0dim(asl, s.stub().c_str(), static_cast<ftnlen>(s.stub().size()));
    const char* fault = nullptr;
    if (!nl) {
        r.outcome = Outcome::rejected_header;
        fault = nlcheck::rejection_fault(asl, s.stub().c_str());
        if (!fault && asl->filename) fault = "a rejected header left a filename";
    } else {
        nlcheck::take_arrays_as_ampl_init(asl);
        if (pfgh_read(asl, nl, ASL_findgroups) != 0) {
            r.outcome = Outcome::rejected_body;
            fault = nlcheck::rejection_fault(asl, s.stub().c_str());
        } else {
            fault = nlcheck::structure_fault(asl);
            if (!fault && evaluate) nlcheck::evaluate_once(asl);
        }
    }
    if (asl->errmsg) r.message = asl->errmsg;
    if (fault) r.fault = fault;
    ASL_free(&asl);
    return r;
}

// Offsets 0, step, 2 step, ... below n, plus every offset of the first
// `head` bytes (the header and the first segment lines).
std::vector<size_t> offsets(size_t n, size_t budget, size_t head) {
    std::set<size_t> s;
    for (size_t i = 0; i < std::min(n, head); ++i) s.insert(i);
    size_t step = std::max<size_t>(1, n / std::max<size_t>(1, budget));
    for (size_t i = 0; i < n; i += step) s.insert(i);
    s.insert(n - 1);
    return {s.begin(), s.end()};
}

struct Tally {
    int read = 0, rejected = 0;
};

// Runs every variant of one model; reports the first few faults.
void sweep(const std::string& path, const std::string& orig, size_t budget, Tally& t) {
    ASSERT_FALSE(orig.empty()) << path;
    Scratch s;
    ASSERT_TRUE(s.ok());
    {
        Result r = load(s, orig);
        ASSERT_EQ(r.outcome, Outcome::read) << path << ": the intact model must read: " << r.message;
        ASSERT_EQ(r.fault, "") << path;
    }
    int faults = 0;
    auto run = [&](const std::string& bytes, const std::string& what) {
        Result r = load(s, bytes);
        (r.outcome == Outcome::read ? t.read : t.rejected)++;
        if (!r.fault.empty() && ++faults <= 5)
            ADD_FAILURE() << path << ", " << what << ": " << r.fault << " (message: " << r.message << ")";
    };
    const size_t n = orig.size();
    for (size_t k : offsets(n, budget, 64)) run(orig.substr(0, k), "cut at " + std::to_string(k));
    // Flips: a low bit (digits become other digits), the sign bit, and bytes
    // that are structure in either format (line end, NUL, all ones, a digit).
    const unsigned char repl[] = {0x01, 0x80, '\n', 0x00, 0xff, '9'};
    size_t r = 0;
    for (size_t k : offsets(n, budget, 0)) {
        for (int j = 0; j < 2; ++j) {
            std::string b = orig;
            unsigned char v = repl[(r++) % sizeof repl];
            b[k] = static_cast<char>(v < 0x02 || v == 0x80 ? (static_cast<unsigned char>(b[k]) ^ v) : v);
            run(b, "byte " + std::to_string(k) + " set to " + std::to_string(static_cast<unsigned char>(b[k])));
        }
        std::string d = orig;
        d.erase(k, 1);
        run(d, "byte " + std::to_string(k) + " dropped");
    }
    EXPECT_EQ(faults, 0) << path;
}

struct Model {
    const char* file;
    bool corpus;
    bool swapped = false;        // converted to binary in the other byte order
    const char* twin = nullptr;  // a text file the intact variant reads the same as
};

const Model kModels[] = {
    {"sweep_model.nl", false},                              // text: defined variables, o54, o64, compl, suffixes
    {"sweep_model_bin.nl", false, false, "sweep_model.nl"}, // its binary twin
    {"sweep_model.nl", false, true, "sweep_model.nl"},      // and in the other byte order
    {"ampl-asl/dvfirst1.nl", true},                         // text, defined variables
    {"amplnlreader/bard1.nl", true},                        // text, complementarity
    {"pyomo/EXPORT_suffixes_float.baseline.nl", true},     // text, suffixes
    {"os/hs71.nl", true},                                   // text, ranges
    {"minotaur/gear.nl", true},                             // binary, integer
    {"minotaur/alkyl.nl", true},                            // binary, nonlinear constraints
    {"minotaur/synthes3.nl", true},                         // binary, binaries
};

class Sweep : public ::testing::TestWithParam<Model> {};

TEST_P(Sweep, EveryVariantIsReadOrRejected) {
    const Model& m = GetParam();
    std::string path = std::string(m.corpus ? NARVEL_CORPUS : NARVEL_TEST_DATA) + "/" + m.file;
    if (m.corpus && !fs::exists(path)) GTEST_SKIP() << "corpus model " << path << " absent";
    std::string bytes = slurp(path);
    if (m.swapped) {
        std::string why;
        bytes = nl2bin::nl_to_binary(bytes, true, &why);
        ASSERT_FALSE(bytes.empty()) << why;
    }
    if (m.twin) {
        nltest::TempDir d;
        nltest::write_file(d.file("m.nl"), bytes);
        nltest::Problem p(d.file("m.nl")), text(std::string(NARVEL_TEST_DATA) + "/" + m.twin);
        ASSERT_TRUE(p.ok && text.ok) << p.error << text.error;
        EXPECT_EQ(nltest::model_differences(text.asl, p.asl), "") << "read as " << m.twin;
    }
    Tally t;
    sweep(path, bytes, m.corpus ? 300 : 1000, t);
    std::printf("%s%s: %d variants, %d read, %d rejected\n", m.file, m.swapped ? " (byte-swapped)" : "",
                t.read + t.rejected, t.read, t.rejected);
    EXPECT_GT(t.rejected, 0);
}

std::string param_name(const ::testing::TestParamInfo<Model>& info) {
    std::string s = info.param.file;
    s = s.substr(0, s.size() - 3) + (info.param.swapped ? "_swapped" : "");
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Models, Sweep, ::testing::ValuesIn(kModels), param_name);

// Sources without end: a header line that never ends (a device, a huge file
// without line ends) is refused after a bounded read.
TEST(Unbounded, HeaderLineWithoutEnd) {
    Scratch s;
    ASSERT_TRUE(s.ok());
    Result r = load(s, "g" + std::string(1 << 20, '3'));
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(Outcome::rejected_header));
    EXPECT_NE(r.message.find("line 1: longer than 65536 bytes: not an .nl header line"), std::string::npos) << r.message;

    std::error_code ec;
    if (!fs::exists("/dev/zero", ec)) GTEST_SKIP() << "no /dev/zero";
    fs::create_symlink("/dev/zero", s.stub() + "0.nl", ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string stub = s.stub() + "0";
    ASL* asl = ASL_alloc(ASL_read_pfgh);
    asl->return_nofile = 1;
    EXPECT_EQ(jac0dim(asl, stub.c_str(), static_cast<ftnlen>(stub.size())), nullptr);
    EXPECT_EQ(nlcheck::rejection_fault(asl, stub.c_str()), nullptr);
    ASL_free(&asl);
}

// Inputs found by fuzzing: each is rejected with the reason given, or read
// (an empty reason) when the fault it showed was in what followed the read.
struct Found {
    const char* file;
    Outcome outcome;
    const char* reason;  // part of the message
    bool evaluate;       // false while the evaluator's fix is pending
};

const Found kFound[] = {
    {"fuzz_huge_counts.nl", Outcome::rejected_header,
     "the header's counts need at least 1000000001 bytes after the header, the file has 0", true},
    {"fuzz_count_overflow.nl", Outcome::rejected_header, "line 3: file ends inside the header", true},
    {"fuzz_arith_overflow.nl", Outcome::rejected_header, "line 6: unrecognized binary format (arith 2147483647)", true},
    // numberofs (o61) compared a negative number as a string index.
    {"fuzz_numberofs_negative.nl", Outcome::read, "", true},
};

TEST(FuzzFixtures, EachHasItsOutcome) {
    Scratch s;
    ASSERT_TRUE(s.ok());
    std::set<std::string> listed;
    for (const Found& f : kFound) {
        listed.insert(f.file);
        SCOPED_TRACE(f.file);
        std::string bytes = slurp(std::string(NARVEL_TEST_DATA) + "/" + f.file);
        ASSERT_FALSE(bytes.empty());
        Result r = load(s, bytes, f.evaluate);
        EXPECT_EQ(r.fault, "");
        EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(f.outcome)) << r.message;
        EXPECT_NE(r.message.find(f.reason), std::string::npos) << r.message;
    }
    // A fixture without an expected outcome is a mistake.
    for (const auto& e : fs::directory_iterator(NARVEL_TEST_DATA)) {
        std::string name = e.path().filename().string();
        if (name.rfind("fuzz_", 0) == 0) {
            EXPECT_TRUE(listed.count(name)) << name << " is not in kFound";
        }
    }
}

}  // namespace
