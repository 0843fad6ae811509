// The "eval" section: values and derivatives at the starting point (or --x)
// with the multipliers pi0 (or --y).
#include "dump_eval.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>


namespace {

// Reads exactly n whitespace-separated reals.
bool read_reals(const char* path, size_t n, std::vector<double>& out, std::string& err) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        err = std::string("cannot open ") + path;
        return false;
    }
    std::string text;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    std::fclose(f);
    out.clear();
    const char* p = text.c_str();
    const char* end = p + text.size();
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
        if (p >= end) break;
        char* q = nullptr;
        errno = 0;
        double v = std::strtod(p, &q);
        // The number must be followed by blank space or the end of the file: "1.5,2" is refused as
        // item 1 instead of being read as two numbers.
        if (q == p || (q < end && !(*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r'))) {
            err = std::string(path) + ": item " + std::to_string(out.size() + 1) + " is not a number";
            return false;
        }
        out.push_back(v);
        p = q;
    }
    // Compared only after the whole file is read, so the message can give the full count.
    if (out.size() != n) {
        err = std::string(path) + ": " + std::to_string(out.size()) + " numbers, expected " + std::to_string(n);
        return false;
    }
    return true;
}

}  // namespace

// Reads the input files first, so a bad one returns 1 before anything is evaluated. The
// evaluations then run in sequence, each skipped once an earlier one has failed.
int dump_eval(ASL* asl, const DumpEvalOptions& opt, narvel::json::Doc& eval, std::string& err) {
    using namespace narvel::json;
    const size_t nv = size_t(asl->n_var), nc = size_t(asl->n_con), nz = size_t(asl->nzc);
    std::vector<double> x(asl->X0, asl->X0 + nv), y(asl->pi0, asl->pi0 + nc);
    if (opt.x_file && !read_reals(opt.x_file, nv, x, err)) return 1;
    if (opt.y_file && !read_reals(opt.y_file, nc, y, err)) return 1;

    // Put back below on success and failure alike; a return added in between would leave the
    // caller's handler unset.
    Jmp_buf* saved = asl->err_jmp1;
    asl->err_jmp1 = nullptr;  // failures come back as eval_error
    // The spare element keeps each buffer non-empty when its count is zero, so data() points to
    // real storage.
    std::vector<double> c(nc + 1), g(nv + 1), J(nz + 1);
    fint ne = 0;
    double f = objval(asl, 0, x.data(), &ne);
    if (!ne) conval(asl, x.data(), c.data(), &ne);
    if (!ne) objgrd(asl, 0, x.data(), g.data(), &ne);
    if (!ne) jacval(asl, x.data(), J.data(), &ne);
    fint nnz = 0;
    std::vector<double> H;
    if (!ne) {
        // Whether multipliers take part is decided by nc > 0 here and again in sphes(); the two
        // calls must agree.
        nnz = sphsetup(asl, 0, 0, nc > 0, 0);
        if (!eval_error(asl)) {
            H.assign(size_t(nnz) + 1, 0.0);
            sphes(asl, H.data(), 0, nullptr, nc > 0 ? y.data() : nullptr);
        }
    }
    asl->err_jmp1 = saved;
    // eval_error() is tested as well because the Hessian calls do not report through ne.
    if (ne || eval_error(asl)) {
        eval = Doc::object();
        eval["error"] = eval_errmsg(asl);
        return 2;
    }

    const SputInfo* si = asl->sputinfo;
    std::vector<fint> col(static_cast<size_t>(nnz));
    // Expands column starts into one column index for each entry: starts 0, 2, 3 give columns 0,
    // 0, 1.
    for (size_t j = 0; j < nv; ++j)
        for (fint k = si->hcolstarts[j]; k < si->hcolstarts[j + 1]; ++k) col[size_t(k)] = fint(j);
    eval = Doc::object();
    eval["f"] = number(f);
    // Lengths are the model's counts, not the buffer sizes, which keeps the spare elements out of
    // the output.
    eval["c"] = numbers(c.data(), nc);
    eval["g"] = numbers(g.data(), nv);
    eval["jacobian"] = numbers(J.data(), nz);
    Doc& h = eval["hessian"];
    h["row"] = integers(si->hrownos, size_t(nnz));
    h["col"] = integers(col.data(), size_t(nnz));
    h["val"] = numbers(H.data(), size_t(nnz));
    return 0;
}
