// write_sol: the AMPL solution file stub.sol, text or binary.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "record_status.h"

namespace {

void put_num(std::string& out, double v) {
    char b[32];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
    out += '\n';
}

void put_line(std::string& out, long long v) {
    out += std::to_string(v);
    out += '\n';
}

// Text: the message without its trailing line ends, an empty line written
// as one blank, then the empty line that ends the message.
void text_message(std::string& out, const char* msg) {
    size_t n = std::strlen(msg);
    while (n > 0 && msg[n - 1] == '\n') --n;
    size_t i = 0;
    while (i < n) {
        const void* nl = std::memchr(msg + i, '\n', n - i);
        size_t e = nl ? static_cast<size_t>(static_cast<const char*>(nl) - msg) : n;
        if (e == i)
            out += ' ';
        else
            out.append(msg + i, e - i);
        out += '\n';
        i = e + 1;
    }
    out += '\n';
}

template <class T>
void put_raw(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// Binary: one Fortran-style record, length before and after.
void record(std::string& out, const std::string& data) {
    int32_t n = static_cast<int32_t>(data.size());
    put_raw(out, n);
    out += data;
    put_raw(out, n);
}

const char* find_non_finite(const real* a, int n, int& at) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) {
            at = i;
            return std::isnan(a[i]) ? "NaN" : a[i] > 0 ? "Infinity" : "-Infinity";
        }
    return nullptr;
}

}  // namespace

int write_sol(ASL* asl, const char* msg, real* x, real* y, Option_Info*) {
    if (!asl) return 1;
    if (!asl->filename || !asl->stub_end) {
        narvel::set_status(asl, ASL_cannot_write, "write_sol: no problem has been read");
        return 1;
    }
    narvel::clear_status(asl);
    std::string sol(asl->filename, asl->stub_end);
    sol += ".sol";
    if (!msg) msg = "";
    const int n_con = asl->n_con, n_var = asl->n_var;

    // AMPL cannot read a non-finite number back: refuse before touching the file.
    int at = 0;
    const char* what = nullptr;
    if (y && (what = find_non_finite(y, n_con, at))) {
        narvel::set_status(asl, ASL_cannot_write,
                  "can't write " + sol + ": dual value y[" + std::to_string(at) + "] is " + what);
        return 1;
    }
    if (x && (what = find_non_finite(x, n_var, at))) {
        narvel::set_status(asl, ASL_cannot_write,
                  "can't write " + sol + ": primal value x[" + std::to_string(at) + "] is " + what);
        return 1;
    }

    const int k = asl->ampl_options[0];
    const bool vbtol = k >= 2 && asl->ampl_options[2] == 3;
    const int nd = y ? n_con : 0, np = x ? n_var : 0;
    const bool binary = asl->binary_nl == 1;
    std::string out;
    if (!binary) {
        text_message(out, msg);
        if (k > 0) {
            out += "Options\n";
            put_line(out, vbtol ? k + 2 : k);
            for (int i = 1; i <= k; ++i) put_line(out, asl->ampl_options[i]);
            put_line(out, n_con);
            put_line(out, nd);
            put_line(out, n_var);
            put_line(out, np);
            if (vbtol) put_num(out, asl->ampl_vbtol);
        }
        for (int i = 0; i < nd; ++i) put_num(out, y[i]);
        for (int i = 0; i < np; ++i) put_num(out, x[i]);
    } else {
        record(out, "binary");
        if (*msg) record(out, msg);
        record(out, std::string());
        std::string r;
        if (k > 0) {
            r = "Options";
            put_raw<int32_t>(r, vbtol ? k + 2 : k);
            for (int i = 1; i <= k; ++i) put_raw<int32_t>(r, asl->ampl_options[i]);
            put_raw<int32_t>(r, n_con);
            put_raw<int32_t>(r, nd);
            put_raw<int32_t>(r, n_var);
            put_raw<int32_t>(r, np);
            if (vbtol) put_raw<double>(r, asl->ampl_vbtol);
            record(out, r);
        }
        r.clear();
        for (int i = 0; i < nd; ++i) put_raw<double>(r, y[i]);
        record(out, r);
        r.clear();
        for (int i = 0; i < np; ++i) put_raw<double>(r, x[i]);
        record(out, r);
    }
    // No solve result code is ever set here, the objective number is 0 and
    // no suffix is returned: the objno line (or record) is not written.

    FILE* f = std::fopen(sol.c_str(), binary ? "wb" : "w");
    if (!f) {
        narvel::set_status(asl, ASL_cannot_write, "can't open " + sol + ": " + std::strerror(errno));
        return 1;
    }
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        narvel::set_status(asl, ASL_cannot_write, "can't write " + sol + ": " + std::strerror(err));
        return 1;
    }
    std::printf("%s\n", msg);
    return 0;
}
