// A big-endian binary .nl file written field by field here from the format
// description (not by nl2bin), holding every kind of field: 2-byte `s` and
// 4-byte `l` constants, doubles in n nodes and in the r, b, x, d, V, J, G and
// S segments, strings in h nodes and in F and S names, bound digits. It must
// read to the same model as its text twin (on a little-endian machine it is
// the byte-swapped case).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "same_model.h"
#include "test_files.h"

namespace {

// Header lines 1 to 10 after the format letter; `arith` goes on line 6.
std::string header(char letter, int arith) {
    return std::string(1, letter) + "3 1 1 0\t# every field kind\n 5 6 2 1 1 1\n 2 1 0 1 0 1\n 0 0\n 4 2 2\n 0 1 " +
           std::to_string(arith) + " 1\n 0 0 0 0 0\n 14 4\n 0 0\n 1 0 0 1 0\n";
}

// The text twin; where the binary file has an `s` constant it has `n`.
const char* const kTextBody =
    "F0 1 -1 myfunc\n"
    "S0 2 sstatus\n0 1\n4 3\n"
    "S5 1 scale\n6 2.5\n"
    "S2 1 objpri\n1 4\n"
    "S7 1 probval\n0 1.25\n"
    "V5 2 0\n0 2.5\n3 -1.25\no2\nv0\nv1\n"
    "C0\no54\n3\nv0\nv1\nv5\n"
    "V6 0 2\no5\nv5\nn2\n"
    "C1\no54\n3\no2\nn-300\nv6\no64\n2\nn-1\nn0\nn1.5\nv2\nl-70000\n"
    "C2\nn0\nC3\nn0\nC4\nn0.125\nC5\nn0\n"
    "L0\no70\n3\no23\nv0\nn1\no30\nv1\nl2\no61\n3\nh1:a\nh3:b c\nh1:a\n"
    "O0 0\no0\no2\nn7\nv0\no5\nv1\nn2\n"
    "O1 1\nn7.5\n"
    "d2\n0 0.5\n5 -1\n"
    "x3\n0 1\n2 3\n4 2.5\n"
    "r\n5 1 2\n0 -1 2\n1 3\n2 -4\n3\n4 5\n"
    "b\n0 0 10\n2 1\n1 5\n3\n4 2.5\n"
    "k4\n3\n6\n9\n12\n"
    "J0 3\n0 0\n1 0\n3 -1\n"
    "J1 5\n2 0\n0 0\n4 0.5\n3 0\n1 0\n"
    "J2 2\n0 1.5\n4 -2\nJ3 1\n2 1\nJ4 1\n3 1\nJ5 2\n1 1\n2 -1\n"
    "G0 3\n0 0\n1 0\n4 -0.75\nG1 1\n4 3.25\n";

// Fields of a binary body, most significant byte first.
class BigEndian {
public:
    BigEndian& key(char c) {
        s_ += c;
        return *this;
    }
    BigEndian& i16(int16_t v) { return bytes(uint16_t(v), 2); }
    BigEndian& i32(int32_t v) { return bytes(uint32_t(v), 4); }
    BigEndian& f64(double v) { return bytes(std::bit_cast<uint64_t>(v), 8); }
    BigEndian& text(const std::string& t) {  // length, then the bytes
        i32(int32_t(t.size()));
        s_ += t;
        return *this;
    }
    // Expression nodes.
    BigEndian& o(int32_t op) { return key('o').i32(op); }
    BigEndian& n(double v) { return key('n').f64(v); }
    BigEndian& l(int32_t v) { return key('l').i32(v); }
    BigEndian& s(int16_t v) { return key('s').i16(v); }
    BigEndian& v(int32_t j) { return key('v').i32(j); }
    BigEndian& h(const std::string& t) { return key('h').text(t); }
    // (index, real) pairs of d, x, V, J and G.
    BigEndian& pairs(std::initializer_list<std::pair<int32_t, double>> p) {
        for (auto [i, x] : p) i32(i).f64(x);
        return *this;
    }
    const std::string& str() const { return s_; }

private:
    BigEndian& bytes(uint64_t v, int n) {
        for (int k = n - 1; k >= 0; --k) s_ += char((v >> (8 * k)) & 0xff);
        return *this;
    }
    std::string s_;
};

std::string binary_body() {
    BigEndian b;
    b.key('F').i32(0).i32(1).i32(-1).text("myfunc");
    b.key('S').i32(0).i32(2).text("sstatus").i32(0).i32(1).i32(4).i32(3);
    b.key('S').i32(5).i32(1).text("scale").i32(6).f64(2.5);
    b.key('S').i32(2).i32(1).text("objpri").i32(1).i32(4);
    b.key('S').i32(7).i32(1).text("probval").i32(0).f64(1.25);
    b.key('V').i32(5).i32(2).i32(0).pairs({{0, 2.5}, {3, -1.25}}).o(2).v(0).v(1);
    b.key('C').i32(0).o(54).i32(3).v(0).v(1).v(5);
    b.key('V').i32(6).i32(0).i32(2).o(5).v(5).s(2);
    b.key('C').i32(1).o(54).i32(3).o(2).s(-300).v(6).o(64).i32(2).n(-1).n(0).n(1.5).v(2).l(-70000);
    b.key('C').i32(2).n(0).key('C').i32(3).n(0).key('C').i32(4).n(0.125).key('C').i32(5).n(0);
    b.key('L').i32(0).o(70).i32(3).o(23).v(0).n(1).o(30).v(1).l(2).o(61).i32(3).h("a").h("b c").h("a");
    b.key('O').i32(0).i32(0).o(0).o(2).s(7).v(0).o(5).v(1).n(2);
    b.key('O').i32(1).i32(1).n(7.5);
    b.key('d').i32(2).pairs({{0, 0.5}, {5, -1}});
    b.key('x').i32(3).pairs({{0, 1}, {2, 3}, {4, 2.5}});
    b.key('r').key('5').i32(1).i32(2).key('0').f64(-1).f64(2).key('1').f64(3).key('2').f64(-4).key('3').key('4').f64(5);
    b.key('b').key('0').f64(0).f64(10).key('2').f64(1).key('1').f64(5).key('3').key('4').f64(2.5);
    b.key('k').i32(4).i32(3).i32(6).i32(9).i32(12);
    b.key('J').i32(0).i32(3).pairs({{0, 0}, {1, 0}, {3, -1}});
    b.key('J').i32(1).i32(5).pairs({{2, 0}, {0, 0}, {4, 0.5}, {3, 0}, {1, 0}});
    b.key('J').i32(2).i32(2).pairs({{0, 1.5}, {4, -2}}).key('J').i32(3).i32(1).pairs({{2, 1}});
    b.key('J').i32(4).i32(1).pairs({{3, 1}}).key('J').i32(5).i32(2).pairs({{1, 1}, {2, -1}});
    b.key('G').i32(0).i32(3).pairs({{0, 0}, {1, 0}, {4, -0.75}}).key('G').i32(1).i32(1).pairs({{4, 3.25}});
    return b.str();
}

TEST(ReadBigEndian, EveryFieldKindReadsAsItsTextTwin) {
    nltest::TempDir d;
    nltest::write_file(d.file("text.nl"), header('g', 0) + kTextBody);
    nltest::write_file(d.file("big.nl"), header('b', 2) + binary_body());
    nltest::Problem text(d.file("text.nl")), big(d.file("big.nl"));
    ASSERT_TRUE(text.ok) << text.error;
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(big.asl->binary_nl, std::endian::native == std::endian::little ? 2 : 1);
    EXPECT_EQ(nltest::model_differences(text.asl, big.asl), "");
    // At X0 = (1, 0, 3, 0, 2.5), worked out by hand: 7 x0 + x1^2 - 0.75 x4,
    // and -300 (2.5 x0 - 1.25 x3 + x0 x1)^2 + pl(x2) - 70000 + 0.5 x4.
    fint ne = 0;
    EXPECT_EQ(objval(big.asl, 0, big.asl->X0, &ne), 5.125);
    double c[6];
    conval(big.asl, big.asl->X0, c, &ne);
    EXPECT_EQ(ne, 0);
    EXPECT_EQ(c[1], -71869.25);
}

}  // namespace
