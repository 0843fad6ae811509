// write_sol, write_sol_ex: the AMPL solution file stub.sol, text or binary.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "record_status.h"

namespace {

// Writes a solver's message, dual and primal values, and optional suffixes to the solution file
// AMPL reads back, as text or as length-framed binary records to match the format of the problem
// read. The public entry points lead to write_solution, which checks its input first, then builds
// the whole file in one string through the small put and record helpers, and opens the file last.
// A refused input or failed allocation therefore leaves an existing solution file untouched.
// Failures return 1 and, given a non-null asl, leave a status and message on it; success returns
// 0.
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
    // Blank lines inside the message become a single space because a truly empty line marks its
    // end: "a\n\nb\n" is written as "a\n \nb\n\n", and an empty message as just "\n".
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

// The bytes go out in the machine's own order and in the width of T, so callers name int32_t or
// double explicitly where the argument's type could differ from the file's.
template <class T>
void put_raw(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// Binary: one Fortran-style record, length before and after.
void record(std::string& out, const std::string& data) {
    // The length counts only the data, not the two 4-byte marks: "binary" takes 4 + 6 + 4 = 14
    // bytes, and an empty record is two zero lengths.
    int32_t n = static_cast<int32_t>(data.size());
    put_raw(out, n);
    out += data;
    put_raw(out, n);
}

// Returns the text for the first NaN or infinity and puts its index in at; returns null, leaving
// at alone, when the values are all finite or n is 0.
const char* find_non_finite(const real* a, int n, int& at) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(a[i])) {
            at = i;
            return std::isnan(a[i]) ? "NaN" : a[i] > 0 ? "Infinity" : "-Infinity";
        }
    return nullptr;
}

const char* const kItems[] = {"variables", "constraints", "objectives", "the problem"};

// The low bits of kind pick the item type, in the same order as kItems; a suffix on the problem
// itself has exactly one value.
int items_of(const ASL* asl, int kind) {
    const int n[] = {asl->n_var, asl->n_con, asl->n_obj, 1};
    return n[kind & ASL_Sufkind_mask];
}

// Why the extras cannot be written, or an empty string.
std::string check_extras(const ASL* asl, const SolExtras& ex) {
    // With no objectives, 0 is still accepted, so the default objective number passes for a pure
    // feasibility problem.
    const int last_obj = asl->n_obj > 0 ? asl->n_obj - 1 : 0;
    if (ex.objno < -1 || ex.objno > last_obj)
        return "objective number " + std::to_string(ex.objno) + " out of range (-1.." + std::to_string(last_obj) + ")";
    if (ex.solve_result_num < -1)
        return "solve result number " + std::to_string(ex.solve_result_num) + " is below -1";
    if (ex.nsuffixes < 0 || (ex.nsuffixes > 0 && !ex.suffixes))
        return "no suffix list for " + std::to_string(ex.nsuffixes) + " suffixes";
    for (int k = 0; k < ex.nsuffixes; ++k) {
        const SolSuffix& s = ex.suffixes[k];
        // The name is checked before it is copied into a std::string below, and the kind before it
        // indexes kItems, so keep this order.
        if (!sol_suffix_name_ok(s.name)) return "suffix " + std::to_string(k) + ": the name must be one word";
        std::string which = "suffix " + std::string(s.name);
        if (s.kind < 0 || s.kind > (ASL_Sufkind_mask | ASL_Sufkind_real))
            return which + ": kind " + std::to_string(s.kind) + " is not in 0..7";
        which += std::string(" on ") + kItems[s.kind & ASL_Sufkind_mask];
        const bool is_real = s.kind & ASL_Sufkind_real;
        if (is_real ? !s.rvalues : !s.ivalues)
            return which + (is_real ? ": no real values" : ": no integer values");
        // Two suffixes clash when name and item type match, even if one is integer and the other
        // real; the same name on variables and on constraints is fine.
        for (int j = 0; j < k; ++j)
            if ((ex.suffixes[j].kind & ASL_Sufkind_mask) == (s.kind & ASL_Sufkind_mask) &&
                std::strcmp(ex.suffixes[j].name, s.name) == 0)
                return which + ": given twice";
        int at = 0;
        const char* what = is_real ? find_non_finite(s.rvalues, items_of(asl, s.kind), at) : nullptr;
        if (what) return which + ": value [" + std::to_string(at) + "] is " + what;
    }
    return std::string();
}

// Must use the same nonzero test as the loops in put_extras, since this count goes into the header
// ahead of the entries.
int nonzeros(const ASL* asl, const SolSuffix& s) {
    const int n = items_of(asl, s.kind);
    int nz = 0;
    for (int i = 0; i < n; ++i) nz += (s.kind & ASL_Sufkind_real) ? s.rvalues[i] != 0 : s.ivalues[i] != 0;
    return nz;
}

