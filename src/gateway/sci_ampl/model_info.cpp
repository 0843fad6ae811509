// What a solver asks of a model beyond its sizes: ampl_get_info (sense,
// names, kinds of variables and constraints, suffixes), ampl_set_objective,
// ampl_get_suffix.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "sci_ampl.h"

namespace {

// A null from real_value is passed on unchanged, so nothing is written through an unset pointer.
host::Value* number(double v) {
    double* d = nullptr;
    host::Value* r = host::real_value(1, 1, &d);
    if (r) *d = v;
    return r;
}

// A string column of n_items texts, text(i) for item i.
template <class F>
host::Value* strings(int n_items, F text) {
    // No items gives a 0 x 0 real matrix, so a caller sees an empty matrix and not a column of
    // texts; booleans does the same.
    if (n_items == 0) {
        double* d = nullptr;
        return host::real_value(0, 0, &d);
    }
    // Just the pointers are gathered here, so each text that text(i) returns must stay alive until
    // string_column has been called.
    std::vector<const char*> t(static_cast<size_t>(n_items));
    for (int i = 0; i < n_items; ++i) t[size_t(i)] = text(i);
    return host::string_column(n_items, t.data());
}

// A boolean column with test(i) for item i, or the 0 x 0 real matrix when there are no items.
template <class F>
host::Value* booleans(int n_items, F test) {
    if (n_items == 0) {
        double* d = nullptr;
        return host::real_value(0, 0, &d);
    }
    // A plain array is used because std::vector<bool> packs its elements and has no bool pointer
    // to pass to boolean_column.
    std::unique_ptr<bool[]> b(new bool[size_t(n_items)]);
    for (int i = 0; i < n_items; ++i) b[size_t(i)] = test(i);
    return host::boolean_column(n_items, b.get());
}

// A model read without names gives null pointers; replacing them here gives string_column a text
// for each item.
const char* name_or_default(const char* s) { return s ? s : ""; }

// "continuous", "binary" or "integer", from the variables' order in the
// file (integers close each nonlinear group; linear binaries, then linear
// integers, end the list). A nonlinear integer variable bounded by 0 and 1
// is binary.
std::vector<const char*> variable_kinds(const ASL* asl) {
    // Each variable starts as "continuous", and the ranges marked below overwrite that. The ranges
    // follow from the header counts alone; bounds are read just to tell binary from integer.
    const int n = asl->n_var;
    std::vector<const char*> k(size_t(n), "continuous");
    // Keeps both ends of a range within 0 to n, so that counts that don't fit together can't index
    // outside the bounds or the result.
    auto clamp = [n](long v) { return int(v < 0 ? 0 : (v > n ? n : v)); };
    auto mark = [&](long from, long to, bool linear_binary) {
        for (int j = clamp(from); j < clamp(to); ++j) {
            // Bounds 0 and 1 make a variable binary, and so does being fixed at 0 or at 1; bounds
            // 0 and 2, or -1 and 1, leave it "integer". With linear_binary set, the bounds don't
            // matter.
            const bool unit = asl->LUv[j] >= 0 && asl->Uvx[j] <= 1;
            k[size_t(j)] = linear_binary || unit ? "binary" : "integer";
        }
    };
    // The nonlinear variables come first, so the larger of the two counts is where they end.
    const long nlv = asl->nlvc > asl->nlvo ? asl->nlvc : asl->nlvo;
    // Each call marks the last few variables of a nonlinear group: with nlvb = 5 and nlvbi = 2,
    // variables 3 and 4 (counted from 0).
    mark(long(asl->nlvb) - asl->nlvbi, asl->nlvb, false);
    mark(long(asl->nlvc) - asl->nlvci, asl->nlvc, false);
    mark(nlv - asl->nlvoi, nlv, false);
    // The tail is counted back from n: with n = 10, nbv = 3 and niv = 2, variables 5 to 7 are
    // binary and 8 and 9 integer. Linear integers stay "integer" even with bounds 0 and 1, unlike
    // the nonlinear ones.
    mark(long(n) - asl->niv - asl->nbv, long(n) - asl->niv, true);
    for (int j = clamp(long(n) - asl->niv); j < n; ++j) k[size_t(j)] = "integer";
    return k;
}

// Complementarity is tested first, so it hides the kind the bounds would give. An infinite bound
// counts as absent: bounds 2 and 2 give "equality", 2 and 5 "range", 2 and infinity "lower", and
// two infinite bounds "free".
const char* constraint_kind(const ASL* asl, int i) {
    if (asl->cvar && asl->cvar[i] > 0) return "complementarity";
    const real lo = asl->LUrhs[i], up = asl->Urhsx[i];
    const bool has_lo = std::isfinite(lo), has_up = std::isfinite(up);
    if (has_lo && has_up) return lo == up ? "equality" : "range";
    return has_lo ? "lower" : has_up ? "upper" : "free";
}

// The position is the kind number passed to suf_count, suf_name and suf_get, so the order must not
// change. ampl_get_suffix accepts these same words as its third argument.
const char* const item_kinds[4] = {"variable", "constraint", "objective", "problem"};

// Builds two parallel columns with a row for each pair of suffix and kind, so a name declared on
// both variables and constraints appears twice. Without suffixes both columns are empty matrices.
host::Value* suffix_list(ASL* asl) {
    std::vector<const char*> names, kinds;
    for (int kind = 0; kind < 4; ++kind)
        for (int k = 0, n = suf_count(asl, kind); k < n; ++k) {
            names.push_back(suf_name(asl, kind, k));
            kinds.push_back(item_kinds[kind]);
        }
    const int n = int(names.size());
    const char* fields[2] = {"name", "kind"};
    host::Value* values[2] = {strings(n, [&](int i) { return names[size_t(i)]; }),
                              strings(n, [&](int i) { return kinds[size_t(i)]; })};
    return host::struct_value(2, fields, values);
}

}  // namespace

