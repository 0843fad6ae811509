// Imported functions: the function libraries one problem loads (funcs_load.cpp)
// and the calls of their functions at evaluation (funcs_call.cpp).
//
// Everything belongs to one problem: its AmplExports record, the libraries it
// opened (the loader's reference count shares a file between problems), the
// functions they registered, the AtExit callbacks (run at ASL_free) and the
// temporary memory of a call. Nothing is process-wide.
//
// Libraries come only from the places the user names: the lines of
// ampl_funclibs, else of AMPLFUNC (a directory meaning amplfunc.dll in it),
// else amplfunc.dll in the current directory; never from the .nl file.
#ifndef NARVEL_FUNCS_H
#define NARVEL_FUNCS_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine.h"
#include "funcadd.h"

// Memory a function takes with Tempmem during one call, released when the
// call returns.
struct TMInfo {
    std::vector<void*> blocks;
    void release();
    ~TMInfo() { release(); }
};

namespace narvel {

// A real-valued function a library registered.
struct LibFunc {
    std::string name;
    ufunc* f = nullptr;
    int type = 0;   // Addfunc's bits (FUNCADD_STRING_ARGS or not)
    int nargs = 0;  // >= 0 exactly, <= -1 at least -(nargs + 1)
    void* funcinfo = nullptr;
    int32_t lib = 0;  // index in FuncLibs::paths
};

struct FuncLibs {
    AmplExports ae{};  // ae.asl is the problem's record
    std::vector<std::string> paths;  // the libraries opened, in order
    std::vector<void*> handles;
    std::vector<LibFunc> funcs;
    std::unordered_map<std::string, int32_t> by_name;
    std::vector<std::pair<Exitfunc*, void*>> at_exit, at_reset;
    std::string where;  // where the libraries came from, for messages
    int32_t loading = -1;  // the library whose funcadd_ASL runs
    bool out_of_memory = false;
    ~FuncLibs();  // runs the AtExit callbacks, then closes the libraries
};

// ---- funcs_load.cpp

// The function of that name from the problem's libraries (loaded at the
// first request, once per problem), or -1 when none provides it. A library
// that cannot be opened, or has no funcadd_ASL, sets `fault` (what is wrong,
// naming the library and the function asked for).
int32_t find_imported(ASL* asl, const std::string& name, std::string& fault);
// The libraries tried, in words: "libraries tried: A, B" or where none came from.
std::string libraries_tried(const FuncLibs* libs);
// The AtExit callbacks, last registered first, then the libraries closed.
void release_function_libraries(Engine& e);

// What is wrong with a call of declared function `fd` with n arguments
// (not provided, an argument count the declaration or the library
// forbids), or "" when nothing is.
std::string call_fault(const FuncDecl& fd, const FuncLibs* libs, int32_t n);
// What is wrong with string argument k (from 0) of a call of `fd`, or "".
std::string string_arg_fault(const FuncDecl& fd, const FuncLibs* libs, int32_t k);

// Tree nodes that pass a string to a function: literals and symbolic ifs.
inline bool string_valued(int32_t op) { return op == op::str || op == op::ifsym; }

// ---- funcs_call.cpp: the call sites of a compiled problem

struct PointState;
struct EvalState;
struct ErrInfo;

// One op::call entry of the tape. Its operands are the numeric arguments
// (operand k is ra[k]) followed by the string ones.
struct CallSite {
    ufunc* f = nullptr;
    void* funcinfo = nullptr;
    int32_t fn = 0;          // LibFunc index
    int32_t n = 0, nr = 0;   // arguments, numeric ones
    int32_t at_b = 0;        // at[] in CallTable::at (n)
    int32_t dig_b = 0;       // dig flags in CallTable::dig (nr)
    int32_t d_b = 0, h_b = 0;  // its first partials (nr) and packed second ones (nr(nr+1)/2)
    bool var_arg = false;    // a numeric argument is not a constant
    bool want_d = false;     // ... and derivatives reach the call
    double value = 0;        // at the point of its stamp
    int fail[3] = {0, 0, 0};  // failure kind of the value, the first and the second partials there
};

struct CallTable {
    const std::vector<std::string>* strings = nullptr;
    FuncLibs* libs = nullptr;
    PointState* pt = nullptr;  // epoch and call_stamp
    std::vector<CallSite> sites;
    std::vector<int> at;
    std::vector<char> dig;
    std::vector<double> derivs, hes;
    std::vector<double> ra;
    std::vector<const char*> sa;
    std::vector<std::string> msg;  // per site and kind: why it failed (3 per site)
    arglist al{};
    TMInfo tmi;
};

// The call sites of the compiled tape (Tape::calls); false when a call
// names no library function.
bool bind_calls(EvalState& s, const ASL* asl);
// A failure of a call in words: "imported function NAME: what it said".
std::string call_failure_words(const EvalState& s, const ErrInfo& e);

}  // namespace narvel

#endif
