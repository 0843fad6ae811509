// Evaluations of the large files of the corpus: objval, objgrd, conval,
// jacval and sphes, each at a new point every call (two points alternate),
// against one evaluation of every function's value (objval and conval) at
// a third point in the same iteration: what a derivative costs over the
// values it needs. The evaluator's state and the Hessian's set-up are made
// before timing starts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.h"

namespace {

// Registers, for each corpus file found, the operations its objective and constraints allow, and
// times them one at a time. The runs share the single model that model() keeps, so consecutive
// runs on one file reuse its points, buffers and evaluator state. In bm_corpus three clock
// readings split an iteration into the engine's operation and the values() call that serves as its
// baseline. The averages go into bench::figures(), which main prints once all runs are over.
enum Op { kObjval, kObjgrd, kConval, kJacval, kSphes };
const char* const kOpName[] = {"objval", "objgrd", "conval", "jacval", "sphes"};

struct Loaded {
    std::string path;
    ASL* asl = nullptr;
    std::vector<real> xa, xb, xc, y, c, g, J, H;
    ~Loaded() { ASL_free(&asl); }
};

// Returns a reference to one static slot. A call with another path frees the model and refills the
// slot, so a Loaded& obtained earlier then refers to the new model.
Loaded& model(const std::string& path) {
    static Loaded cur;
    if (cur.path == path) return cur;
    ASL_free(&cur.asl);
    cur.path = path;
    cur.asl = bench::load(path);
    ASL* asl = cur.asl;
    cur.xa.assign(asl->X0, asl->X0 + asl->n_var);
    cur.xb = cur.xa;
    cur.xc = cur.xa;
    for (size_t j = 0; j < cur.xa.size(); ++j) {
        // The steps cycle with j, so variables do not all move alike: j = 7 gives xb +0.003 (1 + 7
        // % 5 = 3) and xc -0.002 (1 + 7 % 3 = 2).
        cur.xb[j] += 1e-3 * static_cast<double>(1 + j % 5);
        cur.xc[j] -= 1e-3 * static_cast<double>(1 + j % 3);
    }
    cur.y.resize(static_cast<size_t>(asl->n_con));
    for (size_t i = 0; i < cur.y.size(); ++i) cur.y[i] = 0.5 + 0.1 * static_cast<double>(i % 3);
    cur.c.resize(cur.y.size());
    cur.g.resize(cur.xa.size());
    cur.J.resize(static_cast<size_t>(asl->nzc));
    fint ne = 0;
    if (asl->n_obj) {
        objval(asl, 0, cur.xa.data(), &ne);
        objgrd(asl, 0, cur.xa.data(), cur.g.data(), &ne);
    }
    if (asl->n_con) {
        conval(asl, cur.xa.data(), cur.c.data(), &ne);
        jacval(asl, cur.xa.data(), cur.J.data(), &ne);
    }
    // The flag for constraints follows n_con just as the y pointer in bm_corpus does, so set-up
    // and sphes agree on whether multipliers take part. The extra element keeps H non-empty even
    // when the Hessian has no entries.
    cur.H.resize(static_cast<size_t>(sphsetup(asl, -1, 1, asl->n_con ? 1 : 0, 1)) + 1);
    return cur;
}

// Every function's value at x.
void values(Loaded& L, real* x) {
    fint ne = 0;
    if (L.asl->n_obj) benchmark::DoNotOptimize(objval(L.asl, 0, x, &ne));
    if (L.asl->n_con) conval(L.asl, x, L.c.data(), &ne);
}

void bm_corpus(benchmark::State& state, std::string path, Op op) {
    Loaded& L = model(path);
    ASL* asl = L.asl;
    real ow = 1;
    real* y = asl->n_con ? L.y.data() : nullptr;
    double t_engine = 0, t_base = 0;
    fint ne = 0;
    long k = 0;
    for (auto _ : state) {
        real* x = (k++ & 1) ? L.xb.data() : L.xa.data();
        // sphes takes no x and works at the engine's current point, which the previous iteration
        // left at xc. This moves it to x before the clock starts.
        if (op == kSphes) values(L, x);
        auto a = bench::Clock::now();
        switch (op) {
        case kObjval: benchmark::DoNotOptimize(objval(asl, 0, x, &ne)); break;
        case kObjgrd: objgrd(asl, 0, x, L.g.data(), &ne); break;
        case kConval: conval(asl, x, L.c.data(), &ne); break;
        case kJacval: jacval(asl, x, L.J.data(), &ne); break;
        case kSphes: sphes(asl, L.H.data(), -1, &ow, y); break;
        }
        auto b = bench::Clock::now();
        values(L, L.xc.data());
        auto c = bench::Clock::now();
        benchmark::ClobberMemory();
        t_engine += bench::seconds(a, b);
        t_base += bench::seconds(b, c);
        // Covers operation and baseline together, but not the untimed values() call before sphes.
        state.SetIterationTime(bench::seconds(a, c));
    }
    if (ne) state.SkipWithError("evaluation failed");
    const double it = static_cast<double>(state.iterations());
    bench::Figure fig{t_engine / it, t_base / it, asl->n_var};
    state.counters["ratio"] = fig.ratio();
    state.counters["engine_us"] = 1e6 * fig.engine;
    state.counters["base_us"] = 1e6 * fig.base;
    std::string name = path.substr(path.find_last_of('/') + 1);
    // A corpus file has just one size, so the size key is a constant 0; the summary takes n_var
    // from the figure itself.
    bench::figures()[std::string(kOpName[op]) + " (vs the values of every function)"][name][0] = fig;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::warm_heap();
    // Each file is loaded here only to learn whether it has constraints and an objective.
    // Registering its operations side by side lets model() load it once for all of them.
    for (const bench::CorpusFile& f : bench::corpus_files()) {
        ASL* asl = bench::load(f.path);
        const bool cons = asl->n_con > 0, obj = asl->n_obj > 0;
        ASL_free(&asl);
        for (Op op : {kObjval, kObjgrd, kConval, kJacval, kSphes}) {
            if ((op == kConval || op == kJacval) && !cons) continue;
            if ((op == kObjval || op == kObjgrd) && !obj) continue;
            std::string name = std::string(kOpName[op]) + "/corpus/" + f.name;
            benchmark::RegisterBenchmark(name.c_str(), bm_corpus, f.path, op)->UseManualTime()->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_summary("Corpus evaluations");
    return 0;
}
