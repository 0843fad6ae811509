// Solution output: ampl_write_sol writes the AMPL .sol file beside the .nl
// file (text or binary as the .nl file was) and echoes the message on
// standard output; optionally with AMPL's solve result number and integer
// suffixes on variables and constraints.
#include <cstring>
#include <string>
#include <vector>

#include "sci_ampl.h"

namespace {

// The suffixes of argument 6: fields var_NAME (n_var values) and con_NAME
// (n_con values), whole numbers.
struct Suffixes {
    std::vector<std::string> names;
    std::vector<std::vector<int>> values;
    std::vector<SolSuffix> list;
};

bool read_suffixes(host::Call& call, const ASL* asl, Suffixes& s) {
    int n = 0;
    if (!call.struct_arg(6, &n)) return false;
    s.names.resize(size_t(n));
    s.values.resize(size_t(n));
    s.list.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const std::string field = call.struct_field_name(6, i);
        int kind = -1, items = 0;
        if (field.rfind("var_", 0) == 0) {
            kind = ASL_Sufkind_var;
            items = asl->n_var;
        } else if (field.rfind("con_", 0) == 0) {
            kind = ASL_Sufkind_con;
            items = asl->n_con;
        }
        if (kind < 0 || !sol_suffix_name_ok(field.c_str() + 4))
            return call.fail(host::kRefused,
                             "%s: Wrong value for input argument #6: field %s: a name var_NAME or con_NAME expected "
                             "(NAME one word).",
                             call.name(), field.c_str());
        s.names[size_t(i)] = field.substr(4);
        s.values[size_t(i)].resize(size_t(items));
        if (!call.struct_field_ints(6, i, items, s.values[size_t(i)].data())) return false;
        s.list[size_t(i)] = SolSuffix{s.names[size_t(i)].c_str(), kind, s.values[size_t(i)].data(), nullptr, nullptr};
    }
    return true;
}

}  // namespace

bool sci_ampl_write_sol(host::Call& call) {
    ampl_handle* h = nullptr;
    const char* msg = nullptr;
    const real *x = nullptr, *v = nullptr;
    if (!problem_arg(call, &h) || !call.string_arg(2, &msg)) return false;
    // The first n_var and n_con values are written.
    ASL* asl = h->asl;
    if (!call.vector_arg_min(3, asl->n_var, &x) || !call.vector_arg_min(4, asl->n_con, &v)) return false;
    SolExtras extras;
    extras.objno = asl->n_obj > 0 ? h->nobj : -1;
    Suffixes suffixes;
    if (call.inputs() >= 5 && !call.int_arg(5, &extras.solve_result_num)) return false;
    if (call.inputs() >= 6) {
        if (!read_suffixes(call, asl, suffixes)) return false;
        extras.suffixes = suffixes.list.data();
        extras.nsuffixes = int(suffixes.list.size());
    }
    if (call.inputs() >= 5 && !(asl->flags & 1))
        call.print("%s: warning: the .nl file does not ask for a solve result or suffixes; the .sol holds neither\n",
                   call.name());
    if (write_sol_ex(asl, msg, const_cast<real*>(x), const_cast<real*>(v), &extras) != 0)
        return call.fail(host::kRefused, "%s: %s", call.name(), asl->errmsg ? asl->errmsg : "can't write the .sol file");
    return true;
}
