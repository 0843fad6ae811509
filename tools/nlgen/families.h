// Scalable model families: each writes itself as a .nl file and carries
// hand-written C++ for the same functions (objective, gradient, constraints,
// Jacobian, Lagrangian Hessian). The generator, the benchmarks and the tests
// share these definitions.
#ifndef NARVEL_NLGEN_FAMILIES_H
#define NARVEL_NLGEN_FAMILIES_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nlwriter.h"

namespace nlgen {

// Each constructor fixes the sizes, header counts, sparsity arrays, bounds and start point, and
// the const methods then read them. write() emits those arrays itself and calls the family's
// write_exprs() for the nonlinear parts, while obj(), grad(), con(), jac() and hes() compute the
// same functions from formulas in code. A formula therefore lives in two places, and changing one
// means changing the other and often the sparsity too. jac() and hes() return bare values without
// indices, so their order must match the order in which the constructor filled the structure.
// make_family() picks a class by name.
class Family {
public:
    virtual ~Family() = default;
    virtual const char* name() const = 0;

    int n = 0;  // variables
    int m = 0;  // constraints
    Header hdr;  // the family's counts; write() completes sizes and nonzeros

    // J rows: constraint i has entries jstart[i] .. jstart[i+1), variables
    // increasing, with their linear coefficients (0 when only nonlinear).
    std::vector<int> jstart, jcol;
    // The linear part and the C segment expression add up to the constraint, so a term belongs in
    // one of them. Control keeps y_{k+1} - y_k here as -1 and 1 and leaves the rest to its
    // expression. A variable with coefficient 0 still needs its entry, since the entry marks the
    // nonzero.
    std::vector<double> jlin;
    // G0: the objective's variables and linear coefficients.
    std::vector<int> gcol;
    std::vector<double> glin;
    std::vector<Bound> vbounds, cbounds;
    std::vector<double> x0;
    // Lagrangian Hessian structure, upper triangle (hrow[k] <= hcol[k]);
    // hes() writes values in this order.
    std::vector<int> hrow, hcol;

    // Reference functions. jac() writes values in J entry order.
    virtual double obj(const double* x) const = 0;
    virtual void grad(const double* x, double* g) const = 0;  // dense, n
    // Families without constraints keep these empty bodies, so the output arrays are left
    // untouched when m is 0.
    virtual void con(const double*, double*) const {}
    virtual void jac(const double*, double*) const {}
    // ow * Hessian of the objective + sum y[i] * Hessian of constraint i
    // (y may be null when m == 0).
    virtual void hes(const double* x, double ow, const double* y, double* H) const = 0;

    // Works on a copy of hdr, so the object stays unchanged and can be written again, for example
    // once as text and once as binary. The result is the writer's status after the flush.
    bool write(std::FILE* f, bool binary) const {
        Header h = hdr;
        h.n_var = n;
        h.n_con = m;
        h.n_obj = 1;
        h.nzc = static_cast<long>(jcol.size());
        h.nzo = static_cast<long>(gcol.size());
        NlWriter w(f, binary);
        w.header(h, name());
        write_exprs(w);
        w.line('x', n);
        for (int i = 0; i < n; ++i) w.term(i, x0[i]);
        if (m > 0) {
            // The r segment carries no count of its own: the reader expects exactly m bound lines,
            // so cbounds must have one entry per constraint. The b segment below needs n entries
            // in the same way.
            w.key('r');
            for (const Bound& b : cbounds) w.bound(b);
        }
        w.key('b');
        for (const Bound& b : vbounds) w.bound(b);
        if (m > 0) {
            // Counts the nonzeros of column j in cum[j + 1], then sums, so that cum[j] is the
            // number of entries in columns before j. With two rows over columns {0, 1} and {1, 2},
            // cum becomes 0, 1, 3, 4.
            std::vector<long> cum(static_cast<size_t>(n) + 1, 0);
            for (int j : jcol) ++cum[static_cast<size_t>(j) + 1];
            for (int j = 0; j < n; ++j) cum[j + 1] += cum[j];
            // Just n - 1 totals are written, cum[1] to cum[n - 1]. The last total, cum[n], equals
            // the nonzero count already given in the header.
            w.line('k', n - 1);
            for (int j = 1; j < n; ++j) w.count(cum[j]);
            for (int i = 0; i < m; ++i) {
                int a = jstart[i], b = jstart[i + 1];
                // An empty row gets no J segment at all, not one with a count of zero.
                if (a == b) continue;
                w.line('J', i, b - a);
                for (int k = a; k < b; ++k) w.term(jcol[k], jlin[k]);
            }
        }
        if (!gcol.empty()) {
            w.line('G', 0, static_cast<long>(gcol.size()));
            for (size_t k = 0; k < gcol.size(); ++k) w.term(gcol[k], glin[k]);
        }
        w.flush();
        return w.ok();
    }

    // Bounds as the ASL reports them (lower, upper), from a bound line.
    static void bound_values(const Bound& b, double& lo, double& up) {
        const double inf = HUGE_VAL;
        switch (b.code) {
        case 0: lo = b.a; up = b.b; break;
        case 1: lo = -inf; up = b.a; break;
        case 2: lo = b.a; up = inf; break;
        case 4: lo = up = b.a; break;
        // For a complementarity row, a holds flags: bit 1 opens the upper side and bit 2 the lower
        // side, and a side that is not open is 0. The value 1 used by Complementarity gives 0 to
        // infinity. The other field, b, names the paired variable and does not affect the limits.
        case 5: {
            int k = static_cast<int>(b.a);
            lo = (k & 2) ? -inf : 0;
            up = (k & 1) ? inf : 0;
            break;
        }
        // Code 3, the free variable, lands here along with any code not listed.
        default: lo = -inf; up = inf; break;
        }
    }

protected:
    virtual void write_exprs(NlWriter& w) const = 0;  // V, C and O segments

