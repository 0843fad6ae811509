// narvel's problem engine, under the AMPL Solver Library's names.
//
// One ASL record owns one loaded problem and everything hanging off it; every
// block is released by one ASL_free. The record is passed explicitly to every
// operation. Nothing here ends the process: read and write failures return an
// error with a message in the record, evaluation failures follow the nerror /
// err_jmp1 contract described at objval below.
#ifndef NARVEL_ASL_H
#define NARVEL_ASL_H

#include <csetjmp>
#include <cstddef>
#include <cstdio>

typedef double real;
typedef int fint;     // 32-bit signed, as the gateway passes it
typedef long ftnlen;

struct Jmp_buf {
    std::jmp_buf jb;
};

// One entry of a constraint's (or objective's) gradient structure.
struct cgrad {
    real coef;    // linear coefficient from the J segment (0 for purely nonlinear)
    cgrad* next;  // next entry of the same constraint, in increasing varno
    int varno;    // 0-based variable
    int goff;     // offset in the Jacobian entry order
};
typedef cgrad ograd_t;
struct ograd {
    real coef;
    ograd* next;
    int varno;
};

// Hessian structure made by sphsetup.
struct SputInfo {
    fint* hcolstarts;  // n_var + 1 entries
    fint* hrownos;     // nnz entries, ascending within a column
    int nobj;          // the sphsetup arguments it was made for
    int ow;
    int y;
    int uptri;
    fint nnz;
};

struct Option_Info;  // never dereferenced; write_sol takes it as null

namespace narvel {
struct Engine;  // reader's model and evaluator state (internal)
}

enum { ASL_read_f = 1, ASL_read_fg = 2, ASL_read_fgh = 3, ASL_read_pfg = 4, ASL_read_pfgh = 5 };
enum {
    ASL_return_read_err = 16,
    ASL_findOgroups = 4,
    ASL_findCgroups = 8,
    ASL_findgroups = 12,
    ASL_keep_all_suffixes = 0x20,
};

// Status of the last read (jac0dim / pfgh_read) or write (write_sol).
enum ASL_status { ASL_ok = 0, ASL_cannot_open = 1, ASL_bad_file = 2, ASL_cannot_write = 3 };

// Where the last read failed, as data (errmsg says it in words).
enum ASL_place {
    ASL_place_none = 0,    // no place in the file (it could not be opened or read, memory ran out)
    ASL_place_line = 1,    // err_at: the line of the fault, counted from 1 (the header is lines 1..10)
    ASL_place_byte = 2,    // err_at: the byte offset of the faulty item in a binary file
    ASL_place_header = 3,  // err_at: the header line whose count the body contradicts
    ASL_place_end = 4,     // the end of the file: a segment that must be there never came
};

struct ASL {
    int asl_kind;

    // Header counts, under ASL's names.
    int n_var, n_con, n_obj, n_prob, n_lcon;
    int nranges, n_eqn;
    int nlc, nlo, n_cc, nlcc, ndcc, nzlb;
    int nlnc, lnc;
    int nlvc, nlvo, nlvb;
    int nwv, nfunc, arith, flags;
    int nbv, niv, nlvbi, nlvci, nlvoi;
    int nzc, nzo;
    int maxrownamelen, maxcolnamelen;
    int comb, comc, como, comc1, como1;
    int ampl_options[10];  // [0] = count, [1..9] the option words
    real ampl_vbtol;
    int binary_nl;  // 0 text; 1 binary in this machine's order; 2 byte-swapped binary

    // Arrays: filled by pfgh_read; a null one is allocated by the reader.
    real* X0;
    real* LUv;
    real* Uvx;
    real* pi0;
    real* LUrhs;
    real* Urhsx;
    char* havex0;   // n_var flags: starting value given in the file
    char* havepi0;  // n_con flags
    cgrad** Cgrad;  // n_con lists
    ograd** Ograd;  // n_obj lists
    int* A_colstarts;  // n_var + 1
    int* cvar;  // n_con, 1-based complementing variable or 0; null when n_cc == 0
    int* objtype;  // n_obj: 0 minimize, 1 maximize

    char* filename;  // the name that was opened; null until jac0dim succeeds
    char* stub_end;  // where ".nl" starts in filename (or its end)
    int return_nofile;
    int eval_quiet;  // nonzero: evaluation failures are recorded (eval_errmsg) but not written to stderr
    Jmp_buf* err_jmp1;
    SputInfo* sputinfo;

    // Why the last read or write failed (ASL_status), and in which words:
    // the message names the file, the place and what is wrong. The place
    // as data: err_place (ASL_place) and err_at.
    int status;
    const char* errmsg;
    int err_place;
    long err_at;

    narvel::Engine* engine;
};

ASL* ASL_alloc(int kind);
void ASL_free(ASL** aslp);
void* M1alloc(ASL* asl, size_t n);  // zeroed; released by ASL_free

// Opens the stub (see the name rules in jac0dim.cpp) and reads the header.
// Returns the open file, or null: with return_nofile set and the file not
// openable (status ASL_cannot_open), or for a malformed header (ASL_bad_file).
FILE* jac0dim(ASL* asl, const char* stub, ftnlen len);
// Reads the rest of the file and closes it. 0 on success; otherwise the
// status and errmsg say what is wrong.
int pfgh_read(ASL* asl, FILE* nl, int flags);

