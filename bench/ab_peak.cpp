// ab_peak LIB.so MODEL: the peak resident memory of a process that reads the
// model with one build's engine (ab_shim.cpp), sets up its Hessian and makes
// one evaluation of each kind. Prints megabytes.
#include <sys/resource.h>

#include <cstdio>
#include <initializer_list>

#include "ab_engine.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ab_peak LIB.so MODEL\n", stderr);
        return 2;
    }
    AbEngine e;
    if (!ab_open("ab_peak", argv[1], argv[2], 4, e)) return 1;
    for (int op : {0, 1, 2, 3, 4}) e.time(e.model, op, 2);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("%.1f\n", double(u.ru_maxrss) / 1024.0);
    return 0;
}