// Reads the loaded problem without evaluating anything, so the current point stays as it was.
bool sci_ampl_get_info(host::Call& call) {
    ampl_handle* h = nullptr;
    if (!problem_arg(call, &h)) return false;
    ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con, n_obj = asl->n_obj;
    const int nlv = asl->nlvc > asl->nlvo ? asl->nlvc : asl->nlvo;
    const std::vector<const char*> kinds = variable_kinds(asl);
    // Names and values are paired by position: a new field needs its entry at the same place in
    // both arrays. The static_assert below compares their lengths and can't notice a swap.
    const char* const fields[] = {"file",      "n_var",     "n_con",         "n_obj",         "n_lcon",
                                  "nzc",       "nzo",       "n_cc",          "obj_sense",     "objective",
                                  "var_names", "con_names", "obj_names",     "var_kind",      "var_nonlinear",
                                  "con_nonlinear", "con_kind", "suffixes"};
    host::Value* values[] = {
        host::string_value(asl->filename),
        number(n_var),
        number(n_con),
        number(n_obj),
        number(asl->n_lcon),
        number(asl->nzc),
        number(asl->nzo),
        number(asl->n_cc),
        strings(n_obj, [&](int j) { return asl->objtype && asl->objtype[j] ? "max" : "min"; }),
        number(n_obj > 0 ? h->nobj + 1 : 0),
        strings(n_var, [&](int j) { return name_or_default(var_name(asl, j)); }),
        strings(n_con, [&](int i) { return name_or_default(con_name(asl, i)); }),
        strings(n_obj, [&](int j) { return name_or_default(obj_name(asl, j)); }),
        strings(n_var, [&](int j) { return kinds[size_t(j)]; }),
        booleans(n_var, [&](int j) { return j < nlv; }),
        booleans(n_con, [&](int i) { return i < asl->nlc; }),
        strings(n_con, [&](int i) { return constraint_kind(asl, i); }),
        suffix_list(asl),
    };
    constexpr int n = sizeof fields / sizeof fields[0];
    static_assert(n == sizeof values / sizeof values[0]);
    return call.put(host::struct_value(n, fields, values));
}

bool sci_ampl_set_objective(host::Call& call) {
    ampl_handle* h = nullptr;
    int k = 0;
    if (!problem_arg(call, &h) || !call.int_arg(2, &k)) return false;
    const int n_obj = h->asl->n_obj;
    // Objectives are numbered from 1 for the user. Without an objective, 0 is accepted as well as
    // 1, so the value ampl_get_info reports in that case can be passed back.
    if (n_obj == 0 ? (k != 0 && k != 1) : (k < 1 || k > n_obj)) {
        if (n_obj == 0)
            return call.fail(host::kRefused,
                             "%s: Wrong value for input argument #2: the model has no objective: 0 or 1 expected.",
                             call.name());
        return call.fail(host::kRefused, "%s: Wrong value for input argument #2: an objective from 1 to %d expected.",
                         call.name(), n_obj);
    }
    // Stored counting from 0, so the user's objective 3 becomes 2. objective_weights and the
    // "objective" field of ampl_get_info read it from here.
    h->nobj = n_obj == 0 ? 0 : k - 1;
    return true;
}

bool sci_ampl_get_suffix(host::Call& call) {
    ampl_handle* h = nullptr;
    const char* name = nullptr;
    const char* kind_name = nullptr;
    if (!problem_arg(call, &h) || !call.string_arg(2, &name) || (call.inputs() >= 3 && !call.string_arg(3, &kind_name)))
        return false;
    ASL* asl = h->asl;
    // Stays -1 when no kind was given and no item kind has the suffix; the lookup below then gives
    // null and the call is refused.
    int kind = -1;
    if (kind_name) {
        for (int k = 0; k < 4; ++k)
            if (std::strcmp(kind_name, item_kinds[k]) == 0) kind = k;
        if (kind < 0)
            return call.fail(host::kRefused,
                             "%s: Wrong value for input argument #3: \"variable\", \"constraint\", \"objective\" or "
                             "\"problem\" expected.",
                             call.name());
    } else {
        // Without a kind, the name must be a suffix of one kind of items.
        int found = 0;
        // With several matches kind holds the last one, but found > 1 refuses the call before it
        // is used.
        for (int k = 0; k < 4; ++k)
            if (suf_get(asl, name, k)) {
                kind = k;
                ++found;
            }
        if (found > 1)
            return call.fail(host::kRefused,
                             "%s: the model has suffixes %s on several kinds of items: give the kind as argument #3.",
                             call.name(), name);
    }
    const SufDesc* d = kind >= 0 ? suf_get(asl, name, kind) : nullptr;
    if (!d) {
        // The extra s after the kind makes the plural, as in "variables".
        if (kind_name)
            return call.fail(host::kRefused, "%s: the model has no suffix %s on its %ss.", call.name(), name, kind_name);
        return call.fail(host::kRefused, "%s: the model has no suffix %s.", call.name(), name);
    }
    // Constraints: the algebraic ones, as everywhere else.
    const int n = kind == ASL_Sufkind_con ? asl->n_con : d->n;
    real* out = call.real_result(n, 1);
    if (!out) return false;
    // The real bit of the descriptor's kind tells which member of the union is filled; integer
    // values are converted to real on the way out.
    for (int i = 0; i < n; ++i) out[i] = (d->kind & ASL_Sufkind_real) ? d->u.r[i] : d->u.i[i];
    return true;
}
