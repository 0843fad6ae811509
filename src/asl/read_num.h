// Number scanning shared by the header and body readers of text .nl files.
#ifndef NARVEL_READ_NUM_H
#define NARVEL_READ_NUM_H

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace narvel::nlread {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline const char* skip_blanks(const char* p, const char* e) {
    while (p < e && is_blank(*p)) ++p;
    return p;
}

// Integer: optional '-', then digits. Returns the end of the number or null.
template <class Int>
inline const char* scan_int(const char* p, const char* e, Int& v) {
    auto r = std::from_chars(p, e, v);
    if (r.ec != std::errc() || r.ptr == p) return nullptr;
    return r.ptr;
}

inline bool word_at(const char* p, const char* e, const char* w) {
    for (; *w; ++w, ++p) {
        if (p >= e) return false;
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != *w) return false;
    }
    return true;
}

// Real with the strtod pattern: optional sign, decimal or hexadecimal
// (0x...) digits, or the words inf, infinity, nan in any case.
inline const char* scan_real(const char* p, const char* e, double& v) {
    const char* s = p;
    bool neg = false;
    if (s < e && (*s == '+' || *s == '-')) {
        neg = *s == '-';
        ++s;
    }
    if (s >= e) return nullptr;
    char c = *s;
    if (c == 'i' || c == 'I' || c == 'n' || c == 'N') {
        if (word_at(s, e, "infinity")) {
            v = neg ? -INFINITY : INFINITY;
            return s + 8;
        }
        if (word_at(s, e, "inf")) {
            v = neg ? -INFINITY : INFINITY;
            return s + 3;
        }
        if (word_at(s, e, "nan")) {
            v = neg ? -NAN : NAN;
            s += 3;
            if (s < e && *s == '(') {  // nan(chars)
                const char* q = s + 1;
                while (q < e && (std::isalnum(static_cast<unsigned char>(*q)) || *q == '_')) ++q;
                if (q < e && *q == ')') s = q + 1;
            }
            return s;
        }
        return nullptr;
    }
    std::chars_format fmt = std::chars_format::general;
    if (c == '0' && s + 1 < e && (s[1] == 'x' || s[1] == 'X')) {
        fmt = std::chars_format::hex;
        s += 2;
    }
    double x = 0;
    auto r = std::from_chars(s, e, x, fmt);
    if (r.ptr == s) return nullptr;
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow gives infinity, underflow zero, as strtod does.
        // from_chars leaves x unset here; the exponent's sign decides.
        const char* q = s;
        while (q < r.ptr && *q != 'e' && *q != 'E' && *q != 'p' && *q != 'P') ++q;
        bool tiny = q + 1 < r.ptr && q[1] == '-';
        x = tiny ? 0.0 : INFINITY;
    } else if (r.ec != std::errc()) {
        return nullptr;
    }
    v = neg ? -x : x;
    return r.ptr;
}

}  // namespace narvel::nlread

#endif
