// The operator rules that are not inline: decimal rounding, piecewise-linear
// terms, string comparison.
#include "op_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace narvel {

// The magnitude of b beyond 400 is settled before int(nt), so the longest text is about 711
// characters and fits buf.
double round_places(double a, double b) {
    if (!std::isfinite(a)) return a;
    double nt = std::trunc(b);
    if (nt > 400) return a;
    // The product is a zero that keeps the sign of a.
    if (nt < -400) return 0.0 * a;
    int n = int(nt);
    if (n >= 0) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%.*f", n, a);
        return std::strtod(buf, nullptr);
    }
    double p = std::pow(10.0, -n);
    // Under the default rounding mode ties go to the even multiple: a = 1250, b = -2 gives p =
    // 100, 12.5 becomes 12, result 1200.
    return std::nearbyint(a / p) * p;
}

double trunc_places(double a, double b) {
    if (!std::isfinite(a)) return a;
    double nt = std::trunc(b);
    if (nt == 0) return std::trunc(a);
    if (nt > 400) return a;
    if (nt < -400) return 0.0 * a;
    int n = int(nt);
    if (n > 0) {
        char buf[1200];
        // Printing just n digits would round: 1.999 to 2 places would give 2.00. The 30 further
        // digits absorb that, and the cut below leaves 1.99.
        std::snprintf(buf, sizeof buf, "%.*f", n + 30, a);
        char* dot = std::strchr(buf, '.');
        if (dot) dot[1 + n] = '\0';
        return std::strtod(buf, nullptr);
    }
    double p = std::pow(10.0, -n);
    return std::trunc(a / p) * p;
}

double precision_digits(double a, double b) {
    if (!std::isfinite(a) || a == 0) return a;
    double nt = std::trunc(b);
    // %e puts one digit before the point, hence n - 1 below; at most 40 digits keeps the text
    // within buf.
    int n = nt < 1 ? 1 : (nt > 40 ? 40 : int(nt));
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, a);
    return std::strtod(buf, nullptr);
}

// Integrates the slope from 0 to x, piece by piece, subtracting when x < 0. Slopes 1 and 3 with
// breakpoint 2 at x = 5 give 1 * 2 + 3 * 3 = 11.
double pl_value(const double* v, const int32_t* a, int32_t p, double x) {
    double f = 0;
    double lo_b = -INFINITY;
    for (int32_t i = 1; i <= p; ++i) {
        double s = v[a[2 * (i - 1)]];
        double hi_b = i < p ? v[a[2 * i - 1]] : INFINITY;
        if (x >= 0) {
            double lo = std::max(lo_b, 0.0), hi = std::min(hi_b, x);
            if (hi > lo) f += s * (hi - lo);
        } else {
            double lo = std::max(lo_b, x), hi = std::min(hi_b, 0.0);
            if (hi > lo) f -= s * (hi - lo);
        }
        lo_b = hi_b;
    }
    return f;
}

// Stops at the first breakpoint not below x, so breakpoints must ascend; a NaN x takes the last
// slope.
double pl_slope(const double* v, const int32_t* a, int32_t p, double x) {
    for (int32_t i = 1; i < p; ++i) {
        double b = v[a[2 * i - 1]];
        if (x == b) return b != 0 ? v[a[2 * (i - 1)]] : v[a[2 * i]];
        if (x < b) return v[a[2 * (i - 1)]];
    }
    return v[a[2 * (p - 1)]];
}

// With no strings n is 0, so every pair compares as numbers.
bool same_string(const std::vector<std::string>& str, double x, double y) {
    const double n = static_cast<double>(str.size());
    // Only values that index a string are converted (NaN fails both tests).
    if (!(x >= 0 && x < n && y >= 0 && y < n)) return x == y;
    return str[size_t(x)] == str[size_t(y)];
}

}  // namespace narvel
