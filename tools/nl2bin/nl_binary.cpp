// Text-to-binary .nl conversion (see nl_binary.h).
#include "nl_binary.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "opcodes.h"

namespace nl2bin {
namespace {

// Turns a text .nl model into its binary form in one forward pass, appending to the output as it
// reads. The header goes first, because it supplies the variable and constraint counts that size
// the b and r segments; segments then follow until the text ends or one fails. Position, line
// number, output and the words of the current line are shared by the parsing steps, so a step must
// use its words before another line is split. The first error stops the pass, and the bytes
// written so far are kept.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The end check makes the whole word count: "12" passes, while "12x", "+12", an empty word and a
// value beyond 32 bits fail.
bool parse_int(std::string_view s, int32_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Good for one run(), which moves the results out. The text is held as views, not copied, so it
// must outlive the object. A parsing method that returns false has already recorded why through
// fail(), and its callers just pass the false up.
class Converter {
public:
    Converter(std::string_view text, bool swapped) : t_(text), swap_(swapped) {}

    Converted run() {
        if (header())
            while (p_ < t_.size() && segment()) {
            }
        return {std::move(out_), std::move(error_)};
    }

private:
    // Keeps only the first message. The false result lets a check be written as "test ||
    // fail(...)".
    bool fail(const std::string& what) {
        if (error_.empty()) error_ = "line " + std::to_string(line_) + ": " + what;
        return false;
    }

    // The next line, without its "\n" or "\r\n".
    bool next(std::string_view& s) {
        if (p_ >= t_.size()) return fail("unexpected end of file");
        size_t e = std::min(t_.find('\n', p_), t_.size());
        s = t_.substr(p_, e - p_);
        // One past the end of the text when the last line has no newline, so p_ is compared with
        // the size by < or >=, not by equality.
        p_ = e + 1;
        ++line_;
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        return true;
    }
    // The blank-separated words of `s` before any comment, into f_.
    void split(std::string_view s) {
        f_.clear();
        size_t i = 0;
        for (;;) {
            while (i < s.size() && is_blank(s[i])) ++i;
            // A '#' starts a comment only where a word could start; "3#x" stays one word.
            if (i == s.size() || s[i] == '#') return;
            size_t b = i;
            while (i < s.size() && !is_blank(s[i])) ++i;
            f_.push_back(s.substr(b, i - b));
        }
    }

    bool to_int(std::string_view s, int32_t& v) {
        return parse_int(s, v) || fail("bad integer '" + std::string(s) + "'");
    }
    bool to_real(std::string_view s, double& v) {
        // strtod needs a terminated string, which a view into the text is not.
        std::string z(s);
        char* end = nullptr;
        v = std::strtod(z.c_str(), &end);
        // The first test rejects a word with no number in it, the second one with trailing
        // characters, such as "1.5x".
        return (end != z.c_str() && !*end) || fail("bad real '" + z + "'");
    }

    template <class T>
    void put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof b);
        // On a little-endian machine the int32 value 1 goes out as 01 00 00 00, and as 00 00 00 01
        // when swapped.
        if (swap_) std::reverse(b, b + sizeof b);
        out_.append(b, sizeof b);
    }
    void put_name(std::string_view s) {
        // The length passes through put() and so follows the chosen byte order; the characters
        // after it are single bytes and are not swapped.
        put(static_cast<int32_t>(s.size()));
        out_ += s;
    }

    // The first `n` fields as integers into v[], and written out; the rest
    // of the line is ignored.
    bool ints(size_t n, int32_t* v) {
        // Tested before the loop so that a short line writes none of its integers. A malformed
        // later field still leaves the earlier ones in the output.
        if (f_.size() < n) return fail("too few fields");
        for (size_t i = 0; i < n; ++i) {
            if (!to_int(f_[i], v[i])) return false;
            put(v[i]);
        }
        return true;
    }
    // `n` lines "index value", the value real or integer.
    bool pairs(int32_t n, bool real_values) {
        std::string_view s;
        int32_t k[2] = {};
        for (int32_t i = 0; i < n; ++i) {
            if (!next(s)) return false;
            split(s);
            // ints() writes the index and put() the value, so a real pair takes 4 + 8 bytes and an
            // integer pair 4 + 4.
            if (real_values) {
                double x = 0;
                if (!ints(1, k)) return false;
                if (f_.size() < 2) return fail("too few fields");
                if (!to_real(f_[1], x)) return false;
                put(x);
            } else if (!ints(2, k)) {
                return false;
            }
        }
        return true;
    }
    // `n` lines of a `b` or `r` segment: code digit, then its values.
    bool bounds(int32_t n) {
        std::string_view s;
        int32_t v[2] = {};
        for (int32_t i = 0; i < n; ++i) {
            if (!next(s)) return false;
            if (s.empty()) return fail("empty line");
            char code = s[0];
            out_ += code;
            if (code < '0' || code > '5') return fail(std::string("bad bound code '") + code + "'");
            split(s.substr(1));
            if (code == '5') {  // complementarity: condition and variable
                if (!ints(2, v)) return false;
                continue;
            }
            // Code 0 carries two values, code 3 none, and 1, 2 and 4 one each: "0 1 5" becomes the
            // character '0' and two doubles, 17 bytes.
            size_t reals = code == '0' ? 2 : code == '3' ? 0 : 1;
            if (f_.size() < reals) return fail("too few bound values");
            for (size_t r = 0; r < reals; ++r) {
                double x = 0;
                if (!to_real(f_[r], x)) return false;
                put(x);
            }
        }
        return true;
    }