// First-order operations. Each makes x the problem's current point.
// On an evaluation failure a diagnostic goes to stderr (unless eval_quiet), then: if nerror is
// non-null and *nerror >= 0, *nerror is set nonzero and the call returns;
// else, if err_jmp1 is set, the call long-jumps there; else it returns with
// NaN results and the failure recorded in eval_error.
real objval(ASL* asl, int nobj, real* x, fint* nerror);
void conval(ASL* asl, real* x, real* c, fint* nerror);
void objgrd(ASL* asl, int nobj, real* x, real* g, fint* nerror);
void jacval(ASL* asl, real* x, real* J, fint* nerror);

// Products with the derivatives, without forming them. hvcomp: hv = the
// Hessian of the Lagrangian (weights nobj, ow, y as for sphes) times p, at
// the current point; failures as for the other second-order operations.
// jacvec: Jd = J(x) d; jactvec: JTw = J(x)' w (x becomes the current point;
// failures as for jacval).
void hvcomp(ASL* asl, real* hv, real* p, int nobj, real* ow, real* y);
void jacvec(ASL* asl, real* x, real* d, real* Jd, fint* nerror);
void jactvec(ASL* asl, real* x, real* w, real* JTw, fint* nerror);

// Makes x the current point without evaluating anything.
void xknown(ASL* asl, real* x);

// Second-order operations, at the current point (X0 before any evaluation).
// Failures follow the contract above without nerror.
void fullhes(ASL* asl, real* H, fint LH, int nobj, real* ow, real* y);
fint sphsetup(ASL* asl, int nobj, int ow, int y, int uptri);
void sphes(ASL* asl, real* H, int nobj, real* ow, real* y);

// Nonzero when the last evaluation failed (reset at the start of each call);
// eval_errmsg() gives the diagnostic that was printed.
int eval_error(const ASL* asl);
const char* eval_errmsg(const ASL* asl);

// Writes stub.sol. 0 on success; otherwise status ASL_cannot_write and errmsg.
int write_sol(ASL* asl, const char* msg, real* x, real* y, Option_Info* oi);

// Names from stub.col (variables) and stub.row (constraints, then logical
// constraints, then objectives) beside the .nl file, one per line. Each file
// is read at the first request of one of its names, relative to the current
// directory at that time. An item the file does not name (no file, a short
// file, an empty line) has AMPL's default name, numbered from 1: _svar[1],
// _scon[1], _slogcon[1], _sobj[1]. The pointers stay valid until ASL_free;
// null for an index out of range, before jac0dim, or when memory runs out.
const char* var_name(ASL* asl, int i);
const char* con_name(ASL* asl, int i);
const char* lcon_name(ASL* asl, int i);
const char* obj_name(ASL* asl, int i);

// Suffixes read from the file's S segments.
enum {
    ASL_Sufkind_var = 0,
    ASL_Sufkind_con = 1,
    ASL_Sufkind_obj = 2,
    ASL_Sufkind_prob = 3,
    ASL_Sufkind_mask = 3,  // the item kind
    ASL_Sufkind_real = 4,  // real values (else integer)
};

// One suffix, dense over its items: variables (n_var), constraints (n_con
// algebraic ones, then the n_lcon logical ones), objectives (n_obj) or the
// problem (1). Items the file gives no value are 0. When the file gives one
// name and item kind twice, the later segment replaces the earlier one, its
// values and their type (as the ASL reads such a file).
struct SufDesc {
    const char* sufname;
    int kind;  // item kind, plus ASL_Sufkind_real when u.r holds the values
    int n;     // number of items
    union {
        const int* i;
        const real* r;
    } u;
};

// The suffix `name` on the items of kind `kind & ASL_Sufkind_mask`, or null
// when the file has none (or no problem has been read, or memory runs out).
// Its values are made at its first request and stay until ASL_free.
const SufDesc* suf_get(ASL* asl, const char* name, int kind);
// The suffixes on the items of kind `kind & ASL_Sufkind_mask`, in file
// order, listed without making their values: how many, and the k-th name
// (null out of range). suf_get gives the values.
int suf_count(ASL* asl, int kind);
const char* suf_name(ASL* asl, int kind, int k);

// What write_sol_ex adds to write_sol's file.
struct SolSuffix {
    const char* name;    // one word: no blanks, no control characters
    int kind;            // item kind, plus ASL_Sufkind_real for rvalues
    const int* ivalues;  // one per item (n_var, n_con, n_obj or 1); zeros are not written
    const real* rvalues;
    const char* table;   // AMPL's table of symbolic values, or null
};
// Whether name is a suffix name SolSuffix can hold.
bool sol_suffix_name_ok(const char* name);
struct SolExtras {
    int objno = 0;              // 0-based objective the solver used, -1 for none
    int solve_result_num = -1;  // AMPL's solve_result_num; -1 for none
    const SolSuffix* suffixes = nullptr;
    int nsuffixes = 0;
};

// write_sol with the objno line (objective and solve result number) and the
// suffix sections AMPL reads, text or binary. AMPL asks for the solve result
// and the suffixes by setting flags & 1 in the .nl header; without it they
// are left out (as the ASL does) and the objno line gives only a nonzero
// objno. With null extras, or nothing set in them, the file is write_sol's.
int write_sol_ex(ASL* asl, const char* msg, real* x, real* y, const SolExtras* extras);

// Kept for link compatibility; they do nothing harmful.
extern "C" {
void fpinit_ASL(void);
void intcatch_ASL(ASL* asl, void (*f)(int, void*), void* v);
void funcadd_ASL(void* ae);
}

#endif
