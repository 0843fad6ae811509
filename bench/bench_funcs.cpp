// Imported functions: m constraints c_i = hypot(x_i, x_i+1), each an `f`
// node calling the sample library's hypot (amplfunc.so), against
// hand-written C++ computing the same values, Jacobian and Lagrangian
// Hessian; the same model written with the engine's own operators
// (sqrt(x_i^2 + x_i+1^2)) beside it. Per operation, engine and hand-written
// code run in the same iteration at a new point (two points alternate); the
// summary gives the ratios and the cost of a call per f node, beside the
// library's hypot called in a plain loop (what the calls cost without the
// engine, asking for the same partials as the engine). Every run is
// also a correctness check: the engine's results must match the hand-written
// ones.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "funcadd.h"

namespace {

const std::string kLibrary = std::string(NARVEL_AMPLFUNC_DIR) + "/amplfunc.so";

enum Op { kConval, kJacval, kSphes };
const char* const kOpName[] = {"conval", "jacval", "sphes"};

// The model's file, constraints as calls of hypot or as the engine's operators.
std::string write_model(long m, bool call) {
    const std::string path = bench::model_dir() + "/hypot-" + (call ? "call-" : "native-") + std::to_string(m) + ".nl";
    if (bench::file_size(path) > 0) return path;
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "bench: cannot write %s\n", tmp.c_str());
        std::exit(1);
    }
    const long n = m + 1;
    std::fprintf(f, "g3 1 1 0\n %ld %ld 1 0 0\n %ld 0\n 0 0\n %ld 0 0\n 0 %d 0 1\n 0 0 0 0 0\n %ld 1\n 0 0\n 0 0 0 0 0\n", n,
                 m, m, n, call ? 1 : 0, 2 * m);
    if (call) std::fprintf(f, "F0 0 2 hypot\n");
    for (long i = 0; i < m; ++i) {
        if (call)
            std::fprintf(f, "C%ld\nf0 2\nv%ld\nv%ld\n", i, i, i + 1);
        else
            std::fprintf(f, "C%ld\no39\no0\no5\nv%ld\nn2\no5\nv%ld\nn2\n", i, i, i + 1);
    }
    std::fprintf(f, "O0 0\nn0\nr\n");
    for (long i = 0; i < m; ++i) std::fprintf(f, "3\n");
    std::fprintf(f, "b\n");
    for (long j = 0; j < n; ++j) std::fprintf(f, "3\n");
    std::fprintf(f, "k%ld\n", n - 1);
    for (long j = 0; j + 1 < n; ++j) std::fprintf(f, "%ld\n", 2 * j + 1);
    for (long i = 0; i < m; ++i) std::fprintf(f, "J%ld 2\n%ld 0\n%ld 0\n", i, i, i + 1);
    std::fprintf(f, "G0 1\n0 1\n");
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// The library's hypot, taken from its funcadd_ASL.
ufunc* library_hypot() {
    static ufunc* f = [] {
        static ufunc* found = nullptr;
        void* h = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto* funcadd = h ? reinterpret_cast<Funcadd*>(dlsym(h, "funcadd_ASL")) : nullptr;
        if (!funcadd) return found;
        AmplExports ae{};
        ae.StdErr = stderr;
        ae.ASLdate = 20190605;
        ae.Addfunc = [](const char* name, ufunc* g, int, int, void*, AmplExports*) {
            if (std::string(name) == "hypot") found = g;
        };
        funcadd(&ae);
        return found;
    }();
    return f;
}

