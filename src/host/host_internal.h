// What the host's files share; private to src/host/ (includes Scilab's headers).
#ifndef NARVEL_HOST_INTERNAL_H
#define NARVEL_HOST_INTERNAL_H

#include <string>
#include <vector>

#include "function.hxx"
#include "host.h"
#include "internal.hxx"

namespace host {

struct Call::State {
    const FunctionDef* def = nullptr;
    types::typed_list* in = nullptr;
    int nout = 0;
    std::vector<types::InternalType*> results;
    std::vector<char*> strings;  // UTF-8 copies of string arguments
    bool raised = false;         // an error was raised (fail)
};

// Runs one call of def: the counts, then the function; hands the results
// to out when it succeeds.
types::Function::ReturnValue dispatch(const FunctionDef& def, types::typed_list& in, int nout,
                                      types::typed_list& out);

// A string of the library's (UTF-8) as the interpreter's wide string; byte
// by byte where it is not UTF-8.
std::wstring wide(const char* s);

inline Value* as_value(types::InternalType* t) { return reinterpret_cast<Value*>(t); }
inline types::InternalType* as_type(Value* v) { return reinterpret_cast<types::InternalType*>(v); }

// The problem behind a handle value of argument `arg`, or null when arg is
// not a handle; *dead tells a handle whose problem was released.
void* handle_problem(types::InternalType* arg, bool* is_handle);
// Releases the problem of handle value `arg` (a handle) at once.
void release_handle_value(types::InternalType* arg);
types::InternalType* new_handle_value(void* problem, const HandleOps* ops);

}  // namespace host

#endif
