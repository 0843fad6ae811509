// The .sol reader (see sol_reader.h).
#include "sol_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>

namespace solread {

namespace {

// Parses a .sol file held in memory into a Solution, telling the binary form from text by its
// opening bytes. read_sol clears the output, runs TextSol or BinSol, and turns a thrown Fail into
// the returned error string. Both parsers move one position forward through message, options, dual
// values, primal values, and then objno and suffixes, appending straight to the caller's Solution,
// so after an error it holds what was read until then. The sizes must be settled before the
// suffixes, whose indexes are checked against them.
struct Fail {
    std::string msg;
};

// Indexed by the low two bits of a suffix kind, so the order matters.
const char* const kItems[] = {"variable", "constraint", "objective", "problem"};

// The largest option count: nine option words, plus two when vbtol follows.
constexpr int kMaxOptionCount = 11;

// Where the item index of a suffix value may go: variables and constraints
// are counted by the file, objectives are not.
void check_index(const Solution& sol, const Suffix& s, long long i, const std::string& where) {
    const int items = s.kind & 3;
    // A problem suffix has one item, so only index 0 passes; -1 for objectives turns off the upper
    // limit. With three variables, 0 to 2 pass and 3 fails.
    long long n = items == 0 ? sol.n_var : items == 1 ? sol.n_con : items == 3 ? 1 : -1;
    if (i < 0 || (n >= 0 && i >= n))
        throw Fail{where + ": " + kItems[items] + " index " + std::to_string(i) + " out of range" +
                   (n >= 0 ? " (0.." + std::to_string(n - 1) + ")" : "")};
}

// The option words, counted as written: c words, or c - 2 when the second
// is 3 and vbtol follows the counts.
int option_words(int c, int second, bool& vbtol) {
    // A count of 5 with second word 3 means three words and a vbtol; a count of 11 gives nine
    // words with vbtol but stays 11 without it, which the callers then refuse.
    vbtol = c >= 4 && second == 3;
    return vbtol ? c - 2 : c;
}

void check_sizes(Solution& sol, const Sizes* sizes, const std::string& where) {
    // Without a model there is nothing to compare, and the file's own sizes stand.
    if (!sizes) return;
    if (sol.n_con != sizes->n_con || sol.n_var != sizes->n_var)
        throw Fail{where + ": the file is for " + std::to_string(sol.n_con) + " constraints and " +
                   std::to_string(sol.n_var) + " variables, the model has " + std::to_string(sizes->n_con) +
                   " and " + std::to_string(sizes->n_var)};
}

// Fewer values than items are accepted, down to none, but not more. Running this before the values
// are read also bounds the loops that read them.
void check_counts(const Solution& sol, int nd, int np, const std::string& where) {
    if (sol.n_con < 0 || sol.n_var < 0) throw Fail{where + ": negative size"};
    if (nd < 0 || nd > sol.n_con)
        throw Fail{where + ": " + std::to_string(nd) + " dual values for " + std::to_string(sol.n_con) + " constraints"};
    if (np < 0 || np > sol.n_var)
        throw Fail{where + ": " + std::to_string(np) + " primal values for " + std::to_string(sol.n_var) + " variables"};
}

// ---- text

class TextSol {
public:
    // Keeps a view of the bytes and a reference to the result, so both must outlive the parser.
    TextSol(std::string_view s, Solution& sol) : s_(s), sol_(sol) {}

    void run(const Sizes* sizes) {
        message();
        std::string_view l;
        // Only peeks: without an Options block this line is already the first value and must stay
        // unread.
        if (peek(l) && l == "Options") {
            next(l);
            options();
            check_sizes(sol_, sizes, at());
        } else {
            if (!sizes)
                throw Fail{"line " + std::to_string(line_ + 1) + ": no Options block, and the model's sizes were not given"};
            sol_.n_con = sizes->n_con;
            sol_.n_var = sizes->n_var;
            // With no counts in the file, every constraint and every variable must have its value
            // line.
            nd_ = sol_.n_con;
            np_ = sol_.n_var;
        }
        for (int i = 0; i < nd_; ++i) sol_.y.push_back(real_line("dual value"));
        for (int i = 0; i < np_; ++i) sol_.x.push_back(real_line("primal value"));
        tail();
    }

private:
    // line_ counts the lines already taken, so this names the last one read; errors about a line
    // still to come use line_ + 1.
    std::string at() const { return "line " + std::to_string(line_); }

