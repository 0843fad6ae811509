// nlgen FAMILY N OUT.nl [--binary] [--ref REF.json]
// Writes a model of the family with about N variables; --ref also writes the
// hand-written reference values at the starting point (objective weight 1,
// every multiplier 1) in the layout of gjh_asl_json's "initial evaluations".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "families.h"

namespace {

// Turns command-line arguments into one generated model file and, on request, a second file of the
// same model's values at its starting point. main checks the arguments, has make_family build the
// model, and lets the family write itself. Only after that file has closed without error does the
// same object go to write_ref, which evaluates it and prints the results in the order of the
// family's sparse index arrays. Bad arguments end with status 2, failed output with status 1.
void usage() {
    std::fprintf(stderr, "usage: nlgen FAMILY N OUT.nl [--binary] [--ref REF.json]\nfamilies:");
    for (const char* f : nlgen::kFamilies) std::fprintf(stderr, " %s", f);
    std::fprintf(stderr, "\n");
}

// Infinities are spelled out by hand because printf would give "inf"; 17 significant digits are
// enough for a finite double to read back unchanged.
void num(std::FILE* f, double v) {
    if (std::isinf(v))
        std::fprintf(f, v > 0 ? "Infinity" : "-Infinity");
    else
        std::fprintf(f, "%.17g", v);
}

bool write_ref(const nlgen::Family& fam, const char* path) {
    std::FILE* f = std::fopen(path, "w");
    if (!f) return false;
    const int n = fam.n, m = fam.m;
    const double* x = fam.x0.data();
    // g is dense and indexed by variable, while J and H run parallel to jcol and hrow.
    std::vector<double> g(n), c(m), J(fam.jcol.size()), H(fam.hrow.size()), y(m, 1.0);
    fam.grad(x, g.data());
    fam.con(x, c.data());
    fam.jac(x, J.data());
    fam.hes(x, 1.0, m ? y.data() : nullptr, H.data());
    std::fprintf(f, "{\n\"n_var\": %d, \"n_con\": %d, \"nzc\": %zu, \"nzo\": %zu,\n", n, m, fam.jcol.size(),
                 fam.gcol.size());
    std::fprintf(f, "\"variable bounds\": {");
    for (int j = 0; j < n; ++j) {
        double lo, up;
        nlgen::Family::bound_values(fam.vbounds[j], lo, up);
        std::fprintf(f, "%s\"%d\": [", j ? ", " : "", j);
        num(f, lo);
        std::fprintf(f, ",");
        num(f, up);
        std::fprintf(f, "]");
    }
    std::fprintf(f, "},\n\"constraint bounds\": {");
    for (int i = 0; i < m; ++i) {
        double lo, up;
        nlgen::Family::bound_values(fam.cbounds[i], lo, up);
        std::fprintf(f, "%s\"%d\": [", i ? ", " : "", i);
        num(f, lo);
        std::fprintf(f, ",");
        num(f, up);
        std::fprintf(f, "]");
    }
    std::fprintf(f, "},\n\"primal\": {");
    for (int j = 0; j < n; ++j) {
        std::fprintf(f, "%s\"%d\": ", j ? ", " : "", j);
        num(f, x[j]);
    }
    std::fprintf(f, "},\n\"value\": ");
    num(f, fam.obj(x));
    std::fprintf(f, ",\n\"gradient\": {");
    // Goes through gcol, not all n variables, so a listed entry is printed even when its value
    // happens to be 0.
    for (size_t k = 0; k < fam.gcol.size(); ++k) {
        std::fprintf(f, "%s\"%d\": ", k ? ", " : "", fam.gcol[k]);
        num(f, g[fam.gcol[k]]);
    }
    std::fprintf(f, "},\n\"constraints\": {");
    for (int i = 0; i < m; ++i) {
        std::fprintf(f, "%s\"%d\": ", i ? ", " : "", i);
        num(f, c[i]);
    }
    std::fprintf(f, "},\n\"jacobian\": {");
    // k runs on from row to row, so the comma test holds across rows: with jstart 0, 2, 5, row 1
    // prints entries 2 to 4.
    for (int i = 0; i < m; ++i)
        for (int k = fam.jstart[i]; k < fam.jstart[i + 1]; ++k) {
            std::fprintf(f, "%s\"%d_%d\": ", k ? ", " : "", i, fam.jcol[k]);
            num(f, J[k]);
        }
    std::fprintf(f, "},\n\"hessian\": {");
    for (size_t k = 0; k < H.size(); ++k) {
        int r = fam.hrow[k], cc = fam.hcol[k];
        std::fprintf(f, "%s\"%d_%d\": ", k ? ", " : "", r, cc);
        num(f, H[k]);
        // An off-diagonal entry is printed under both index orders, so (3,1) gives "3_1" and
        // "1_3"; this relies on the family storing each such pair once.
        if (r != cc) {
            std::fprintf(f, ", \"%d_%d\": ", cc, r);
            num(f, H[k]);
        }
    }
    std::fprintf(f, "}\n}\n");
    // fclose writes out what is still buffered, so a full disk may show up only here.
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        usage();
        return 2;
    }
    bool binary = false;
    const char* ref = nullptr;
    for (int a = 4; a < argc; ++a) {
        if (std::strcmp(argv[a], "--binary") == 0) {
            binary = true;
        } else if (std::strcmp(argv[a], "--ref") == 0 && a + 1 < argc) {
            ref = argv[++a];
        } else {
            usage();
            return 2;
        }
    }
    char* end = nullptr;
    long nv = std::strtol(argv[2], &end, 10);
    // *end rejects trailing characters as in "12x"; an empty argument parses as 0 and an
    // overflowing one as LONG_MAX, and the range test refuses both.
    if (!end || *end || nv < 1 || nv > 100000000L) {
        std::fprintf(stderr, "nlgen: bad size %s\n", argv[2]);
        return 2;
    }
    auto fam = nlgen::make_family(argv[1], nv);
    if (!fam) {
        std::fprintf(stderr, "nlgen: unknown family %s\n", argv[1]);
        usage();
        return 2;
    }
    std::FILE* f = std::fopen(argv[3], "wb");
    if (!f) {
        std::fprintf(stderr, "nlgen: cannot write %s\n", argv[3]);
        return 1;
    }
    bool ok = fam->write(f, binary);
    // The file is closed even after a failed write, and either failure counts.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "nlgen: error writing %s\n", argv[3]);
        return 1;
    }
    if (ref && !write_ref(*fam, ref)) {
        std::fprintf(stderr, "nlgen: cannot write %s\n", ref);
        return 1;
    }
    std::printf("%s: %s, %d variables, %d constraints, %zu Jacobian and %zu gradient nonzeros\n", argv[3],
                fam->name(), fam->n, fam->m, fam->jcol.size(), fam->gcol.size());
    return 0;
}
