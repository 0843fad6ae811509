// Interpreter values built for results.
#include <new>

#include "double.hxx"
#include "host_internal.h"
#include "int.hxx"
#include "mlist.hxx"
#include "bool.hxx"
#include "sparse.hxx"
#include "string.hxx"
#include "struct.hxx"

namespace host {

namespace {
// The product is taken in 64 bits, because two valid ints can overflow 32: 65536 by 65536 is
// 4294967296 and is refused, while 46340 by 46340 is 2147395600 and passes. Zero rows or columns
// fit.
bool fits(int rows, int cols) {
    return rows >= 0 && cols >= 0 && static_cast<long long>(rows) * cols <= 0x7fffffffLL;
}
}  // namespace

Value* real_value(int rows, int cols, double** data) {
    if (!fits(rows, cols)) return nullptr;
    try {
        if (rows == 0 || cols == 0) {
            // An empty matrix has no elements to point at, so *data gets a static dummy: the
            // caller receives a non-null pointer that it must not write through for results.
            static double none[1];
            *data = none;
            return as_value(types::Double::Empty());
        }
        types::Double* d = new types::Double(rows, cols);
        *data = d->get();
        return as_value(d);
    } catch (...) {
        // Failures come back as null, like a refused size, so no exception reaches the caller.
        return nullptr;
    }
}

Value* int32_value(int rows, int cols, int** data) {
    if (!fits(rows, cols)) return nullptr;
    try {
        static int none[1];
        types::Int32* d = new types::Int32(rows, cols);
        *data = rows > 0 && cols > 0 ? d->get() : none;
        return as_value(d);
    } catch (...) {
        return nullptr;
    }
}

Value* string_value(const char* s) {
    try {
        return as_value(new types::String(s));
    } catch (...) {
        return nullptr;
    }
}

Value* string_column(int rows, const char* const* s) {
    try {
        types::String* c = new types::String(rows, 1);
        for (int k = 0; k < rows; ++k) c->set(k, s[k]);
        return as_value(c);
    } catch (...) {
        return nullptr;
    }
}

Value* boolean_column(int rows, const bool* b) {
    try {
        types::Bool* c = new types::Bool(rows, 1);
        // The interpreter keeps booleans as ints, hence the element-wise copy instead of a block
        // copy.
        int* d = c->get();
        for (int k = 0; k < rows; ++k) d[k] = b[k] ? 1 : 0;
        return as_value(c);
    } catch (...) {
        return nullptr;
    }
}

// Takes over the values whatever the outcome. A null among them stops the build: with n = 3 and
// values[1] null, taken stays 1, value 0 is left to st, and value 2 is discarded.
Value* struct_value(int n, const char* const* names, Value** values) {
    types::Struct* st = nullptr;
    int taken = 0;
    try {
        st = new types::Struct(1, 1);
        // taken moves on only after set returns, so a value whose step throws still counts as ours
        // to discard.
        for (; taken < n && values[taken]; ++taken) {
            const std::wstring key = wide(names[taken]);
            st->addField(key);
            st->get(0)->set(key, as_type(values[taken]));
        }
    } catch (...) {
    }
    if (st && taken == n) return as_value(st);
    for (int k = taken; k < n; ++k) discard(values[k]);
    delete st;
    return nullptr;
}

Value* sparse_value(int rows, int cols, int nnz, const int* row_start, const int* col, const double* val) {
    if (rows < 0 || cols < 0 || nnz < 0) return nullptr;
    try {
        // With no nonzeros the arrays are not read, so they may be null.
        if (nnz == 0) return as_value(new types::Sparse(rows, cols));
        // The constructor copies the three arrays into its own storage.
        return as_value(new types::Sparse(rows, cols, nnz, const_cast<int*>(col), const_cast<int*>(row_start),
                                          const_cast<double*>(val), nullptr));
    } catch (...) {
        return nullptr;
    }
}

// fields[0] names the type, so n fields go with n - 1 values, and values[k] belongs to fields[k +
// 1]. Ownership works as in struct_value.
Value* typed_list(const char* const* fields, int n, Value** values) {
    types::MList* l = nullptr;
    int taken = 0;
    try {
        l = new types::MList();
        types::String* head = new types::String(n, 1);
        for (int k = 0; k < n; ++k) head->set(k, fields[k]);
        // The head must go in first: the interpreter reads the type and field names from the
        // list's first element.
        l->append(head);
        for (; taken < n - 1; ++taken) {
            if (!values[taken]) break;
            l->append(as_type(values[taken]));
        }
    } catch (...) {
    }
    if (l && taken == n - 1) return as_value(l);
    for (int k = taken; k < n - 1; ++k) discard(values[k]);
    delete l;
    return nullptr;
}

// Deleting null does nothing, which the clean-up loops above rely on when a null value stopped
// them.
void discard(Value* v) { delete as_type(v); }

}  // namespace host