    // Gives the next line without taking it, less its line end and a carriage return before that.
    // A final newline does not produce an extra empty line: after "a\n" the position is at the end
    // and the result is false.
    bool peek(std::string_view& l) const {
        if (pos_ >= s_.size()) return false;
        size_t e = s_.find('\n', pos_);
        l = s_.substr(pos_, (e == std::string_view::npos ? s_.size() : e) - pos_);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return true;
    }
    bool next(std::string_view& l) {
        if (!peek(l)) return false;
        size_t e = s_.find('\n', pos_);
        pos_ = e == std::string_view::npos ? s_.size() : e + 1;
        ++line_;
        return true;
    }
    // For lines that must be there: the end of the file becomes an error naming what was expected.
    std::string_view need(const char* what) {
        std::string_view l;
        if (!next(l)) throw Fail{"line " + std::to_string(line_ + 1) + ": the file ends before the " + what};
        return l;
    }

    static std::string_view trim(std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    }
    // The blank-separated fields of a line.
    static std::vector<std::string_view> fields(std::string_view v) {
        std::vector<std::string_view> f;
        for (;;) {
            v = trim(v);
            if (v.empty()) return f;
            // With no blank left, e is npos and substr takes the whole rest as the last field.
            size_t e = v.find_first_of(" \t");
            f.push_back(v.substr(0, e));
            v = e == std::string_view::npos ? std::string_view() : v.substr(e);
        }
    }
    template <class T>
    T number(std::string_view f, const char* what) {
        T v{};
        // from_chars stops at the first character it can't use, so the end must be checked as
        // well: "1.5" read as an int stops after the 1 and is refused. An empty field or a value
        // out of range sets ec.
        auto r = std::from_chars(f.data(), f.data() + f.size(), v);
        if (r.ec != std::errc() || r.ptr != f.data() + f.size())
            throw Fail{at() + ": " + what + " '" + std::string(f) + "' is not " +
                       (std::is_integral_v<T> ? "an integer" : "a number")};
        return v;
    }
    int int_line(const char* what) { return number<int>(trim(need(what)), what); }
    double real_line(const char* what) { return number<double>(trim(need(what)), what); }

    // Joins the lines up to the first empty one, which ends the message. Further empty lines are
    // skipped by peeking, so the first line with content is left for run.
    void message() {
        std::string_view l;
        bool first = true;
        for (;;) {
            if (!next(l)) throw Fail{at() + ": the message has no end (no empty line)"};
            if (l.empty()) break;
            if (!first) sol_.message += '\n';
            sol_.message += l;
            first = false;
        }
        while (peek(l) && l.empty()) next(l);
    }

    void options() {
        int c = int_line("option count");
        if (c < 1 || c > kMaxOptionCount)
            throw Fail{at() + ": option count " + std::to_string(c) + " is not in 1.." + std::to_string(kMaxOptionCount)};
        sol_.has_options = true;
        int first = int_line("option word");
        // The second word is needed before the number of words is known, because a 3 there may
        // announce vbtol. For count 5 and second word 3, k is 3, so the loop reads one more word
        // and the four sizes follow.
        int second = c >= 2 ? int_line("option word") : 0;
        int k = option_words(c, second, sol_.has_vbtol);
        // Reached by a count of 10 or 11 whose second word does not announce vbtol.
        if (k > 9) throw Fail{at() + ": " + std::to_string(k) + " option words, at most 9"};
        sol_.options.push_back(first);
        if (k >= 2) sol_.options.push_back(second);
        for (int i = 2; i < k; ++i) sol_.options.push_back(int_line("option word"));
        sol_.n_con = int_line("number of constraints");
        nd_ = int_line("number of dual values");
        sol_.n_var = int_line("number of variables");
        np_ = int_line("number of primal values");
        check_counts(sol_, nd_, np_, at());
        // vbtol is included in the option count but stands after the four sizes, so it can be read
        // only now.
        if (sol_.has_vbtol) sol_.vbtol = real_line("vbtol");
    }

