// ab_first LIB.so MODEL: the read, the first evaluation and sphsetup of the
// model with one build's engine (ab_shim.cpp) in a process that does nothing
// else, so that each meets fresh pages, as a session's first ampl_init and
// first Hessian do. Prints the three in microseconds.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ab_first LIB.so MODEL\n", stderr);
        return 2;
    }
    void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    using First = void (*)(const char*, double*, double*, double*);
    const auto first = h ? reinterpret_cast<First>(dlsym(h, "ab_first")) : nullptr;
    if (!first) {
        std::fprintf(stderr, "ab_first: %s\n", h ? "no ab_first in the library" : dlerror());
        return 1;
    }
    double r = 0, f = 0, s = 0;
    first(argv[2], &r, &f, &s);
    std::printf("%.4g %.4g %.4g\n", r * 1e6, f * 1e6, s * 1e6);
    return 0;
}