    // Appends one constraint row; the calls must come in constraint order and the terms in
    // increasing variable order, since nothing is sorted here. The leading 0 goes in with the
    // first row, so that jstart ends up with m + 1 entries.
    void add_row(std::initializer_list<std::pair<int, double>> terms) {
        if (jstart.empty()) jstart.push_back(0);
        for (auto& t : terms) {
            jcol.push_back(t.first);
            jlin.push_back(t.second);
        }
        jstart.push_back(static_cast<int>(jcol.size()));
    }
    // Swaps the pair when needed to stay in the upper triangle. Duplicates are not merged, and the
    // order of the calls fixes the positions that hes() has to fill.
    void add_h(int r, int c) {
        hrow.push_back(std::min(r, c));
        hcol.push_back(std::max(r, c));
    }
    // Lists all n variables in the objective's gradient with the same linear coefficient; 0 marks
    // them as purely nonlinear. n must be set before the call.
    void all_in_objective(double coef) {
        gcol.resize(n);
        glin.assign(n, coef);
        for (int j = 0; j < n; ++j) gcol[j] = j;
    }
};

// Chained Rosenbrock, unconstrained:
// f = sum_{i<n-1} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2.
class Rosenbrock : public Family {
public:
    explicit Rosenbrock(long nv) {
        // At least two variables are needed to have one link x[0], x[1]; smaller requests are
        // raised to 2.
        n = static_cast<int>(std::max(2L, nv));
        hdr.nlo = 1;
        hdr.nlvo = n;  // all nonlinear in the objective only
        all_in_objective(0);
        vbounds.assign(n, Bound{3, 0, 0});
        x0.resize(n);
        for (int i = 0; i < n; ++i) x0[i] = (i % 2 == 0) ? -1.2 : 1.0;
        // Gives 2n - 1 entries, diagonal and neighbour alternating, with no neighbour for the last
        // variable. For n = 3 the order is (0,0), (0,1), (1,1), (1,2), (2,2).
        for (int i = 0; i < n; ++i) {
            add_h(i, i);
            if (i + 1 < n) add_h(i, i + 1);
        }
    }
    const char* name() const override { return "rosenbrock"; }

    double obj(const double* x) const override {
        double f = 0;
        for (int i = 0; i + 1 < n; ++i) {
            double t = x[i + 1] - x[i] * x[i], s = 1 - x[i];
            f += 100 * t * t + s * s;
        }
        return f;
    }
    void grad(const double* x, double* g) const override {
        // Just g[0] needs clearing. Each pass assigns g[i + 1] before the next pass adds to it, so
        // the array needs no full reset. For x = (-1.2, 1), t is -0.44, which gives g[0] = -215.6
        // and g[1] = -88.
        g[0] = 0;
        for (int i = 0; i + 1 < n; ++i) {
            double t = x[i + 1] - x[i] * x[i];
            g[i] += -400 * x[i] * t - 2 * (1 - x[i]);
            g[i + 1] = 200 * t;
        }
    }
    void hes(const double* x, double ow, const double*, double* H) const override {
        // H[2i] = (i,i), H[2i+1] = (i,i+1)
        H[0] = 0;
        for (int i = 0; i + 1 < n; ++i) {
            // Adds to the 200 that the previous link stored for this diagonal, or to the 0 set
            // above when i is 0. The last diagonal entry has no link of its own and stays at ow *
            // 200.
            H[2 * i] += ow * (1200 * x[i] * x[i] - 400 * x[i + 1] + 2);
            H[2 * i + 1] = ow * (-400 * x[i]);
            H[2 * i + 2] = ow * 200;
        }
    }

protected:
    void write_exprs(NlWriter& w) const override {
        w.line('O', 0, 0);
        // Expressions are written in prefix order, operator first and then its operands. The count
        // must equal the number of operands that follow: two per link, the weighted square and the
        // plain square.
        w.sum(2L * (n - 1));
        for (int i = 0; i + 1 < n; ++i) {
            w.op(narvel::op::mul);
            w.num(100);
            w.op(narvel::op::pow);
            w.op(narvel::op::sub);
            w.var(i + 1);
            w.op(narvel::op::pow);
            w.var(i);
            w.num(2);
            w.num(2);
            w.op(narvel::op::pow);
            w.op(narvel::op::sub);
            w.num(1);
            w.var(i);
            w.num(2);
        }
    }
};

// Sparse nonlinear least squares over defined variables (one V segment per
// residual, each used by the objective only):
// r[i] = x[i] - 2 x[i+1] + x[i+1] x[i+2] + sin(x[i+2]) - c[i], f = sum r[i]^2.
class LeastSquares : public Family {
public:
    explicit LeastSquares(long nv) {
        // Each residual reads three neighbouring variables, so n is at least 3 and there are n - 2
        // residuals.
        n = static_cast<int>(std::max(3L, nv));
        nres = n - 2;
        hdr.nlo = 1;
        hdr.nlvo = n;
        // Tells the reader how many defined variables belong to the objective alone; it must match
        // the number of V segments written below.
        hdr.como1 = nres;
        all_in_objective(0);
        vbounds.assign(n, Bound{3, 0, 0});
        x0.resize(n);
        for (int i = 0; i < n; ++i) x0[i] = 0.5 + 0.1 * (i % 5);
        for (int j = 0; j < n; ++j)
            for (int d = 0; d < 3 && j + d < n; ++d) add_h(j, j + d);
    }
    const char* name() const override { return "lsq"; }
    int nres;
    static double c(int i) { return 0.5 + 0.01 * (i % 10); }
    double res(const double* x, int i) const {
        return x[i] - 2 * x[i + 1] + x[i + 1] * x[i + 2] + std::sin(x[i + 2]) - c(i);
    }

