// Input decoding of a .nl body held in memory: TextIn (one item per line,
// key letter in column 1) and BinIn (fixed-size fields in the writer's byte
// order) give the grammar the same items (keys, integers, reals, names,
// strings, line ends) and report faults with their place (line or byte).
#ifndef NARVEL_NL_INPUT_H
#define NARVEL_NL_INPUT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "big_alloc.h"
#include "nl_read_error.h"
#include "read_num.h"

namespace narvel::nlread {

constexpr long kFirstBodyLine = 11;  // the header is ten lines

// Text body.
class TextIn {
public:
    static constexpr bool kBinary = false;
    static constexpr size_t kMinNodeBytes = 3;  // "v0\n"
    TextIn(const char* b, const char* e) : p_(b), e_(e), line_start_(b) {}

    bool at_end() const { return p_ >= e_; }
    size_t remaining() const { return static_cast<size_t>(e_ - p_); }
    void set_segment(char c) { seg_ = c; }

    char key() {
        line_start_ = p_;
        if (p_ >= e_) fail_eof();
        char c = *p_;
        if (c == '\n' || c == '\r') fail("empty line");
        ++p_;
        return c;
    }
    // A line that starts with a number rather than a key letter.
    void begin_line() {
        line_start_ = p_;
        if (p_ >= e_) fail_eof();
        if (*p_ == '\n' || *p_ == '\r') fail("empty line");
    }
    int32_t integer() {
        p_ = skip_blanks(p_, e_);
        int32_t v = 0;
        const char* q = scan_int(p_, e_, v);
        if (!q) fail(p_ >= e_ || *p_ == '\n' || *p_ == '\r' ? "missing integer field" : "expected an integer");
        p_ = q;
        return v;
    }
    double real() {
        p_ = skip_blanks(p_, e_);
        double v = 0;
        const char* q = scan_real(p_, e_, v);
        if (!q) fail(p_ >= e_ || *p_ == '\n' || *p_ == '\r' ? "missing number field" : "expected a number");
        p_ = q;
        return v;
    }
    double long_const() { return integer(); }
    double short_const() { fail("'s' constants are valid only in binary files"); }
    int32_t suffix_int() {
        double v = real();
        if (!(std::fabs(v) < 2147483647.0)) fail("suffix value out of range");
        return v == std::trunc(v) ? static_cast<int32_t>(v) : static_cast<int32_t>(v + 0.5);
    }
    void name(std::string& out) {
        p_ = skip_blanks(p_, e_);
        const char* s = p_;
        while (p_ < e_ && !is_blank(*p_) && *p_ != '\n' && *p_ != '\r') ++p_;
        if (p_ == s) fail("missing name");
        out.assign(s, p_);
    }
    // h<len>:<len bytes>, which may span lines.
    void str(std::string& out) {
        int32_t n = integer();
        if (n < 1) fail("string length must be positive");
        if (p_ >= e_ || *p_ != ':') fail("expected ':' after the string length");
        ++p_;
        if (remaining() < static_cast<size_t>(n)) fail_eof();
        out.assign(p_, p_ + n);
        for (int32_t i = 0; i < n; ++i)
            if (p_[i] == '\n') ++extra_lines_;
        p_ += n;
    }
    void eol() {
        const void* nl = std::memchr(p_, '\n', remaining());
        p_ = nl ? static_cast<const char*>(nl) + 1 : e_;
        line_ += 1 + extra_lines_;
        extra_lines_ = 0;
    }

    // Direct access for the expression loop (between items: no string open).
    const char* pos() const { return p_; }
    const char* end() const { return e_; }
    void seek(const char* p) { p_ = p; }
    long line() const { return line_; }
    void set_line(long n) { line_ = n; }

