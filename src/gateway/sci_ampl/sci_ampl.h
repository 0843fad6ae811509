// The gateway functions, one per Scilab name, and the problem handle.
#ifndef NARVEL_SCI_AMPL_H
#define NARVEL_SCI_AMPL_H

#include "asl.h"
#include "host.h"

// Tag of every host-heap block taken by the gateway functions.
#define SCI_AMPL_ALLOC(n) MyHeapAlloc((n), "sci_ampl", __LINE__)
#define SCI_AMPL_FREE(p) MyHeapFree((p), "sci_ampl", __LINE__)

// One loaded problem: the ASL record it owns and a buffer of nzc Jacobian
// values taken from that record (M1alloc), so it dies with it.
struct ampl_handle {
    ASL* asl;
    real* jac_values;
};

// Live handles. The interpreter holds a handle as a pointer value that is a
// key of this registry, never reused in one process, so a copy of a released
// handle, or any other pointer, is recognised before anything reads through it.
void* handle_register(ampl_handle* h);  // the key, or null when out of memory
void handle_unregister(void* key);
ampl_handle* handle_lookup(void* key);  // null when key is not live

// Reads argument 1 as a handle (type code "p"). Null after a refusal, which
// has been reported (a pointer value that is not a live handle included).
ampl_handle* handle_argument();
// The live handle under key, or null after reporting that key is not one.
ampl_handle* handle_checked(void* key);

extern const char* const ampl_not_read;

// Gives back the three arrays of a sparse descriptor (those not null) and
// clears them.
void give_back(SciSparse& s);
// Sets the descriptor's shape and takes its arrays: m row counts, nel column
// numbers and values. False when the host heap could not supply one (the
// caller gives back what was taken).
bool take_sparse(SciSparse& s, int m, int n, int nel);

// The frame of the one-argument queries: counts (Lhs = 1 and Rhs = 1, else
// the usage text), handle, problem test. Null when the call ends there.
ampl_handle* problem_frame(const char* usage);  // "ampl_init(filename) has not been called\n"

extern "C" {
int sci_ampl_free(char* fname, void* pvApiCtx);
int sci_ampl_init(char* fname, void* pvApiCtx);
int sci_ampl_evalf(char* fname, void* pvApiCtx);
int sci_ampl_evalg(char* fname, void* pvApiCtx);
int sci_ampl_eval_sp_g(char* fname, void* pvApiCtx);
int sci_ampl_eval_spst_g_rc(char* fname, void* pvApiCtx);
int sci_ampl_eval_spst_g_val(char* fname, void* pvApiCtx);
int sci_ampl_evalw(char* fname, void* pvApiCtx);
int sci_ampl_eval_sp_w(char* fname, void* pvApiCtx);
int sci_ampl_eval_spst_w_rc(char* fname, void* pvApiCtx);
int sci_ampl_eval_spst_w_val(char* fname, void* pvApiCtx);
int sci_ampl_write_sol(char* fname, void* pvApiCtx);
int sci_ampl_get_compl(char* fname, void* pvApiCtx);
int sci_ampl_get_type(char* fname, void* pvApiCtx);
int sci_ampl_get_size(char* fname, void* pvApiCtx);
}

#endif
