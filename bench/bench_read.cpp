// Reading .nl files against bare passes over the same bytes:
//   text:   jac0dim + pfgh_read  vs  fread + parsing every number with std::from_chars;
//   binary: jac0dim + pfgh_read  vs  fread of the whole file into a fresh buffer
//           (one copy of its bytes).
// Both baselines read into a fresh buffer and release it, as the engine does.
// Both sides run in the same iteration, on the same (cached) file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench_common.h"

namespace {

void bm_read(benchmark::State& state, std::string family, long size, bool binary) {
    auto fam = nlgen::make_family(family, size);
    std::string path = bench::model_file(*fam, size, binary);
    const size_t bytes = static_cast<size_t>(bench::file_size(path));
    std::unique_ptr<char[]> buf;
    double t_engine = 0, t_base = 0;
    long numbers = 0;
    for (auto _ : state) {
        auto a = bench::Clock::now();
        ASL* asl = bench::load(path);
        auto b = bench::Clock::now();
        ASL_free(&asl);
        auto c = bench::Clock::now();
        if (!bench::read_all(path, buf, bytes)) state.SkipWithError("cannot read the file");
        if (!binary) benchmark::DoNotOptimize(bench::parse_numbers(buf.get(), buf.get() + bytes, numbers));
        benchmark::DoNotOptimize(buf.get());
        benchmark::ClobberMemory();
        buf.reset();
        auto d = bench::Clock::now();
        double te = bench::seconds(a, b), tb = bench::seconds(c, d);
        t_engine += te;
        t_base += tb;
        state.SetIterationTime(te + tb);
    }
    double it = static_cast<double>(state.iterations());
    bench::Figure fig{t_engine / it, t_base / it, fam->n};
    state.counters["ratio"] = fig.ratio();
    state.counters["ns/var"] = fig.ns_per_var();
    state.counters["engine_ms"] = 1e3 * fig.engine;
    state.counters["base_ms"] = 1e3 * fig.base;
    state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / fig.engine;
    if (!binary) state.counters["numbers"] = static_cast<double>(numbers);
    bench::figures()[binary ? "read binary (vs fread of the file)" : "read text (vs from_chars pass)"][family][size] =
        fig;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::warm_heap();
    for (const char* family : nlgen::kFamilies)
        for (long size : bench::sizes())
            for (bool binary : {false, true}) {
                auto fam = nlgen::make_family(family, size);
                bench::model_file(*fam, size, binary);
                std::string name = std::string("read/") + family + (binary ? "/binary/" : "/text/") + std::to_string(size);
                benchmark::RegisterBenchmark(name.c_str(), bm_read, std::string(family), size, binary)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_summary("Reading");
    return 0;
}