    // Reads what follows the values: at most one objno line, which must come before any suffix,
    // then suffix blocks. An objno line that is repeated or late ends up as an unexpected line.
    void tail() {
        std::string_view l;
        while (next(l)) {
            // An empty line ends the contents; after it only more empty lines may follow.
            if (l.empty()) {
                while (next(l))
                    if (!l.empty()) throw Fail{at() + ": text after an empty line"};
                return;
            }
            std::vector<std::string_view> f = fields(l);
            // Truly empty lines were handled above, so no fields here means a line of spaces or
            // tabs.
            if (f.empty()) {
                throw Fail{at() + ": a line of blanks"};
            } else if (f[0] == "objno" && !sol_.has_objno && sol_.suffixes.empty()) {
                if (f.size() < 2 || f.size() > 3) throw Fail{at() + ": objno wants one or two integers"};
                sol_.has_objno = true;
                sol_.objno = number<int>(f[1], "objective number");
                if (f.size() == 3) {
                    sol_.has_solve_result = true;
                    sol_.solve_result_num = number<int>(f[2], "solve result number");
                }
            } else if (f[0] == "suffix") {
                suffix(f);
            } else {
                throw Fail{at() + ": unexpected line '" + std::string(l) + "'"};
            }
        }
    }

    void suffix(const std::vector<std::string_view>& f) {
        // Six fields, as the keyword itself is counted with the five integers.
        if (f.size() != 6) throw Fail{at() + ": a suffix line has five integers"};
        Suffix s;
        s.kind = number<int>(f[1], "suffix kind");
        const int n = number<int>(f[2], "suffix value count");
        const int name_len = number<int>(f[3], "suffix name length");
        const int table_len = number<int>(f[4], "suffix table length");
        const int table_lines = number<int>(f[5], "suffix table line count");
        if (s.kind < 0 || s.kind > 15) throw Fail{at() + ": suffix kind " + std::to_string(s.kind) + " is not in 0..15"};
        // The name length counts one more than the characters, so the shortest name has length 2.
        // Table length and line count must be zero together.
        if (n < 0 || name_len < 2 || table_len < 0 || table_lines < 0 || (table_len == 0) != (table_lines == 0))
            throw Fail{at() + ": bad suffix counts"};
        s.name = need("suffix name");
        if (s.name.size() != size_t(name_len - 1))
            throw Fail{at() + ": suffix name '" + s.name + "' is not " + std::to_string(name_len - 1) + " long"};
        s.has_table = table_lines > 0;
        // The line breaks put between table lines count towards its length: "ab" and "cd" join to
        // 5 characters, for which the file must say 6.
        for (int i = 0; i < table_lines; ++i) {
            if (i) s.table += '\n';
            s.table += need("suffix table");
        }
        if (s.has_table && s.table.size() != size_t(table_len - 1))
            throw Fail{at() + ": suffix table of " + std::to_string(s.table.size()) + " characters, the count says " +
                       std::to_string(table_len - 1)};
        const bool is_real = s.kind & 4;
        for (int j = 0; j < n; ++j) {
            std::vector<std::string_view> v = fields(need("suffix values"));
            if (v.size() != 2) throw Fail{at() + ": a suffix value line has an index and a value"};
            // Read wider than an int, so a variable index such as 3000000000 is reported as out of
            // range, not as a malformed integer.
            long long i = number<long long>(v[0], "suffix index");
            check_index(sol_, s, i, at());
            s.index.push_back(int(i));
            if (is_real)
                s.rvalue.push_back(number<double>(v[1], "suffix value"));
            else
                s.ivalue.push_back(number<int>(v[1], "suffix value"));
        }
        // Added only once all its values have been read, so a suffix that fails halfway never
        // reaches the result.
        sol_.suffixes.push_back(std::move(s));
    }

    std::string_view s_;
    Solution& sol_;
    size_t pos_ = 0;
    int line_ = 0;
    int nd_ = 0, np_ = 0;
};

// ---- binary

class BinSol {
public:
    BinSol(std::string_view s, Solution& sol) : s_(s), sol_(sol) {}