    double obj(const double* x) const override {
        double f = 0;
        for (int i = 0; i < nres; ++i) {
            double r = res(x, i);
            f += r * r;
        }
        return f;
    }
    void grad(const double* x, double* g) const override {
        std::fill(g, g + n, 0.0);
        for (int i = 0; i < nres; ++i) {
            // Chain rule for r squared: 2r times the residual's partials, which are 1, x[i+2] - 2
            // and x[i+1] + cos(x[i+2]).
            double r2 = 2 * res(x, i);
            g[i] += r2;
            g[i + 1] += r2 * (x[i + 2] - 2);
            g[i + 2] += r2 * (x[i + 1] + std::cos(x[i + 2]));
        }
    }
    // Position of entry (j, j + d). Rows hold three entries except the last two, which hold two
    // and one. Row n - 2 still starts at 3j, but the last row starts one place earlier than 3j.
    // For n = 5 there are 12 entries and the last is at 3 * 5 - 4 = 11.
    int hidx(int j, int d) const { return j == n - 1 ? 3 * n - 4 : 3 * j + d; }
    void hes(const double* x, double ow, const double*, double* H) const override {
        std::fill(H, H + hrow.size(), 0.0);
        for (int i = 0; i < nres; ++i) {
            double s = std::sin(x[i + 2]);
            double r = x[i] - 2 * x[i + 1] + x[i + 1] * x[i + 2] + s - c(i);
            // The residual's gradient. The Hessian of r squared is 2 a a' plus 2r times the
            // Hessian of r, and the double loop adds the first part over the upper triangle.
            double a[3] = {1, x[i + 2] - 2, x[i + 1] + std::cos(x[i + 2])};
            double w2 = 2 * ow;
            for (int p = 0; p < 3; ++p)
                for (int q = p; q < 3; ++q) H[hidx(i + p, q - p)] += w2 * a[p] * a[q];
            // The curvature of r itself: the product x[i+1] x[i+2] gives 1 off the diagonal, and
            // sin(x[i+2]) gives -sin on it, hence the subtraction in the next line.
            H[hidx(i + 1, 1)] += w2 * r;
            H[hidx(i + 2, 0)] -= w2 * r * s;
        }
    }

protected:
    void write_exprs(NlWriter& w) const override {
        for (int i = 0; i < nres; ++i) {
            // Defined variables are numbered after the n real ones, so residual i is variable n +
            // i. The 2 is the number of linear terms that follow, here 1 and -2. The 1 goes with
            // use by the objective alone, where SharedDefvars writes 0.
            w.line('V', n + i, 2, 1);
            w.term(i, 1);
            w.term(i + 1, -2);
            w.sum(3);
            w.op(narvel::op::mul);
            w.var(i + 1);
            w.var(i + 2);
            w.op(narvel::op::sin);
            w.var(i + 2);
            // The constant is negated because it is one operand of a sum, matching the - c(i) in
            // res().
            w.num(-c(i));
        }
        w.line('O', 0, 0);
        w.sum(nres);
        for (int i = 0; i < nres; ++i) {
            w.op(narvel::op::pow);
            w.var(n + i);
            w.num(2);
        }
    }
};

// Discretised optimal control, trapezoidal rule on y' = y u - sin y over
// [0, 1] with N steps; variables interleaved (x[2k] = y_k, x[2k+1] = u_k):
// c_k = y_{k+1} - y_k - h/2 (y_k u_k - sin y_k + y_{k+1} u_{k+1} - sin y_{k+1}) = 0,
// f = sum_k h (y_k - cos(k h))^2 + 0.1 h u_k^2.
class Control : public Family {
public:
    explicit Control(long nv) {
        // N steps have N + 1 points with two variables each, so n = 2N + 2. A request for 10 or 11
        // gives N = 4 and n = 10; very small requests give N = 1 and n = 4.
        N = static_cast<int>(std::max(1L, nv / 2 - 1));
        n = 2 * N + 2;
        m = N;
        h = 1.0 / N;
        hdr.nlc = m;
        hdr.nlo = 1;
        hdr.n_eqn = m;
        hdr.nlvc = hdr.nlvo = hdr.nlvb = n;
        all_in_objective(0);
        for (int k = 0; k < N; ++k)
            add_row({{2 * k, -1}, {2 * k + 1, 0}, {2 * k + 2, 1}, {2 * k + 3, 0}});
        cbounds.assign(m, Bound{4, 0, 0});
        vbounds.resize(n);
        x0.resize(n);
        for (int k = 0; k <= N; ++k) {
            // Fixes the initial state y_0 at 1; the later states are free, and the controls stay
            // within -2 to 2. The start point agrees, as it runs from 1 at k = 0 down to 0.7 at k
            // = N.
            vbounds[2 * k] = k == 0 ? Bound{4, 1, 0} : Bound{3, 0, 0};
            vbounds[2 * k + 1] = Bound{0, -2, 2};
            x0[2 * k] = 1 - 0.3 * k * h;
            x0[2 * k + 1] = 0.2 + 0.1 * std::sin(k);
            add_h(2 * k, 2 * k);
            add_h(2 * k, 2 * k + 1);
            add_h(2 * k + 1, 2 * k + 1);
        }
    }
    const char* name() const override { return "control"; }
    int N;
    double h;
    double target(int k) const { return std::cos(k * h); }

