// The gateway table and its entry points.
//
// Scilab's addinter calls an entry point once per name it is given; the entry
// point registers the row of that name, and each call of the name then runs
// the row's gateway function inside the host's calling frame (sci_gateway).
#include <cwchar>
#include <utility>

#include "host.h"
#include "sci_ampl.h"

namespace {

struct Row {
    int (*wrapper)(const char*, GatewayFunction, char*, void*);
    GatewayFunction function;
    const char* name;
    const wchar_t* wname;
};

// Rows count from 1 in the Scilab-visible order; row k is table[k - 1].
const Row table[13] = {
    {sci_gateway, sci_ampl_free, "ampl_free", L"ampl_free"},
    {sci_gateway, sci_ampl_init, "ampl_init", L"ampl_init"},
    {sci_gateway, sci_ampl_evalf, "ampl_evalf", L"ampl_evalf"},
    {sci_gateway, sci_ampl_evalg, "ampl_evalg", L"ampl_evalg"},
    {sci_gateway, sci_ampl_eval_sp_g, "ampl_eval_sp_g", L"ampl_eval_sp_g"},
    {sci_gateway, sci_ampl_eval_spst_g_rc, "ampl_eval_spst_g_rc", L"ampl_eval_spst_g_rc"},
    {sci_gateway, sci_ampl_eval_spst_g_val, "ampl_eval_spst_g_val", L"ampl_eval_spst_g_val"},
    {sci_gateway, sci_ampl_evalw, "ampl_evalw", L"ampl_evalw"},
    {sci_gateway, sci_ampl_eval_sp_w, "ampl_eval_sp_w", L"ampl_eval_sp_w"},
    {sci_gateway, sci_ampl_write_sol, "ampl_write_sol", L"ampl_write_sol"},
    {sci_gateway, sci_ampl_get_compl, "ampl_get_compl", L"ampl_get_compl"},
    {sci_gateway, sci_ampl_get_type, "ampl_get_type", L"ampl_get_type"},
    {sci_gateway, sci_ampl_get_size, "ampl_get_size", L"ampl_get_size"},
};

// The Hessian triplets have no row in the table above; they are reached
// through a second entry point with a table of their own.
const Row wtable[2] = {
    {sci_gateway, sci_ampl_eval_spst_w_rc, "ampl_eval_spst_w_rc", L"ampl_eval_spst_w_rc"},
    {sci_gateway, sci_ampl_eval_spst_w_val, "ampl_eval_spst_w_val", L"ampl_eval_spst_w_val"},
};

template <const Row* T, int K>
int serve(char* fname, void* pvApiCtx) {
    const Row& row = T[K];
    if (row.wrapper) row.wrapper(row.name, row.function, fname, pvApiCtx);
    return 0;
}

template <const Row* T, int N, int... K>
void register_row(const wchar_t* name, const wchar_t* module, std::integer_sequence<int, K...>) {
    constexpr GatewayFunction s[] = {serve<T, K>...};
    for (int k = 0; k < N; ++k)
        if (std::wcscmp(name, T[k].wname) == 0) register_gateway(T[k].wname, s[k], module);
}

}  // namespace

extern "C" {

// Registers the row named `name`; a name not in the table registers nothing.
int narvel_(wchar_t* name) {
    if (name) register_row<table, 13>(name, L"narvel", std::make_integer_sequence<int, 13>());
    return 0;
}

int narvel_w_(wchar_t* name) {
    if (name) register_row<wtable, 2>(name, L"narvel", std::make_integer_sequence<int, 2>());
    return 0;
}
}
