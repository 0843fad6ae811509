// jac0dim: find and open the .nl file, read its ten header lines.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "nl_read_error.h"
#include "read_num.h"
#include "record_status.h"

using narvel::nlread::place_words;
using narvel::nlread::ReadError;

namespace {

// Opens a problem file, turns its header into counts in the ASL record, and hands back the stream
// placed at the body. Control runs from jac0dim through reset_header and read_header to
// body_can_hold; a failure in the last two travels back in a ReadError, which jac0dim turns into
// the record's status before closing the file. The header lines must be taken in order, because
// later ones are checked against counts stored by earlier ones. filename and stub_end are set
// last, so until a header is accepted the name lookups in names.cpp find them null and return
// null.
constexpr int kHeaderLines = 10;

// Header lines are short (fields and a comment); anything far longer is not
// a header, and reading it whole could take all memory (a device, a huge
// file without line ends).
constexpr size_t kMaxHeaderLine = 1 << 16;

enum LineRead { line_eof, line_ok, line_too_long };

// Reads one header line (without its line end) from f. line_eof at end of
// file before any byte of the line.
LineRead get_line(FILE* f, std::string& line) {
    // The caller reuses one string for the whole header, so the previous line has to go first.
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (c == '\n') return line_ok;
        // Tested before the byte is added, so a line of exactly kMaxHeaderLine bytes followed by a
        // line end still passes.
        if (line.size() == kMaxHeaderLine) return line_too_long;
        line.push_back(static_cast<char>(c));
    }
    // A last line without a line end still counts as a line. An empty line in mid-file has already
    // returned line_ok above, so line_eof really means that nothing was left.
    return line.empty() ? line_eof : line_ok;
}

// A cursor over one header line. p moves forward past what was read, so successive calls continue
// where the last one stopped; it points into the caller's string, which must not change meanwhile.
struct HeaderLine {
    const char* p;
    const char* e;
    std::string* too_big;  // set to an integer that does not fit in 64 bits

    // Skips blanks, then looks ahead without consuming the number. A minus sign counts only with a
    // digit behind it, so the trailing comment ends the list of integers.
    bool number_next() {
        p = narvel::nlread::skip_blanks(p, e);
        if (p >= e) return false;
        const char* q = (*p == '-') ? p + 1 : p;
        return q < e && *q >= '0' && *q <= '9';
    }
    // Reads up to n integers; returns how many were there.
    int ints(long long* out, int n) {
        int got = 0;
        while (got < n && number_next()) {
            const char* q = narvel::nlread::scan_int(p, e, out[got]);
            if (!q) {
                // Keeps the whole token, up to the next blank, so that the message can quote it; p
                // stays at its start.
                const char* t = p;
                while (t < e && *t != ' ' && *t != '\t') ++t;
                too_big->assign(p, t);
                break;
            }
            p = q;
            ++got;
        }
        return got;
    }
};

bool fits_int(long long v) { return v >= INT_MIN && v <= INT_MAX; }

// This machine's arith code: 1 IEEE little-endian, 2 IEEE big-endian.
int native_arith() {
    // On a little-endian machine the byte at the lowest address of the value 1 is 1, on a
    // big-endian one it is 0.
    const unsigned one = 1;
    return *reinterpret_cast<const unsigned char*>(&one) == 1 ? 1 : 2;
}