    double obj(const double* x) const override {
        double f = 0;
        for (int k = 0; k <= N; ++k) {
            double e = x[2 * k] - target(k), u = x[2 * k + 1];
            f += h * e * e + 0.1 * h * u * u;
        }
        return f;
    }
    void grad(const double* x, double* g) const override {
        for (int k = 0; k <= N; ++k) {
            g[2 * k] = 2 * h * (x[2 * k] - target(k));
            g[2 * k + 1] = 0.2 * h * x[2 * k + 1];
        }
    }
    void con(const double* x, double* c) const override {
        double hh = 0.5 * h;
        // The right end of one step is the left end of the next, so its value is carried over and
        // the sine is computed once per point.
        double fk = x[0] * x[1] - std::sin(x[0]);
        for (int k = 0; k < N; ++k) {
            const double* p = x + 2 * k;
            double fk1 = p[2] * p[3] - std::sin(p[2]);
            c[k] = p[2] - p[0] - hh * (fk + fk1);
            fk = fk1;
        }
    }
    void jac(const double* x, double* J) const override {
        double hh = 0.5 * h;
        // Derivative of y u - sin y with respect to y, which is u - cos y. It is carried from step
        // to step as in con().
        double dy = x[1] - std::cos(x[0]);
        for (int k = 0; k < N; ++k) {
            const double* p = x + 2 * k;
            double dy1 = p[3] - std::cos(p[2]);
            // Each row has four entries in the order y_k, u_k, y_{k+1}, u_{k+1}, as laid down by
            // add_row. The -1 and 1 are the linear part, the rest comes from the trapezoidal term.
            double* r = J + 4 * k;
            r[0] = -1 - hh * dy;
            r[1] = -hh * p[0];
            r[2] = 1 - hh * dy1;
            r[3] = -hh * p[2];
            dy = dy1;
        }
    }
    void hes(const double* x, double ow, const double* y, double* H) const override {
        // H[3k] = (y_k, y_k), H[3k+1] = (y_k, u_k), H[3k+2] = (u_k, u_k)
        double hh = 0.5 * h;
        for (int k = 0; k <= N; ++k) {
            // Point k enters constraint k as left end and constraint k - 1 as right end, with the
            // same weight, so the two multipliers add up. The first point has just y[0] and the
            // last just y[N - 1]. A null y leaves the objective part.
            double lam = (y ? (k < N ? y[k] : 0) + (k > 0 ? y[k - 1] : 0) : 0);
            H[3 * k] = ow * 2 * h - lam * hh * std::sin(x[2 * k]);
            H[3 * k + 1] = -lam * hh;
            H[3 * k + 2] = ow * 0.2 * h;
        }
    }

protected:
    void write_exprs(NlWriter& w) const override {
        double hh = 0.5 * h;
        for (int k = 0; k < N; ++k) {
            w.line('C', k);
            w.sum(4);
            // Visits the left and the right end of the step. Each gives two of the four operands,
            // -h/2 * y u and h/2 * sin y, while y_{k+1} - y_k comes from the J coefficients.
            for (int j = 2 * k; j <= 2 * k + 2; j += 2) {
                w.op(narvel::op::mul);
                w.num(-hh);
                w.op(narvel::op::mul);
                w.var(j);
                w.var(j + 1);
                w.op(narvel::op::mul);
                w.num(hh);
                w.op(narvel::op::sin);
                w.var(j);
            }
        }
        w.line('O', 0, 0);
        // Two terms per point, with N + 1 points: both ends count with the full weight h, as in
        // obj().
        w.sum(2L * (N + 1));
        for (int k = 0; k <= N; ++k) {
            w.op(narvel::op::mul);
            w.num(h);
            w.op(narvel::op::pow);
            w.op(narvel::op::sub);
            w.var(2 * k);
            w.num(target(k));
            w.num(2);
            w.op(narvel::op::mul);
            w.num(0.1 * h);
            w.op(narvel::op::pow);
            w.var(2 * k + 1);
            w.num(2);
        }
    }
};

// Quadratic program with B dense 10x10 Hessian blocks:
// f = sum_b 0.5 x_b' Q_b x_b + c'x, one equality sum(x_b) = 1 per block, x >= 0.
class BlockQP : public Family {
public:
    static constexpr int K = 10;
    explicit BlockQP(long nv) {
        // Sizes are whole blocks: a request for 37 gives B = 3 and n = 30, and anything below 20
        // gives one block.
        B = static_cast<int>(std::max(1L, nv / K));
        n = K * B;
        m = B;
        hdr.nlo = 1;
        hdr.nlvo = n;
        // All rows are linear equalities, so hdr.nlc is not set here and the rows have no Hessian
        // part.
        hdr.n_eqn = m;
        gcol.resize(n);
        glin.resize(n);
        x0.resize(n);
        for (int j = 0; j < n; ++j) {
            gcol[j] = j;
            glin[j] = lin(j);
            x0[j] = 0.1 + 0.01 * (j % 3);
        }
        vbounds.assign(n, Bound{2, 0, 0});
        cbounds.assign(m, Bound{4, 1, 0});
        jstart.push_back(0);
        for (int b = 0; b < B; ++b) {
            for (int i = 0; i < K; ++i) {
                jcol.push_back(K * b + i);
                jlin.push_back(1);
            }
            jstart.push_back(static_cast<int>(jcol.size()));
            for (int i = 0; i < K; ++i)
                for (int j = i; j < K; ++j) add_h(K * b + i, K * b + j);
        }
        for (int i = 0; i < K; ++i)
            for (int j = 0; j < K; ++j) q0[i][j] = i == j ? 4 + 0.1 * i : 1.0 / (1 + std::abs(i - j));
    }
    const char* name() const override { return "qp"; }
    int B;
    double q0[K][K];
    static double scale(int b) { return 1 + 0.25 * (b % 5); }
    static double lin(int j) { return 0.1 * (j % 7) - 0.3; }

