// The partials of one tape entry at the current point, by its operator's
// rule (op_rules.h), inline for the passes that make them for every entry
// (the products); local_derivs (eval_partials.cpp) is the same out of line.
#ifndef NARVEL_EVAL_PARTIALS_H
#define NARVEL_EVAL_PARTIALS_H

#include <cmath>

#include "eval.h"

namespace narvel {
namespace partials_detail {

template <int32_t Op>
inline int entry_partials(PointState& pt, const Operands& o, double r, double* D, double* H, bool want_h) {
    using R = Rule<Op>;
    constexpr OpInfo info = op_info(Op);
    if constexpr (info.deriv == Deriv::none) {
        for (int32_t k = 0; k < o.n; ++k) D[k] = 0;
        return 0;
    } else if constexpr (R::kCoefficients) {
        return 0;  // constants, set by the compiler
    } else if constexpr (UnaryRule<R>) {
        const double x = o.x(0);
        double d;
        if (!R::d1(x, r, d)) return record_failure(pt, Op, fail_first, 1, x);
        D[0] = d;
        static_assert(info.arity == Arity::unary || info.arity == Arity::binary);
        if constexpr (info.arity == Arity::binary) D[1] = 0;  // the operand without derivative (sqr's exponent)
        if constexpr (R::kCheckPartial)
            if (!std::isfinite(d)) return record_failure(pt, Op, fail_first, 1, x);
        if constexpr (info.hess != Hess::none) {
            if (want_h) {
                const double h = unary_d2<R>(x, r, d);
                if constexpr (R::kCheckPartial)
                    if (!std::isfinite(h)) return record_failure(pt, Op, fail_second, 1, x);
                H[0] = h;
            }
        }
        return 0;
    } else if constexpr (BinaryRule<R>) {
        const double x = o.x(0), y = o.x(1);
        if (const int rc = R::partials(x, y, r, D, H, want_h)) return record_failure(pt, Op, rc, 2, x, y);
        return 0;
    } else if constexpr (TernaryRule<R>) {
        R::partials(o.x(0), D);
        return 0;
    } else if constexpr (ListRuleSecond<R>) {
        if (const int rc = R::partials(o, r, D, H, want_h)) return record_failure(pt, Op, rc, 0, 0, 0, o.aux);
        return 0;
    } else {
        R::partials(o, r, D);
        return 0;
    }
}

}  // namespace partials_detail

// Entry i's partials (and with want_h its second ones) by Op's rule, inline
// so that a pass over entries compiles to one body per operator.
template <int32_t Op>
[[gnu::always_inline]] inline int entry_derivs_of(EvalState& s, int32_t i, bool want_h) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    const int32_t e0 = t.a0[size_t(i)];
    // aux is read for calls alone (their call site).
    const Operands o{pt.val.data(), t.args.data() + e0, t.a0[size_t(i) + 1] - e0, pt.dd.data() + e0, &pt.env,
                     Op == op::call ? t.aux[size_t(i)] : -1};
    double* H = want_h && t.hoff[size_t(i)] >= 0 ? pt.hh.data() + t.hoff[size_t(i)] : nullptr;
    return partials_detail::entry_partials<Op>(pt, o, pt.val[size_t(t.E0 + i)], pt.dd.data() + e0, H, want_h);
}

inline int entry_derivs(EvalState& s, int32_t i, bool want_h) {
    switch (s.tape.op[size_t(i)]) {
#define NARVEL_PARTIALS_CASE(name, ...) \
    case op::name: return entry_derivs_of<op::name>(s, i, want_h);
        NARVEL_FILE_OPERATORS(NARVEL_PARTIALS_CASE)
        NARVEL_TAPE_KINDS(NARVEL_PARTIALS_CASE)
#undef NARVEL_PARTIALS_CASE
    default: {
        const Tape& t = s.tape;
        double* D = s.point.dd.data() + t.a0[size_t(i)];
        for (int32_t k = 0, n = t.a0[size_t(i) + 1] - t.a0[size_t(i)]; k < n; ++k) D[k] = 0;
        return 0;
    }
    }
}

}  // namespace narvel

#endif