// Parses the header into the record; on failure returns the reason.
bool read_header(FILE* f, ASL* asl, ReadError& why) {
    std::string line, too_big;
    long long v[10];
    auto bad = [&](int ln, const std::string& what) {
        // An oversized integer cuts the list short, so the caller's complaint about missing
        // integers would mislead; the recorded token takes its place.
        why = ReadError{ASL_place_line, ln, too_big.empty() ? what : "count " + too_big + " is too large"};
        return false;
    };
    // With got 1, want 3 and exact false this gives "found 1 integer, wanted at least 3".
    auto count_msg = [](int got, int want, bool exact) {
        return "found " + std::to_string(got) + " integer" + (got == 1 ? "" : "s") +
               ", wanted " + (exact ? "" : "at least ") + std::to_string(want);
    };
    for (int ln = 1; ln <= kHeaderLines; ++ln) {
        LineRead got_line = get_line(f, line);
        if (got_line == line_eof) return bad(ln, "file ends inside the header");
        if (got_line == line_too_long)
            return bad(ln, "longer than " + std::to_string(kMaxHeaderLine) + " bytes: not an .nl header line");
        // Lets a file with CRLF line ends parse like one with plain LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        HeaderLine h{line.data(), line.data() + line.size(), &too_big};
        int got = 0;
        switch (ln) {
        case 1: {
            char c = line.empty() ? '\0' : line[0];
            if (c == 'g' || c == 'G') {
                asl->binary_nl = 0;
            } else if (c == 'b' || c == 'B') {
                asl->binary_nl = 1;
            } else if (c == 'h' || c == 'H' || c == 'z' || c == 'Z') {
                return bad(ln, std::string("unsupported binary variant '") + c + "'");
            } else {
                return bad(ln, "not an .nl file (expected 'g' or 'b' at the start)");
            }
            // Steps over the format letter. For "g3 1 1 0", k becomes 3 and the words 1, 1, 0 go
            // to ampl_options[1] to [3], with the 3 itself in ampl_options[0]. A bare "g" leaves k
            // at 0.
            h.p += 1;
            long long k = 0;
            if (h.ints(&k, 1) == 1) {
                // This bound must come before the next read, since k limits how much is written to
                // v and ampl_options.
                if (k < 0 || k > 9) return bad(ln, "option count " + std::to_string(k) + " is not in 0..9");
                got = h.ints(v, static_cast<int>(k));
                if (got < k) return bad(ln, "found " + std::to_string(got) + " option words, wanted " + std::to_string(k));
                for (int i = 0; i < k; ++i) {
                    if (!fits_int(v[i])) return bad(ln, "option word out of range");
                    asl->ampl_options[i + 1] = static_cast<int>(v[i]);
                }
            }
            asl->ampl_options[0] = static_cast<int>(k);
            // Only a second option word of 3 announces a real number after the words on the same
            // line.
            if (k >= 2 && asl->ampl_options[2] == 3) {
                h.p = narvel::nlread::skip_blanks(h.p, h.e);
                double t = 0;
                const char* q = narvel::nlread::scan_real(h.p, h.e, t);
                if (!q) return bad(ln, "missing vbtol after the option words");
                asl->ampl_vbtol = t;
            }
            break;
        }
        case 2:
            got = h.ints(v, 6);
            if (got < 3) return bad(ln, count_msg(got, 3, false));
            asl->n_var = int(v[0]);
            asl->n_con = int(v[1]);
            asl->n_obj = int(v[2]);
            asl->nranges = got > 3 ? int(v[3]) : 0;
            // -1 stands for a count that was not given, which is why the check below lets this one
            // field be -1.
            asl->n_eqn = got > 4 ? int(v[4]) : -1;
            asl->n_lcon = got > 5 ? int(v[5]) : 0;
            for (int i = 0; i < got; ++i)
                if (!fits_int(v[i]) || v[i] < (i == 4 ? -1 : 0)) return bad(ln, "negative or oversized count");
            if (asl->n_var < 1) return bad(ln, "the problem has no variables");
            // Added in 64 bits, as the sum of three large ints could overflow an int.
            if (static_cast<long long>(asl->n_con) + asl->n_obj + asl->n_lcon == 0)
                return bad(ln, "the problem has no constraints and no objectives");
            break;
        case 3: {
            got = h.ints(v, 6);
            if (got < 2) return bad(ln, count_msg(got, 2, false));
            for (int i = 0; i < got; ++i)
                if (!fits_int(v[i]) || v[i] < 0) return bad(ln, "negative or oversized count");
            asl->nlc = int(v[0]);
            asl->nlo = int(v[1]);
            // The third and fourth integers are added for n_cc, while nlcc keeps the fourth alone.
            // For "4 1 2 1", n_cc is 3 and nlcc is 1; ndcc and nzlb become -1, as there are
            // complementarity conditions but no figures for them. Without such conditions they
            // default to 0.
            long long lin = got > 2 ? v[2] : 0, nl = got > 3 ? v[3] : 0;
            asl->n_cc = int(lin + nl);
            asl->nlcc = int(nl);
            bool cc = lin + nl > 0;
            asl->ndcc = got > 4 ? int(v[4]) : (cc ? -1 : 0);
            asl->nzlb = got > 5 ? int(v[5]) : (cc ? -1 : 0);
            if (asl->nlc > asl->n_con) return bad(ln, "more nonlinear constraints than constraints");
            if (asl->nlo > asl->n_obj) return bad(ln, "more nonlinear objectives than objectives");
            // Uses the 64-bit sum rather than n_cc, because two valid ints may add up to more than
            // an int holds.
            if (lin + nl > asl->n_con) return bad(ln, "more complementarity conditions than constraints");
            if (nl > asl->nlc) return bad(ln, "more nonlinear complementarity conditions than nonlinear constraints");
            break;
        }
        case 4:
            got = h.ints(v, 2);
            if (got < 2) return bad(ln, count_msg(got, 2, true));
            asl->nlnc = int(v[0]);
            asl->lnc = int(v[1]);
            break;
        case 5:
            got = h.ints(v, 3);
            if (got < 2) return bad(ln, count_msg(got, 2, false));
            asl->nlvc = int(v[0]);
            asl->nlvo = int(v[1]);
            asl->nlvb = got > 2 ? int(v[2]) : -1;  // very old files omit it
            for (int i = 0; i < got; ++i)
                if (!fits_int(v[i]) || v[i] < 0 || v[i] > asl->n_var) return bad(ln, "nonlinear variable count out of range");
            break;
        case 6:
            got = h.ints(v, 4);
            if (got < 2) return bad(ln, count_msg(got, 2, false));
            asl->nwv = int(v[0]);
            asl->nfunc = int(v[1]);
            // 0 means the file names no arithmetic, and the byte order test after the loop is then
            // skipped.
            asl->arith = got > 2 ? int(v[2]) : 0;
            asl->flags = got > 3 ? int(v[3]) : 0;
            break;
        case 7: {
            int want = asl->nlvb < 0 ? 2 : 5;
            got = h.ints(v, 5);
            if (got < want) return bad(ln, count_msg(got, want, true));
            int* dst[5] = {&asl->nbv, &asl->niv, &asl->nlvbi, &asl->nlvci, &asl->nlvoi};
            for (int i = 0; i < 5; ++i) *dst[i] = i < got ? int(v[i]) : 0;
            break;
        }
        case 8:
            got = h.ints(v, 2);
            if (got < 2) return bad(ln, count_msg(got, 2, true));
            asl->nzc = int(v[0]);
            asl->nzo = int(v[1]);
            break;
        case 9:
            got = h.ints(v, 2);
            if (got < 2) return bad(ln, count_msg(got, 2, true));
            asl->maxrownamelen = int(v[0]);
            asl->maxcolnamelen = int(v[1]);
            break;
        case 10: {
            got = h.ints(v, 5);
            if (got < 5) return bad(ln, count_msg(got, 5, true));
            int* dst[5] = {&asl->comb, &asl->comc, &asl->como, &asl->comc1, &asl->como1};
            long long ncom = 0;
            for (int i = 0; i < 5; ++i) {
                *dst[i] = int(v[i]);
                ncom += v[i];
            }
            // The defined variables and n_var together must fit an int: 2000000000 variables and
            // 200000000 defined ones make 2200000000, above 2147483647, and are refused.
            if (ncom + asl->n_var > INT_MAX) return bad(ln, "too many defined variables");
            break;
        }
        }
        if (ln >= 4) {
            for (int i = 0; i < got; ++i)
                if (!fits_int(v[i]) || v[i] < 0) return bad(ln, "negative or oversized count");
        }
    }
    int own = native_arith();
    if (asl->arith != 0 && asl->arith != own) {
        // Codes 1 and 2 add up to 3, so 3 - own is the opposite byte order.
        if (asl->arith != 3 - own)
            return bad(6, "unrecognized binary format (arith " + std::to_string(asl->arith) + ")");
        // 2 marks a binary body in the other byte order; a text file stays at 0, as byte order
        // does not matter to it.
        if (asl->binary_nl) asl->binary_nl = 2;
    }
    return true;
}

