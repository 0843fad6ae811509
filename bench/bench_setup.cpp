// The set-up of a freshly read model, one iteration per fresh read: the
// read (jac0dim + pfgh_read), the first evaluation (where the tape is
// compiled), sphsetup and one sphes (the second after the set-up), each
// timed on its own in the same iteration. Reported: first evaluation / read
// and sphsetup / one sphes (ratios measured in one run), and the time to the
// first Hessian values (read + first evaluation + sphsetup) as engine_us.
// Models: the families at the usual sizes and the large files of the corpus.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

struct Times {
    double read = 0, first = 0, setup = 0, sphes = 0;
};

// One fresh read of path with its first evaluation, sphsetup and sphes.
Times one_setup(const std::string& path) {
    Times t;
    auto a = bench::Clock::now();
    ASL* asl = bench::load(path);
    auto b = bench::Clock::now();
    std::vector<real> x(asl->X0, asl->X0 + asl->n_var), c(static_cast<size_t>(asl->n_con)), y(c.size(), 0.5);
    fint ne = 0;
    auto c0 = bench::Clock::now();
    if (asl->n_obj)
        benchmark::DoNotOptimize(objval(asl, 0, x.data(), &ne));
    else
        conval(asl, x.data(), c.data(), &ne);
    auto c1 = bench::Clock::now();
    if (asl->n_obj && asl->n_con) conval(asl, x.data(), c.data(), &ne);
    const int with_y = asl->n_con ? 1 : 0;
    auto d0 = bench::Clock::now();
    fint nnz = sphsetup(asl, -1, 1, with_y, 1);
    auto d1 = bench::Clock::now();
    std::vector<real> H(static_cast<size_t>(nnz) + 1);
    real ow = 1;
    // The first sphes also makes the room of the second partials: the one
    // timed is the second, as a solver's next iterations run it.
    sphes(asl, H.data(), -1, &ow, with_y ? y.data() : nullptr);
    auto e0 = bench::Clock::now();
    sphes(asl, H.data(), -1, &ow, with_y ? y.data() : nullptr);
    auto e1 = bench::Clock::now();
    benchmark::DoNotOptimize(H.data());
    ASL_free(&asl);
    t.read = bench::seconds(a, b);
    t.first = bench::seconds(c0, c1);
    t.setup = bench::seconds(d0, d1);
    t.sphes = bench::seconds(e0, e1);
    return t;
}

void bm_setup(benchmark::State& state, std::string path, std::string family, long size, long nvar) {
    Times sum;
    for (auto _ : state) {
        Times t = one_setup(path);
        sum.read += t.read;
        sum.first += t.first;
        sum.setup += t.setup;
        sum.sphes += t.sphes;
        state.SetIterationTime(t.read + t.first + t.setup + t.sphes);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["read_us"] = 1e6 * sum.read / it;
    state.counters["first_us"] = 1e6 * sum.first / it;
    state.counters["sphsetup_us"] = 1e6 * sum.setup / it;
    state.counters["sphes_us"] = 1e6 * sum.sphes / it;
    state.counters["engine_us"] = 1e6 * (sum.read + sum.first + sum.setup) / it;
    state.counters["first/read"] = sum.read > 0 ? sum.first / sum.read : 0;
    state.counters["ratio"] = sum.sphes > 0 ? sum.setup / sum.sphes : 0;
    bench::figures()["first evaluation (vs the read)"][family][size] = bench::Figure{sum.first / it, sum.read / it, nvar};
    bench::figures()["sphsetup (vs one sphes)"][family][size] = bench::Figure{sum.setup / it, sum.sphes / it, nvar};
    bench::figures()["read + first evaluation + sphsetup (vs the read)"][family][size] =
        bench::Figure{(sum.read + sum.first + sum.setup) / it, sum.read / it, nvar};
}

int iterations_for(long size) { return size >= 1000000 ? 3 : size >= 100000 ? 10 : 30; }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::warm_heap();
    bench::each_model([](const std::string& family, long size, const nlgen::Family& fam, const std::string& path) {
        const std::string name = "setup/" + family + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), bm_setup, path, family, size, long(fam.n))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations_for(size));
    });
    for (const bench::CorpusFile& f : bench::corpus_files()) {
        std::string name = "setup/corpus/" + f.name;
        benchmark::RegisterBenchmark(name.c_str(), bm_setup, f.path, "corpus/" + f.name, 0L, f.nvar)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(30);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_summary("Set-up");
    return 0;
}