    double obj(const double* x) const override {
        double f = 0;
        for (int b = 0; b < B; ++b) {
            const double* xb = x + K * b;
            double q = 0;
            for (int i = 0; i < K; ++i) {
                // Sums the upper triangle only. An off-diagonal pair occurs twice in x'Qx, which
                // cancels the factor 0.5, so just the diagonal keeps it.
                double r = 0.5 * q0[i][i] * xb[i];
                for (int j = i + 1; j < K; ++j) r += q0[i][j] * xb[j];
                q += r * xb[i];
            }
            f += scale(b) * q;
        }
        for (int j = 0; j < n; ++j) f += lin(j) * x[j];
        return f;
    }
    void grad(const double* x, double* g) const override {
        for (int b = 0; b < B; ++b) {
            const double* xb = x + K * b;
            double s = scale(b);
            for (int i = 0; i < K; ++i) {
                double r = 0;
                // Uses the full row, both triangles, since the derivative of 0.5 x'Qx is Qx for a
                // symmetric Q.
                for (int j = 0; j < K; ++j) r += q0[i][j] * xb[j];
                g[K * b + i] = s * r + lin(K * b + i);
            }
        }
    }
    void con(const double* x, double* c) const override {
        for (int b = 0; b < B; ++b) {
            double s = 0;
            for (int i = 0; i < K; ++i) s += x[K * b + i];
            c[b] = s;
        }
    }
    // Every variable sits in exactly one row, so there are n nonzeros, all 1.
    void jac(const double*, double* J) const override { std::fill(J, J + n, 1.0); }
    void hes(const double*, double ow, const double*, double* H) const override {
        for (int b = 0; b < B; ++b) {
            double s = ow * scale(b);
            for (int i = 0; i < K; ++i)
                for (int j = i; j < K; ++j) *H++ = s * q0[i][j];
        }
    }

protected:
    void write_exprs(NlWriter& w) const override {
        for (int b = 0; b < B; ++b) {
            w.line('C', b);
            // A linear row still gets a C segment, with the constant 0 as its nonlinear part; the
            // coefficients come from J.
            w.num(0);
        }
        w.line('O', 0, 0);
        // 55 is K (K + 1) / 2 for K = 10, the number of products per block. It is a literal, so a
        // change of K has to be carried over here.
        w.sum(55L * B);
        for (int b = 0; b < B; ++b) {
            double s = scale(b);
            for (int i = 0; i < K; ++i)
                for (int j = i; j < K; ++j) {
                    w.op(narvel::op::mul);
                    if (i == j) {
                        // The diagonal term is 0.5 s q x^2, while the off-diagonal terms below
                        // drop the 0.5, as in obj().
                        w.num(0.5 * s * q0[i][i]);
                        w.op(narvel::op::pow);
                        w.var(K * b + i);
                        w.num(2);
                    } else {
                        w.num(s * q0[i][j]);
                        w.op(narvel::op::mul);
                        w.var(K * b + i);
                        w.var(K * b + j);
                    }
                }
        }
    }
};

// Complementarity: M blocks of x (nonlinear in constraints and objective),
// w (nonlinear in constraints only), y (nonlinear in the objective only)
// and z (linear). For each i:
//   0 <= c_i = x_i w_i + 0.5 x_{i+1}^2 + z_i  complements  y_i >= 0,
//   0 <= d_i = w_i^2 + sin(x_i) + y_i <= 10,
// and one linear row sum z <= M/2;
// f = sum (x_i - 1)^2 + (y_i - 0.5)^2 + 0.1 z_i.
class Complementarity : public Family {
public:
    explicit Complementarity(long nv) {
        M = static_cast<int>(std::max(2L, nv / 4));
        n = 4 * M;
        m = 2 * M + 1;
        hdr.nlc = 2 * M;
        hdr.nlo = 1;
        hdr.ncc_nl = M;
        hdr.nranges = M;
        hdr.nlvc = 2 * M;
        hdr.nlvb = M;
        // This reaches to the end of the y group and so spans the w variables as well, although
        // they do not occur in the objective. It is consistent with the variable order x, w, y, z.
        hdr.nlvo = 3 * M;
        for (int i = 0; i < M; ++i) {
            // The last block has no x_{i+1}, so its first row has three entries instead of four.
            // jac() and write_exprs() repeat this test and have to stay in step with it.
            if (i + 1 < M)
                add_row({{X(i), 0}, {X(i + 1), 0}, {W(i), 0}, {Z(i), 1}});
            else
                add_row({{X(i), 0}, {W(i), 0}, {Z(i), 1}});
            add_row({{X(i), 0}, {W(i), 0}, {Y(i), 1}});
            // Code 5 marks a complementarity row. The 1 opens the upper side, giving 0 to
            // infinity, and the last field is the paired variable counted from 1. With M = 2, Y(0)
            // is 4 and is written as 5.
            cbounds.push_back(Bound{5, 1, static_cast<double>(Y(i) + 1)});
            cbounds.push_back(Bound{0, 0, 10});
        }
        // The closing row has M entries, which add_row's fixed list cannot express, so it is
        // appended by hand. jstart already has its leading 0 from the rows above.
        for (int i = 0; i < M; ++i) {
            jcol.push_back(Z(i));
            jlin.push_back(1);
        }
        jstart.push_back(static_cast<int>(jcol.size()));
        cbounds.push_back(Bound{1, 0.5 * M, 0});
        // The objective lists x, y and z in increasing order and leaves out w. grad() is dense and
        // therefore still has to write the zeros for w.
        for (int i = 0; i < M; ++i) {
            gcol.push_back(X(i));
            glin.push_back(0);
        }
        for (int i = 0; i < M; ++i) {
            gcol.push_back(Y(i));
            glin.push_back(0);
        }
        for (int i = 0; i < M; ++i) {
            gcol.push_back(Z(i));
            glin.push_back(0.1);
        }
        vbounds.resize(n);
        x0.resize(n);
        for (int i = 0; i < M; ++i) {
            vbounds[X(i)] = Bound{3, 0, 0};
            vbounds[W(i)] = Bound{0, 0, 5};
            vbounds[Y(i)] = Bound{2, 0, 0};
            vbounds[Z(i)] = Bound{0, -1, 1};
            x0[X(i)] = 0.5 + 0.01 * (i % 7);
            x0[W(i)] = 1 + 0.1 * (i % 3);
            x0[Y(i)] = 0.2;
            x0[Z(i)] = 0.05 * (i % 4);
        }
        // Four runs of M entries, so that hes() can address them as H[i], H[M + i], H[2M + i] and
        // H[3M + i]. The z variables are linear and have none.
        for (int i = 0; i < M; ++i) add_h(X(i), X(i));
        for (int i = 0; i < M; ++i) add_h(X(i), W(i));
        for (int i = 0; i < M; ++i) add_h(W(i), W(i));
        for (int i = 0; i < M; ++i) add_h(Y(i), Y(i));
    }
    const char* name() const override { return "compl"; }
    int M;
    int X(int i) const { return i; }
    int W(int i) const { return M + i; }
    int Y(int i) const { return 2 * M + i; }
    int Z(int i) const { return 3 * M + i; }

