// The least work of any Hessian set-up against one sphes, in one run: from
// the pairs of variables the terms make (here the Hessian's own entries, row
// by row, as a model's terms list them), the output's column structure with
// duplicates merged and each pair's entry found: a counting sort by column,
// the rows sorted within each column; no expression is looked at. Beside
// it, sphsetup on a fresh read and a warm sphes of the same model.
//
// And the least work of the first evaluation in a process that does nothing
// else (as a session's first calls): writing the memory it makes resident,
// once, as fresh pages, against the read.
//
//   bench_setup_bound                 both tables (sizes from NARVEL_BENCH_SIZES)
//   bench_setup_bound --first F       the read and first evaluation of F: seconds, seconds, resident bytes made
//   bench_setup_bound --touch F B     the read of F, then B bytes of fresh memory written: seconds, seconds
#include <algorithm>
#include <cstdio>
#include <cstring>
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
        for (int k = 0; k < 50; ++k) {  // sphes, warm: best of 50 on each read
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

// The read and the first evaluation of path, and the resident memory the
// evaluation added.
int first_child(const char* path) {
    auto a = bench::Clock::now();
    ASL* asl = bench::load(path);
    auto b = bench::Clock::now();
    std::vector<real> x(asl->X0, asl->X0 + asl->n_var), c(size_t(asl->n_con));
    fint ne = 0;
    const long rss = bench::status_kb("VmRSS:");
    auto c0 = bench::Clock::now();
    if (asl->n_obj)
        objval(asl, 0, x.data(), &ne);
    else
        conval(asl, x.data(), c.data(), &ne);
    auto c1 = bench::Clock::now();
    std::printf("%.9f %.9f %ld\n", bench::seconds(a, b), bench::seconds(c0, c1), (bench::status_kb("VmRSS:") - rss) * 1024);
    ASL_free(&asl);
    return 0;
}

// The read of path, then bytes of fresh memory written once.
int touch_child(const char* path, long bytes) {
    auto a = bench::Clock::now();
    ASL* asl = bench::load(path);
    auto b = bench::Clock::now();
    char* p = static_cast<char*>(std::malloc(size_t(std::max(bytes, 1L))));
    if (!p) return 1;
    auto c0 = bench::Clock::now();
    std::memset(p, 1, size_t(bytes));
    asm volatile("" : : "r"(p) : "memory");
    auto c1 = bench::Clock::now();
    std::free(p);
    std::printf("%.9f %.9f\n", bench::seconds(a, b), bench::seconds(c0, c1));
    ASL_free(&asl);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Medians of 7 processes of each kind, in turns.
void fresh_row(const std::string& name, const std::string& path) {
    std::vector<double> read, first, bytes, touch;
    for (int k = 0; k < 7; ++k) {
        double f[3], t[2];
        if (!bench::run_self({"--first", path}, f, 3)) break;
        if (!bench::run_self({"--touch", path, std::to_string(long(f[2]))}, t, 2)) break;
        read.push_back(f[0]), first.push_back(f[1]), bytes.push_back(f[2]);
        read.push_back(t[0]), touch.push_back(t[1]);
    }
    if (touch.empty()) {
        std::printf("| %s | failed |\n", name.c_str());
        return;
    }
    const double r = median(read);
    std::printf("| %s | %.2f | %.2f | %.2f | %.1f | %.2f | %.2f |\n", name.c_str(), 1e3 * r, 1e3 * median(first), median(first) / r,
                median(bytes) / 1e6, 1e3 * median(touch), median(touch) / r);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--first") == 0) return first_child(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--touch") == 0) return touch_child(argv[2], std::max(std::atol(argv[3]), 0L));
    std::printf("The Hessian's structure alone (from its entries, no expression looked at) against one warm\n"
                "sphes, and sphsetup on a fresh read, in one process.\n\n");
    std::printf("| model | entries | sphsetup µs | sphes µs | structure µs | structure ns/entry | structure / sphes | sphsetup / sphes |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::pair<std::string, std::string>> models;
    bench::each_model([&](const std::string& family, long size, const nlgen::Family&, const std::string& path) {
        models.push_back({family + "-" + std::to_string(size), path});
    });
    for (const bench::CorpusFile& f : bench::corpus_files()) models.push_back({f.name, f.path});
    bench::warm_heap();  // this process only: the fresh processes below start anew
    for (const auto& [name, path] : models) row(name, measure(path));
    std::printf("\nIn processes that do nothing else: the read, the first evaluation, the resident memory it\n"
                "adds, and writing that much fresh memory once after a read.\n\n");
    std::printf("| model | read ms | first evaluation ms | first / read | resident MB added | writing it ms | writing / read |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [name, path] : models) fresh_row(name, path);
}
