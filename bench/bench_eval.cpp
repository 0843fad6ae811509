// Evaluations against hand-written C++ for the same family: objval, objgrd,
// conval, jacval, sphes and fullhes, each at a new point every call (two
// points alternate), engine and hand-written code timed in the same
// iteration. (sphsetup against one sphes: bench_setup.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

// Times each engine call and its hand-written counterpart from nlgen::Family back to back, at the
// same x and in the same iteration. main writes the model files and registers the runs; bm_eval
// then gets its model from model(), sizes the output buffers and fills them from both sides. The
// outputs are kept alive for the optimizer but not compared. Mean times go to bench::figures()
// under operation, family and size, and main prints them after the last run.
enum Op { kObjval, kObjgrd, kConval, kJacval, kSphes, kFullhes };
const char* const kOpName[] = {"objval", "objgrd", "conval", "jacval", "sphes", "fullhes"};

// One model at a time stays loaded: benchmarks run in registration order,
// grouped by model.
struct Loaded {
    std::string path;
    std::unique_ptr<nlgen::Family> fam;
    ASL* asl = nullptr;
    std::vector<double> xa, xb, y;
    ~Loaded() { ASL_free(&asl); }
};

// The family is built on each call because its name is part of the path that identifies the loaded
// model. If the path matches, the new family is dropped and the cached one stays; otherwise model,
// points and multipliers are replaced, and references from earlier calls see the new ones.
Loaded& model(const std::string& family, long size) {
    static Loaded cur;
    auto fam = nlgen::make_family(family, size);
    std::string path = bench::model_file(*fam, size, false);
    if (cur.path != path) {
        ASL_free(&cur.asl);
        cur.path = path;
        cur.fam = std::move(fam);
        cur.asl = bench::load(path);
        const nlgen::Family& F = *cur.fam;
        cur.xa = F.x0;
        cur.xb = F.x0;
        // Shifts run from 0.01 to 0.05 in a cycle of five, so j = 7 moves by 0.03.
        for (size_t j = 0; j < cur.xb.size(); ++j) cur.xb[j] += 0.01 * static_cast<double>(1 + j % 5);
        cur.y.resize(static_cast<size_t>(F.m));
        for (size_t i = 0; i < cur.y.size(); ++i) cur.y[i] = 0.5 + 0.1 * static_cast<double>(i % 3);
        // First use builds the evaluator's state; no benchmark should time that.
        std::vector<double> g(static_cast<size_t>(F.n)), c(static_cast<size_t>(F.m)), J(F.jcol.size());
        fint ne = 0;
        objval(cur.asl, 0, cur.xa.data(), &ne);
        objgrd(cur.asl, 0, cur.xa.data(), g.data(), &ne);
        if (F.m) {
            conval(cur.asl, cur.xa.data(), c.data(), &ne);
            jacval(cur.asl, cur.xa.data(), J.data(), &ne);
        }
    }
    return cur;
}

// Moves the engine's current point to x (objective and constraints evaluated).
void set_point(Loaded& L, double* x) {
    fint ne = 0;
    benchmark::DoNotOptimize(objval(L.asl, 0, x, &ne));
    if (L.fam->m) {
        std::vector<double> c(static_cast<size_t>(L.fam->m));
        conval(L.asl, x, c.data(), &ne);
    }
}

