// pfgh_read: the body of a .nl file (text or binary) into the record and
// the engine's model, in one pass over the file held in memory.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "read_nl.h"
#include "read_num.h"

namespace narvel::nlread {
namespace {

// Thrown inside the reader only; pfgh_read turns it into the record's error.
struct ReadError {
    std::string msg;
};

constexpr long kFirstBodyLine = 11;  // the header is ten lines

// ---------------------------------------------------------------- inputs

// Text body: one item per line, key letter in column 1.
class TextIn {
public:
    static constexpr size_t kMinNodeBytes = 3;  // "v0\n"
    TextIn(const char* b, const char* e, const std::string& file)
        : p_(b), e_(e), line_start_(b), file_(file) {}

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
    std::string place() const { return "line " + std::to_string(line_); }

    // Direct access for the expression loop (between items: no string open).
    const char* pos() const { return p_; }
    const char* end() const { return e_; }
    void seek(const char* p) { p_ = p; }
    long line() const { return line_; }
    void set_line(long n) { line_ = n; }

    [[noreturn]] void fail(const std::string& what) const {
        std::string m = file_ + ": " + place() + ": " + what;
        const char* s = line_start_;
        const char* q = s;
        while (q < e_ && *q != '\n' && *q != '\r' && q - s < 60) ++q;
        if (q > s) {
            m += ": \"";
            for (const char* c = s; c < q; ++c) m += (static_cast<unsigned char>(*c) < 32) ? '?' : *c;
            m += '"';
        }
        throw ReadError{m};
    }
    [[noreturn]] void fail_eof() const {
        std::string m = file_ + ": " + place() + ": file ends";
        if (seg_) m += std::string(" inside the ") + seg_ + " segment";
        throw ReadError{m};
    }

private:
    const char* p_;
    const char* e_;
    const char* line_start_;
    const std::string& file_;
    long line_ = kFirstBodyLine;
    long extra_lines_ = 0;
    char seg_ = 0;
};

// Binary body: fixed-size fields in the writer's byte order.
class BinIn {
public:
    static constexpr size_t kMinNodeBytes = 5;  // key byte and a 4-byte field
    BinIn(const char* b, const char* e, long base, bool swap, const std::string& file)
        : b_(b), p_(b), e_(e), item_(b), base_(base), swap_(swap), file_(file) {}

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
    std::string place() const { return "byte " + std::to_string(base_ + (item_ - b_)); }

    // Direct access for the expression loop.
    const char* pos() const { return p_; }
    const char* end() const { return e_; }
    void seek(const char* p) { p_ = p; }
    bool swapped() const { return swap_; }

