// The entry points. Scilab's addinter calls an entry point once per name it
// is given: the name of a function registers that function; the module name
// "narvel" registers every function of the entry point, so that no script
// keeps a list of its own.
#include <cstring>
#include <cwchar>

#include "functions.h"
#include "host.h"
#include "sci_ampl.h"

namespace {

enum class Entry { narvel_, narvel_w_ };

struct Row {
    Entry entry;
    host::FunctionDef def;
};

#define NARVEL_ROW(name, entry, in_lo, in_hi, out_lo, out_hi, usage) \
    {Entry::entry, {#name, sci_##name, usage, in_lo, in_hi, out_lo, out_hi}},
const Row rows[] = {NARVEL_FUNCTIONS(NARVEL_ROW)};
#undef NARVEL_ROW
constexpr int nrows = sizeof rows / sizeof rows[0];

bool named(const wchar_t* w, const char* s) {
    for (; *w && *s; ++w, ++s)
        if (*w != static_cast<unsigned char>(*s)) return false;
    return *w == 0 && *s == 0;
}

void register_entry(Entry e, const wchar_t* name) {
    const bool all = named(name, "narvel");
    for (const Row& r : rows)
        if (r.entry == e && (all || named(name, r.def.name))) host::register_functions(&r.def, 1, "narvel");
}

}  // namespace

// The Scilab names of the library's functions, in the list's order.
bool sci_narvel_functions(host::Call& call) {
    const char* names[nrows];
    for (int k = 0; k < nrows; ++k) names[k] = rows[k].def.name;
    return call.put(host::string_column(nrows, names));
}

extern "C" {
int narvel_(wchar_t* name) {
    if (name) register_entry(Entry::narvel_, name);
    return 0;
}

int narvel_w_(wchar_t* name) {
    if (name) register_entry(Entry::narvel_w_, name);
    return 0;
}
}