// Every variable and constraint has a bound line, every objective, logical
// constraint, imported function and defined variable its own segment, every
// Jacobian entry its own line: at least one byte each. A header that claims
// more than the rest of the file can hold is refused here, before anyone
// allocates by its counts. A file whose size is unknown (a pipe) is not tested.
bool body_can_hold(FILE* f, ASL* asl, ReadError& why) {
    // Remembers where the body starts. ftell fails on a pipe, which gives the untested case.
    long pos = std::ftell(f);
    if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) return true;
    long end = std::ftell(f);
    // The caller goes on reading from this stream, so failing to return to the body is an error,
    // unlike failing to find the size.
    if (std::fseek(f, pos, SEEK_SET) != 0) {
        why = ReadError{ASL_place_none, 0, "cannot seek back to the end of the header"};
        return false;
    }
    // Also covers a failed second ftell, which returns -1.
    if (end < pos) return true;
    struct Count {
        int line;
        const char* name;
        int value;
    };
    // The values are not negative here, because this runs only after read_header has succeeded.
    // The line numbers let the message point at the header line to blame.
    const Count counts[] = {{2, "n_var", asl->n_var}, {2, "n_con", asl->n_con},   {2, "n_obj", asl->n_obj},
                            {2, "n_lcon", asl->n_lcon}, {6, "nfunc", asl->nfunc}, {8, "nzc", asl->nzc},
                            {10, "comb", asl->comb},    {10, "comc", asl->comc},  {10, "como", asl->como},
                            {10, "comc1", asl->comc1},  {10, "como1", asl->como1}};
    long long need = 0;
    const Count* largest = &counts[0];
    for (const Count& c : counts) {
        need += c.value;
        // On a tie the earlier entry stays.
        if (c.value > largest->value) largest = &c;
    }
    long long have = end - pos;
    if (need <= have) return true;
    why = ReadError{ASL_place_line, largest->line,
                    std::string(largest->name) + " " + std::to_string(largest->value) +
                        " is too large for the file (the header's counts need at least " + std::to_string(need) +
                        " bytes after the header, the file has " + std::to_string(have) + ")"};
    return false;
}