    [[noreturn]] void fail(const std::string& what) const { throw ReadError{file_ + ": " + place() + ": " + what}; }
    [[noreturn]] void fail_eof() const {
        std::string m = file_ + ": byte " + std::to_string(base_ + (e_ - b_)) + ": file ends";
        if (seg_) m += std::string(" inside the ") + seg_ + " segment";
        throw ReadError{m};
    }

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
    const std::string& file_;
    char seg_ = 0;
};

// ---------------------------------------------------------------- opcodes

enum OpClass : uint8_t { BAD = 0, UN, BIN, TERN, NARY1, NARY3, PLTERM };

constexpr int kMaxOp = 80;

constexpr OpClass op_class(int op) {
    switch (op) {
    case 13: case 14: case 15: case 16: case 34: case 37: case 38: case 39: case 40:
    case 41: case 42: case 43: case 44: case 45: case 46: case 47: case 49: case 50:
    case 51: case 52: case 53: case 79:
        return UN;
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 20: case 21: case 22:
    case 23: case 24: case 28: case 29: case 30: case 48: case 55: case 56: case 57:
    case 58: case 62: case 63: case 66: case 67: case 68: case 69: case 73: case 80:
        return BIN;
    case 35: case 65: case 72:
        return TERN;
    case 11: case 12: case 59: case 60: case 61: case 74: case 75:
        return NARY1;
    case 54: case 70: case 71:
        return NARY3;
    case 64:
        return PLTERM;
    default:
        return BAD;
    }
}

// Operands of the fixed-arity operators (1..3); minus the least operand
// count of the n-ary ones; 0 for piecewise-linear terms and unknown codes.
constexpr int8_t op_arity(int op) {
    switch (op_class(op)) {
    case UN: return 1;
    case BIN: return 2;
    case TERN: return 3;
    case NARY1: return -1;
    case NARY3: return -3;
    default: return 0;
    }
}

struct ArityTable {
    int8_t a[kMaxOp + 1];
    constexpr ArityTable() : a() {
        for (int op = 0; op <= kMaxOp; ++op) a[op] = op_arity(op);
    }
};
constexpr ArityTable kArity;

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

// ---------------------------------------------------------------- parser

template <class T>
T* alloc(ASL* asl, size_t n) {
    void* p = M1alloc(asl, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}

// Like alloc, for arrays whose every element is written before use: the
// block is not cleared (it is released with the record, as M1alloc's are).
template <class T>
T* alloc_unset(ASL* asl, size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    try {
        asl->engine->blocks.push_back(p);
    } catch (...) {
        std::free(p);
        throw;
    }
    return static_cast<T*>(p);
}

struct Frame {
    int32_t slot;       // next kids entry to fill
    int32_t remaining;  // operands still to read
};

template <class In>
class Parser {
public:
    Parser(ASL* asl, In& in) : asl_(asl), m_(asl->engine->model), in_(in) {}

    static constexpr bool kBinary = std::is_same_v<In, BinIn>;

    void run() {
        setup();
        while (!in_.at_end()) {
            char k = in_.key();
            in_.set_segment(k);
            switch (k) {
            case 'F': seg_F(); break;
            case 'S': seg_S(); break;
            case 'V': seg_V(); break;
            case 'C': seg_C(); break;
            case 'L': seg_L(); break;
            case 'O': seg_O(); break;
            case 'd': seg_x(false); break;
            case 'x': seg_x(true); break;
            case 'r': seg_bounds(true); break;
            case 'b': seg_bounds(false); break;
            case 'k': seg_k(true); break;
            case 'K': seg_k(false); break;
            case 'J': seg_J(); break;
            case 'G': seg_G(); break;
            default:
                if (static_cast<unsigned char>(k) >= 32 && static_cast<unsigned char>(k) < 127)
                    in_.fail(std::string("unknown segment letter '") + k + "'");
                in_.fail("unknown segment letter (byte " + std::to_string(static_cast<unsigned char>(k)) + ")");
            }
            in_.set_segment(0);
        }
        finish();
    }

private:
    std::string file() const { return asl_->filename ? asl_->filename : "?"; }

    void setup() {
        n_var_ = asl_->n_var;
        n_con_ = asl_->n_con;
        n_obj_ = asl_->n_obj;
        n_lcon_ = asl_->n_lcon;
        ncom_ = asl_->comb + asl_->comc + asl_->como + asl_->comc1 + asl_->como1;
        size_t nv = static_cast<size_t>(n_var_), nc = static_cast<size_t>(n_con_),
               no = static_cast<size_t>(n_obj_);

        m_ = Model();
        m_.con_root.assign(nc, -1);
        m_.obj_root.assign(no, -1);
        m_.lcon_root.assign(static_cast<size_t>(n_lcon_), -1);
        m_.defvars.resize(static_cast<size_t>(ncom_));
        m_.con_lin.resize(nc);
        m_.obj_lin.resize(no);
        m_.obj_const.assign(no, 0.0);
        m_.funcs.resize(static_cast<size_t>(asl_->nfunc));
        // Room for as many nodes as most files can hold (binary 's' constants
        // are shorter: the arrays grow then); resize() leaves them unset.
        size_t guess = in_.remaining() / In::kMinNodeBytes;
        m_.nodes.resize(guess);
        m_.kids.resize(guess);
        nn_ = nk_ = 0;
        stack_.resize(64);

        // M1alloc clears what it gives; the caller's arrays are cleared here.
        auto arr = [&](real*& a, size_t n) {
            if (!a)
                a = alloc<real>(asl_, n);
            else
                std::fill(a, a + n, 0.0);
        };
        arr(asl_->X0, nv);
        arr(asl_->LUv, nv);
        arr(asl_->Uvx, nv);
        arr(asl_->pi0, nc);
        arr(asl_->LUrhs, nc);
        arr(asl_->Urhsx, nc);
        auto flags = [&](char*& a, size_t n) {
            if (!a)
                a = alloc<char>(asl_, n);
            else
                std::fill(a, a + n, char(0));
        };
        flags(asl_->havex0, nv);
        flags(asl_->havepi0, nc);
        asl_->objtype = alloc<int>(asl_, no);
        asl_->cvar = asl_->n_cc > 0 ? alloc<int>(asl_, nc) : nullptr;
        asl_->Cgrad = nullptr;
        asl_->Ograd = nullptr;
        asl_->A_colstarts = nullptr;
        colstarts_ = alloc<int>(asl_, nv + 1);  // column counts until finish()
        mark_.assign(nv, 0);
        func_seen_.assign(static_cast<size_t>(asl_->nfunc), 0);
    }

    // Binary: a field at p in the file's byte order. The loops over the
    // items of a segment read the items that pass every check this way,
    // with one bounds check each, and leave the rest to the general code.
    template <class T>
    T field(const char* p) const {
        if constexpr (kBinary) return in_.swapped() ? load<T, true>(p) : load<T, false>(p);
        return T();
    }

    // ---- checks
    int32_t index(int32_t i, int32_t n, const char* what) {
        if (i < 0 || i >= n)
            in_.fail(std::string(what) + " " + std::to_string(i) + " out of range (0.." + std::to_string(n - 1) + ")");
        return i;
    }
    int32_t count(int32_t n, int32_t lo, int32_t hi, const char* what) {
        if (n < lo || n > hi)
            in_.fail(std::string(what) + " " + std::to_string(n) + " out of range (" + std::to_string(lo) + ".." +
                     std::to_string(hi) + ")");
        return n;
    }

    // ---- segments
    void seg_F() {
        int32_t i = in_.integer();
        int32_t type = in_.integer();
        int32_t nargs = in_.integer();
        std::string name;
        in_.name(name);
        index(i, asl_->nfunc, "function number");
        if (type != 0 && type != 1) in_.fail("function type must be 0 or 1");
        if (func_seen_[size_t(i)]) in_.fail("function " + std::to_string(i) + " declared twice");
        in_.eol();
        func_seen_[size_t(i)] = 1;
        FuncDecl& f = m_.funcs[size_t(i)];
        f.name = std::move(name);
        f.type = type;
        f.nargs = nargs;
    }

    void seg_S() {
        int32_t kind = in_.integer();
        int32_t n = in_.integer();
        std::string name;
        in_.name(name);
        if (kind < 0 || kind > 7) in_.fail("suffix kind " + std::to_string(kind) + " out of range (0..7)");
        static const char* what[] = {"variable", "constraint", "objective", "problem"};
        int32_t items = 1;
        switch (kind & 3) {
        case 0: items = n_var_; break;
        case 1: items = n_con_ + n_lcon_; break;
        case 2: items = n_obj_; break;
        }
        count(n, 0, items, "suffix value count");
        in_.eol();
        Suffix s;
        s.name = std::move(name);
        s.kind = kind;
        s.index.reserve(size_t(n));
        bool is_real = kind & 4;
        for (int32_t j = 0; j < n; ++j) {
            in_.begin_line();
            int32_t ix = index(in_.integer(), items, what[kind & 3]);
            s.index.push_back(ix);
            if (is_real)
                s.rvalue.push_back(in_.real());
            else
                s.ivalue.push_back(in_.suffix_int());
            in_.eol();
        }
        m_.suffixes.push_back(std::move(s));
    }

    void seg_V() {
        int32_t j = in_.integer();
        int32_t nlin = in_.integer();
        int32_t pos = in_.integer();
        if (j < n_var_ || j >= n_var_ + ncom_)
            in_.fail("defined variable " + std::to_string(j) + " out of range (" + std::to_string(n_var_) + ".." +
                     std::to_string(n_var_ + ncom_ - 1) + ")");
        DefinedVar& d = m_.defvars[size_t(j - n_var_)];
        if (d.root >= 0 || defvar_open_ == j) in_.fail("defined variable " + std::to_string(j) + " defined twice");
        count(nlin, 0, n_var_, "linear term count");
        in_.eol();
        d.pos = pos;
        d.lin.reserve(size_t(nlin));
        int32_t t = 0;
        if constexpr (kBinary) {
            const char* p = in_.pos();
            for (; t < nlin && in_.end() - p >= 12; ++t, p += 12) {
                int32_t v = field<int32_t>(p);
                if (uint32_t(v) >= uint32_t(n_var_)) break;
                d.lin.push_back({v, field<double>(p + 4)});
            }
            in_.seek(p);
        }
        for (; t < nlin; ++t) {
            in_.begin_line();
            int32_t v = index(in_.integer(), n_var_, "variable");
            double c = in_.real();
            in_.eol();
            d.lin.push_back({v, c});
        }
        defvar_open_ = j;
        int32_t root = expr();
        defvar_open_ = -1;
        m_.defvars[size_t(j - n_var_)].root = root;
    }

    void seg_C() {
        int32_t i = index(in_.integer(), n_con_, "constraint");
        if (m_.con_root[size_t(i)] >= 0) in_.fail("second C segment for constraint " + std::to_string(i));
        in_.eol();
        m_.con_root[size_t(i)] = expr();
    }

    void seg_L() {
        int32_t i = index(in_.integer(), n_lcon_, "logical constraint");
        if (m_.lcon_root[size_t(i)] >= 0) in_.fail("second L segment for logical constraint " + std::to_string(i));
        in_.eol();
        m_.lcon_root[size_t(i)] = expr();
    }

    void seg_O() {
        int32_t i = index(in_.integer(), n_obj_, "objective");
        int32_t sense = in_.integer();
        if (m_.obj_root[size_t(i)] >= 0) in_.fail("second O segment for objective " + std::to_string(i));
        in_.eol();
        asl_->objtype[i] = sense != 0;
        int32_t root = expr();
        m_.obj_root[size_t(i)] = root;
        const Node& nd = m_.nodes[size_t(root)];
        m_.obj_const[size_t(i)] = nd.op == op::num ? nd.value : 0.0;
    }

    void seg_x(bool primal) {
        int32_t n = in_.integer();
        int32_t items = primal ? n_var_ : n_con_;
        count(n, 0, items, primal ? "starting value count" : "starting dual count");
        in_.eol();
        real* val = primal ? asl_->X0 : asl_->pi0;
        char* have = primal ? asl_->havex0 : asl_->havepi0;
        int32_t t = 0;
        if constexpr (kBinary) {
            const char* p = in_.pos();
            for (; t < n && in_.end() - p >= 12; ++t, p += 12) {
                int32_t i = field<int32_t>(p);
                if (uint32_t(i) >= uint32_t(items)) break;
                val[i] = field<double>(p + 4);
                have[i] = 1;
            }
            in_.seek(p);
        }
        for (; t < n; ++t) {
            in_.begin_line();
            int32_t i = index(in_.integer(), items, primal ? "variable" : "constraint");
            double v = in_.real();
            in_.eol();
            val[i] = v;
            have[i] = 1;
        }
    }

    void seg_bounds(bool rows) {
        bool& seen = rows ? seen_r_ : seen_b_;
        if (seen) in_.fail(rows ? "second r segment" : "second b segment");
        seen = true;
        in_.eol();
        int32_t n = rows ? n_con_ : n_var_;
        real* lo = rows ? asl_->LUrhs : asl_->LUv;
        real* up = rows ? asl_->Urhsx : asl_->Uvx;
        int32_t i = 0;
        if constexpr (kBinary) {
            const char* p = in_.pos();
            for (; i < n && in_.end() - p >= 17; ++i) {
                double l = -INFINITY, u = INFINITY;
                switch (*p) {
                case '0':
                    l = field<double>(p + 1);
                    u = field<double>(p + 9);
                    p += 17;
                    break;
                case '1':
                    u = field<double>(p + 1);
                    p += 9;
                    break;
                case '2':
                    l = field<double>(p + 1);
                    p += 9;
                    break;
                case '3':
                    p += 1;
                    break;
                case '4':
                    l = u = field<double>(p + 1);
                    p += 9;
                    break;
                default:
                    goto general;
                }
                lo[i] = l;
                up[i] = u;
            }
        general:
            in_.seek(p);
        }
        for (; i < n; ++i) {
            char c = in_.key();
            double l = -INFINITY, u = INFINITY;
            switch (c) {
            case '0':
                l = in_.real();
                u = in_.real();
                break;
            case '1':
                u = in_.real();
                break;
            case '2':
                l = in_.real();
                break;
            case '3':
                break;
            case '4':
                l = u = in_.real();
                break;
            case '5': {
                if (!rows) in_.fail("complementarity code 5 in the b segment");
                int32_t k = in_.integer();
                int32_t v = in_.integer();
                if (v < 1 || v > n_var_)
                    in_.fail("complementary variable " + std::to_string(v) + " out of range (1.." + std::to_string(n_var_) +
                             ")");
                if (!asl_->cvar) in_.fail("complementarity condition, but the header declares none");
                asl_->cvar[i] = v;
                ++ncc_seen_;
                if (i < asl_->nlc) ++nlcc_seen_;
                l = (k & 2) ? -INFINITY : 0.0;
                u = (k & 1) ? INFINITY : 0.0;
                break;
            }
            default:
                in_.fail(std::string("bad bound code '") + c + "'");
            }
            in_.eol();
            lo[i] = l;
            up[i] = u;
        }
    }

    void seg_k(bool cumulative) {
        if (have_k_) in_.fail("second k segment");
        have_k_ = true;
        int32_t m = in_.integer();
        if (m != n_var_ - 1)
            in_.fail("column count " + std::to_string(m) + ", wanted " + std::to_string(n_var_ - 1));
        in_.eol();
        long long sum = 0;
        for (int32_t j = 1; j < n_var_; ++j) {
            in_.begin_line();
            long long v = in_.integer();
            if (cumulative) {
                if (v < sum) in_.fail("column starts must not decrease");
                sum = v;
            } else {
                if (v < 0) in_.fail("negative column count");
                sum += v;
            }
            if (sum > asl_->nzc) in_.fail("column start beyond nzc = " + std::to_string(asl_->nzc));
            in_.eol();
        }
    }

    void lin_list(std::vector<LinTerm>& out, int32_t n, bool& sorted) {
        ++stamp_;
        out.reserve(size_t(n));
        int32_t prev = -1;
        sorted = true;
        int32_t t = 0;
        if constexpr (kBinary) {
            const char* p = in_.pos();
            bool up = true;
            for (; t < n && in_.end() - p >= 12; ++t, p += 12) {
                int32_t v = field<int32_t>(p);
                if (uint32_t(v) >= uint32_t(n_var_) || mark_[size_t(v)] == stamp_) break;
                mark_[size_t(v)] = stamp_;
                up &= v >= prev;
                prev = v;
                out.push_back({v, field<double>(p + 4)});
            }
            sorted = up;
            in_.seek(p);
        }
        for (; t < n; ++t) {
            in_.begin_line();
            int32_t v = index(in_.integer(), n_var_, "variable");
            double c = in_.real();
            if (mark_[size_t(v)] == stamp_) in_.fail("variable " + std::to_string(v) + " listed twice");
            mark_[size_t(v)] = stamp_;
            in_.eol();
            if (v < prev) sorted = false;
            prev = v;
            out.push_back({v, c});
        }
    }

    void seg_J() {
        int32_t i = index(in_.integer(), n_con_, "constraint");
        int32_t n = in_.integer();
        if (!m_.con_lin[size_t(i)].empty()) in_.fail("second J segment for constraint " + std::to_string(i));
        count(n, 1, n_var_, "entry count");
        in_.eol();
        bool sorted;
        lin_list(m_.con_lin[size_t(i)], n, sorted);
        for (const LinTerm& t : m_.con_lin[size_t(i)]) ++colstarts_[t.var + 1];
        if (!sorted) unsorted_rows_ = true;
        nzc_seen_ += n;
    }

    void seg_G() {
        int32_t i = index(in_.integer(), n_obj_, "objective");
        int32_t n = in_.integer();
        if (!m_.obj_lin[size_t(i)].empty()) in_.fail("second G segment for objective " + std::to_string(i));
        count(n, 1, n_var_, "entry count");
        in_.eol();
        bool sorted;
        lin_list(m_.obj_lin[size_t(i)], n, sorted);
        if (!sorted) unsorted_obj_ = true;
        nzo_seen_ += n;
    }

    // ---- expressions
    // Nodes and kids in use are nn_ and nk_; the arrays are longer.
    template <class V>
    static void grow(V& v, size_t need) {
        v.resize(std::max({need, v.size() * 2, size_t(64)}));
    }
    int32_t add_node(int32_t op, int32_t nargs, int32_t first, int32_t index, double value) {
        if (nn_ >= size_t(INT32_MAX)) in_.fail("expression too large");
        if (nn_ == m_.nodes.size()) grow(m_.nodes, nn_ + 1);
        m_.nodes[nn_] = Node{op, nargs, first, index, value};
        return static_cast<int32_t>(nn_++);
    }
    // Every slot is written before the expression ends.
    int32_t reserve_kids(int32_t n) {
        if (nk_ + size_t(n) >= size_t(INT32_MAX)) in_.fail("expression too large");
        int32_t first = static_cast<int32_t>(nk_);
        if (nk_ + size_t(n) > m_.kids.size()) grow(m_.kids, nk_ + size_t(n));
        nk_ += size_t(n);
        return first;
    }
    int32_t var_node(int32_t j) {
        if (j < 0 || j >= n_var_ + ncom_)
            in_.fail("variable " + std::to_string(j) + " out of range (0.." + std::to_string(n_var_ + ncom_ - 1) + ")");
        if (j >= n_var_ && m_.defvars[size_t(j - n_var_)].root < 0)
            in_.fail("defined variable " + std::to_string(j) + " used before its V segment");
        return add_node(op::var, 0, 0, j, 0.0);
    }
    // Operand count line of n-ary operators and piecewise-linear terms.
    int32_t operand_count(int32_t lo, const char* what) {
        in_.begin_line();
        int32_t n = in_.integer();
        if (n < lo) in_.fail(std::string(what) + " needs at least " + std::to_string(lo) + ", got " + std::to_string(n));
        if (size_t(n) > in_.remaining()) in_.fail_eof();
        in_.eol();
        return n;
    }

    // Reads one node; for an operator with operands, sets pending_.
    int32_t node() {
        char k = in_.key();
        switch (k) {
        case 'n': {
            double v = in_.real();
            in_.eol();
            return add_node(op::num, 0, 0, 0, v);
        }
        case 'l': {
            double v = in_.long_const();
            in_.eol();
            return add_node(op::num, 0, 0, 0, v);
        }
        case 's': {
            double v = in_.short_const();
            in_.eol();
            return add_node(op::num, 0, 0, 0, v);
        }
        case 'v': {
            int32_t j = in_.integer();
            int32_t id = var_node(j);
            in_.eol();
            return id;
        }
        case 'h': {
            std::string s;
            in_.str(s);
            in_.eol();
            m_.strings.push_back(std::move(s));
            return add_node(op::str, 0, 0, static_cast<int32_t>(m_.strings.size() - 1), 0.0);
        }
        case 'f': {
            int32_t i = in_.integer();
            in_.integer();
            if (i < 0 || i >= asl_->nfunc || !func_seen_[size_t(i)])
                in_.fail("call of undeclared imported function " + std::to_string(i));
            in_.fail("imported function " + m_.funcs[size_t(i)].name + " is not available");
        }
        case 'o':
            break;
        default:
            if (static_cast<unsigned char>(k) >= 32 && static_cast<unsigned char>(k) < 127)
                in_.fail(std::string("unknown expression node '") + k + "'");
            in_.fail("unknown expression node (byte " + std::to_string(static_cast<unsigned char>(k)) + ")");
        }
        int32_t op = in_.integer();
        OpClass cls = (op >= 0 && op <= kMaxOp) ? op_class(op) : BAD;
        if (cls == BAD) in_.fail("unknown opcode " + std::to_string(op));
        in_.eol();
        int32_t n = 0;
        switch (cls) {
        case UN: n = 1; break;
        case BIN: n = 2; break;
        case TERN: n = 3; break;
        case NARY1: n = operand_count(1, "operator"); break;
        case NARY3: n = operand_count(3, "operator"); break;
        case PLTERM: return plterm();
        case BAD: break;
        }
        int32_t first = reserve_kids(n);
        pending_ = n;
        pending_first_ = first;
        return add_node(op, n, first, 0, 0.0);
    }

    // o64: slope count p, then 2p-1 constants s1 b1 ... sp, then a variable.
    int32_t plterm() {
        int32_t p = operand_count(2, "piecewise-linear term: slope count");
        if (p > INT32_MAX / 2) in_.fail("too many slopes");
        int32_t n = 2 * p;
        int32_t first = reserve_kids(n);
        int32_t id = add_node(64, n, first, 0, 0.0);
        for (int32_t t = 0; t < n - 1; ++t) {
            char k = in_.key();
            double v = 0;
            if (k == 'n')
                v = in_.real();
            else if (k == 'l')
                v = in_.long_const();
            else if (k == 's')
                v = in_.short_const();
            else
                in_.fail("piecewise-linear term: expected a constant");
            in_.eol();
            m_.kids[size_t(first + t)] = add_node(op::num, 0, 0, 0, v);
        }
        if (in_.key() != 'v') in_.fail("piecewise-linear term: expected a variable");
        int32_t j = in_.integer();
        int32_t var = var_node(j);
        in_.eol();
        m_.kids[size_t(first + n - 1)] = var;
        return id;
    }


    int32_t expr() {
        if constexpr (kBinary) {
            return in_.swapped() ? expr_loop<true>() : expr_loop<false>();
        } else {
            return expr_loop<false>();
        }
    }

    // Text: the end of a line at q ("\n" or "\r\n"): the next line, else null.
    static const char* line_end(const char* q, const char* e) {
        if (q < e && *q == '\n') return q + 1;
        if (q + 1 < e && q[0] == '\r' && q[1] == '\n') return q + 2;
        return nullptr;
    }
    // Text: up to 9 digits at q into v; null unless a line end follows them.
    static const char* digits_line(const char* q, const char* e, int32_t& v) {
        const char* s = q;
        uint32_t x = 0;
        while (q < e && q - s < 9 && static_cast<unsigned char>(*q - '0') < 10) x = x * 10 + uint32_t(*q++ - '0');
        v = static_cast<int32_t>(x);
        return q > s ? line_end(q, e) : nullptr;
    }

    // node() for the expression loop: the loop's place and counts in, the
    // node's index, operand count (0 for leaves) and first kid out.
    struct Read {
        const char* p;
        int32_t id, a, first;
    };
    [[gnu::noinline]] Read read_node(const char* p, size_t nn, size_t nk) {
        in_.seek(p);
        nn_ = nn;
        nk_ = nk;
        pending_ = 0;
        int32_t id = node();
        return Read{in_.pos(), id, pending_, pending_first_};
    }

    // The nodes of one expression in prefix order. Each operator with
    // operands opens a frame that closes with its last operand; the top
    // frame lives in slot/rem, the ones below it in stack_ (they all have
    // operands to come: a frame that gets its last operand is replaced).
    // A node that passes every check of node() in its plain form (binary:
    // with one bounds check; text: digits or a number, then the line end) is
    // read here; any other goes to node(), which reads it from the same
    // place and reports what is wrong.
    template <bool Swap>
    int32_t expr_loop() {
        const char* p = in_.pos();
        const char* const e = in_.end();
        const char* plim = e - p >= 9 ? e - 8 : p;  // binary, p < plim: at least 9 bytes left
        long line = 0;                             // text: the line of p
        if constexpr (!kBinary) line = in_.line();
        const int32_t nv = n_var_, nvc = n_var_ + ncom_;
        const DefinedVar* dv = m_.defvars.data();
        // Node nn < ncap and kids nk + n <= kcap fit, with indices < INT32_MAX.
        size_t nn = nn_, nk = nk_, ncap = 0, kcap = 0;
        Node* nodes = nullptr;
        int32_t* kids = nullptr;
        auto arrays = [&] {
            nodes = m_.nodes.data();
            kids = m_.kids.data();
            ncap = std::min(m_.nodes.size(), size_t(INT32_MAX));
            kcap = std::min(m_.kids.size(), size_t(INT32_MAX) - 1);
        };
        arrays();
        Frame* st = stack_.data();
        size_t scap = stack_.size(), depth = 0;
        int32_t root = -1, slot = 0, rem = 0;
        for (;;) {
            int32_t id = 0, a = 0, first = 0;
            bool done = false;
            if constexpr (kBinary) {
                if (p < plim && nn < ncap) {
                    id = static_cast<int32_t>(nn);
                    const char k = *p;
                    if (k == 'o') {
                        uint32_t op = load<uint32_t, Swap>(p + 1);
                        if (op <= uint32_t(kMaxOp)) {
                            int32_t ar = kArity.a[op];
                            if (ar > 0) {
                                if (kcap - nk >= 3) {
                                    a = ar;
                                    p += 5;
                                }
                            } else if (ar < 0) {
                                int32_t n = load<int32_t, Swap>(p + 5);
                                if (n >= -ar && size_t(n) <= size_t(plim - p - 1) && size_t(n) <= kcap - nk) {
                                    a = n;
                                    p += 9;
                                }
                            }
                            if (a) {
                                first = static_cast<int32_t>(nk);
                                nodes[nn++] = Node{static_cast<int32_t>(op), a, first, 0, 0.0};
                                nk += size_t(a);
                                done = true;
                            }
                        }
                    } else if (k == 'v') {
                        int32_t j = load<int32_t, Swap>(p + 1);
                        if (uint32_t(j) < uint32_t(nv) || (j >= nv && j < nvc && dv[j - nv].root >= 0)) {
                            nodes[nn++] = Node{op::var, 0, 0, j, 0.0};
                            p += 5;
                            done = true;
                        }
                    } else if (k == 'n') {
                        nodes[nn++] = Node{op::num, 0, 0, 0, load<double, Swap>(p + 1)};
                        p += 9;
                        done = true;
                    }
                }
            } else {
                if (p < e && nn < ncap) {
                    id = static_cast<int32_t>(nn);
                    const char k = *p;
                    if (k == 'o') {
                        int32_t op = 0;
                        const char* q = digits_line(p + 1, e, op);
                        if (q && op <= kMaxOp) {
                            int32_t ar = kArity.a[op];
                            if (ar > 0) {
                                if (kcap - nk >= 3) {
                                    a = ar;
                                    p = q;
                                    line += 1;
                                }
                            } else if (ar < 0) {
                                int32_t n = 0;
                                const char* r = digits_line(q, e, n);
                                // stricter than node(), which counts the bytes from the digits' end
                                if (r && n >= -ar && size_t(n) <= size_t(e - r) && size_t(n) <= kcap - nk) {
                                    a = n;
                                    p = r;
                                    line += 2;
                                }
                            }
                            if (a) {
                                first = static_cast<int32_t>(nk);
                                nodes[nn++] = Node{op, a, first, 0, 0.0};
                                nk += size_t(a);
                                done = true;
                            }
                        }
                    } else if (k == 'v') {
                        int32_t j = 0;
                        const char* q = digits_line(p + 1, e, j);
                        if (q && (j < nv || (j < nvc && dv[j - nv].root >= 0))) {
                            nodes[nn++] = Node{op::var, 0, 0, j, 0.0};
                            p = q;
                            line += 1;
                            done = true;
                        }
                    } else if (k == 'n') {
                        double v = 0;
                        const char* q = p + 1 < e && !is_blank(p[1]) ? scan_real(p + 1, e, v) : nullptr;
                        if (q) q = line_end(q, e);
                        if (q) {
                            nodes[nn++] = Node{op::num, 0, 0, 0, v};
                            p = q;
                            line += 1;
                            done = true;
                        }
                    }
                }
            }
            if (!done) {
                if constexpr (!kBinary) in_.set_line(line);
                Read r = read_node(p, nn, nk);
                if constexpr (!kBinary) line = in_.line();
                p = r.p;
                id = r.id;
                a = r.a;
                first = r.first;
                nn = nn_;
                nk = nk_;
                arrays();
            }
            if (depth == 0) {
                root = id;
                if (a == 0) break;
                depth = 1;
                slot = first;
                rem = a;
                continue;
            }
            kids[slot++] = id;
            if (a > 0) {
                if (--rem > 0) {
                    if (depth > scap) {
                        stack_.resize(2 * depth);
                        st = stack_.data();
                        scap = stack_.size();
                    }
                    st[depth - 1] = Frame{slot, rem};
                    ++depth;
                }
                slot = first;
                rem = a;
            } else if (--rem == 0) {
                if (--depth == 0) break;
                slot = st[depth - 1].slot;
                rem = st[depth - 1].remaining;
            }
        }
        in_.seek(p);
        if constexpr (!kBinary) in_.set_line(line);
        nn_ = nn;
        nk_ = nk;
        return root;
    }

    // ---- after the last segment
    [[noreturn]] void fail_at(const std::string& place, const std::string& what) const {
        throw ReadError{file() + ": " + place + ": " + what};
    }

    void finish() {
        m_.nodes.resize(nn_);
        m_.kids.resize(nk_);
        if (!seen_b_) fail_at("end of file", "no b segment (variable bounds)");
        if (n_con_ > 0 && !seen_r_) fail_at("end of file", "no r segment (constraint bounds)");
        for (int32_t k = 0; k < ncom_; ++k)
            if (m_.defvars[size_t(k)].root < 0)
                fail_at("end of file", "defined variable " + std::to_string(n_var_ + k) + " has no V segment");
        if (nzc_seen_ != asl_->nzc)
            fail_at("header line 8", "nzc = " + std::to_string(asl_->nzc) + ", but the J segments hold " +
                                         std::to_string(nzc_seen_) + " entries");
        if (ncc_seen_ != asl_->n_cc)
            fail_at("header line 3", "the header declares " + std::to_string(asl_->n_cc) +
                                         " complementarity conditions, the r segment has " + std::to_string(ncc_seen_));
        if (nlcc_seen_ != asl_->nlcc)
            fail_at("header line 3", "the header declares " + std::to_string(asl_->nlcc) +
                                         " nonlinear complementarity conditions, the r segment has " +
                                         std::to_string(nlcc_seen_));
        build_jacobian();
        build_ograd();
        fold_complementarity_constants();
    }

    // Column starts and the Cgrad lists, with goff in column-major order.
    void build_jacobian() {
        size_t nv = size_t(n_var_);
        int* cs = colstarts_;
        for (size_t j = 0; j < nv; ++j) cs[j + 1] += cs[j];
        // A k segment that disagrees with the J segments is not trusted
        // (the J segments are the structure); its form was checked on reading.
        asl_->A_colstarts = cs;

        cgrad** heads = alloc<cgrad*>(asl_, size_t(n_con_) > 0 ? size_t(n_con_) : 1);
        cgrad* pool = alloc_unset<cgrad>(asl_, size_t(nzc_seen_) > 0 ? size_t(nzc_seen_) : 1);
        std::vector<int> next(cs, cs + nv);
        std::vector<LinTerm> tmp;
        cgrad* p = pool;
        for (size_t i = 0; i < size_t(n_con_); ++i) {
            const std::vector<LinTerm>* row = &m_.con_lin[i];
            if (unsorted_rows_ && !std::is_sorted(row->begin(), row->end(), by_var)) {
                tmp = *row;
                std::sort(tmp.begin(), tmp.end(), by_var);
                row = &tmp;
            }
            cgrad** tail = &heads[i];
            for (const LinTerm& t : *row) {
                p->coef = t.coef;
                p->varno = t.var;
                p->goff = next[size_t(t.var)]++;
                p->next = nullptr;
                *tail = p;
                tail = &p->next;
                ++p;
            }
        }
        asl_->Cgrad = heads;
    }

    void build_ograd() {
        ograd** heads = alloc<ograd*>(asl_, size_t(n_obj_) > 0 ? size_t(n_obj_) : 1);
        ograd* pool = alloc_unset<ograd>(asl_, size_t(nzo_seen_) > 0 ? size_t(nzo_seen_) : 1);
        std::vector<LinTerm> tmp;
        ograd* p = pool;
        for (size_t i = 0; i < size_t(n_obj_); ++i) {
            const std::vector<LinTerm>* row = &m_.obj_lin[i];
            if (unsorted_obj_ && !std::is_sorted(row->begin(), row->end(), by_var)) {
                tmp = *row;
                std::sort(tmp.begin(), tmp.end(), by_var);
                row = &tmp;
            }
            ograd** tail = &heads[i];
            for (const LinTerm& t : *row) {
                p->coef = t.coef;
                p->varno = t.var;
                p->next = nullptr;
                *tail = p;
                tail = &p->next;
                ++p;
            }
        }
        asl_->Ograd = heads;
    }

    // A linear complementarity constraint whose C expression is a constant
    // t: t moves into the (finite) bounds and the expression becomes 0.
    void fold_complementarity_constants() {
        if (!asl_->cvar) return;
        for (int32_t i = asl_->nlc; i < n_con_; ++i) {
            int32_t r = m_.con_root[size_t(i)];
            if (!asl_->cvar[i] || r < 0) continue;
            Node& nd = m_.nodes[size_t(r)];
            if (nd.op != op::num || nd.value == 0) continue;
            double t = nd.value;
            if (std::isfinite(asl_->LUrhs[i])) asl_->LUrhs[i] -= t;
            if (std::isfinite(asl_->Urhsx[i])) asl_->Urhsx[i] -= t;
            nd.value = 0;
        }
    }

    static bool by_var(const LinTerm& a, const LinTerm& b) { return a.var < b.var; }

    ASL* asl_;
    Model& m_;
    In& in_;
    int32_t n_var_ = 0, n_con_ = 0, n_obj_ = 0, n_lcon_ = 0, ncom_ = 0;
    std::vector<Frame> stack_;
    size_t nn_ = 0, nk_ = 0;
    int32_t pending_ = 0, pending_first_ = 0;
    int32_t defvar_open_ = -1;
    std::vector<int32_t> mark_;
    int* colstarts_ = nullptr;
    int32_t stamp_ = 0;
    std::vector<char> func_seen_;
    bool seen_r_ = false, seen_b_ = false, have_k_ = false;
    bool unsorted_rows_ = false, unsorted_obj_ = false;
    long long nzc_seen_ = 0, nzo_seen_ = 0;
    int ncc_seen_ = 0, nlcc_seen_ = 0;
};

// The rest of the file, in one block.
bool slurp(FILE* f, std::unique_ptr<char[]>& buf, size_t& size) {
    size = 0;
    long pos = std::ftell(f);
    if (pos >= 0 && std::fseek(f, 0, SEEK_END) == 0) {
        long end = std::ftell(f);
        if (end >= pos && std::fseek(f, pos, SEEK_SET) == 0) {
            size_t want = static_cast<size_t>(end - pos);
            buf.reset(new char[want + 1]);
            size = std::fread(buf.get(), 1, want, f);
            if (size == want && std::fgetc(f) == EOF) return !std::ferror(f);
            // The file grew meanwhile: fall through to chunked reading.
            std::fseek(f, pos + static_cast<long>(size), SEEK_SET);
        }
    }
    size_t cap = size > 0 ? size * 2 : 1 << 16;
    std::unique_ptr<char[]> b(new char[cap]);
    if (size) std::memcpy(b.get(), buf.get(), size);
    for (;;) {
        size_t got = std::fread(b.get() + size, 1, cap - size, f);
        size += got;
        if (size < cap) break;
        std::unique_ptr<char[]> nb(new char[cap * 2]);
        std::memcpy(nb.get(), b.get(), size);
        b = std::move(nb);
        cap *= 2;
    }
    buf = std::move(b);
    return !std::ferror(f);
}

}  // namespace
}  // namespace narvel::nlread

int pfgh_read(ASL* asl, FILE* nl, int flags) {
    using namespace narvel::nlread;
    (void)flags;  // group structure and error-return requests need nothing extra here
    if (!asl) {
        if (nl) std::fclose(nl);
        return 1;
    }
    clear_error(asl);
    std::string file = asl->filename ? asl->filename : "?";
    if (!nl) {
        set_error(asl, ASL_bad_file, file + ": no open file to read");
        return 1;
    }
    long base = std::ftell(nl);
    std::unique_ptr<char[]> buf;
    size_t size = 0;
    bool ok;
    try {
        ok = slurp(nl, buf, size);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    std::fclose(nl);
    if (!ok) {
        set_error(asl, ASL_bad_file, file + ": cannot read the file");
        return 1;
    }
    try {
        const char* b = buf.get();
        if (asl->binary_nl) {
            BinIn in(b, b + size, base, asl->binary_nl == 2, file);
            Parser<BinIn>(asl, in).run();
        } else {
            TextIn in(b, b + size, file);
            Parser<TextIn>(asl, in).run();
        }
    } catch (const ReadError& e) {
        set_error(asl, ASL_bad_file, e.msg);
        return 1;
    } catch (const std::bad_alloc&) {
        set_error(asl, ASL_bad_file, file + ": out of memory");
        return 1;
    }
    asl->engine->read_done = true;
    return 0;
}
