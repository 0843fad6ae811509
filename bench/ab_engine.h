// One build's engine for ab_run and ab_peak: its library (ab_shim.cpp)
// opened with its own symbols, a model loaded in it for an operation, and
// the library's timer.
#ifndef NARVEL_AB_ENGINE_H
#define NARVEL_AB_ENGINE_H

#include <dlfcn.h>

#include <cstdio>

struct AbEngine {
    using Load = void* (*)(const char*, int);
    using Time = double (*)(void*, int, int);
    void* model = nullptr;
    Time time = nullptr;
};

// Opens lib and loads model for operation op; false with a message naming prog.
inline bool ab_open(const char* prog, const char* lib, const char* model, int op, AbEngine& e) {
    // RTLD_DEEPBIND: each library's engine calls its own functions.
    void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!h) {
        std::fprintf(stderr, "%s: %s\n", prog, dlerror());
        return false;
    }
    const auto load = reinterpret_cast<AbEngine::Load>(dlsym(h, "ab_load"));
    e.time = reinterpret_cast<AbEngine::Time>(dlsym(h, "ab_time"));
    e.model = load && e.time ? load(model, op) : nullptr;
    if (!e.model) std::fprintf(stderr, "%s: cannot load %s with %s\n", prog, model, lib);
    return e.model != nullptr;
}

#endif
