// ab_peak LIB.so MODEL: the peak resident memory of a process that reads the
// model with one build's engine (ab_shim.cpp), sets up its Hessian and makes
// one evaluation of each kind. Prints megabytes.
#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>
#include <initializer_list>

using Load = void* (*)(const char*, int);
using Time = double (*)(void*, int, int);

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ab_peak LIB.so MODEL\n", stderr);
        return 2;
    }
    void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!h) {
        std::fprintf(stderr, "ab_peak: %s\n", dlerror());
        return 1;
    }
    Load load = reinterpret_cast<Load>(dlsym(h, "ab_load"));
    Time time = reinterpret_cast<Time>(dlsym(h, "ab_time"));
    void* m = load && time ? load(argv[2], 4) : nullptr;
    if (!m) {
        std::fprintf(stderr, "ab_peak: cannot load %s\n", argv[2]);
        return 1;
    }
    for (int op : {0, 1, 2, 3, 4}) time(m, op, 2);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("%.1f\n", double(u.ru_maxrss) / 1024.0);
    return 0;
}