    void run(const Sizes* sizes) {
        sol_.binary = true;
        // The first record holds "binary", so its length must read as 6; any other number means
        // the opposite byte order. This must be set before the first call of record, because raw
        // consults it for each number.
        if (s_.size() >= 4 && raw<int32_t>(s_.data()) != 6) sol_.swapped = true;
        if (record() != "binary") throw Fail{"byte 0: the first record is not 'binary'"};
        bool first = true;
        // Each record is one line of the message, and a record of length 0 ends it.
        for (std::string_view r; !(r = record()).empty(); first = false) {
            if (!first) sol_.message += '\n';
            sol_.message += r;
        }
        if (pos_ >= s_.size()) throw Fail{at() + ": the file ends before the dual values"};
        // -1 stands for no count given, which values takes as no check.
        int nd = -1, np = -1;
        if (starts_with_options()) {
            // Taken before the record is read, as reading moves pos_ and errors should name the
            // record's start.
            const std::string where = at();
            options(record_options(), nd, np, where);
            check_sizes(sol_, sizes, where);
        } else if (sizes) {
            sol_.n_con = sizes->n_con;
            sol_.n_var = sizes->n_var;
        }
        // The upper limit is known from either the model or the Options block; with neither, -1
        // lets any number through.
        values(sol_.y, nd, sizes || sol_.has_options ? sol_.n_con : -1, "dual");
        values(sol_.x, np, sizes || sol_.has_options ? sol_.n_var : -1, "primal");
        if (!sizes && !sol_.has_options) {
            // With no other source, the lengths of the two records give the sizes. They are needed
            // before the suffixes, whose indexes are checked against them.
            sol_.n_con = int(sol_.y.size());
            sol_.n_var = int(sol_.x.size());
        }
        while (pos_ < s_.size()) {
            size_t where = pos_;
            std::string_view r = record();
            // The tag makes up the first 8 bytes of a suffix record; an objno record has no tag
            // and is known by its length, 4 bytes alone or 8 with a solve result.
            if (r.size() >= 8 && r.substr(0, 8) == "\nSuffix\n") {
                suffix(r.substr(8), where);
            } else if (!sol_.has_objno && sol_.suffixes.empty() && (r.size() == 4 || r.size() == 8)) {
                sol_.has_objno = true;
                sol_.objno = raw<int32_t>(r.data());
                if (r.size() == 8) {
                    sol_.has_solve_result = true;
                    sol_.solve_result_num = raw<int32_t>(r.data() + 4);
                }
            } else {
                throw Fail{"byte " + std::to_string(where) + ": unexpected record of " + std::to_string(r.size()) +
                           " bytes"};
            }
        }
    }

private:
    std::string at() const { return "byte " + std::to_string(pos_); }

    template <class T>
    T raw(const char* p) const {
        // Copied through a byte array because numbers in the file need not be aligned; a swapped
        // file has the bytes reversed here, so callers see native values.
        char b[sizeof(T)];
        std::memcpy(b, p, sizeof b);
        if (sol_.swapped)
            for (size_t i = 0; i < sizeof b / 2; ++i) std::swap(b[i], b[sizeof b - 1 - i]);
        T v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }

    // The length at pos, checked to fit the file.
    size_t length_at(size_t pos) const {
        // Comes first so that the subtraction of 4 in the next test can't wrap around. Only the
        // data is checked to fit, and record checks the room for the closing length.
        if (s_.size() - pos < 4) throw Fail{"byte " + std::to_string(pos) + ": the file ends inside a record"};
        int32_t n = raw<int32_t>(s_.data() + pos);
        if (n < 0 || size_t(n) > s_.size() - pos - 4)
            throw Fail{"byte " + std::to_string(pos) + ": record length " + std::to_string(n) + " does not fit the file"};
        return size_t(n);
    }

