// A small JSON writer for numbers and arrays: reals with 17 significant
// digits, infinities as Infinity / -Infinity (as the ASL reference files do).
#ifndef NARVEL_NLDUMP_JSON_OUT_H
#define NARVEL_NLDUMP_JSON_OUT_H

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

namespace narvel::json {

// Appends JSON text to a string the caller owns; the array templates write their brackets and
// commas and pass each element to the scalar writers. Commas and braces between object members are
// left to the caller, who writes a key and then its value. Non-finite reals come out as bare
// words, which strict JSON parsers reject.
inline void put_real(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
    } else {
        // Large enough for the longest result, 24 characters, as in -2.2250738585072014e-308.
        char b[32];
        int n = std::snprintf(b, sizeof b, "%.17g", v);
        out.append(b, static_cast<size_t>(n));
    }
}

inline void put_int(std::string& out, long long v) { out += std::to_string(v); }

// "name": (with the quotes; name must need no escaping)
inline void put_key(std::string& out, const char* name) {
    out += '"';
    out += name;
    out += "\": ";
}

inline void put_string(std::string& out, const char* s) {
    out += '"';
    for (; *s; ++s) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for control
        // characters where char is signed.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

template <class T>
void put_real_array(std::string& out, const T* a, size_t n) {
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        put_real(out, static_cast<double>(a[i]));
    }
    out += ']';
}

template <class T>
void put_int_array(std::string& out, const T* a, size_t n) {
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        put_int(out, static_cast<long long>(a[i]));
    }
    out += ']';
}

}  // namespace narvel::json

#endif
