// The host: what a gateway function sees of the Scilab interpreter, in plain
// C++ types (host_call.cpp, host_values.cpp, host_handle.cpp and
// host_register.cpp implement it over Scilab 6.1's own C++ types; no Scilab
// header is exposed here).
//
// A gateway function receives its call as one Call: the inputs, the number
// of outputs asked for, typed reads that refuse in Scilab's words naming the
// argument, and the results it hands back. Every operation that answers bool
// answers true on success; a refusal has already been raised as a Scilab
// error (one a program can catch with try/catch and read with lasterror()),
// so the caller only returns false. A call that returns false hands back no
// results at all.
#ifndef NARVEL_HOST_H
#define NARVEL_HOST_H

#include <cstddef>

namespace host {

// The error codes a Scilab program reads from lasterror().
enum ErrorCode : int {
    kWrongInputCount = 77,   // the message is the function's usage text
    kWrongOutputCount = 78,  // Scilab's own code and wording
    kRefused = 999,          // a wrong argument, a dead handle, a file that cannot be read or written
    kEvalFailure = 10000,    // the model cannot be evaluated at the given point
};

class Call;

// One Scilab function: its name, the C++ function that serves it, its usage
// text and the counts it accepts. A function without results accepts only
// a call made as a statement (0 outputs); one with results treats a
// statement as one output asked for.
struct FunctionDef {
    const char* name;
    bool (*run)(Call&);
    const char* usage;
    int min_in, max_in;
    int min_out, max_out;
};

// Makes every function of defs[0 .. n) callable from Scilab under its name,
// in the module `module`. Registering a name again replaces it.
void register_functions(const FunctionDef* defs, int n, const char* module);

// What the host needs to know of the problem behind a handle: how to release
// it and how to describe it when the handle is displayed.
struct HandleOps {
    void (*release)(void* problem);
    // Writes one line or a few (no final line break) into buf.
    void (*describe)(const void* problem, char* buf, size_t size);
};

// An interpreter value under construction, owned by whoever made it until
// handed to a Call (put) or to another value; discard() frees one that is not.
struct Value;

class Call {
public:
    const char* name() const;  // the Scilab name being served
    int inputs() const;
    int outputs() const;  // at least 1 for a function with results

    // Raises error `code` with the message (printf format; never pass user
    // text as the format). Answers false.
    bool fail(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Prints on the interpreter's console (a warning that does not stop the call).
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Typed reads of argument k (from 1). Pointers stay valid until the call returns.
    bool is_string(int k) const;
    bool string_arg(int k, const char** s);
    // A real vector (row, column or []) of exactly `len` elements, or at
    // least `len` with vector_arg_min.
    bool vector_arg(int k, int len, const double** v);
    bool vector_arg_min(int k, int len, const double** v);
    // A real scalar; with int_arg, one holding a whole number.
    bool scalar_arg(int k, double* v);
    bool int_arg(int k, int* v);
    // A struct (one element): its number of fields, the name of field i (from
    // 0, in the struct's order) and its value as exactly `len` whole numbers
    // (a real or int32 vector), copied into out.
    bool struct_arg(int k, int* nfields);
    const char* struct_field_name(int k, int i);
    bool struct_field_ints(int k, int i, int len, int* out);
    // A handle made by handle_result; refuses anything else and a handle
    // whose problem was released.
    bool handle_arg(int k, void** problem);
    // Releases the problem behind the handle of argument k (read before with
    // handle_arg) at once: every copy of the handle is dead from then on.
    void release_handle(int k);

    // Results, handed back in the order made. Each answers null or false
    // after raising "No more memory". Storage is not initialised.
    double* real_result(int rows, int cols);
    int* int32_result(int rows, int cols);
    bool string_result(const char* s);
    bool put(Value* v);  // takes v in every case
    bool handle_result(void* problem, const HandleOps* ops);

    struct State;
    explicit Call(State& s) : s_(s) {}

private:
    bool fits(int rows, int cols);
    State& s_;
};

// Values made of parts. Each answers null when memory runs out.
Value* real_value(int rows, int cols, double** data);
Value* int32_value(int rows, int cols, int** data);
Value* string_value(const char* s);
Value* string_column(int rows, const char* const* s);
Value* boolean_column(int rows, const bool* b);
// A struct of one element with the fields names[0 .. n), holding values[0 ..
// n), which it takes (also when it answers null).
Value* struct_value(int n, const char* const* names, Value** values);
// A Scilab sparse matrix rows x cols with nnz entries: the entries of row i
// are k = row_start[i] .. row_start[i + 1] - 1, in column col[k] (from 0,
// ascending) with value val[k]. The arrays are copied.
Value* sparse_value(int rows, int cols, int nnz, const int* row_start, const int* col,
                    const double* val);
// A typed list (mlist) of type fields[0] with fields[1 .. n) holding
// values[0 .. n - 1), which it takes (also when it answers null).
Value* typed_list(const char* const* fields, int n, Value** values);
void discard(Value* v);

}  // namespace host

#endif
