// ab_run OLD.so NEW.so MODEL OP N ROUNDS: two builds' engines (ab_shim.cpp)
// in one process, timed in turns of N calls (old first in even rounds, new
// first in odd ones), so that both meet the same state of the machine.
// Prints the median time per call of each and the change. N = 0: as many
// calls as take about 20 ms (from one call of the old build).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ab_engine.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fputs("usage: ab_run OLD.so NEW.so MODEL OP N ROUNDS\n", stderr);
        return 2;
    }
    const int op = std::atoi(argv[4]), rounds = std::atoi(argv[6]);
    int n = std::atoi(argv[5]);
    AbEngine e[2];
    for (int v = 0; v < 2; ++v) {
        if (!ab_open("ab_run", argv[1 + v], argv[3], op, e[v])) return 1;
        const double once = e[v].time(e[v].model, op, 1);  // warm
        if (n <= 0) n = std::max(1, int(0.02 / std::max(once, 1e-9)));
        e[v].time(e[v].model, op, n);
    }
    std::vector<double> t[2];
    for (int r = 0; r < rounds; ++r)
        for (int q = 0; q < 2; ++q) {
            const int v = r % 2 ? 1 - q : q;
            t[v].push_back(e[v].time(e[v].model, op, n) / n);
        }
    double med[2];
    for (int v = 0; v < 2; ++v) {
        std::sort(t[v].begin(), t[v].end());
        med[v] = t[v][t[v].size() / 2];
    }
    std::printf("%.4g %.4g %+.1f%%\n", med[0] * 1e6, med[1] * 1e6, 100 * (med[1] / med[0] - 1));
    return 0;
}