    // One record: length, data, the same length again.
    std::string_view record(size_t hidden = 0) {
        // hidden is the number of data bytes the stored length leaves out; they become part of the
        // returned view.
        size_t n = length_at(pos_) + hidden;
        if (s_.size() - pos_ - 4 < n + 4) throw Fail{at() + ": the file ends inside a record"};
        size_t end = pos_ + 4 + n;
        // Both lengths go through raw, so they compare in either byte order. A mismatch leaves
        // pos_ at the start of the record for the message.
        if (raw<int32_t>(s_.data() + end) != raw<int32_t>(s_.data() + pos_))
            throw Fail{at() + ": the record's two lengths differ"};
        std::string_view r = s_.substr(pos_ + 4, n);
        pos_ = end + 4;
        return r;
    }

    // Looks without moving, because the record may instead be the dual values, which run reads
    // next.
    bool starts_with_options() const {
        size_t n = length_at(pos_);
        return n >= 7 && s_.substr(pos_ + 4, 7) == "Options";
    }

    // The Options record. Some writers give a length that leaves out the 8
    // vbtol bytes that follow the counts; both forms are read.
    std::string_view record_options() {
        // For three option words and a vbtol the full data is 7 + 4 + 12 + 16 + 8 = 47 bytes. A
        // writer that leaves out vbtol stores 39, and the closing length then stands 8 bytes after
        // end.
        const size_t n = length_at(pos_), end = pos_ + 4 + n, late = end + 8;
        auto length_is_at = [&](size_t p) { return p + 4 <= s_.size() && raw<int32_t>(s_.data() + p) == int32_t(n); };
        // The regular form wins when the length is found at both places.
        return record(!length_is_at(end) && length_is_at(late) ? 8 : 0);
    }

    void options(std::string_view r, int& nd, int& np, const std::string& at) {
        // Skips the word "Options"; the numbers after it start at an unaligned offset.
        size_t p = 7;
        auto get = [&](const char* what) {
            // p never passes the end of the record, since each step forward is checked first, so
            // the subtraction can't wrap.
            if (r.size() - p < 4) throw Fail{at + ": the Options record ends before the " + what};
            int32_t v = raw<int32_t>(r.data() + p);
            p += 4;
            return v;
        };
        sol_.has_options = true;
        int c = get("option count");
        if (c < 1 || c > kMaxOptionCount)
            throw Fail{at + ": option count " + std::to_string(c) + " is not in 1.." + std::to_string(kMaxOptionCount)};
        // Looks past the first word without taking it, as the loop below reads both. If the record
        // is too short, 0 is used and get reports the missing bytes.
        int second = r.size() - p >= 8 && c >= 2 ? raw<int32_t>(r.data() + p + 4) : 0;
        int k = option_words(c, second, sol_.has_vbtol);
        if (k > 9) throw Fail{at + ": " + std::to_string(k) + " option words, at most 9"};
        for (int i = 0; i < k; ++i) sol_.options.push_back(get("option words"));
        sol_.n_con = get("counts");
        nd = get("counts");
        sol_.n_var = get("counts");
        np = get("counts");
        check_counts(sol_, nd, np, at);
        if (sol_.has_vbtol) {
            if (r.size() - p < 8) throw Fail{at + ": the Options record ends before vbtol"};
            sol_.vbtol = raw<double>(r.data() + p);
            p += 8;
        }
        // The record must be used up exactly. This also refuses 8 bytes added by record_options
        // when the option words announce no vbtol.
        if (p != r.size()) throw Fail{at + ": " + std::to_string(r.size() - p) + " extra bytes in the Options record"};
    }

    // A record of doubles: `want` of them when the Options block says, at
    // most `most` when the sizes are known.
    void values(std::vector<double>& v, int want, int most, const char* what) {
        if (pos_ >= s_.size()) throw Fail{at() + ": the file ends before the " + what + " values"};
        const std::string at = this->at();
        std::string_view r = record();
        if (r.size() % 8) throw Fail{at + ": the " + what + " record is not a whole number of reals"};
        size_t n = r.size() / 8;
        // With an Options block the number must match exactly. Without one, a model's sizes only
        // set an upper limit, so a shorter record is accepted here, unlike in the text form.
        if (want >= 0 && n != size_t(want))
            throw Fail{at + ": " + std::to_string(n) + " " + what + " values, the Options block says " +
                       std::to_string(want)};
        if (most >= 0 && n > size_t(most))
            throw Fail{at + ": " + std::to_string(n) + " " + what + " values, at most " + std::to_string(most)};
        for (size_t i = 0; i < n; ++i) v.push_back(raw<double>(r.data() + 8 * i));
    }