// A record may be used for more than one file, and optional fields or an early failure must not
// leave counts of the previous problem behind.
void reset_header(ASL* asl) {
    int* counts[] = {&asl->n_var, &asl->n_con, &asl->n_obj, &asl->n_lcon, &asl->nranges,
                     &asl->nlc, &asl->nlo, &asl->n_cc, &asl->nlcc, &asl->ndcc, &asl->nzlb,
                     &asl->nlnc, &asl->lnc, &asl->nlvc, &asl->nlvo, &asl->nlvb, &asl->nwv,
                     &asl->nfunc, &asl->arith, &asl->flags, &asl->nbv, &asl->niv, &asl->nlvbi,
                     &asl->nlvci, &asl->nlvoi, &asl->nzc, &asl->nzo, &asl->maxrownamelen,
                     &asl->maxcolnamelen, &asl->comb, &asl->comc, &asl->como, &asl->comc1,
                     &asl->como1, &asl->binary_nl};
    for (int* c : counts) *c = 0;
    asl->n_eqn = -1;
    std::memset(asl->ampl_options, 0, sizeof asl->ampl_options);
    asl->ampl_vbtol = 0;
    asl->n_prob = 1;
}

}  // namespace

// Returns the open stream just past the header, or null; for a non-null asl the reason is then in
// its status. The stream is closed here on failure, and left open for the caller on success.
FILE* jac0dim(ASL* asl, const char* stub, ftnlen len) {
    if (!asl) return nullptr;
    narvel::clear_status(asl);
    reset_header(asl);
    asl->filename = nullptr;
    asl->stub_end = nullptr;

    std::string name;
    // A negative len means a NUL-terminated stub; otherwise at most len bytes are read, stopping
    // early at a NUL. Trailing blanks are then dropped, as Fortran pads strings with them.
    if (stub) name.assign(stub, len < 0 ? std::strlen(stub) : strnlen(stub, static_cast<size_t>(len)));
    while (!name.empty() && name.back() == ' ') name.pop_back();

    std::string tried = name + ".nl";
    size_t stub_len = name.size();
    FILE* f = std::fopen(tried.c_str(), "rb");
    // Saved at once, since the stat call below may change errno before the message is built.
    int err = errno;
    // The stub may already carry the suffix: "diet.nl" is first tried as "diet.nl.nl", then as it
    // stands, with stub_len 4.
    if (!f && name.size() > 3 && name.compare(name.size() - 3, 3, ".nl") == 0) {
        tried = name;
        stub_len = name.size() - 3;
        f = std::fopen(tried.c_str(), "rb");
        err = errno;
    }
    struct stat st;
    if (!f) {
        if (!name.empty() && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            narvel::set_status(asl, ASL_bad_file, name + " is a directory, not an .nl file");
        else
            narvel::set_status(asl, ASL_cannot_open, "can't open " + tried + ": " + std::strerror(err));
        return nullptr;
    }
    // On some systems fopen can open a directory for reading and only the reads fail, so this
    // gives a clearer message than a broken header would.
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        narvel::set_status(asl, ASL_bad_file, tried + " is a directory, not an .nl file");
        return nullptr;
    }

    ReadError why{};
    // The order matters: the size test uses counts that read_header has checked, and needs the
    // stream to stand just past the header.
    if (!read_header(f, asl, why) || !body_can_hold(f, asl, why)) {
        std::fclose(f);
        const std::string place = why.place != ASL_place_none ? place_words(why.place, why.at) + ": " : "";
        narvel::set_status(asl, ASL_bad_file, tried + ": " + place + why.what, why.place, why.at);
        return nullptr;
    }
    char* fn = static_cast<char*>(M1alloc(asl, tried.size() + 1));
    if (!fn) {
        std::fclose(f);
        narvel::set_status(asl, ASL_bad_file, tried + ": out of memory");
        return nullptr;
    }
    std::memcpy(fn, tried.data(), tried.size());
    asl->filename = fn;
    // Points into the filename block, at its ".nl". names.cpp takes the text from filename to
    // stub_end and appends ".col" or ".row".
    asl->stub_end = fn + stub_len;
    return f;
}
