// The opcode table: every operator of the .nl format once, by name, and the
// engine's own node and tape kinds beside them. The reader, the evaluator,
// the Hessian code, the tools and the tests use these names; what each
// operator computes is in op_rules.h, which checks that every entry here has
// a rule.
//
// Columns:
//   arity   what follows an `o` line in a file: unary, binary, ternary,
//           nary1 / nary3 (a count line, then at least 1 / 3 operands),
//           plterm (a slope count, 2p-1 constants, one variable); the engine's
//           kinds give their tape operands (list: any number), leaves none
//   deriv   which operands carry a derivative: all, none, first, second,
//           after_first (if-then-else: not the condition), last (plterm: the
//           variable, not the constants)
//   hess    the second partials an entry keeps: none; one (of operand 0, or
//           of operand 1 for `second`); three of a binary operator (00, 01,
//           11), of which product uses the cross one, quotient the cross one
//           and 11, full all; dense: every pair of its n operands, the upper
//           triangle packed (n(n+1)/2)
//   linear  whether the value is affine in the operands that carry a
//           derivative: yes, no, const_factor (a product with a constant
//           operand), const_divisor (a quotient by a constant)
//   domain  how the value can fail: total (never), checked (a domain or
//           overflow check: "cannot evaluate"), divisor (a zero divisor)
//   message its name in diagnostics
#ifndef NARVEL_OPCODES_H
#define NARVEL_OPCODES_H

#include <cstdint>

