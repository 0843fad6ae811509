// The least work of any Hessian set-up against one sphes, in one run: from
// the pairs of variables the terms make (here the Hessian's own entries, row
// by row, as a model's terms list them), the output's column structure with
// duplicates merged and each pair's entry found: a counting sort by column,
// the rows sorted within each column; no expression is looked at. Beside
// it, sphsetup on a fresh read and a warm sphes of the same model.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "families.h"

namespace {

struct Pairs {
    std::vector<int32_t> row, col;  // one per term
};

// The structure of pairs p over n variables (upper triangle: row <= col):
// colstarts, rownos and each pair's entry. A counting sort by column, then
// each column's rows sorted; equal neighbours are one entry.
struct Structure {
    std::vector<int32_t> count, order, fill, colstarts, rownos, entry;
    void build(const Pairs& p, int32_t n) {
        const size_t m = p.row.size();
        count.assign(size_t(n) + 1, 0);
        for (size_t k = 0; k < m; ++k) ++count[size_t(p.col[k]) + 1];
        for (int32_t c = 0; c < n; ++c) count[size_t(c) + 1] += count[size_t(c)];
        order.resize(m);
        fill.assign(count.begin(), count.end() - 1);
        for (size_t k = 0; k < m; ++k) order[size_t(fill[size_t(p.col[k])]++)] = int32_t(k);
        colstarts.assign(size_t(n) + 1, 0);
        rownos.clear();
        rownos.reserve(m);
        entry.resize(m);
        for (int32_t c = 0; c < n; ++c) {
            int32_t* b = order.data() + count[size_t(c)];
            int32_t* e = order.data() + count[size_t(c) + 1];
            std::sort(b, e, [&](int32_t x, int32_t y) { return p.row[size_t(x)] < p.row[size_t(y)]; });
            int32_t last = -1;
            for (int32_t* q = b; q < e; ++q) {
                const int32_t r = p.row[size_t(*q)];
                if (r != last) rownos.push_back(r), last = r;
                entry[size_t(*q)] = int32_t(rownos.size()) - 1;
            }
            colstarts[size_t(c) + 1] = int32_t(rownos.size());
        }
    }
};

struct Times {
    fint nnz = 0;
    double setup = 1e30, sphes = 1e30, bound = 1e30;
};

Times measure(const std::string& path) {
    Times t;
    Pairs p;
    int32_t n = 0;
    for (int rep = 0; rep < 5; ++rep) {  // the set-up: best of 5 fresh reads
        ASL* asl = bench::load(path);
        std::vector<real> x(asl->X0, asl->X0 + asl->n_var), c(size_t(asl->n_con) + 1), y(c.size(), 0.5);
        fint ne = 0;
        if (asl->n_obj) objval(asl, 0, x.data(), &ne);
        if (asl->n_con) conval(asl, x.data(), c.data(), &ne);
        const int with_y = asl->n_con ? 1 : 0;
        auto a = bench::Clock::now();
        t.nnz = sphsetup(asl, -1, 1, with_y, 1);
        t.setup = std::min(t.setup, bench::seconds(a, bench::Clock::now()));
        std::vector<real> H(size_t(t.nnz) + 1);
        real ow = 1;
        for (int k = 0; k < 50; ++k) {  // sphes: best of 50, warm
            auto b = bench::Clock::now();
            sphes(asl, H.data(), -1, &ow, with_y ? y.data() : nullptr);
            t.sphes = std::min(t.sphes, bench::seconds(b, bench::Clock::now()));
        }
        if (rep == 0) {
            n = asl->n_var;
            const SputInfo* si = asl->sputinfo;
            // The entries row by row, as the terms of a model list them.
            std::vector<std::pair<int32_t, int32_t>> rc;
            for (int32_t col = 0; col < n; ++col)
                for (fint q = si->hcolstarts[col]; q < si->hcolstarts[col + 1]; ++q) rc.push_back({int32_t(si->hrownos[q]), col});
            std::sort(rc.begin(), rc.end());
            for (const auto& [r, col] : rc) p.row.push_back(r), p.col.push_back(col);
        }
        ASL_free(&asl);
    }
    Structure s;
    for (int k = 0; k < 50; ++k) {  // best of 50, its arrays reused
        auto a = bench::Clock::now();
        s.build(p, n);
        t.bound = std::min(t.bound, bench::seconds(a, bench::Clock::now()));
    }
    if (fint(s.rownos.size()) != t.nnz) std::fprintf(stderr, "bench: %s: %zu entries, sphsetup %ld\n", path.c_str(), s.rownos.size(), long(t.nnz));
    return t;
}

void row(const std::string& name, const Times& t) {
    std::printf("| %s | %ld | %.1f | %.1f | %.1f | %.2f | %.1f | %.1f |\n", name.c_str(), long(t.nnz), 1e6 * t.setup, 1e6 * t.sphes,
                1e6 * t.bound, 1e9 * t.bound / double(std::max<fint>(t.nnz, 1)), t.bound / t.sphes, t.setup / t.sphes);
}

}  // namespace

int main() {
    bench::warm_heap();
    std::printf("| model | entries | sphsetup µs | sphes µs | structure µs | structure ns/entry | structure / sphes | sphsetup / sphes |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    bench::each_model([](const std::string& family, long size, const nlgen::Family&, const std::string& path) {
        row(family + "-" + std::to_string(size), measure(path));
    });
    for (const bench::CorpusFile& f : bench::corpus_files()) row(f.name, measure(f.path));
}
