// jac0dim's file-name rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_files.h"

namespace {

// One variable, one constraint and one objective. Every file gets these same contents, so a test
// tells which one was opened by the record's filename.
const char kModel[] =
    "g3 1 1 0\n 1 1 1 0 0\n 0 0\n 0 0\n 0 0 0\n 0 0 0 1\n 0 0 0 0 0\n 1 0\n 0 0\n 0 0 0 0 0\n"
    "C0\nn0\nO0 0\nn0\nr\n3\nb\n3\nJ0 1\n0 1\n";

// Calls jac0dim with no pfgh_read after it, so the stream is still open at the end and the
// destructor closes it before freeing the record.
struct Opened {
    ASL* asl;
    FILE* f;
    // A len of -2 stands for the whole name; other values are passed on as given.
    explicit Opened(const std::string& name, ftnlen len = -2) {
        asl = ASL_alloc(ASL_read_pfgh);
        // Lets jac0dim return null for a file it cannot open instead of ending the program, so the
        // tests can look at the record.
        asl->return_nofile = 1;
        f = jac0dim(asl, name.c_str(), len == -2 ? static_cast<ftnlen>(name.size()) : len);
    }
    ~Opened() {
        if (f) std::fclose(f);
        ASL_free(&asl);
    }
    std::string filename() const { return asl->filename ? asl->filename : "(null)"; }
    // The part of filename before stub_end: "m" for "m.nl".
    std::string stub() const { return asl->filename ? std::string(asl->filename, asl->stub_end) : "(null)"; }
};

class Names : public ::testing::Test {
protected:
    // both.nl and both.nl.nl lie side by side to show which is tried first; plain is there to show
    // that it is not opened.
    void SetUp() override {
        nltest::write_file(d_.file("m.nl"), kModel);
        nltest::write_file(d_.file("both.nl"), kModel);
        nltest::write_file(d_.file("both.nl.nl"), kModel);
        nltest::write_file(d_.file("plain"), kModel);
    }
    nltest::TempDir d_;
};

TEST_F(Names, StubGetsNlAppended) {
    Opened o(d_.file("m"));
    ASSERT_NE(o.f, nullptr) << o.asl->errmsg;
    EXPECT_EQ(o.filename(), d_.file("m.nl"));
    EXPECT_EQ(o.stub(), d_.file("m"));
    EXPECT_EQ(o.asl->n_var, 1);  // header counts are in the record on return
    EXPECT_EQ(o.asl->status, ASL_ok);
}

TEST_F(Names, NameEndingInNlIsTriedWithSecondNlFirst) {
    Opened a(d_.file("both.nl"));
    ASSERT_NE(a.f, nullptr);
    EXPECT_EQ(a.filename(), d_.file("both.nl.nl"));
    EXPECT_EQ(a.stub(), d_.file("both.nl"));
    // There is no m.nl.nl, so the name itself is opened, and the stub leaves out its ending.
    Opened b(d_.file("m.nl"));
    ASSERT_NE(b.f, nullptr);
    EXPECT_EQ(b.filename(), d_.file("m.nl"));
    EXPECT_EQ(b.stub(), d_.file("m"));
}

TEST_F(Names, TrailingBlanksAreDropped) {
    // The length passed on counts the three blanks.
    Opened o(d_.file("m") + "   ");
    ASSERT_NE(o.f, nullptr);
    EXPECT_EQ(o.filename(), d_.file("m.nl"));
    Opened t(d_.file("m.nl") + "  ");
    ASSERT_NE(t.f, nullptr);
    EXPECT_EQ(t.filename(), d_.file("m.nl"));
}

TEST_F(Names, LengthLimitsTheName) {
    std::string full = d_.file("m") + "xyz";
    // The length stops before "xyz", so jac0dim must not read on to the terminating null.
    Opened o(full, static_cast<ftnlen>(full.size() - 3));
    ASSERT_NE(o.f, nullptr);
    EXPECT_EQ(o.filename(), d_.file("m.nl"));
}

TEST_F(Names, NameWithoutNlEndingIsNotOpenedAsIs) {
    Opened o(d_.file("plain"));
    EXPECT_EQ(o.f, nullptr);
    EXPECT_EQ(o.asl->status, ASL_cannot_open);
    EXPECT_EQ(o.asl->filename, nullptr);
    // rfind at position 0 tests for a prefix; the reason after the colon is not compared.
    EXPECT_EQ(std::string(o.asl->errmsg).rfind("can't open " + d_.file("plain.nl") + ": ", 0), 0u) << o.asl->errmsg;
}

TEST_F(Names, MissingFiles) {
    for (std::string n : {d_.file("none"), d_.file("none.nl"), std::string(), std::string(".nl")}) {
        Opened o(n);
        EXPECT_EQ(o.f, nullptr) << n;
        EXPECT_EQ(o.asl->status, ASL_cannot_open) << n;
        EXPECT_NE(std::strstr(o.asl->errmsg, "can't open"), nullptr);
    }
}

TEST_F(Names, ShortNameEndingInNl) {
    // ".nl" itself is only three characters: only ".nl.nl" is tried.
    nltest::write_file(d_.file(".nl"), kModel);
    std::string cwd = std::string(getenv("PWD") ? getenv("PWD") : "");
    (void)cwd;
    Opened o(".nl");
    EXPECT_EQ(o.f, nullptr);
}

}  // namespace