// The hand-written model: where each constraint's partials go in jacval's
// order, and its second partials in sphes's (upper triangle).
struct Hand {
    long m = 0;
    std::vector<int> g0, g1;       // goff of (i, x_i), (i, x_i+1)
    std::vector<int> h00, h01, h11;  // sphes positions of (i, i), (i, i+1), (i+1, i+1)
    void con(const double* x, double* c) const {
        for (long i = 0; i < m; ++i) c[i] = std::sqrt(x[i] * x[i] + x[i + 1] * x[i + 1]);
    }
    void jac(const double* x, double* J) const {
        for (long i = 0; i < m; ++i) {
            const double r = std::sqrt(x[i] * x[i] + x[i + 1] * x[i + 1]);
            J[g0[size_t(i)]] = x[i] / r;
            J[g1[size_t(i)]] = x[i + 1] / r;
        }
    }
    void hes(const double* x, const double* y, double* H, size_t nnz) const {
        std::fill(H, H + nnz, 0.0);
        for (long i = 0; i < m; ++i) {
            const double a = x[i], b = x[i + 1], r2 = a * a + b * b, w = y[i] / (r2 * std::sqrt(r2));
            H[h00[size_t(i)]] += w * b * b;
            H[h01[size_t(i)]] -= w * a * b;
            H[h11[size_t(i)]] += w * a * a;
        }
    }
    // The library's hypot at each constraint with the partials the engine
    // asks for in op (the first ones always, the second ones for sphes).
    void library(ufunc* f, const double* x, Op op, double* out) const {
        arglist al{};
        int at[2] = {0, 1};
        double ra[2], d[2], hs[3];
        al.n = al.nr = 2;
        al.at = at;
        al.ra = ra;
        al.derivs = d;
        al.hes = op == kSphes ? hs : nullptr;
        for (long i = 0; i < m; ++i) {
            ra[0] = x[i];
            ra[1] = x[i + 1];
            hs[0] = hs[1] = hs[2] = 0;
            out[i] = f(&al) + d[0] + d[1] + hs[0] + hs[1] + hs[2];
        }
    }
};

Hand hand_for(ASL* asl, long m) {
    Hand h;
    h.m = m;
    h.g0.resize(size_t(m));
    h.g1.resize(size_t(m));
    for (long i = 0; i < m; ++i)
        for (const cgrad* g = asl->Cgrad[i]; g; g = g->next) (g->varno == i ? h.g0 : h.g1)[size_t(i)] = g->goff;
    sphsetup(asl, -1, 1, 1, 1);
    const SputInfo* si = asl->sputinfo;
    auto pos = [si](int r, int c) {
        for (fint k = si->hcolstarts[c]; k < si->hcolstarts[c + 1]; ++k)
            if (si->hrownos[k] == r) return int(k);
        std::fprintf(stderr, "bench: Hessian entry (%d, %d) missing\n", r, c);
        std::exit(1);
    };
    for (long i = 0; i < m; ++i) {
        h.h00.push_back(pos(int(i), int(i)));
        h.h01.push_back(pos(int(i), int(i + 1)));
        h.h11.push_back(pos(int(i + 1), int(i + 1)));
    }
    return h;
}

bool agree(const std::vector<double>& a, const std::vector<double>& b) {
    for (size_t k = 0; k < a.size(); ++k)
        if (!(std::fabs(a[k] - b[k]) <= 1e-12 * std::max(1.0, std::fabs(b[k])))) return false;
    return a.size() == b.size();
}

// The plain loop's time per operation and size.
std::map<int, std::map<long, double>>& library_time() {
    static std::map<int, std::map<long, double>> t;
    return t;
}