namespace narvel {

enum class Arity : uint8_t { none, unary, binary, ternary, nary1, nary3, plterm, list };
enum class Deriv : uint8_t { none, all, first, second, after_first, last };
enum class Hess : uint8_t { none, one, second, product, quotient, full, dense };
enum class Linear : uint8_t { no, yes, const_factor, const_divisor };
enum class Domain : uint8_t { total, checked, divisor };
// file: an `o` code of the format; tape: an entry kind of the compiled
// tape only; control: a tape entry that steers the interpreter (no value);
// leaf: a node of the reader's trees only.
enum class Kind : uint8_t { unused, file, tape, control, leaf };

// X(name, code, arity, deriv, hess, linear, domain, message)
#define NARVEL_FILE_OPERATORS(X)                                                \
    X(add, 0, binary, all, none, yes, total, "+")                               \
    X(sub, 1, binary, all, none, yes, total, "-")                               \
    X(mul, 2, binary, all, product, const_factor, total, "*")                   \
    X(div, 3, binary, all, quotient, const_divisor, divisor, "/")               \
    X(mod, 4, binary, all, none, no, checked, "fmod")                           \
    X(pow, 5, binary, all, full, no, checked, "pow")                            \
    X(less, 6, binary, all, none, no, total, "less")                            \
    X(min, 11, nary1, all, none, no, total, "min")                              \
    X(max, 12, nary1, all, none, no, total, "max")                              \
    X(floor, 13, unary, none, none, no, total, "floor")                         \
    X(ceil, 14, unary, none, none, no, total, "ceil")                           \
    X(abs, 15, unary, all, none, no, total, "abs")                              \
    X(neg, 16, unary, all, none, yes, total, "-")                               \
    X(lor, 20, binary, none, none, no, total, "or")                             \
    X(land, 21, binary, none, none, no, total, "and")                           \
    X(lt, 22, binary, none, none, no, total, "<")                               \
    X(le, 23, binary, none, none, no, total, "<=")                              \
    X(eq, 24, binary, none, none, no, total, "=")                               \
    X(ge, 28, binary, none, none, no, total, ">=")                              \
    X(gt, 29, binary, none, none, no, total, ">")                               \
    X(ne, 30, binary, none, none, no, total, "!=")                              \
    X(lnot, 34, unary, none, none, no, total, "not")                            \
    X(ifthen, 35, ternary, after_first, none, no, total, "if")                  \
    X(tanh, 37, unary, all, one, no, total, "tanh")                             \
    X(tan, 38, unary, all, one, no, checked, "tan")                             \
    X(sqrt, 39, unary, all, one, no, checked, "sqrt")                           \
    X(sinh, 40, unary, all, one, no, checked, "sinh")                           \
    X(sin, 41, unary, all, one, no, checked, "sin")                             \
    X(log10, 42, unary, all, one, no, checked, "log10")                         \
    X(log, 43, unary, all, one, no, checked, "log")                             \
    X(exp, 44, unary, all, one, no, checked, "exp")                             \
    X(cosh, 45, unary, all, one, no, checked, "cosh")                           \
    X(cos, 46, unary, all, one, no, checked, "cos")                             \
    X(atanh, 47, unary, all, one, no, checked, "atanh")                         \
    X(atan2, 48, binary, all, full, no, checked, "atan2")                       \
    X(atan, 49, unary, all, one, no, checked, "atan")                           \
    X(asinh, 50, unary, all, one, no, checked, "asinh")                         \
    X(asin, 51, unary, all, one, no, checked, "asin")                           \
    X(acosh, 52, unary, all, one, no, checked, "acosh")                         \
    X(acos, 53, unary, all, one, no, checked, "acos")                           \
    X(sum, 54, nary3, all, none, yes, total, "sum")                             \
    X(intdiv, 55, binary, none, none, no, divisor, "div")                       \
    X(precision, 56, binary, none, none, no, total, "precision")                \
    X(round, 57, binary, none, none, no, total, "round")                        \
    X(trunc, 58, binary, none, none, no, total, "trunc")                        \
    X(count, 59, nary1, none, none, no, total, "count")                         \
    X(numberof, 60, nary1, none, none, no, total, "numberof")                   \
    X(numberofs, 61, nary1, none, none, no, total, "numberof")                  \
    X(atleast, 62, binary, none, none, no, total, "atleast")                    \
    X(atmost, 63, binary, none, none, no, total, "atmost")                      \
    X(plterm, 64, plterm, last, none, no, total, "piecewise-linear term")       \
    X(ifsym, 65, ternary, none, none, no, total, "if")                          \
    X(exactly, 66, binary, none, none, no, total, "exactly")                    \
    X(not_atleast, 67, binary, none, none, no, total, "!atleast")               \
    X(not_atmost, 68, binary, none, none, no, total, "!atmost")                 \
    X(not_exactly, 69, binary, none, none, no, total, "!exactly")               \
    X(forall, 70, nary3, none, none, no, total, "forall")                       \
    X(exists, 71, nary3, none, none, no, total, "exists")                       \
    X(implies, 72, ternary, none, none, no, total, "==>")                       \
    X(iff, 73, binary, none, none, no, total, "<==>")                           \
    X(alldiff, 74, nary1, none, none, no, total, "alldiff")                     \
    X(not_alldiff, 75, nary1, none, none, no, total, "!alldiff")                \
    X(logistic, 79, unary, all, one, no, total, "logistic")                     \
    X(signpow, 80, binary, all, full, no, checked, "signpow")

// The engine's kinds, after the last file code.
//   num, var, str   tree leaves: a constant (Node::value), a variable or
//                   defined variable (Node::index; >= n_var: defined), a
//                   string literal (Node::index into Model::strings)
#define NARVEL_LEAF_KINDS(X)                            \
    X(num, 81, none, none, none, no, total, "constant") \
    X(var, 82, none, none, none, no, total, "variable") \
    X(str, 83, none, none, none, no, total, "string")

//   lin             a defined variable's value: the sum of coefficient x
//                   operand over its expression and its linear terms
//   ref             a defined variable read by another expression
//                   (aux: its index); operand 0 is its value's slot
//   sqr, powk, kpow a^2, a^k and k^b with k a constant: pow specialised by
//                   the compiler (operand 0 the base, 1 the exponent)
//   call            a call of an imported function (an `f` node; in the
//                   reader's trees Node::index is the F declaration, on the
//                   tape aux is its call site): its numeric arguments, then
//                   its string ones (funcs.h)
#define NARVEL_TAPE_KINDS(X)                                          \
    X(lin, 84, list, all, none, yes, total, "defined variable")       \
    X(ref, 85, unary, all, none, yes, total, "defined variable")      \
    X(sqr, 86, binary, first, one, no, total, "pow")                  \
    X(powk, 87, binary, first, one, no, checked, "pow")               \
    X(kpow, 88, binary, second, second, no, checked, "pow")           \
    X(call, 89, list, all, dense, no, checked, "imported function")

//   brz, jmp        jump to aux when operand 0 is zero / always
//   setz, setnz     when operand 0 is zero / nonzero: entry aux := 0 / 1
//                   and jump past it (and, or, forall, exists)
#define NARVEL_CONTROL_KINDS(X)                         \
    X(brz, 90, unary, none, none, yes, total, "branch") \
    X(jmp, 91, none, none, none, yes, total, "jump")    \
    X(setz, 92, unary, none, none, yes, total, "and")   \
    X(setnz, 93, unary, none, none, yes, total, "or")

namespace op {
#define NARVEL_OP_ENUM(name, code, ...) name = code,
enum Code : int32_t {
    NARVEL_FILE_OPERATORS(NARVEL_OP_ENUM) NARVEL_LEAF_KINDS(NARVEL_OP_ENUM) NARVEL_TAPE_KINDS(NARVEL_OP_ENUM)
        NARVEL_CONTROL_KINDS(NARVEL_OP_ENUM)
};
#undef NARVEL_OP_ENUM
constexpr int32_t kFileEnd = 81;  // file codes are below
constexpr int32_t kCount = 94;    // every code is below
static_assert(num == kFileEnd && setnz + 1 == kCount, "the engine's kinds follow the file codes without a gap");
}  // namespace op

struct OpInfo {
    Kind kind = Kind::unused;
    Arity arity = Arity::none;
    Deriv deriv = Deriv::none;
    Hess hess = Hess::none;
    Linear linear = Linear::no;
    Domain domain = Domain::total;
    const char* name = nullptr;     // as in op::
    const char* message = nullptr;  // in diagnostics
};

namespace opdetail {

struct Table {
    OpInfo e[op::kCount];
    bool ok = true;  // every code in range and given once
    constexpr void put(int32_t code, Kind k, Arity a, Deriv d, Hess h, Linear l, Domain dm, const char* name,
                       const char* msg) {
        if (code < 0 || code >= op::kCount || e[code].kind != Kind::unused) {
            ok = false;
            return;
        }
        e[code] = OpInfo{k, a, d, h, l, dm, name, msg};
    }
    constexpr Table() : e() {
#define NARVEL_OP_ROW(nm, code, ar, dv, hs, ln, dm, msg) \
    put(code, kind, Arity::ar, Deriv::dv, Hess::hs, Linear::ln, Domain::dm, #nm, msg);
        Kind kind = Kind::file;
        NARVEL_FILE_OPERATORS(NARVEL_OP_ROW)
        kind = Kind::leaf;
        NARVEL_LEAF_KINDS(NARVEL_OP_ROW)
        kind = Kind::tape;
        NARVEL_TAPE_KINDS(NARVEL_OP_ROW)
        kind = Kind::control;
        NARVEL_CONTROL_KINDS(NARVEL_OP_ROW)
#undef NARVEL_OP_ROW
    }
};

inline constexpr Table kTable{};

// The table's own consistency: file operators below kFileEnd, engine kinds
// at or above it; a second partial only where a derivative is carried, and
// of as many operands as there are.
constexpr bool consistent() {
    if (!kTable.ok) return false;
    for (int32_t c = 0; c < op::kCount; ++c) {
        const OpInfo& i = kTable.e[c];
        if (i.kind == Kind::unused) continue;
        if ((i.kind == Kind::file) != (c < op::kFileEnd)) return false;
        if (i.hess != Hess::none && i.deriv == Deriv::none) return false;
        const bool two = i.arity == Arity::binary;
        if ((i.hess == Hess::second || i.hess == Hess::product || i.hess == Hess::quotient || i.hess == Hess::full) &&
            !two)
            return false;
        if (i.hess == Hess::one && i.arity != Arity::unary && i.deriv != Deriv::first) return false;
        if (i.hess == Hess::dense && (i.arity != Arity::list || i.deriv != Deriv::all)) return false;
        if (i.linear == Linear::const_factor || i.linear == Linear::const_divisor)
            if (!two) return false;
    }
    return true;
}
static_assert(consistent(), "the opcode table has a code twice, out of range, or columns that disagree");

inline constexpr OpInfo kUnusedOp{};

}  // namespace opdetail


// The entry of a code; a code that is not in the table gets an unused entry.
constexpr const OpInfo& op_info(int32_t code) {
    return code >= 0 && code < op::kCount ? opdetail::kTable.e[code] : opdetail::kUnusedOp;
}

// An `o` code that a file may use.
constexpr bool is_file_operator(int32_t code) { return code >= 0 && code < op::kFileEnd && op_info(code).kind == Kind::file; }

// Operands of a fixed-arity file operator (1..3); minus the least operand
// count of an n-ary one; 0 for a piecewise-linear term and codes that are
// not file operators.
constexpr int8_t file_operands(int32_t code) {
    if (!is_file_operator(code)) return 0;
    switch (op_info(code).arity) {
    case Arity::unary: return 1;
    case Arity::binary: return 2;
    case Arity::ternary: return 3;
    case Arity::nary1: return -1;
    case Arity::nary3: return -3;
    default: return 0;
    }
}

// Whether operand k of an entry with n operands carries a derivative.
constexpr bool carries_deriv(int32_t code, int32_t k, int32_t n) {
    switch (op_info(code).deriv) {
    case Deriv::all: return true;
    case Deriv::first: return k == 0;
    case Deriv::second: return k == 1;
    case Deriv::after_first: return k > 0;
    case Deriv::last: return k == n - 1;
    default: return false;
    }
}

// The operands k0 <= k < k1 of an entry with n operands that carry a
// derivative (those carries_deriv names, as one range: one lookup per entry).
struct OperandRange {
    int32_t k0, k1;
};
constexpr OperandRange deriv_operands(int32_t code, int32_t n) {
    switch (op_info(code).deriv) {
    case Deriv::all: return {0, n};
    case Deriv::first: return {0, n < 1 ? n : 1};
    case Deriv::second: return {1, n < 2 ? 1 : 2};
    case Deriv::after_first: return {1, n < 1 ? 1 : n};
    case Deriv::last: return {n < 1 ? 0 : n - 1, n};
    default: return {0, 0};
    }
}

constexpr bool deriv_operands_agree() {
    for (int32_t c = 0; c < op::kCount; ++c)
        for (int32_t n = 0; n <= 4; ++n)
            for (int32_t k = 0; k < n; ++k) {
                const OperandRange r = deriv_operands(c, n);
                if (carries_deriv(c, k, n) != (k >= r.k0 && k < r.k1)) return false;
            }
    return true;
}
static_assert(deriv_operands_agree());

// Second partials an entry with n operands keeps (0, 1, 3 for a binary
// operator: 00, 01, 11, or n(n+1)/2 for a dense one).
constexpr int second_partials(int32_t code, int32_t n) {
    switch (op_info(code).hess) {
    case Hess::none: return 0;
    case Hess::one:
    case Hess::second: return 1;
    case Hess::dense: return n * (n + 1) / 2;
    default: return 3;
    }
}

}  // namespace narvel

#endif