    // h<len>:<len bytes>, taken as they stand, as the text reader takes them:
    // a newline inside counts as a character (and a "\r" before it too).
    // What follows on the last line is skipped.
    bool string_literal() {
        // expr() only peeks at the 'h' and does not call next(), so the line is counted here.
        ++line_;
        out_ += 'h';
        std::string_view s = t_.substr(p_, std::min(t_.find('\n', p_), t_.size()) - p_);
        size_t colon = s.find(':');
        int32_t len = 0;
        // The line starts with 'h', so a colon that is found is at index 1 or later and colon - 1
        // can't wrap around.
        if (colon == std::string_view::npos || !parse_int(s.substr(1, colon - 1), len) || len < 1)
            return fail("bad string literal");
        size_t start = p_ + colon + 1;
        if (t_.size() - start < static_cast<size_t>(len)) return fail("file ends inside a string literal");
        std::string_view str = t_.substr(start, static_cast<size_t>(len));
        put_name(str);
        line_ += std::count(str.begin(), str.end(), '\n');
        // The length, not the line end, decides where the literal stops. For "h3:a", newline, "b"
        // the three characters span two lines, line_ rises by two in all, and reading resumes
        // after the line holding "b".
        p_ = std::min(t_.find('\n', start + str.size()), t_.size()) + 1;
        return true;
    }

    // The next line's key letter, copied to the output; its fields split.
    bool key_line(char& key) {
        std::string_view s;
        if (!next(s)) return false;
        if (s.empty()) return fail("empty line");
        key = s[0];
        // Written before the caller has checked the letter, so after an unknown one the output
        // ends with it.
        out_ += key;
        split(s.substr(1));
        return true;
    }

    // Writes a node's own fields, then calls itself once for each operand, which keeps the prefix
    // order of the text. Call depth therefore follows the nesting of the expression.
    bool expr() {
        if (p_ < t_.size() && t_[p_] == 'h') return string_literal();
        char key = 0;
        if (!key_line(key)) return false;
        std::string_view s;
        // Local rather than shared like f_: the operand calls split further lines, while the 'f'
        // loop still needs its count in v[1].
        int32_t v[2] = {};
        switch (key) {
        case 'n': {
            double x = 0;
            if (f_.empty()) return fail("too few fields");
            if (!to_real(f_[0], x)) return false;
            put(x);
            return true;
        }
        case 'l':
        case 'v':
            return ints(1, v);
        case 's':
            if (f_.empty()) return fail("too few fields");
            if (!to_int(f_[0], v[0])) return false;
            // Must come before the cast below, which would otherwise change a value that doesn't
            // fit in two bytes.
            if (v[0] < INT16_MIN || v[0] > INT16_MAX) return fail("short constant out of range");
            put(static_cast<int16_t>(v[0]));
            return true;
        case 'f':
            if (!ints(2, v)) return false;
            for (int32_t i = 0; i < v[1]; ++i)
                if (!expr()) return false;
            return true;
        case 'o': {
            if (!ints(1, v)) return false;
            if (!narvel::is_file_operator(v[0])) return fail("unknown opcode " + std::to_string(v[0]));
            // Fixed operands; n-ary: a count line; a piecewise-linear term: a slope count line.
            const int a = narvel::file_operands(v[0]);
            long operands = a;
            if (a <= 0) {
                if (!next(s)) return false;
                split(s);
                if (!ints(1, v)) return false;
                // A negative result from file_operands() means the count line gives the operands
                // directly; zero means it gives slopes. With 3 slopes there are 5 constants and
                // the variable, so 6 operands are read.
                operands = a < 0 ? v[0] : 2L * v[0];  // 2p-1 constants and one variable
            }
            for (long i = 0; i < operands; ++i)
                if (!expr()) return false;
            return true;
        }
        default:
            return fail(std::string("unknown expression node '") + key + "'");
        }
    }