void bm_hypot(benchmark::State& state, long m, bool call, Op op) {
    ASL* asl = bench::load(write_model(m, call));
    const Hand hand = hand_for(asl, m);
    const size_t n = size_t(m + 1);
    const size_t mc = static_cast<size_t>(m);
    std::vector<double> xa(n), xb(n), y(mc);
    for (size_t j = 0; j < n; ++j) {
        xa[j] = 1 + 0.1 * double(j % 7);
        xb[j] = xa[j] + 0.01 * double(1 + j % 5);
    }
    for (size_t i = 0; i < y.size(); ++i) y[i] = 0.5 + 0.1 * double(i % 3);
    const size_t out = op == kConval ? size_t(m) : op == kJacval ? size_t(asl->nzc) : size_t(asl->sputinfo->nnz);
    std::vector<double> e(out), h(out), scratch(mc);
    fint ne = 0;
    double ow = 1, t_engine = 0, t_hand = 0, t_lib = 0;
    ufunc* lib = library_hypot();
    std::vector<double> direct(mc);
    conval(asl, xa.data(), scratch.data(), &ne);  // the evaluator's state, built untimed
    long k = 0;
    for (auto _ : state) {
        double* x = (k++ & 1) ? xb.data() : xa.data();
        if (op == kSphes) conval(asl, x, scratch.data(), &ne);  // the point, as a solver sets it
        const auto a = bench::Clock::now();
        switch (op) {
        case kConval: conval(asl, x, e.data(), &ne); break;
        case kJacval: jacval(asl, x, e.data(), &ne); break;
        case kSphes: sphes(asl, e.data(), -1, &ow, y.data()); break;
        }
        const auto b = bench::Clock::now();
        switch (op) {
        case kConval: hand.con(x, h.data()); break;
        case kJacval: hand.jac(x, h.data()); break;
        case kSphes: hand.hes(x, y.data(), h.data(), out); break;
        }
        const auto c = bench::Clock::now();
        if (call && lib) hand.library(lib, x, op, direct.data());
        const auto d = bench::Clock::now();
        benchmark::DoNotOptimize(e.data());
        benchmark::DoNotOptimize(h.data());
        benchmark::DoNotOptimize(direct.data());
        benchmark::ClobberMemory();
        t_engine += bench::seconds(a, b);
        t_hand += bench::seconds(b, c);
        t_lib += bench::seconds(c, d);
        state.SetIterationTime(bench::seconds(a, d));
    }
    if (ne || eval_error(asl)) state.SkipWithError("evaluation failed");
    else if (!agree(e, h)) state.SkipWithError("the engine and the hand-written code disagree");
    const double it = double(state.iterations());
    const bench::Figure fig{t_engine / it, t_hand / it, long(n)};
    state.counters["ratio"] = fig.ratio();
    state.counters["ns/constraint over hand"] = 1e9 * (fig.engine - fig.base) / double(m);
    bench::figures()[std::string(kOpName[op]) + " (vs hand-written)"][call ? "hypot call" : "sqrt(x^2 + y^2)"][m] = fig;
    if (call) library_time()[op][m] = t_lib / it;
    ASL_free(&asl);
}

// The cost of one call per f node: the engine's time per constraint with
// calls against the hand-written code, the same model in the engine's own
// operators, and the library's hypot called in a plain loop.
void print_call_costs() {
    std::printf("\n## Cost of a call per f node (ns per constraint)\n\n");
    std::printf("| operation | m | hand-written | engine, operators | engine, calls | hypot in a loop | calls - hand | "
                "calls - operators | calls - loop |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (Op op : {kConval, kJacval, kSphes}) {
        auto& f = bench::figures()[std::string(kOpName[op]) + " (vs hand-written)"];
        for (auto& [m, fc] : f["hypot call"]) {
            const double per = 1e9 / double(m), lib = library_time()[op][m];
            const bench::Figure& fn = f["sqrt(x^2 + y^2)"][m];
            std::printf("| %s | %ld | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n", kOpName[op], m, per * fc.base,
                        per * fn.engine, per * fc.engine, per * lib, per * (fc.engine - fc.base), per * (fc.engine - fn.engine),
                        per * (fc.engine - lib));
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::warm_heap();
    if (bench::file_size(kLibrary) <= 0) {
        std::fprintf(stderr, "bench_funcs: no sample function library at %s\n", kLibrary.c_str());
        return 1;
    }
    setenv("AMPLFUNC", kLibrary.c_str(), 1);
    unsetenv("ampl_funclibs");
    for (long size : bench::sizes())
        for (Op op : {kConval, kJacval, kSphes})
            for (bool call : {true, false}) {
                const std::string name = std::string(kOpName[op]) + (call ? "/hypot-call/" : "/hypot-native/") + std::to_string(size);
                benchmark::RegisterBenchmark(name.c_str(), bm_hypot, size, call, op)->UseManualTime()->Unit(benchmark::kMicrosecond);
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::print_summary("Imported functions: hypot in every constraint");
    print_call_costs();
    return 0;
}
