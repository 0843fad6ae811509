// Test helper for the evaluator: small .nl models written from expressions
// in the file's prefix notation with operators by name ("mul v0 exp v1":
// tokens become lines, an operator's name its `o` line; see opcodes.h).
#ifndef NARVEL_TEST_EVAL_TESTUTIL_H
#define NARVEL_TEST_EVAL_TESTUTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "asl.h"
#include "opcodes.h"
#include "test_files.h"

namespace evtest {

using Lin = std::vector<std::pair<int, double>>;

// A token of an expression as a line: an operator's name becomes "o<code>",
// anything else (v3, n2.5, a count, o41) stands as it is.
inline std::string nl_line(const std::string& token) {
    for (int32_t c = 0; c < narvel::op::kFileEnd; ++c)
        if (narvel::is_file_operator(c) && token == narvel::op_info(c).name) return "o" + std::to_string(c);
    return token;
}

struct Dv {
    int j;        // v-index (n_var + k)
    Lin lin;      // linear terms
    std::string expr;
};

// Every constraint and the objective list every variable in J / G
// (coefficient 0 unless given in clin / olin).
struct Model {
    int nv = 1;
    std::vector<std::string> cons;
    std::vector<Lin> clin;  // optional, per constraint
    std::string obj = "n0";
    bool has_obj = true;
    Lin olin;
    std::vector<Dv> dvs;  // written in this order, before the constraints
    std::vector<double> x0;

    std::string text() const {
        std::ostringstream o;
        int nc = int(cons.size()), no = has_obj ? 1 : 0;
        o << "g3 1 1 0\n " << nv << ' ' << nc << ' ' << no << " 0 0\n " << nc << ' ' << no << "\n 0 0\n " << nv << ' '
          << nv << ' ' << nv << "\n 0 0 0 1\n 0 0 0 0 0\n " << nc * nv << ' ' << (has_obj ? nv : 0) << "\n 0 0\n "
          << dvs.size() << " 0 0 0 0\n";
        auto lines = [&](const std::string& e) {
            std::istringstream in(e);
            std::string t;
            while (in >> t) o << nl_line(t) << '\n';
        };
        for (const Dv& d : dvs) {
            o << 'V' << d.j << ' ' << d.lin.size() << " 0\n";
            for (auto& [v, c] : d.lin) o << v << ' ' << c << '\n';
            lines(d.expr);
        }
        for (int i = 0; i < nc; ++i) {
            o << 'C' << i << '\n';
            lines(cons[size_t(i)]);
        }
        if (has_obj) {
            o << "O0 0\n";
            lines(obj);
        }
        if (!x0.empty()) {
            o << 'x' << x0.size() << '\n';
            for (size_t j = 0; j < x0.size(); ++j) o << j << ' ' << x0[j] << '\n';
        }
        if (nc) {
            o << "r\n";
            for (int i = 0; i < nc; ++i) o << "3\n";
        }
        o << "b\n";
        for (int j = 0; j < nv; ++j) o << "3\n";
        if (nc) {
            o << 'k' << nv - 1 << '\n';
            for (int j = 0; j + 1 < nv; ++j) o << nc * (j + 1) << '\n';
            for (int i = 0; i < nc; ++i) {
                o << 'J' << i << ' ' << nv << '\n';
                for (int j = 0; j < nv; ++j) o << j << ' ' << coef(i < int(clin.size()) ? &clin[size_t(i)] : nullptr, j) << '\n';
            }
        }
        if (has_obj) {
            o << "G0 " << nv << '\n';
            for (int j = 0; j < nv; ++j) o << j << ' ' << coef(&olin, j) << '\n';
        }
        return o.str();
    }

private:
    static double coef(const Lin* l, int j) {
        if (l)
            for (auto& [v, c] : *l)
                if (v == j) return c;
        return 0;
    }
};

// A loaded model; asl is ready for evaluation.
struct Loaded {
    nltest::TempDir dir;
    std::unique_ptr<nltest::Problem> p;
    ASL* asl = nullptr;
    explicit Loaded(const Model& m) {
        std::string path = dir.file("m.nl");
        nltest::write_file(path, m.text());
        p = std::make_unique<nltest::Problem>(path);
        EXPECT_TRUE(p->ok) << p->error << "\n" << m.text();
        asl = p->asl;
    }
};

inline bool near(double a, double b, double rel = 1e-12, double abs = 1e-14) {
    if (a == b) return true;
    return std::fabs(a - b) <= abs + rel * std::max(std::fabs(a), std::fabs(b));
}

// Dense Hessian of objective 0 (weight w) + sum y_i c_i through sphes.
inline std::vector<double> sparse_to_dense(ASL* asl, const std::vector<double>& H) {
    int n = asl->n_var;
    std::vector<double> D(size_t(n) * size_t(n), 0.0);
    const SputInfo* s = asl->sputinfo;
    for (int j = 0; j < n; ++j)
        for (fint k = s->hcolstarts[j]; k < s->hcolstarts[j + 1]; ++k) D[size_t(s->hrownos[k]) + size_t(j) * size_t(n)] = H[size_t(k)];
    return D;
}

}  // namespace evtest

#endif
