// Stand-in for the engine's .sol writer until it is built; the engine's own
// definition replaces this one.
#include "asl.h"

__attribute__((weak)) int write_sol(ASL* asl, const char*, real*, real*, Option_Info*) {
    asl->status = ASL_cannot_write;
    asl->errmsg = "the .sol writer is not built yet";
    return 1;
}
