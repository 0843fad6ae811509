// Text-to-binary .nl conversion for the tests (see nl_binary.h).
#include "nl_binary.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace nltest {
namespace {

// Looks at the first byte in memory of a 16-bit 1: it is 1 when the low byte comes first,
// otherwise 0.
bool little_endian() {
    const uint16_t one = 1;
    unsigned char c;
    std::memcpy(&c, &one, 1);
    return c == 1;
}

// An item the converter does not know: the output stops after its key.
struct Stop {};

// Walks the text with the cursor p_ and appends the binary form to out_. The header has to be
// converted first, since it supplies the counts that bounds needs.
class Converter {
public:
    Converter(const std::string& t, bool swapped) : t_(t), swap_(swapped) {}

    // A Stop ends the conversion quietly and keeps what was written so far. Malformed text throws
    // other exceptions, which pass through to nl_to_binary.
    std::string run() {
        try {
            body();
        } catch (const Stop&) {
        }
        return out_;
    }

private:
    // Each round takes one segment: its key letter is copied, its numbers are written, and a count
    // among them tells how many lines to consume next. If a count were misread, the following
    // lines would be taken for segment keys.
    void body() {
        header();
        while (p_ < t_.size()) {
            std::vector<std::string> f;
            char key = line(f);
            out_ += key;
            switch (key) {
            case 'F':
                ints(f, 3);
                name(f.at(3));
                break;
            // Bit 4 of the kind selects the value type: kind 5 has it set (5 & 4 = 4), so values
            // are written as doubles, while kind 1 gives 32-bit integers. The name goes between
            // the two numbers and the pairs.
            case 'S': {
                ints(f, 2);
                name(f.at(2));
                int kind = std::stoi(f[0]);
                pairs(std::stoi(f[1]), (kind & 4) != 0);
                break;
            }
            // The second number counts the linear terms, which come before the expression. "V3 1
            // 0" is followed by one pair line and then the expression.
            case 'V':
                ints(f, 3);
                pairs(std::stoi(f[1]), true);
                expr();
                break;
            case 'C':
            case 'L':
                ints(f, 1);
                expr();
                break;
            case 'O':
                ints(f, 2);
                expr();
                break;
            case 'd':
            case 'x':
                ints(f, 1);
                pairs(std::stoi(f[0]), true);
                break;
            // These segments carry no count of their own; the header gives it, one line per
            // constraint for r and one per variable for b.
            case 'r':
            case 'b':
                bounds(key == 'r' ? n_con_ : n_var_);
                break;
            case 'k':
            case 'K': {
                ints(f, 1);
                int m = std::stoi(f[0]);
                for (int i = 0; i < m; ++i) {
                    line_fields(f);
                    put_int(std::stoi(f.at(0)));
                }
                break;
            }
            case 'J':
            case 'G':
                ints(f, 2);
                pairs(std::stoi(f[1]), true);
                break;
            // The key was already appended above, so the output ends with that letter.
            default:  // unknown segment: the letter alone, then stop
                throw Stop{};
            }
        }
    }

    // Writes the value's bytes in memory order, or reversed when swapping. On a little-endian
    // machine the 32-bit value 1 becomes 01 00 00 00, or 00 00 00 01 when swapped.
    template <class T>
    void put(T v) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        if (swap_) std::reverse(b, b + sizeof(T));
        out_.append(reinterpret_cast<const char*>(b), sizeof(T));
    }
    // Integers take four bytes in the output, whatever type they were parsed into.
    void put_int(long long v) { put(static_cast<int32_t>(v)); }
    void put_real(double v) { put(v); }