// The objno line (or record) and the suffix sections, after the primals.
void put_extras(std::string& out, const ASL* asl, const SolExtras& ex, bool binary) {
    const bool wanted = asl->flags & 1;  // AMPL asks for the solve result and suffixes
    std::vector<int> nz(size_t(ex.nsuffixes), 0);
    bool any = false;
    // The |= does not short-circuit, so each suffix gets its count even after any has become true.
    if (wanted)
        for (int k = 0; k < ex.nsuffixes; ++k) any |= (nz[size_t(k)] = nonzeros(asl, ex.suffixes[k])) > 0;
    // Suffixes need the result code before them even when it is unset: objno 0, result -1 and one
    // nonzero suffix value give the line "objno 0 -1". A nonzero objno alone is written without
    // the code when AMPL did not ask for results.
    const bool code = wanted && (ex.objno != 0 || ex.solve_result_num != -1 || any);
    if (code || ex.objno != 0) {
        if (binary) {
            std::string r;
            put_raw<int32_t>(r, ex.objno);
            if (code) put_raw<int32_t>(r, ex.solve_result_num);
            record(out, r);
        } else {
            out += "objno " + std::to_string(ex.objno);
            if (code) out += ' ' + std::to_string(ex.solve_result_num);
            out += '\n';
        }
    }
    for (int k = 0; k < ex.nsuffixes && any; ++k) {
        const SolSuffix& s = ex.suffixes[k];
        const int n = items_of(asl, s.kind), count = nz[size_t(k)];
        // A suffix whose values are all zero is left out, as are single zero entries below.
        if (count == 0) continue;
        const bool is_real = s.kind & ASL_Sufkind_real;
        // Both lengths include one byte past the text: the terminating NUL in binary, the line end
        // in text. A name "abc" counts as 4; a missing table counts as 0.
        const size_t name_len = std::strlen(s.name) + 1, table_len = s.table ? std::strlen(s.table) + 1 : 0;
        if (binary) {
            std::string r = "\nSuffix\n";
            for (int32_t v : {int32_t(s.kind), int32_t(count), int32_t(name_len), int32_t(table_len)}) put_raw(r, v);
            r.append(s.name, name_len);
            if (s.table) r.append(s.table, table_len);
            for (int i = 0; i < n; ++i) {
                if (is_real ? s.rvalues[i] == 0 : s.ivalues[i] == 0) continue;
                put_raw<int32_t>(r, i);
                if (is_real)
                    put_raw<double>(r, s.rvalues[i]);
                else
                    put_raw<int32_t>(r, s.ivalues[i]);
            }
            record(out, r);
        } else {
            // A table ends with the writer's own line end; the count of its
            // lines includes the empty one that follows a final newline.
            size_t table_lines = s.table ? 1 + size_t(std::count(s.table, s.table + table_len - 1, '\n')) : 0;
            out += "suffix " + std::to_string(s.kind) + ' ' + std::to_string(count) + ' ' + std::to_string(name_len) +
                   ' ' + std::to_string(table_len) + ' ' + std::to_string(table_lines) + '\n';
            out += s.name;
            out += '\n';
            if (s.table) {
                out += s.table;
                out += '\n';
            }
            for (int i = 0; i < n; ++i) {
                if (is_real ? s.rvalues[i] == 0 : s.ivalues[i] == 0) continue;
                out += std::to_string(i);
                out += ' ';
                if (is_real)
                    put_num(out, s.rvalues[i]);
                else
                    put_line(out, s.ivalues[i]);
            }
        }
    }
}

int write_solution(ASL* asl, const char* msg, real* x, real* y, const SolExtras* extras) {
    // Without an asl there is nowhere to record a status, so only the return value tells.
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
    if (extras) {
        std::string why = check_extras(asl, *extras);
        if (!why.empty()) {
            narvel::set_status(asl, ASL_cannot_write, "can't write " + sol + ": " + why);
            return 1;
        }
    }

    const int k = asl->ampl_options[0];
    // When this holds, the option count is written 2 higher than the k options that follow, and
    // ampl_vbtol comes after the four sizes: k = 3 is written as 5.
    const bool vbtol = k >= 2 && asl->ampl_options[2] == 3;
    // A null y or x is written as a count of 0 beside the full n_con or n_var, which shows that
    // the values were not given.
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
        // An empty message gets no record of its own, because the empty record that follows is
        // what ends the message.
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
        // Written even when there are no duals, as the primal record is below, so the position of
        // each record stays fixed.
        record(out, r);
        r.clear();
        for (int i = 0; i < np; ++i) put_raw<double>(r, x[i]);
        record(out, r);
    }
    if (extras) put_extras(out, asl, *extras, binary);

    FILE* f = std::fopen(sol.c_str(), binary ? "wb" : "w");
    if (!f) {
        narvel::set_status(asl, ASL_cannot_write, "can't open " + sol + ": " + std::strerror(errno));
        return 1;
    }
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // Saved now because fclose may overwrite errno.
    int err = errno;
    // Buffered data may reach the disk only here, so a full disk can first show up as a failed
    // close. The file is closed either way, and an earlier write error keeps its own errno.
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

}  // namespace

bool sol_suffix_name_ok(const char* name) {
    if (!name || !*name) return false;
    // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from turning negative and being
    // rejected as control characters where char is signed.
    for (; *name; ++name)
        if (static_cast<unsigned char>(*name) <= ' ' || *name == 0x7f) return false;
    return true;
}

// Without extras the objective number is 0, no solve result is set and no
// suffix is returned: the objno line (or record) is not written.
int write_sol(ASL* asl, const char* msg, real* x, real* y, Option_Info*) {
    return write_sol_ex(asl, msg, x, y, nullptr);
}

int write_sol_ex(ASL* asl, const char* msg, real* x, real* y, const SolExtras* extras) {
    try {
        return write_solution(asl, msg, x, y, extras);
    } catch (const std::bad_alloc&) {
        // Using asl here is valid because a null one returns before anything is allocated.
        asl->status = ASL_cannot_write;
        asl->errmsg = "write_sol: out of memory";  // nothing more to allocate
        return 1;
    }
}