    double obj(const double* x) const override {
        double f = 0;
        for (int i = 0; i < M; ++i) {
            double a = x[X(i)] - 1, b = x[Y(i)] - 0.5;
            f += a * a + b * b + 0.1 * x[Z(i)];
        }
        return f;
    }
    void grad(const double* x, double* g) const override {
        for (int i = 0; i < M; ++i) {
            g[X(i)] = 2 * (x[X(i)] - 1);
            g[W(i)] = 0;
            g[Y(i)] = 2 * (x[Y(i)] - 0.5);
            g[Z(i)] = 0.1;
        }
    }
    void con(const double* x, double* c) const override {
        double s = 0;
        for (int i = 0; i < M; ++i) {
            double xi = x[X(i)], wi = x[W(i)];
            double t = i + 1 < M ? 0.5 * x[X(i + 1)] * x[X(i + 1)] : 0;
            c[2 * i] = xi * wi + t + x[Z(i)];
            c[2 * i + 1] = wi * wi + std::sin(xi) + x[Y(i)];
            s += x[Z(i)];
        }
        c[2 * M] = s;
    }
    void jac(const double* x, double* J) const override {
        for (int i = 0; i < M; ++i) {
            double xi = x[X(i)], wi = x[W(i)];
            *J++ = wi;
            if (i + 1 < M) *J++ = x[X(i + 1)];
            *J++ = xi;
            *J++ = 1;
            *J++ = std::cos(xi);
            *J++ = 2 * wi;
            *J++ = 1;
        }
        // The pointer has moved past the block rows by now, so these are the M ones of the row sum
        // z.
        std::fill(J, J + M, 1.0);
    }
    void hes(const double* x, double ow, const double* y, double* H) const override {
        for (int i = 0; i < M; ++i) {
            double lc = y ? y[2 * i] : 0, ld = y ? y[2 * i + 1] : 0;
            // x_i also appears in the previous block's row as 0.5 x_i^2, whose second derivative
            // is 1. Its multiplier is y[2(i - 1)], and the first block has no such row.
            double lprev = (y && i > 0) ? y[2 * i - 2] : 0;
            H[i] = 2 * ow + lprev - ld * std::sin(x[X(i)]);
            H[M + i] = lc;
            H[2 * M + i] = 2 * ld;
            H[3 * M + i] = 2 * ow;
        }
    }

protected:
    void write_exprs(NlWriter& w) const override {
        for (int i = 0; i < M; ++i) {
            w.line('C', 2 * i);
            // An addition is opened just when the square of x_{i+1} follows; the last block writes
            // the bare product x w. The linear z_i comes from J.
            if (i + 1 < M) w.op(narvel::op::add);
            w.op(narvel::op::mul);
            w.var(X(i));
            w.var(W(i));
            if (i + 1 < M) {
                w.op(narvel::op::mul);
                w.num(0.5);
                w.op(narvel::op::pow);
                w.var(X(i + 1));
                w.num(2);
            }
            w.line('C', 2 * i + 1);
            w.op(narvel::op::add);
            w.op(narvel::op::pow);
            w.var(W(i));
            w.num(2);
            w.op(narvel::op::sin);
            w.var(X(i));
        }
        w.line('C', 2 * M);
        w.num(0);
        w.line('O', 0, 0);
        w.sum(2L * M);
        for (int i = 0; i < M; ++i) {
            w.op(narvel::op::pow);
            w.op(narvel::op::sub);
            w.var(X(i));
            w.num(1);
            w.num(2);
            w.op(narvel::op::pow);
            w.op(narvel::op::sub);
            w.var(Y(i));
            w.num(0.5);
            w.num(2);
        }
    }
};

// Shared defined variables: N of them, each nonlinear and read by four
// constraints and the objective. Variables z0, z1 (x[0], x[1]) and u_k
// (x[2 + k]); for k < N
//   d_k = exp(0.1 u_k + a_k z_{k mod 2}) + 0.2 u_k,  a_k = 0.05 (1 + k mod 3),
// for i < N - 3
//   c_i = d_i d_{i+1} / (1 + d_{i+2} + d_{i+3}) + u_i <= 10,
// f = sum_k (d_k - 1)^2 + 0.01 sum_j x_j^2.
class SharedDefvars : public Family {
public:
    explicit SharedDefvars(long nv) {
        // A constraint reads four consecutive defined variables, so N is at least 4, which leaves
        // at least one constraint.
        N = static_cast<int>(std::max(4L, nv - 2));
        n = N + 2;
        m = N - 3;
        hdr.nlc = m;
        hdr.nlo = 1;
        hdr.nlvc = hdr.nlvo = hdr.nlvb = n;
        // Declares the defined variables as shared by constraints and objective, in contrast to
        // como1 in LeastSquares.
        hdr.comb = N;
        all_in_objective(0);
        for (int i = 0; i < m; ++i)
            add_row({{0, 0}, {1, 0}, {U(i), 1}, {U(i + 1), 0}, {U(i + 2), 0}, {U(i + 3), 0}});
        cbounds.assign(m, Bound{1, 10, 0});
        // Within these bounds the constraints' denominator 1 + d_{i+2} + d_{i+3} stays positive.
        // At the worst corner, u = -5 and z = -1, the two values are about -0.48 and -0.45, which
        // leaves about 0.07.
        vbounds.assign(n, Bound{0, -5, 5});
        vbounds[0] = vbounds[1] = Bound{0, -1, 1};
        x0.resize(n);
        x0[0] = 0.3;
        x0[1] = -0.2;
        for (int k = 0; k < N; ++k) x0[U(k)] = 0.1 * (k % 7) - 0.3;
        // The Hessian: the z block, then per u_k its pairs with z0, z1 and u_k .. u_{k+3}.
        add_h(0, 0);
        add_h(0, 1);
        add_h(1, 1);
        for (int k = 0; k < N; ++k) {
            // Rows near the end are shorter, as u_{k+3} must exist, so the start of each is
            // recorded rather than computed. With N = 4 the starts are 3, 9, 14 and 18.
            hstart.push_back(static_cast<int>(hrow.size()));
            add_h(0, U(k));
            add_h(1, U(k));
            for (int d = 0; d < 4 && k + d < N; ++d) add_h(U(k), U(k + d));
        }
    }
    const char* name() const override { return "shared"; }
    int N;
    std::vector<int> hstart;  // per u_k: its first Hessian entry
    static int U(int k) { return 2 + k; }
    static double a(int k) { return 0.05 * (1 + k % 3); }