    // Splits at white space and drops a trailing comment: "0 3 # x" gives "0" and "3". Only a #
    // that starts a word begins a comment.
    static std::vector<std::string> split(const std::string& s) {
        std::vector<std::string> f;
        std::istringstream in(s);
        std::string w;
        while (in >> w) {
            if (w[0] == '#') break;
            f.push_back(w);
        }
        return f;
    }
    // Returns the next line without its line end, LF or CRLF. After a last line with no newline p_
    // is one past the size, so end checks must compare with < or >= and not with equality.
    std::string raw_line() {
        if (p_ >= t_.size()) throw std::runtime_error("unexpected end of text");
        size_t e = t_.find('\n', p_);
        if (e == std::string::npos) e = t_.size();
        std::string s = t_.substr(p_, e - p_);
        p_ = e + 1;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return s;
    }
    // The key is the first character and needs no space after it: "O0 1" gives 'O' with the fields
    // "0" and "1".
    char line(std::vector<std::string>& f) {
        std::string s = raw_line();
        if (s.empty()) throw std::runtime_error("empty line");
        f = split(s.substr(1));
        return s[0];
    }
    void line_fields(std::vector<std::string>& f) { f = split(raw_line()); }
    // at() throws when the line has too few fields. Callers run this first and can then index
    // those same fields directly.
    void ints(const std::vector<std::string>& f, size_t n) {
        for (size_t i = 0; i < n; ++i) put_int(std::stoll(f.at(i)));
    }
    // The length goes first and there is no terminating zero. Swapping affects the length but not
    // the characters.
    void name(const std::string& s) {
        put_int(static_cast<long long>(s.size()));
        out_ += s;
    }
    void pairs(int n, bool real_value) {
        std::vector<std::string> f;
        for (int i = 0; i < n; ++i) {
            line_fields(f);
            put_int(std::stoll(f.at(0)));
            if (real_value)
                put_real(std::strtod(f.at(1).c_str(), nullptr));
            else
                put_int(std::stoll(f.at(1)));
        }
    }
    // The code stays a character, and its value sets what follows: two doubles for 0, none for 3,
    // two integers for 5, one double otherwise. "0 1 5" becomes '0' and two doubles.
    void bounds(int n) {
        std::vector<std::string> f;
        for (int i = 0; i < n; ++i) {
            char code = line(f);
            out_ += code;
            if (code == '5') {
                ints(f, 2);
            } else {
                size_t k = code == '0' ? 2 : code == '3' ? 0 : 1;
                for (size_t j = 0; j < k; ++j) put_real(std::strtod(f.at(j).c_str(), nullptr));
            }
        }
    }
    // Number of operands of an operator. Negative results mean that the count stands on the next
    // text line: -1 for that many operands, -2 for twice as many.
    static int arity(int op) {
        static const int un[] = {13, 14, 15, 16, 34, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                 49, 50, 51, 52, 53, 79};
        static const int nary[] = {11, 12, 54, 59, 60, 61, 70, 71, 74, 75};
        if (std::find(std::begin(un), std::end(un), op) != std::end(un)) return 1;
        if (std::find(std::begin(nary), std::end(nary), op) != std::end(nary)) return -1;
        if (op == 35 || op == 65 || op == 72) return 3;
        if (op == 64) return -2;
        return 2;
    }
    // Converts one node and then, by recursion, its operands, which follow it in prefix order.
    // "o0", "v0", "n1" is consumed whole by one call, as operator 0 has two operands.
    void expr() {
        // A string is taken by its length and not by line, because it may contain newlines: in
        // "h3:" the three characters after the colon belong to it whatever they are. A line end
        // must follow the string.
        if (p_ < t_.size() && t_[p_] == 'h') {
            size_t colon = t_.find(':', p_);
            size_t len = std::stoul(t_.substr(p_ + 1, colon - p_ - 1));
            out_ += 'h';
            put_int(static_cast<long long>(len));
            out_ += t_.substr(colon + 1, len);
            p_ = colon + 1 + len;
            raw_line();  // rest of the line
            return;
        }
        std::vector<std::string> f;
        char key = line(f);
        out_ += key;
        switch (key) {
        case 'n':
            put_real(std::strtod(f.at(0).c_str(), nullptr));
            return;
        case 'l':
        case 'v':
            put_int(std::stoll(f.at(0)));
            return;
        case 's':
            // The short form takes two bytes, unlike the four of 'l'.
            put(static_cast<int16_t>(std::stoi(f.at(0))));
            return;
        case 'f': {
            ints(f, 2);
            int n = std::stoi(f[1]);
            for (int i = 0; i < n; ++i) expr();
            return;
        }
        case 'o': {
            int op = std::stoi(f.at(0));
            put_int(op);
            // The operator number is already written at this point, so the output ends right after
            // it.
            if (op < 0 || (op > 80 && op != 64)) throw Stop{};
            int a = arity(op);
            if (a < 0) {
                line_fields(f);
                int n = std::stoi(f.at(0));
                put_int(n);
                // With a count of 3 an ordinary list has 3 operands; operator 64 has 6, two per
                // item.
                a = a == -2 ? 2 * n : n;
            }
            for (int i = 0; i < a; ++i) expr();
            return;
        }
        default:
            throw Stop{};
        }
    }
    // The ten header lines stay text in the binary format too. Only the leading letter and the
    // sixth line change, and line ends come out as LF.
    void header() {
        for (int ln = 1; ln <= 10; ++ln) {
            std::string s = raw_line();
            std::vector<std::string> f = split(ln == 1 ? s.substr(1) : s);
            if (ln == 1) {
                s[0] = 'b';
            } else if (ln == 2) {
                n_var_ = std::stoi(f.at(0));
                n_con_ = std::stoi(f.at(1));
            } else if (ln == 6) {
                while (f.size() < 4) f.push_back("0");
                // True when the output is little-endian: the machine is and nothing is swapped, or
                // it is not and bytes are swapped. The third field then tells the reader 1 for
                // little-endian, 2 for big-endian.
                bool le = little_endian() != swap_;
                f[2] = le ? "1" : "2";
                s = " " + f[0] + " " + f[1] + " " + f[2] + " " + f[3];
            }
            out_ += s;
            out_ += '\n';
        }
    }

