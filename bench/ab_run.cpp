// ab_run OLD.so NEW.so MODEL OP N ROUNDS: two builds' engines (ab_shim.cpp)
// in one process, timed in turns of N calls (old first in even rounds, new
// first in odd ones), so that both meet the same state of the machine.
// Prints the median time per call of each and the change. N = 0: as many
// calls as take about 20 ms (from one call of the old build).
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using Load = void* (*)(const char*, int);
using Time = double (*)(void*, int, int);

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fputs("usage: ab_run OLD.so NEW.so MODEL OP N ROUNDS\n", stderr);
        return 2;
    }
    const int op = std::atoi(argv[4]), rounds = std::atoi(argv[6]);
    int n = std::atoi(argv[5]);
    Time time[2];
    void* model[2];
    for (int v = 0; v < 2; ++v) {
        // RTLD_DEEPBIND: each library's engine calls its own functions.
        void* h = dlopen(argv[1 + v], RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!h) {
            std::fprintf(stderr, "ab_run: %s\n", dlerror());
            return 1;
        }
        Load load = reinterpret_cast<Load>(dlsym(h, "ab_load"));
        time[v] = reinterpret_cast<Time>(dlsym(h, "ab_time"));
        model[v] = load && time[v] ? load(argv[3], op) : nullptr;
        if (!model[v]) {
            std::fprintf(stderr, "ab_run: cannot load %s with %s\n", argv[3], argv[1 + v]);
            return 1;
        }
        const double once = time[v](model[v], op, 1);  // warm
        if (n <= 0) n = std::max(1, int(0.02 / std::max(once, 1e-9)));
        time[v](model[v], op, n);
    }
    std::vector<double> t[2];
    for (int r = 0; r < rounds; ++r)
        for (int q = 0; q < 2; ++q) {
            const int v = r % 2 ? 1 - q : q;
            t[v].push_back(time[v](model[v], op, n) / n);
        }
    double med[2];
    for (int v = 0; v < 2; ++v) {
        std::sort(t[v].begin(), t[v].end());
        med[v] = t[v][t[v].size() / 2];
    }
    std::printf("%.4g %.4g %+.1f%%\n", med[0] * 1e6, med[1] * 1e6, 100 * (med[1] / med[0] - 1));
    return 0;
}
