// Products with the derivatives against what a solver would otherwise pay:
// hvcomp (the Hessian of the Lagrangian times a vector) per call against one
// objgrd + jacval (one gradient of the Lagrangian) and against one sphes, at
// the same point; jacvec and jactvec against one jacval. Every iteration
// moves to a new point (two points alternate) and times each operation once
// there, the first one paying for the values at the point.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.h"

namespace {

enum Op { kHv, kJv, kJtv };
const char* const kOpName[] = {"hvcomp", "jacvec", "jactvec"};

void bm_product(benchmark::State& state, std::string family, long size, Op op) {
    auto fam = nlgen::make_family(family, size);
    const std::string path = bench::model_file(*fam, size, false);
    ASL* asl = bench::load(path);
    const nlgen::Family& F = *fam;
    const size_t n = size_t(F.n), m = size_t(F.m);
    std::vector<double> xa(F.x0), xb(F.x0), y(m), p(n), out(std::max(n, m)), g(n), J(F.jcol.size() + 1);
    for (size_t j = 0; j < n; ++j) {
        xb[j] += 0.01 * double(1 + j % 5);
        p[j] = 0.5 + 0.1 * double(j % 7);
    }
    for (size_t i = 0; i < m; ++i) y[i] = 0.5 + 0.1 * double(i % 3);
    double* yp = m ? y.data() : nullptr;
    fint ne = 0;
    const fint nnz = sphsetup(asl, 0, 0, m ? 1 : 0, 0);
    std::vector<double> H(size_t(nnz) + 1);
    double t_op = 0, t_grad = 0, t_sphes = 0;
    long k = 0;
    for (auto _ : state) {
        double* x = (k++ & 1) ? xb.data() : xa.data();
        auto a = bench::Clock::now();
        objgrd(asl, 0, x, g.data(), &ne);
        if (m) jacval(asl, x, J.data(), &ne);
        auto b = bench::Clock::now();
        if (op == kHv) sphes(asl, H.data(), 0, nullptr, yp);
        auto c = bench::Clock::now();
        switch (op) {
        case kHv: hvcomp(asl, out.data(), p.data(), 0, nullptr, yp); break;
        case kJv: jacvec(asl, x, p.data(), out.data(), &ne); break;
        case kJtv: jactvec(asl, x, y.data(), out.data(), &ne); break;
        }
        auto d = bench::Clock::now();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        t_grad += bench::seconds(a, b);
        t_sphes += bench::seconds(b, c);
        t_op += bench::seconds(c, d);
        state.SetIterationTime(bench::seconds(a, d));
    }
    if (ne) state.SkipWithError("evaluation failed");
    const double it = double(state.iterations());
    bench::Figure vs_grad{t_op / it, t_grad / it, F.n};
    state.counters["vs_grad"] = vs_grad.ratio();
    bench::figures()[std::string(kOpName[op]) + " (vs objgrd + jacval)"][family][size] = vs_grad;
    if (op == kHv) {
        bench::Figure vs_sphes{t_op / it, t_sphes / it, F.n};
        state.counters["vs_sphes"] = vs_sphes.ratio();
        bench::figures()["hvcomp (vs sphes)"][family][size] = vs_sphes;
    }
    ASL_free(&asl);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::warm_heap();
    bench::each_model([](const std::string& family, long size, const nlgen::Family& fam, const std::string&) {
        for (Op op : {kHv, kJv, kJtv}) {
            if (op != kHv && fam.m == 0) continue;
            const std::string name = std::string(kOpName[op]) + "/" + family + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(name.c_str(), bm_product, family, size, op)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_summary("Products");
    return 0;
}
