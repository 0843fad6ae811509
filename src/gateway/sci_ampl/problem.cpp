// The problem behind a handle: reading it, releasing it, describing it, and
// the arguments that refer to it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "sci_ampl.h"

namespace {

// Gives release_problem the untyped signature that HandleOps takes.
void release(void* p) { release_problem(static_cast<ampl_handle*>(p)); }

void describe(const void* p, char* buf, size_t size) {
    const ASL* asl = static_cast<const ampl_handle*>(p)->asl;
    std::snprintf(buf, size,
                  "ampl problem read from %s\n  %d variables (%d nonlinear), %d constraints (%d nonlinear), "
                  "%d objective%s, %d Jacobian nonzeros",
                  asl->filename, asl->n_var, asl->nlvc > asl->nlvo ? asl->nlvc : asl->nlvo, asl->n_con, asl->nlc,
                  asl->n_obj, asl->n_obj == 1 ? "" : "s", asl->nzc);
}

// Registered by address with each handle, so it needs static storage to outlive them.
const host::HandleOps ops = {release, describe};

// The buffers and fixed structures the functions share, sized once.
void prepare(ampl_handle* h) {
    // Other functions pass data() of these buffers to the evaluators, so their sizes must keep
    // matching the problem's counts.
    const ASL* asl = h->asl;
    const int n_var = asl->n_var, n_con = asl->n_con, nzc = asl->nzc;
    h->jac_values.assign(size_t(nzc), 0.0);
    h->con_values.assign(size_t(n_con), 0.0);
    h->grad_values.assign(size_t(n_var), 0.0);
    h->obj_weights.assign(size_t(asl->n_obj), 0.0);
    h->jac_row_start.assign(size_t(n_var) + 1, 0);
    h->jac_con.assign(size_t(nzc), 0);
    if (asl->A_colstarts) {
        for (int j = 0; j <= n_var; ++j) h->jac_row_start[size_t(j)] = asl->A_colstarts[j];
    } else {
        // Without ready column starts, the entries of variable j are counted in slot j + 1, and
        // the running sum then turns counts into starts: counts 2, 0, 3 give 0, 2, 2, 5.
        for (int i = 0; i < n_con; ++i)
            for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) ++h->jac_row_start[size_t(cg->varno) + 1];
        for (int j = 0; j < n_var; ++j) h->jac_row_start[size_t(j) + 1] += h->jac_row_start[size_t(j)];
    }
    // goff is an entry's place in the Jacobian's values, so jac_con holds the constraint, counted
    // from 0, for the value at the same place.
    for (int i = 0; i < n_con; ++i)
        for (const cgrad* cg = asl->Cgrad[i]; cg; cg = cg->next) h->jac_con[size_t(cg->goff)] = i;

    // ASL's variable order: nonlinear, arcs, other linear, binary, integer;
    // the ends are kept within the n_var letters, whatever the header says.
    auto clamp = [n_var](int i) { return i < 0 ? 0 : (i > n_var ? n_var : i); };
    // With n_var = 10, nlvc = 4, nlvo = 2, nwv = 1, nbv = 2 and niv = 1 the ends are 4, 5, 7, 9,
    // 10, and the letters read nnnnaoobbi.
    const int ends[5] = {clamp(asl->nlvc >= asl->nlvo ? asl->nlvc : asl->nlvo),
                         clamp((asl->nlvc >= asl->nlvo ? asl->nlvc : asl->nlvo) + asl->nwv),
                         clamp(n_var - asl->nbv - asl->niv), clamp(n_var - asl->niv), n_var};
    const char letters[5] = {'n', 'a', 'o', 'b', 'i'};
    // The extra element keeps a terminating zero, so the letters can be read as a C string.
    h->kinds.assign(size_t(n_var) + 1, '\0');
    for (int r = 0; r < 5; ++r)
        for (int j = r > 0 ? ends[r - 1] : 0; j < ends[r]; ++j) h->kinds[size_t(j)] = letters[r];
}

}  // namespace

// Also used on a problem whose reading failed halfway. The handle itself is deleted, so the
// pointer must not be used afterwards.
void release_problem(ampl_handle* h) {
    if (!h) return;
    ASL_free(&h->asl);
    delete h;
}

// On a refusal *h is left as it was, so callers return at once.
bool problem_arg(host::Call& call, ampl_handle** h) {
    void* p = nullptr;
    if (!call.handle_arg(1, &p)) return false;
    *h = static_cast<ampl_handle*>(p);
    return true;
}

bool point_arg(host::Call& call, const ampl_handle* h, int k, const real** x) {
    return call.vector_arg(k, h->asl->n_var, x);
}

bool multipliers_arg(host::Call& call, const ampl_handle* h, int k, const real** v) {
    return call.vector_arg(k, h->asl->n_con, v);
}

// Null stands for the default weighting, returned when sigma is 1 or there is no objective.
// Otherwise just the selected objective gets a weight: of three objectives with nobj = 1, sigma =
// 0.5 gives 0, 0.5, 0. The array belongs to the handle and the next such call overwrites it.
const real* objective_weights(ampl_handle* h, double sigma) {
    if (sigma == 1 || h->obj_weights.empty()) return nullptr;
    std::fill(h->obj_weights.begin(), h->obj_weights.end(), 0.0);
    h->obj_weights[size_t(h->nobj)] = sigma;
    return h->obj_weights.data();
}

// Takes over h whatever the outcome: after a refusal it is already released, and the caller must
// not release it again.
bool handle_result(host::Call& call, ampl_handle* h) {
    if (call.handle_result(h, &ops)) return true;
    release_problem(h);
    return false;
}

// Returns a problem the caller owns, or null once the error has been reported and all that was
// allocated is released.
ampl_handle* open_problem(host::Call& call, const char* filename) {
    ampl_handle* h = new (std::nothrow) ampl_handle;
    if (!h || !(h->asl = ASL_alloc(ASL_read_pfgh))) {
        delete h;
        call.fail(host::kRefused, "%s: No more memory.", call.name());
        return nullptr;
    }
    ASL* asl = h->asl;
    // Makes jac0dim return null for a file it can't open, where it would otherwise end the process
    // and Scilab with it.
    asl->return_nofile = 1;
    asl->eval_quiet = 1;  // the failure reaches the user as the call's error
    FILE* nl = jac0dim(asl, filename, static_cast<ftnlen>(std::strlen(filename)));
    if (!nl) {
        // The message is built before release_problem, since errmsg is read through the problem
        // being released.
        if (asl->status == ASL_cannot_open || !asl->errmsg)
            call.fail(host::kRefused, "%s: can't open %s", call.name(), filename);
        else
            call.fail(host::kRefused, "%s: %s", call.name(), asl->errmsg);
        release_problem(h);
        return nullptr;
    }
    // The reader closes the file on every way out.
    if (pfgh_read(asl, nl, ASL_findgroups) != 0) {
        call.fail(host::kRefused, "%s: %s", call.name(), asl->errmsg ? asl->errmsg : "can't read the file");
        release_problem(h);
        return nullptr;
    }
    // Sizing the vectors can throw; caught here, the exception becomes an ordinary refusal and the
    // problem already read is released.
    try {
        prepare(h);
    } catch (...) {
        call.fail(host::kRefused, "%s: No more memory.", call.name());
        release_problem(h);
        return nullptr;
    }
    return h;
}
