// Registration of the gateway functions with the interpreter.
//
// Scilab calls a registered function through a plain function pointer, so
// each function gets one of a fixed set of entry stubs, which finds its
// FunctionDef by slot.
#include <dlfcn.h>

#include <array>
#include <string>
#include <utility>

#include "context.hxx"
#include "host_internal.h"

namespace host {

namespace {

constexpr int kSlots = 64;
const FunctionDef* slots[kSlots];

template <int K>
types::Function::ReturnValue stub(types::typed_list& in, int nout, types::typed_list& out) {
    return dispatch(*slots[K], in, nout, out);
}

template <int... K>
constexpr std::array<types::Function::GW_FUNC, kSlots> make_stubs(std::integer_sequence<int, K...>) {
    return {stub<K>...};
}
constexpr auto stubs = make_stubs(std::make_integer_sequence<int, kSlots>());

// Handles may outlive the library's link (ulink, or values kept in a list
// after the functions are cleared): their code must stay mapped, so the
// library holds one reference to itself that is never given back.
void stay_loaded() {
    static bool done = false;
    if (done) return;
    done = true;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&stay_loaded), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD);
}

int slot_of(const FunctionDef* f) {
    for (int k = 0; k < kSlots; ++k)
        if (slots[k] == f) return k;
    for (int k = 0; k < kSlots; ++k)
        if (!slots[k]) {
            slots[k] = f;
            return k;
        }
    return -1;
}

}  // namespace

void register_functions(const FunctionDef* defs, int n, const char* module) {
    stay_loaded();
    const std::wstring mod = wide(module);
    for (int i = 0; i < n; ++i) {
        const int k = slot_of(&defs[i]);
        if (k < 0) return;
        symbol::Context::getInstance()->addFunction(
            types::Function::createFunction(wide(defs[i].name), stubs[size_t(k)], mod));
    }
}

}  // namespace host
