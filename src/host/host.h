// The host operations the gateway functions use, under the host's names,
// implemented over Scilab 6.1's api_scilab (host.cpp). Nothing here exposes a
// Scilab header: the gateway sees plain C types only.
//
// Positions: arguments are 1 .. Rhs; results are created above them. Every
// operation that answers an int answers nonzero on success and 0 on refusal;
// a refusal has already been reported as an interpreter error (Scierror), so
// the caller only returns.
#ifndef NARVEL_HOST_H
#define NARVEL_HOST_H

#include <cstddef>
#include <cwchar>

// The host's sparse matrix: m x n, nel stored entries, mnel[i] of them in
// row i, icol the 1-based column of each, row after row; R the values.
struct SciSparse {
    int m;
    int n;
    int it;  // 0: real; I is not read
    int nel;
    int* mnel;
    int* icol;
    double* R;
    double* I;
};

// A gateway function, of the host's stack-gateway form. It reads neither
// parameter: the host layer knows the running call.
typedef int (*GatewayFunction)(char* fname, void* pvApiCtx);

extern "C" {
// Scilab's console print and error record (printf formats).
void sciprint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int Scierror(int iv, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
}

// Runs one call of a gateway function: records the running function's name
// and the call's counts (Rhs clamped at 0), runs the function, then finishes
// the results it created. Returns 0.
int sci_gateway(const char* name, GatewayFunction f, char* fname, void* pvApiCtx);

// Makes name callable from Scilab: each call runs f (which calls sci_gateway).
// module names the library that registers it.
void register_gateway(const wchar_t* name, GatewayFunction f, const wchar_t* module);

// The running call.
int narvel_host_rhs();
int narvel_host_lhs();
int* narvel_host_lhsvar(int k);
const char* narvel_host_fname();
#define Rhs (narvel_host_rhs())
#define Lhs (narvel_host_lhs())
#define LhsVar(k) (*narvel_host_lhsvar(k))

// Reads argument pos. Type codes:
//   "d" real matrix: *loc = its reals, column after column (never null);
//   "p" pointer:     *loc = the pointer value;
//   "c" one string:  *loc = its characters, zero-terminated, valid until the
//                    call returns.
int getrhsvar_(int pos, const char* code, int* rows, int* cols, void** loc);

// Creates a result at pos with uninitialised storage for the gateway to fill:
//   "d" rows x cols reals; "i" rows x cols 32-bit integers;
//   "c" a string of rows x cols characters (written into *loc, handed to the
//       interpreter when the call returns);
//   "m" a typed list (mlist) of rows elements, filled with the list
//       operations below (*loc is not set).
// An empty "d" or "i" result still gets a non-null *loc.
int createvar_(int pos, const char* code, int rows, int cols, void** loc);

// Creates a result at pos from a source: "p" a pointer value holding src;
// "s" a copy of the SciSparse *src (its arrays may be released at once).
int createvarfromptr_(int pos, const char* code, int rows, int cols, const void* src);

// Fills element elem (from 1) of the list made by createvar_ "m" at lpos:
// "S" a rows x cols matrix of strings, copied from strs.
int createlistvarfromptr_(int lpos, int elem, const char* code, int rows, int cols,
                          const char* const* strs);
// "i" a rows x cols integer matrix copied from `from`; *loc (when loc is not
// null) is set to `from`.
int createlistvarfrom_(int lpos, int elem, const char* code, int rows, int cols, void** loc,
                       const void* from);

// Argument pos is a real vector (row or column) of exactly len elements.
int check_vector(int pos, int len, int one);
// Argument pos is a real vector (row or column) of at least len elements.
int check_vector_min(int pos, int len);

// The interpreter's type number of argument pos (10: character string), or 0
// when there is no such argument.
int gettype_(int pos);

// The host heap; tag and line name the caller. MyHeapAlloc never answers
// null for a size of 0.
void* MyHeapAlloc(size_t size, const char* tag, int line);
void MyHeapFree(void* p, const char* tag, int line);

#endif
