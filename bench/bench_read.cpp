// Reading .nl files against bare passes over the same bytes:
//   text:   jac0dim + pfgh_read  vs  fread + parsing every number with std::from_chars;
//   binary: jac0dim + pfgh_read  vs  fread of the whole file into a fresh buffer
//           (one copy of its bytes).
// Both baselines read into a fresh buffer and release it, as the engine does.
// Both sides run in the same iteration, on the same (cached) file.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "bench_common.h"

namespace {

// The whole file into a fresh buffer, as any reader that keeps the bytes
// must do (the engine's memory is fresh too).
bool read_all(const std::string& path, std::unique_ptr<char[]>& buf, size_t size) {
    buf.reset(new char[size]);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t got = std::fread(buf.get(), 1, size, f);
    std::fclose(f);
    return got == size;
}

// Visits every number of a text .nl: a key letter in column 1 is skipped,
// "# ..." comments (header only) are skipped, integers go through
// from_chars<long> and the other fields through from_chars<double>.
double parse_numbers(const char* p, const char* e, long& count) {
    double sum = 0;
    long cnt = 0;
    bool line_start = true;
    while (p < e) {
        char c = *p;
        if (c == '\n') {
            ++p;
            line_start = true;
            continue;
        }
        if (line_start) {
            line_start = false;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                ++p;
                continue;
            }
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++p;
            continue;
        }
        if (c == '#') {
            while (p < e && *p != '\n') ++p;
            continue;
        }
        long iv = 0;
        auto ri = std::from_chars(p, e, iv);
        if (ri.ec == std::errc() && (ri.ptr == e || *ri.ptr == ' ' || *ri.ptr == '\n')) {
            sum += static_cast<double>(iv);
            p = ri.ptr;
        } else {
            double dv = 0;
            auto rd = std::from_chars(p, e, dv);
            if (rd.ec != std::errc() || rd.ptr == p) {
                ++p;  // not a number: skip the byte
                continue;
            }
            sum += dv;
            p = rd.ptr;
        }
        ++cnt;
    }
    count = cnt;
    return sum;
}

void bm_read(benchmark::State& state, std::string family, long size, bool binary) {
    auto fam = nlgen::make_family(family, size);
    std::string path = bench::model_file(*fam, size, binary);
    const size_t size = static_cast<size_t>(bench::file_size(path));
    std::unique_ptr<char[]> buf;
    double t_engine = 0, t_base = 0;
    long numbers = 0;
    for (auto _ : state) {
        auto a = bench::Clock::now();
        ASL* asl = bench::load(path);
        auto b = bench::Clock::now();
        ASL_free(&asl);
        auto c = bench::Clock::now();
        if (!read_all(path, buf, size)) state.SkipWithError("cannot read the file");
        if (!binary) benchmark::DoNotOptimize(parse_numbers(buf.get(), buf.get() + size, numbers));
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
    state.counters["MB/s"] = static_cast<double>(size) / 1e6 / fig.engine;
    if (!binary) state.counters["numbers"] = static_cast<double>(numbers);
    bench::figures()[binary ? "read binary (vs fread of the file)" : "read text (vs from_chars pass)"][family][size] =
        fig;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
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
