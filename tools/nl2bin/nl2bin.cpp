// nl2bin: rewrite a text .nl file in the binary .nl form of this machine.
//
//   nl2bin IN.nl OUT.nl
//
// The ten header lines stay text (format letter 'b', arith set to this machine's
// byte order); every body field becomes a fixed-size binary value in the same order.
// Handles every segment and expression node of the text form.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Converter {
    std::vector<std::string> lines;
    size_t pos = 0;
    std::string out;
    long n_var = 0, n_con = 0;
    std::string error;

    bool fail(const std::string& what) {
        if (error.empty()) error = "line " + std::to_string(pos) + ": " + what;
        return false;
    }
    bool next(std::string& line) {
        if (pos >= lines.size()) return fail("unexpected end of file");
        line = lines[pos++];
        return true;
    }
    static std::vector<std::string> fields(const std::string& s) {
        std::vector<std::string> f;
        std::istringstream in(s);
        for (std::string w; in >> w;) f.push_back(w);
        return f;
    }
    bool to_int(const std::string& s, std::int32_t& v) {
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return fail("bad integer '" + s + "'");
        return true;
    }
    bool to_real(const std::string& s, double& v) {
        char* end = nullptr;
        v = std::strtod(s.c_str(), &end);
        if (end == s.c_str() || *end) return fail("bad real '" + s + "'");
        return true;
    }
    void put_byte(char c) { out.push_back(c); }
    void put_int(std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void put_real(double v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void put_name(const std::string& s) {
        put_int(static_cast<std::int32_t>(s.size()));
        out += s;
    }

    // Integer fields after the key letter of a line (the rest of the line is ignored).
    bool ints(const std::string& line, size_t count, std::vector<std::int32_t>& v) {
        auto f = fields(line.substr(1));
        if (f.size() < count) return fail("too few fields");
        v.resize(count);
        for (size_t i = 0; i < count; ++i)
            if (!to_int(f[i], v[i])) return false;
        return true;
    }
    // Lines of the form "index value" (value real or integer).
    bool pairs(long n, bool real_values) {
        std::string line;
        for (long i = 0; i < n; ++i) {
            if (!next(line)) return false;
            auto f = fields(line);
            std::int32_t k = 0;
            if (f.size() < 2 || !to_int(f[0], k)) return fail("bad index/value line");
            put_int(k);
            if (real_values) {
                double v = 0;
                if (!to_real(f[1], v)) return false;
                put_real(v);
            } else {
                std::int32_t v = 0;
                if (!to_int(f[1], v)) return false;
                put_int(v);
            }
        }
        return true;
    }

    static int arity(int op) {
        switch (op) {
        case 11: case 12: case 54: case 59: case 60: case 61:
        case 70: case 71: case 74: case 75: return -1;  // n-ary: a count line follows
        case 35: case 65: case 72: return 3;
        case 64: return -2;                             // piecewise-linear
        case 13: case 14: case 15: case 16: case 34: case 37: case 38: case 39:
        case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
        case 49: case 50: case 51: case 52: case 53: case 79: return 1;
        default: return 2;
        }
    }

    bool expr() {
        std::string line;
        if (!next(line)) return false;
        if (line.empty()) return fail("empty line");
        char key = line[0];
        std::vector<std::int32_t> v;
        switch (key) {
        case 'o': {
            if (!ints(line, 1, v)) return false;
            put_byte('o');
            put_int(v[0]);
            int a = arity(v[0]);
            if (a == -1 || a == -2) {
                std::string cl;
                if (!next(cl)) return false;
                auto f = fields(cl);
                std::int32_t n = 0;
                if (f.empty() || !to_int(f[0], n)) return fail("bad operand count");
                put_int(n);
                long operands = a == -1 ? n : 2L * n;  // 2p-1 constants and one variable
                for (long i = 0; i < operands; ++i)
                    if (!expr()) return false;
                return true;
            }
            for (int i = 0; i < a; ++i)
                if (!expr()) return false;
            return true;
        }
        case 'n': {
            auto f = fields(line.substr(1));
            double x = 0;
            if (f.empty() || !to_real(f[0], x)) return fail("bad constant");
            put_byte('n');
            put_real(x);
            return true;
        }
        case 'l': case 'v':
            if (!ints(line, 1, v)) return false;
            put_byte(key);
            put_int(v[0]);
            return true;
        case 'f':
            if (!ints(line, 2, v)) return false;
            put_byte('f');
            put_int(v[0]);
            put_int(v[1]);
            for (int i = 0; i < v[1]; ++i)
                if (!expr()) return false;
            return true;
        case 'h': {
            size_t colon = line.find(':');
            std::int32_t len = 0;
            if (colon == std::string::npos || !to_int(line.substr(1, colon - 1), len) || len < 1)
                return fail("bad string literal");
            std::string s = line.substr(colon + 1);
            while (static_cast<std::int32_t>(s.size()) < len) {
                std::string more;
                if (!next(more)) return false;
                s += "\n" + more;
            }
            put_byte('h');
            put_name(s.substr(0, len));
            return true;
        }
        default:
            return fail(std::string("unknown expression node '") + key + "'");
        }
    }

    bool bounds(long count, bool constraints) {
        std::string line;
        for (long i = 0; i < count; ++i) {
            if (!next(line)) return false;
            auto f = fields(line);
            if (f.empty() || f[0].size() != 1 || f[0][0] < '0' || f[0][0] > '5')
                return fail("bad bound line");
            int code = f[0][0] - '0';
            put_byte(f[0][0]);
            if (code == 5) {
                std::int32_t k = 0, j = 0;
                if (!constraints || f.size() < 3 || !to_int(f[1], k) || !to_int(f[2], j))
                    return fail("bad complementarity line");
                put_int(k);
                put_int(j);
                continue;
            }
            size_t reals = code == 0 ? 2 : code == 3 ? 0 : 1;
            if (f.size() < reals + 1) return fail("too few bound values");
            for (size_t r = 0; r < reals; ++r) {
                double x = 0;
                if (!to_real(f[1 + r], x)) return false;
                put_real(x);
            }
        }
        return true;
    }

    bool segment(const std::string& line) {
        char key = line[0];
        std::vector<std::int32_t> v;
        put_byte(key);
        switch (key) {
        case 'C': case 'L':
            if (!ints(line, 1, v)) return false;
            put_int(v[0]);
            return expr();
        case 'O':
            if (!ints(line, 2, v)) return false;
            put_int(v[0]);
            put_int(v[1]);
            return expr();
        case 'V':
            if (!ints(line, 3, v)) return false;
            for (auto x : v) put_int(x);
            return pairs(v[1], true) && expr();
        case 'F': {
            if (!ints(line, 3, v)) return false;
            auto f = fields(line.substr(1));
            if (f.size() < 4) return fail("function without name");
            for (auto x : v) put_int(x);
            put_name(f[3]);
            return true;
        }
        case 'S': {
            if (!ints(line, 2, v)) return false;
            auto f = fields(line.substr(1));
            if (f.size() < 3) return fail("suffix without name");
            put_int(v[0]);
            put_int(v[1]);
            put_name(f[2]);
            return pairs(v[1], (v[0] & 4) != 0);
        }
        case 'd': case 'x': case 'J': case 'G': {
            size_t count = (key == 'J' || key == 'G') ? 2 : 1;
            if (!ints(line, count, v)) return false;
            for (auto x : v) put_int(x);
            return pairs(v[count - 1], true);
        }
        case 'r': return bounds(n_con, true);
        case 'b': return bounds(n_var, false);
        case 'k': case 'K': {
            if (!ints(line, 1, v)) return false;
            put_int(v[0]);
            std::string l2;
            for (long i = 0; i < v[0]; ++i) {
                std::int32_t c = 0;
                if (!next(l2)) return false;
                auto f = fields(l2);
                if (f.empty() || !to_int(f[0], c)) return fail("bad column count");
                put_int(c);
            }
            return true;
        }
        default:
            return fail(std::string("unknown segment '") + key + "'");
        }
    }

    bool header() {
        if (lines.size() < 10) return fail("short header");
        std::string& l1 = lines[0];
        if (l1.empty() || (l1[0] != 'g' && l1[0] != 'G')) return fail("not a text .nl file");
        l1[0] = 'b';
        auto f2 = fields(lines[1]);
        if (f2.size() < 3) return fail("bad header line 2");
        n_var = std::atol(f2[0].c_str());
        n_con = std::atol(f2[1].c_str());
        // Line 6: nwv nfunc arith flags [# comment]
        std::string& l6 = lines[5];
        size_t hash = l6.find('#');
        std::string comment = hash == std::string::npos ? "" : "\t" + l6.substr(hash);
        auto f6 = fields(l6.substr(0, hash));
        if (f6.size() < 2) return fail("bad header line 6");
        while (f6.size() < 4) f6.push_back("0");
        f6[2] = std::endian::native == std::endian::little ? "1" : "2";
        l6 = " " + f6[0] + " " + f6[1] + " " + f6[2] + " " + f6[3] + comment;
        for (size_t i = 0; i < 10; ++i) out += lines[i] + "\n";
        pos = 10;
        return true;
    }

    bool run() {
        if (!header()) return false;
        while (pos < lines.size()) {
            std::string line = lines[pos++];
            if (line.empty()) return fail("empty line");
            if (!segment(line)) return false;
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: nl2bin IN.nl OUT.nl\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "nl2bin: can't open " << argv[1] << "\n";
        return 1;
    }
    Converter c;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        c.lines.push_back(line);
    }
    if (!c.run()) {
        std::cerr << "nl2bin: " << argv[1] << ": " << c.error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << c.out;
    if (!out) {
        std::cerr << "nl2bin: can't write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