    // A reference, so the text must outlive the converter.
    const std::string& t_;
    bool swap_;
    size_t p_ = 0;
    std::string out_;
    int n_var_ = 0, n_con_ = 0;
};

}  // namespace

// On malformed text returns an empty string and puts the reason in error, which may be null.
// Output cut short by an unknown item counts as success and leaves error untouched.
std::string nl_to_binary(const std::string& text, bool swapped, std::string* error) {
    try {
        return Converter(text, swapped).run();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return {};
    }
}

// Offset of the first byte after the tenth newline, where the body starts; the whole size if there
// are fewer newlines.
size_t header_size(const std::string& nl) {
    size_t p = 0;
    for (int i = 0; i < 10; ++i) {
        p = nl.find('\n', p);
        if (p == std::string::npos) return nl.size();
        ++p;
    }
    return p;
}

// Binary mode keeps CRLF and zero bytes as they are. A file that cannot be opened gives an empty
// string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content; the explicit size lets zero bytes through.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Problem::Problem(const std::string& name, bool caller_arrays) {
    asl = ASL_alloc(ASL_read_pfgh);
    // Must be set before jac0dim, so that a file that is not found gives a null return instead of
    // ending the test program.
    asl->return_nofile = 1;
    FILE* f = jac0dim(asl, name.c_str(), static_cast<ftnlen>(name.size()));
    if (!f) {
        error = asl->errmsg ? asl->errmsg : "";
        return;
    }
    // Records that the header was read, so a caller can tell a failure in the body (opened but not
    // ok) from one before it.
    opened = true;
    // The arrays have to be allocated between the two reads: jac0dim supplies the counts, and
    // pfgh_read fills the arrays it finds set. With separate upper-bound arrays, each one needs a
    // single value per item.
    if (caller_arrays) {
        size_t nv = static_cast<size_t>(asl->n_var), nc = static_cast<size_t>(asl->n_con);
        asl->X0 = static_cast<real*>(M1alloc(asl, nv * sizeof(real)));
        asl->LUv = static_cast<real*>(M1alloc(asl, nv * sizeof(real)));
        asl->Uvx = static_cast<real*>(M1alloc(asl, nv * sizeof(real)));
        asl->pi0 = static_cast<real*>(M1alloc(asl, nc * sizeof(real)));
        asl->LUrhs = static_cast<real*>(M1alloc(asl, nc * sizeof(real)));
        asl->Urhsx = static_cast<real*>(M1alloc(asl, nc * sizeof(real)));
    }
    ok = pfgh_read(asl, f, ASL_findgroups) == 0;
    if (!ok) error = asl->errmsg ? asl->errmsg : "";
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "narvel-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code form reports failures without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace nltest
