// The record's lifetime: ASL_alloc, M1alloc, ASL_free.
#include <cstdlib>
#include <new>

#include "funcs.h"

// Pairs a zeroed C record with a C++ engine whose blocks list tracks what M1alloc hands out, so a
// single ASL_free can release it all.
ASL* ASL_alloc(int kind) {
    ASL* asl = static_cast<ASL*>(std::calloc(1, sizeof(ASL)));
    if (!asl) return nullptr;
    asl->asl_kind = kind;
    asl->n_eqn = -1;
    asl->engine = new (std::nothrow) narvel::Engine();
    if (!asl->engine) {
        std::free(asl);
        return nullptr;
    }
    return asl;
}

void* M1alloc(ASL* asl, size_t n) {
    // A zero-size request still asks for one byte, so null means only failure.
    void* p = std::calloc(1, n ? n : 1);
    if (!p) return nullptr;
    try {
        asl->engine->blocks.push_back(p);
    } catch (...) {
        // Growing the list can throw; an unlisted block would never be freed.
        std::free(p);
        return nullptr;
    }
    return p;
}

void ASL_free(ASL** aslp) {
    if (!aslp || !*aslp) return;
    ASL* asl = *aslp;
    if (asl->engine) {
        // The libraries' AtExit callbacks run first, while the record is whole.
        narvel::release_function_libraries(*asl->engine);
        // Must precede deleting the engine, which holds the list.
        for (void* p : asl->engine->blocks) std::free(p);
        delete asl->engine;
    }
    std::free(asl);
    *aslp = nullptr;
}

extern "C" {
void fpinit_ASL(void) {}
void intcatch_ASL(ASL*, void (*)(int, void*), void*) {}
void funcadd_ASL(void*) {}
}