void bm_eval(benchmark::State& state, std::string family, long size, Op op) {
    Loaded& L = model(family, size);
    const nlgen::Family& F = *L.fam;
    ASL* asl = L.asl;
    const size_t n = static_cast<size_t>(F.n), m = static_cast<size_t>(F.m);
    std::vector<double> out_e, out_h;
    // out_e receives the engine's results and out_h the hand-written ones. objval returns its
    // value and needs neither; for sphes, out_e waits for the entry count that sphsetup returns.
    switch (op) {
    case kObjgrd: out_e.resize(n); out_h.resize(n); break;
    case kConval: out_e.resize(m); out_h.resize(m); break;
    case kJacval: out_e.resize(F.jcol.size()); out_h.resize(F.jcol.size()); break;
    case kSphes: out_h.resize(F.hrow.size()); break;
    case kFullhes: out_e.resize(n * n); out_h.resize(n * n); break;
    default: break;
    }
    double ow = 1;
    real* y = m ? L.y.data() : nullptr;
    int with_y = m ? 1 : 0;
    if (op == kSphes) {
        // with_y matches the y pointer handed to sphes later: both are set exactly when the model
        // has constraints. The set-up runs before the loop, so its cost stays out of the figures.
        fint nnz = sphsetup(asl, -1, 1, with_y, 1);
        out_e.resize(static_cast<size_t>(nnz));
    }
    double t_engine = 0, t_base = 0;
    fint ne = 0;
    long k = 0;
    for (auto _ : state) {
        double* x = (k++ & 1) ? L.xb.data() : L.xa.data();
        // Each case reads the clock itself, because the Hessian cases must call set_point before a
        // is taken.
        bench::Clock::time_point a, b, c;
        switch (op) {
        case kObjval:
            a = bench::Clock::now();
            benchmark::DoNotOptimize(objval(asl, 0, x, &ne));
            b = bench::Clock::now();
            benchmark::DoNotOptimize(F.obj(x));
            c = bench::Clock::now();
            break;
        case kObjgrd:
            a = bench::Clock::now();
            objgrd(asl, 0, x, out_e.data(), &ne);
            b = bench::Clock::now();
            F.grad(x, out_h.data());
            c = bench::Clock::now();
            break;
        case kConval:
            a = bench::Clock::now();
            conval(asl, x, out_e.data(), &ne);
            b = bench::Clock::now();
            F.con(x, out_h.data());
            c = bench::Clock::now();
            break;
        case kJacval:
            a = bench::Clock::now();
            jacval(asl, x, out_e.data(), &ne);
            b = bench::Clock::now();
            F.jac(x, out_h.data());
            c = bench::Clock::now();
            break;
        case kSphes:
            set_point(L, x);
            a = bench::Clock::now();
            sphes(asl, out_e.data(), -1, &ow, y);
            b = bench::Clock::now();
            F.hes(x, ow, y, out_h.data());
            c = bench::Clock::now();
            break;
        case kFullhes:
            set_point(L, x);
            a = bench::Clock::now();
            // n is passed as the leading dimension, so out_e is a full n by n array, the same
            // shape as the one filled by hand below.
            fullhes(asl, out_e.data(), static_cast<fint>(n), -1, &ow, y);
            b = bench::Clock::now();
            {
                // The same dense matrix by hand: the structure's values, both triangles.
                std::fill(out_h.begin(), out_h.end(), 0.0);
                // Kept between iterations, so that the timed hand-written part allocates only when
                // the buffer has to grow.
                static thread_local std::vector<double> v;
                v.resize(F.hrow.size());
                F.hes(x, ow, y, v.data());
                // Each stored entry goes to (r, s) and its mirror, column by column: with n =
                // 1000, r = 2 and s = 5 it fills 5002 and 2005. A diagonal entry writes the same
                // place twice. Values are assigned, not added, so the structure must list a pair
                // only once.
                for (size_t q = 0; q < v.size(); ++q) {
                    size_t r = static_cast<size_t>(F.hrow[q]), s = static_cast<size_t>(F.hcol[q]);
                    out_h[r + s * n] = v[q];
                    out_h[s + r * n] = v[q];
                }
            }
            c = bench::Clock::now();
            break;
        }
        benchmark::DoNotOptimize(out_e.data());
        benchmark::DoNotOptimize(out_h.data());
        benchmark::ClobberMemory();
        double te = bench::seconds(a, b), th = bench::seconds(b, c);
        t_engine += te;
        t_base += th;
        state.SetIterationTime(te + th);  // keeps the iteration count sane when one side is tiny
    }
    if (ne) state.SkipWithError("evaluation failed");
    double it = static_cast<double>(state.iterations());
    bench::Figure fig{t_engine / it, t_base / it, F.n};
    state.counters["ratio"] = fig.ratio();
    state.counters["ns/var"] = fig.ns_per_var();
    state.counters["engine_us"] = 1e6 * fig.engine;
    state.counters["base_us"] = 1e6 * fig.base;
    std::string what = std::string(kOpName[op]) + " (vs hand-written)";
    // The inner map is ordered by size, so the summary's growth column starts from the smallest
    // size measured.
    bench::figures()[what][family][size] = fig;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::warm_heap();
    // fullhes fills n * n doubles on each side: 1000 variables already take 8 MB per matrix, and
    // 100000 would take 80 GB. It therefore has its own list instead of bench::sizes().
    std::vector<long> dense_sizes = {1000};
    for (const char* family : nlgen::kFamilies) {
        for (long size : bench::sizes()) {
            auto fam = nlgen::make_family(family, size);
            // Writes the file at registration, so that model() finds it ready when the run starts.
            bench::model_file(*fam, size, false);
            for (Op op : {kObjval, kObjgrd, kConval, kJacval, kSphes}) {
                // Only constraints are checked here; the objective operations are registered for
                // every family, and model() and set_point() likewise call objval unconditionally.
                if ((op == kConval || op == kJacval) && fam->m == 0) continue;
                std::string name = std::string(kOpName[op]) + "/" + family + "/" + std::to_string(size);
                benchmark::RegisterBenchmark(name.c_str(), bm_eval, std::string(family), size, op)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
        for (long size : dense_sizes) {
            auto fam = nlgen::make_family(family, size);
            bench::model_file(*fam, size, false);
            std::string name = std::string("fullhes/") + family + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(name.c_str(), bm_eval, std::string(family), size, kFullhes)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    // The summary depends on this call: bm_eval fills bench::figures() only while the benchmarks
    // run.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_summary("Evaluation");
    return 0;
}