    // d_k, its gradient (over u_k and z_{k mod 2}) and its Hessian (uu, uz, zz).
    struct Dv {
        double v, gu, gz, huu, huz, hzz;
        int z, u;
    };
    static Dv dv(const double* x, int k) {
        const double e = std::exp(0.1 * x[U(k)] + a(k) * x[k % 2]);
        // The values are in the order of the fields of Dv, so reordering the struct breaks this
        // line silently. The 0.2 u part adds to v and gu but has no second derivative. At x = 0, e
        // is 1, giving v = 1, gu = 0.3 and gz = a(k).
        return Dv{e + 0.2 * x[U(k)], 0.1 * e + 0.2, a(k) * e, 0.01 * e, 0.1 * a(k) * e, a(k) * a(k) * e, k % 2, U(k)};
    }

    double obj(const double* x) const override {
        double f = 0;
        for (int k = 0; k < N; ++k) {
            const double t = dv(x, k).v - 1;
            f += t * t;
        }
        for (int j = 0; j < n; ++j) f += 0.01 * x[j] * x[j];
        return f;
    }
    void grad(const double* x, double* g) const override {
        for (int j = 0; j < n; ++j) g[j] = 0.02 * x[j];
        for (int k = 0; k < N; ++k) {
            const Dv d = dv(x, k);
            g[d.u] += 2 * (d.v - 1) * d.gu;
            g[d.z] += 2 * (d.v - 1) * d.gz;
        }
    }
    // c_i = q(d_i, d_{i+1}, d_{i+2}, d_{i+3}) + u_i with q = p0 p1 / (1 + p2 + p3):
    // q's partials Q[a] and second partials QQ[a][b] in the d's.
    static void quotient(const Dv* d, double& q, double Q[4], double QQ[4][4]) {
        // With all four values at 1, num is 1 and den is 3, so q = 1/3, Q = (1/3, 1/3, -1/9,
        // -1/9), QQ[0][1] = 1/3 and QQ[2][2] = 2/27.
        const double num = d[0].v * d[1].v, den = 1 + d[2].v + d[3].v;
        q = num / den;
        Q[0] = d[1].v / den;
        Q[1] = d[0].v / den;
        Q[2] = Q[3] = -num / (den * den);
        for (int r = 0; r < 4; ++r)
            for (int s = 0; s < 4; ++s) QQ[r][s] = 0;
        // QQ[0][0] and QQ[1][1] stay 0, because q is linear in each factor of the numerator.
        QQ[0][1] = QQ[1][0] = 1 / den;
        for (int s = 2; s < 4; ++s) {
            QQ[0][s] = QQ[s][0] = -d[1].v / (den * den);
            QQ[1][s] = QQ[s][1] = -d[0].v / (den * den);
            for (int r = 2; r < 4; ++r) QQ[r][s] = 2 * num / (den * den * den);
        }
    }
    void con(const double* x, double* c) const override {
        for (int i = 0; i < m; ++i) {
            Dv d[4] = {dv(x, i), dv(x, i + 1), dv(x, i + 2), dv(x, i + 3)};
            double q, Q[4], QQ[4][4];
            quotient(d, q, Q, QQ);
            c[i] = q + x[U(i)];
        }
    }
    void jac(const double* x, double* J) const override {
        for (int i = 0; i < m; ++i) {
            Dv d[4] = {dv(x, i), dv(x, i + 1), dv(x, i + 2), dv(x, i + 3)};
            double q, Q[4], QQ[4][4];
            quotient(d, q, Q, QQ);
            double* r = J + 6 * i;  // z0, z1, u_i .. u_{i+3}
            r[0] = r[1] = 0;
            for (int a = 0; a < 4; ++a) {
                r[2 + a] = Q[a] * d[a].gu + (a == 0 ? 1 : 0);
                // z is 0 or 1 and serves directly as the position in the row, whose first two
                // entries are z0 and z1. Two of the four d share each z, so the contributions are
                // added up after the reset above.
                r[d[a].z] += Q[a] * d[a].gz;
            }
        }
    }
    // Index of entry (r, c), r <= c, in the structure.
    int hidx(int r, int c) const {
        // Holds for pairs in the structure, so two u variables may be at most three apart. With N
        // = 4, entry (2, 5) is u_0 with u_3 and lands at 3 + 2 + 3 = 8, the last entry of the
        // first u block.
        if (c < 2) return r + c;  // (0,0) 0, (0,1) 1, (1,1) 2
        const int k = c - 2;
        if (r < 2) return hstart[k] + r;
        return hstart[r - 2] + 2 + (c - r);
    }
    // Adds w times the Hessian of g(d_0 .. d_{na-1}) with partials P[a] and
    // second partials PP[a][b]: sum_a P[a] H(d_a) + sum_ab PP[a][b] grad d_a grad d_b^T.
    void add_dv_terms(const Dv* d, int na, const double* P, const double (*PP)[4], double w, double* H) const {
        for (int a = 0; a < na; ++a) {
            const Dv& p = d[a];
            // First the defined variable's own curvature, weighted by the outer partial. The z
            // index is always below the u index, so (z, u) is in the upper triangle.
            H[hidx(p.u, p.u)] += w * P[a] * p.huu;
            H[hidx(p.z, p.u)] += w * P[a] * p.huz;
            H[hidx(p.z, p.z)] += w * P[a] * p.hzz;
            for (int b = 0; b < na; ++b) {
                const Dv& q = d[b];
                const double s = w * PP[a][b];
                if (s == 0) continue;
                // s grad d_a grad d_b^T: its entries (r, c) with r <= c
                const int ia[2] = {p.u, p.z}, ib[2] = {q.u, q.z};
                const double ga[2] = {p.gu, p.gz}, gb[2] = {q.gu, q.gz};
                for (int r = 0; r < 2; ++r)
                    for (int t = 0; t < 2; ++t)
                        if (ia[r] <= ib[t]) H[hidx(ia[r], ib[t])] += s * ga[r] * gb[t];
            }
        }
    }
    void hes(const double* x, double ow, const double* y, double* H) const override {
        std::fill(H, H + hrow.size(), 0.0);
        for (int j = 0; j < n; ++j) H[hidx(j, j)] += ow * 0.02;
        for (int k = 0; k < N; ++k) {
            const Dv d = dv(x, k);
            // The objective term (d - 1)^2 is a function of one defined variable, with first
            // derivative 2(d - 1) and second derivative 2. PP has four columns to fit the shared
            // helper, which reads just its first entry here.
            const double P[1] = {2 * (d.v - 1)};
            const double PP[4][4] = {{2, 0, 0, 0}};
            add_dv_terms(&d, 1, P, PP, ow, H);
        }
        // The linear + u_i has no curvature, so the quotient alone contributes. A null y skips the
        // constraints altogether.
        for (int i = 0; y && i < m; ++i) {
            Dv d[4] = {dv(x, i), dv(x, i + 1), dv(x, i + 2), dv(x, i + 3)};
            double q, Q[4], QQ[4][4];
            quotient(d, q, Q, QQ);
            add_dv_terms(d, 4, Q, QQ, y[i], H);
        }
    }

protected:
    void write_exprs(NlWriter& w) const override {
        for (int k = 0; k < N; ++k) {
            // One linear term follows, 0.2 u_k. The constraints and the objective then refer to
            // d_k as variable n + k, so the V segments must keep this numbering.
            w.line('V', n + k, 1, 0);
            w.term(U(k), 0.2);
            w.op(narvel::op::exp);
            w.op(narvel::op::add);
            w.op(narvel::op::mul);
            w.num(0.1);
            w.var(U(k));
            w.op(narvel::op::mul);
            w.num(a(k));
            w.var(k % 2);
        }
        for (int i = 0; i < m; ++i) {
            w.line('C', i);
            w.op(narvel::op::div);
            w.op(narvel::op::mul);
            w.var(n + i);
            w.var(n + i + 1);
            w.sum(3);
            w.num(1);
            w.var(n + i + 2);
            w.var(n + i + 3);
        }
        w.line('O', 0, 0);
        // N squares of d_k - 1 plus n regularising squares, one for each real variable including
        // z0 and z1.
        w.sum(static_cast<long>(N) + n);
        for (int k = 0; k < N; ++k) {
            w.op(narvel::op::pow);
            w.op(narvel::op::sub);
            w.var(n + k);
            w.num(1);
            w.num(2);
        }
        for (int j = 0; j < n; ++j) {
            w.op(narvel::op::mul);
            w.num(0.01);
            w.op(narvel::op::pow);
            w.var(j);
            w.num(2);
        }
    }
};

// These strings have to agree with the tests in make_family() and with each class's name(); a new
// family needs all three.
inline const char* const kFamilies[] = {"rosenbrock", "lsq", "control", "qp", "compl", "shared"};

// The family of that name with about nv variables, or null.
inline std::unique_ptr<Family> make_family(const std::string& name, long nv) {
    // The constructor rounds nv and applies its own minimum, so callers should read n from the
    // result rather than assume nv.
    if (name == "rosenbrock") return std::make_unique<Rosenbrock>(nv);
    if (name == "lsq") return std::make_unique<LeastSquares>(nv);
    if (name == "control") return std::make_unique<Control>(nv);
    if (name == "qp") return std::make_unique<BlockQP>(nv);
    if (name == "compl") return std::make_unique<Complementarity>(nv);
    if (name == "shared") return std::make_unique<SharedDefvars>(nv);
    return nullptr;
}

}  // namespace nlgen

#endif