    // What is wrong on the current line, which the message quotes.
    [[noreturn]] void fail(const std::string& what) const {
        std::string m = what;
        const char* s = line_start_;
        const char* q = s;
        while (q < e_ && *q != '\n' && *q != '\r' && q - s < 60) ++q;
        if (q > s) {
            m += ": \"";
            for (const char* c = s; c < q; ++c) m += (static_cast<unsigned char>(*c) < 32) ? '?' : *c;
            m += '"';
        }
        throw ReadError{ASL_place_line, line_, m};
    }
    [[noreturn]] void fail_eof() const {
        std::string m = "file ends";
        if (seg_) m += std::string(" inside the ") + seg_ + " segment";
        throw ReadError{ASL_place_line, line_, m};
    }
    // The place of the current item, for a fault found after it (fail_at).
    long here() const { return line_; }
    [[noreturn]] void fail_at(long at, const std::string& what) const { throw ReadError{ASL_place_line, at, what}; }

private:
    const char* p_;
    const char* e_;
    const char* line_start_;
    long line_ = kFirstBodyLine;
    long extra_lines_ = 0;
    char seg_ = 0;
};

// A field of a binary file at p, in the writer's byte order.
template <class T, bool Swap>
inline T load(const char* p) {
    T v;
    if constexpr (Swap) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, p, sizeof(T));
        std::reverse(raw, raw + sizeof(T));
        std::memcpy(&v, raw, sizeof(T));
    } else {
        std::memcpy(&v, p, sizeof(T));
    }
    return v;
}

// Binary body; base is the body's offset in the file (the text header's length).
class BinIn {
public:
    static constexpr bool kBinary = true;
    static constexpr size_t kMinNodeBytes = 5;  // key byte and a 4-byte field
    BinIn(const char* b, const char* e, long base, bool swap) : b_(b), p_(b), e_(e), item_(b), base_(base), swap_(swap) {}

    bool at_end() const { return p_ >= e_; }
    size_t remaining() const { return static_cast<size_t>(e_ - p_); }
    void set_segment(char c) { seg_ = c; }

    char key() {
        need(1);
        return *p_++;
    }
    void begin_line() {}
    int32_t integer() { return get<int32_t>(); }
    double real() { return get<double>(); }
    double long_const() { return get<int32_t>(); }
    double short_const() { return get<int16_t>(); }
    int32_t suffix_int() { return get<int32_t>(); }
    void name(std::string& out) {
        int32_t n = integer();
        if (n < 1) fail("name length must be positive");
        if (remaining() < static_cast<size_t>(n)) fail_eof();
        out.assign(p_, p_ + n);
        p_ += n;
    }
    void str(std::string& out) { name(out); }
    void eol() {}

    // Direct access for the expression loop.
    const char* pos() const { return p_; }
    const char* end() const { return e_; }
    void seek(const char* p) { p_ = p; }
    bool swapped() const { return swap_; }
    // A field at p in the file's byte order.
    template <class T>
    T field(const char* p) const {
        return swap_ ? load<T, true>(p) : load<T, false>(p);
    }

    // What is wrong with the item last started.
    [[noreturn]] void fail(const std::string& what) const { throw ReadError{ASL_place_byte, base_ + (item_ - b_), what}; }
    [[noreturn]] void fail_eof() const {
        std::string m = "file ends";
        if (seg_) m += std::string(" inside the ") + seg_ + " segment";
        throw ReadError{ASL_place_byte, base_ + (e_ - b_), m};
    }
    long here() const { return base_ + (item_ - b_); }
    [[noreturn]] void fail_at(long at, const std::string& what) const { throw ReadError{ASL_place_byte, at, what}; }

private:
    void need(size_t n) {
        item_ = p_;
        if (remaining() < n) fail_eof();
    }
    template <class T>
    T get() {
        need(sizeof(T));
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, p_, sizeof(T));
        if (swap_) std::reverse(raw, raw + sizeof(T));
        T v;
        std::memcpy(&v, raw, sizeof(T));
        p_ += sizeof(T);
        return v;
    }

    const char* b_;
    const char* p_;
    const char* e_;
    const char* item_;
    long base_;
    bool swap_;
    char seg_ = 0;
};

// The rest of the file from its current position, in one block (room for
// at least one byte after its `size` bytes); false when it cannot be read
// (out of memory included).
using FileBytes = std::vector<char, UninitAlloc<char, kMapMin>>;
bool read_rest(FILE* f, FileBytes& buf, size_t& size);

}  // namespace narvel::nlread

#endif