    // The && chains below fix the order: the integers of the key line have to be taken and written
    // before pairs() or expr() replaces f_, and the counts they leave in v[] drive what follows.
    bool segment() {
        char key = 0;
        if (!key_line(key)) return false;
        std::string_view s;
        int32_t v[3] = {};
        switch (key) {
        case 'C':
        case 'L':
            return ints(1, v) && expr();
        case 'O':
            return ints(2, v) && expr();
        case 'V':
            return ints(3, v) && pairs(v[1], true) && expr();
        case 'F':
            if (!ints(3, v)) return false;
            if (f_.size() < 4) return fail("function without name");
            put_name(f_[3]);
            return true;
        case 'S':
            if (!ints(2, v)) return false;
            if (f_.size() < 3) return fail("suffix without name");
            put_name(f_[2]);
            // Bit 4 of the suffix kind selects real values: kind 5 reads reals, kind 1 integers.
            return pairs(v[1], (v[0] & 4) != 0);
        case 'd':
        case 'x':
            return ints(1, v) && pairs(v[0], true);
        case 'J':
        case 'G':
            return ints(2, v) && pairs(v[1], true);
        case 'r':
            // The r and b lines carry no count of their own; the header's sizes say how many lines
            // belong to them.
            return bounds(n_con_);
        case 'b':
            return bounds(n_var_);
        case 'k':
        case 'K':
            if (!ints(1, v)) return false;
            for (int32_t i = 0, n = v[0]; i < n; ++i) {
                if (!next(s)) return false;
                split(s);
                if (!ints(1, v + 1)) return false;
            }
            return true;
        default:
            return fail(std::string("unknown segment '") + key + "'");
        }
    }

    // Collects all ten lines before checking any, then sets line_ by hand so that an error names
    // the header line at fault.
    bool header() {
        std::string_view h[10];
        for (auto& l : h)
            if (p_ >= t_.size() || !next(l)) return fail("short header");
        line_ = 1;
        if (h[0].empty() || (h[0][0] != 'g' && h[0][0] != 'G')) return fail("not a text .nl file");
        line_ = 2;
        split(h[1]);
        if (f_.size() < 3) return fail("bad header line 2");
        if (!to_int(f_[0], n_var_) || !to_int(f_[1], n_con_)) return false;
        // Line 6: nwv nfunc arith flags [# comment]
        line_ = 6;
        size_t hash = std::min(h[5].find('#'), h[5].size());
        split(h[5].substr(0, hash));
        if (f_.size() < 2) return fail("bad header line 6");
        // True when the output is little-endian: exactly one of "this machine is little-endian"
        // and "swapped" holds. The input's own arith field is dropped, so " 0 2 0 1" becomes " 0 2
        // 1 1" on a little-endian machine without swapping.
        bool little = (std::endian::native == std::endian::little) != swap_;
        std::string l6 = " ";
        l6 += f_[0];
        l6 += ' ';
        l6 += f_[1];
        l6 += little ? " 1 " : " 2 ";
        l6 += f_.size() > 3 ? f_[3] : std::string_view("0");
        if (hash < h[5].size()) {
            l6 += '\t';
            l6 += h[5].substr(hash);
        }
        out_ += 'b';
        for (int i = 0; i < 10; ++i) {
            // The first line loses its format letter because 'b' has just been written in its
            // place: "g3 1 1 0" becomes "b3 1 1 0".
            out_ += i == 0 ? h[0].substr(1) : i == 5 ? std::string_view(l6) : h[i];
            out_ += '\n';
        }
        // Makes the first body line number 11 in error messages.
        line_ = 10;
        return true;
    }

    std::string_view t_;
    bool swap_;
    size_t p_ = 0;   // start of the next line
    long line_ = 0;  // number of the line last read
    std::string out_, error_;
    int32_t n_var_ = 0, n_con_ = 0;
    std::vector<std::string_view> f_;  // words of the line last split
};

}  // namespace

Converted convert(std::string_view text, bool swapped) { return Converter(text, swapped).run(); }

std::string nl_to_binary(std::string_view text, bool swapped, std::string* error) {
    Converted c = convert(text, swapped);
    // Success always yields at least the header, so an empty result can only mean failure. Partial
    // output is dropped here; convert() keeps it.
    if (c.error.empty()) return std::move(c.bytes);
    if (error) *error = std::move(c.error);
    return {};
}

}  // namespace nl2bin
