// A streaming .nl writer, text or binary: the header, then body lines built
// from keys, integers and reals. Header-only so that the generator, the
// benchmarks and the tests share it without a library of their own.
#ifndef NARVEL_NLGEN_NLWRITER_H
#define NARVEL_NLGEN_NLWRITER_H

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "opcodes.h"

namespace nlgen {

struct Header {
    int n_var = 0, n_con = 0, n_obj = 1, nranges = 0, n_eqn = 0, n_lcon = 0;
    int nlc = 0, nlo = 0, ncc_lin = 0, ncc_nl = 0, ndcc = 0, nzlb = 0;
    int nlvc = 0, nlvo = 0, nlvb = 0;
    long nzc = 0, nzo = 0;
    int comb = 0, comc = 0, como = 0, comc1 = 0, como1 = 0;
};

// One bound line of an r or b segment. Code 5 (complementarity, r only):
// a = which bounds of the variable are finite (1 lower, 2 upper), b = the
// 1-based complementing variable.
struct Bound {
    int code = 3;
    double a = 0, b = 0;
};

class NlWriter {
public:
    NlWriter(std::FILE* f, bool binary) : f_(f), binary_(binary), buf_(new char[kFlush + kSlack]) {}
    ~NlWriter() { flush(); }
    NlWriter(const NlWriter&) = delete;
    NlWriter& operator=(const NlWriter&) = delete;

    bool binary() const { return binary_; }
    bool ok() const { return ok_; }

    void header(const Header& h, const char* name) {
        char line[256];
        bool cc = h.ncc_lin + h.ncc_nl > 0;
        text(line, std::snprintf(line, sizeof line, "%c3 1 1 0\t# problem %s\n", binary_ ? 'b' : 'g', name));
        text(line, std::snprintf(line, sizeof line, " %d %d %d %d %d %d\t# vars, constraints, objectives, ranges, eqns, lcons\n",
                                 h.n_var, h.n_con, h.n_obj, h.nranges, h.n_eqn, h.n_lcon));
        if (cc)
            text(line, std::snprintf(line, sizeof line, " %d %d %d %d %d %d\t# nonlinear constraints, objectives; ccons: lin, nonlin, nd, nzlb\n",
                                     h.nlc, h.nlo, h.ncc_lin, h.ncc_nl, h.ndcc, h.nzlb));
        else
            text(line, std::snprintf(line, sizeof line, " %d %d\t# nonlinear constraints, objectives\n", h.nlc, h.nlo));
        text(line, std::snprintf(line, sizeof line, " 0 0\t# network constraints: nonlinear, linear\n"));
        text(line, std::snprintf(line, sizeof line, " %d %d %d\t# nonlinear vars in constraints, objectives, both\n",
                                 h.nlvc, h.nlvo, h.nlvb));
        text(line, std::snprintf(line, sizeof line, " 0 0 %d 1\t# linear network variables; functions; arith, flags\n",
                                 binary_ ? native_arith() : 0));
        text(line, std::snprintf(line, sizeof line, " 0 0 0 0 0\t# discrete variables: binary, integer, nonlinear (b,c,o)\n"));
        text(line, std::snprintf(line, sizeof line, " %ld %ld\t# nonzeros in Jacobian, gradients\n", h.nzc, h.nzo));
        text(line, std::snprintf(line, sizeof line, " 0 0\t# max name lengths: constraints, variables\n"));
        text(line, std::snprintf(line, sizeof line, " %d %d %d %d %d\t# common exprs: b,c,o,c1,o1\n",
                                 h.comb, h.comc, h.como, h.comc1, h.como1));
    }

    // A segment or node line: key letter and integer fields ("C3", "J0 4", "V12 2 1", "o54").
    void line(char key, long a) {
        put(key);
        field(a, true);
        eol();
    }
    void line(char key, long a, long b) {
        put(key);
        field(a, true);
        field(b, false);
        eol();
    }
    void line(char key, long a, long b, long c) {
        put(key);
        field(a, true);
        field(b, false);
        field(c, false);
        eol();
    }
    void key(char k) {  // "r", "b"
        put(k);
        eol();
    }
    // Expression nodes.
    void op(int32_t code) { line('o', code); }
    void var(long j) { line('v', j); }
    void num(double v) {
        put('n');
        rfield(v, true);
        eol();
    }
    // The operand count line of an n-ary operator, or one k entry.
    void count(long n) {
        field(n, true);
        eol();
    }
    // Start of a sum of k operands in AMPL's forms: sum for three or more,
    // add for two, nothing for one; an empty sum is the number 0.
    void sum(long k) {
        if (k >= 3) {
            op(narvel::op::sum);
            count(k);
        } else if (k == 2) {
            op(narvel::op::add);
        } else if (k == 0) {
            num(0);
        }
    }
    // "index value" lines of J, G, V, x and d segments.
    void term(long index, double value) {
        field(index, true);
        rfield(value, false);
        eol();
    }
    void bound(const Bound& b) {
        if (binary_)
            put(static_cast<char>('0' + b.code));
        else
            put(static_cast<char>('0' + b.code));
        switch (b.code) {
        case 0:
            rfield(b.a, false);
            rfield(b.b, false);
            break;
        case 1:
        case 2:
        case 4:
            rfield(b.a, false);
            break;
        case 5:
            field(static_cast<long>(b.a), false);
            field(static_cast<long>(b.b), false);
            break;
        default:
            break;
        }
        eol();
    }

    void flush() {
        if (len_ > 0) {
            if (std::fwrite(buf_.get(), 1, len_, f_) != len_) ok_ = false;
            len_ = 0;
        }
    }

    static int native_arith() {
        const uint16_t one = 1;
        unsigned char b;
        std::memcpy(&b, &one, 1);
        return b ? 1 : 2;
    }

private:
    // Every line is far shorter than kSlack; the buffer is flushed at line ends.
    static constexpr size_t kFlush = 1 << 20;
    static constexpr size_t kSlack = 1024;

    void append(const void* p, size_t n) {
        std::memcpy(buf_.get() + len_, p, n);
        len_ += n;
    }
    void text(const char* s, int n) {
        if (n > 0) append(s, static_cast<size_t>(n));
        if (len_ >= kFlush) flush();
    }
    void put(char c) { buf_[len_++] = c; }
    void field(long v, bool first) {
        if (binary_) {
            int32_t i = static_cast<int32_t>(v);
            append(&i, 4);
            return;
        }
        if (!first) put(' ');
        char s[24];
        auto r = std::to_chars(s, s + sizeof s, v);
        append(s, static_cast<size_t>(r.ptr - s));
    }
    void rfield(double v, bool first) {
        if (binary_) {
            append(&v, 8);
            return;
        }
        if (!first) put(' ');
        char s[32];
        auto r = std::to_chars(s, s + sizeof s, v);
        append(s, static_cast<size_t>(r.ptr - s));
    }
    void eol() {
        if (!binary_) put('\n');
        if (len_ >= kFlush) flush();
    }

    std::FILE* f_;
    bool binary_;
    bool ok_ = true;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
};

}  // namespace nlgen

#endif
