// Test helper: a Scilab function nt_pointer(k) that returns pointer values
// narvel never made: k = 0 the null pointer, 1 the address of a static block,
// 2 a heap block filled with 0xff bytes (an ampl_handle would point nowhere).
#include <cstdlib>
#include <cstring>
#include <cwchar>

extern "C" {
#include "api_scilab.h"
#include "c_gateway_prototype.h"
#include "addfunction.h"
}

namespace {

double block[8];

int nt_pointer(char*, void* pvApiCtx) {
    int* addr = nullptr;
    double k = 0;
    if (nbInputArgument(pvApiCtx) != 1 || getVarAddressFromPosition(pvApiCtx, 1, &addr).iErr ||
        getScalarDouble(pvApiCtx, addr, &k) != 0)
        return 0;
    void* p = nullptr;
    if (k == 1) p = block;
    if (k == 2) {
        static void* junk = nullptr;
        if (!junk) {
            junk = std::malloc(64);
            std::memset(junk, 0xff, 64);
        }
        p = junk;
    }
    if (createPointer(pvApiCtx, 2, p).iErr) return 0;
    AssignOutputVariable(pvApiCtx, 1) = 2;
    return 0;
}

}  // namespace

extern "C" int narvel_foreign_(wchar_t* name) {
    if (std::wcscmp(name, L"nt_pointer") == 0) addCStackFunction(name, nt_pointer, L"narvel_foreign");
    return 0;
}