    // r starts after the tag, and where is the offset of the whole record, used in the error
    // messages.
    void suffix(std::string_view r, size_t where) {
        const std::string at = "byte " + std::to_string(where);
        if (r.size() < 16) throw Fail{at + ": a suffix record too short for its counts"};
        Suffix s;
        s.kind = raw<int32_t>(r.data());
        int32_t n = raw<int32_t>(r.data() + 4), name_len = raw<int32_t>(r.data() + 8),
                table_len = raw<int32_t>(r.data() + 12);
        if (s.kind < 0 || s.kind > 15) throw Fail{at + ": suffix kind " + std::to_string(s.kind) + " is not in 0..15"};
        if (n < 0 || name_len < 2 || table_len < 0) throw Fail{at + ": bad suffix counts"};
        r.remove_prefix(16);
        // Each entry is a 4-byte index followed by an 8-byte real or a 4-byte integer.
        const size_t pair = (s.kind & 4) ? 12 : 8;
        // This equality keeps the reads below within the record. A real suffix with a 4-character
        // name, no table and two values needs 5 + 0 + 24 = 29 bytes.
        if (size_t(name_len) + size_t(table_len) + pair * size_t(n) != r.size())
            throw Fail{at + ": the suffix record's length does not match its counts"};
        auto text = [&](size_t len, const char* what) {
            std::string_view t = r.substr(0, len);
            // The first NUL must be the last byte, so neither a missing nor an early terminator
            // passes. len is at least 1 in both calls, which back() needs.
            if (t.back() != '\0' || t.find('\0') != len - 1)
                throw Fail{at + ": the suffix " + what + " is not one NUL-terminated string of its length"};
            r.remove_prefix(len);
            return std::string(t.substr(0, len - 1));
        };
        s.name = text(size_t(name_len), "name");
        if (table_len > 0) {
            s.has_table = true;
            s.table = text(size_t(table_len), "table");
        }
        for (int32_t j = 0; j < n; ++j) {
            // r now starts at the entries, as text has removed the name and the table from its
            // front.
            int32_t i = raw<int32_t>(r.data() + pair * size_t(j));
            check_index(sol_, s, i, at);
            s.index.push_back(i);
            if (s.kind & 4)
                s.rvalue.push_back(raw<double>(r.data() + pair * size_t(j) + 4));
            else
                s.ivalue.push_back(raw<int32_t>(r.data() + pair * size_t(j) + 4));
        }
        sol_.suffixes.push_back(std::move(s));
    }

    // Not owned: the records handed out are views into these bytes.
    std::string_view s_;
    Solution& sol_;
    size_t pos_ = 0;
};

bool binary_start(std::string_view s) {
    // Ten bytes are the 4-byte length and the word itself, so the reads below stay inside.
    if (s.size() < 10 || s.substr(4, 6) != "binary") return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.data());
    // Accepts the length 6 with its low byte first or last. Which of them counts as swapped
    // depends on the machine and is decided in BinSol.
    return (b[0] == 6 && !b[1] && !b[2] && !b[3]) || (!b[0] && !b[1] && !b[2] && b[3] == 6);
}

}  // namespace

std::string read_sol(std::string_view bytes, Solution& out, const Sizes* sizes) {
    // Clears results of an earlier call, since the parsers append to the vectors and strings.
    out = Solution();
    try {
        if (binary_start(bytes))
            BinSol(bytes, out).run(sizes);
        else
            TextSol(bytes, out).run(sizes);
    } catch (const Fail& f) {
        return f.msg;
    }
    return std::string();
}

std::string read_sol_file(const std::string& path, Solution& out, const Sizes* sizes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "can't open " + path;
    std::ostringstream s;
    s << in.rdbuf();
    // An empty file sets the fail state on s, not on in, so it passes here and is refused by the
    // parser for its missing message end.
    if (in.bad()) return "can't read " + path;
    // The temporary string lives until the call returns, as long as the parser's views need it.
    std::string e = read_sol(s.str(), out, sizes);
    return e.empty() ? e : path + ": " + e;
}

}  // namespace solread
