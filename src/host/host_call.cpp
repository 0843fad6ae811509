// One call of a gateway function: counts, typed reads, results, errors.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "double.hxx"
#include "host_internal.h"
#include "int.hxx"
#include "string.hxx"
#include "struct.hxx"

extern "C" {
#include "Scierror.h"
#include "charEncoding.h"
#include "sciprint.h"
}

namespace host {

namespace {

// Answers false like fail() itself, so a caller can raise the error and leave in one return
// statement.
bool no_memory(Call& c) { return c.fail(kRefused, "%s: No more memory.", c.name()); }

// "2" or "1 to 7": the counts a function accepts.
void counts(char* buf, size_t n, int lo, int hi) {
    if (lo == hi) std::snprintf(buf, n, "%d", lo);
    else std::snprintf(buf, n, "%d to %d", lo, hi);
}

// Null when argument k was not given. The typed reads test for null before they look at the type,
// so a missing argument ends in the same refusal as one of the wrong type.
types::InternalType* argument(const Call::State& s, int k) {
    return k >= 1 && k <= static_cast<int>(s.in->size()) ? (*s.in)[size_t(k - 1)] : nullptr;
}

// Accepts 1 x n, n x 1 and [], whose 0 rows pass the shape test; a 2 x 3 matrix, a complex value
// or a hypermatrix is refused. *v points into the Scilab value itself, not a copy, so callers must
// not write through it. For an empty vector it points at a static zero, so a successful read never
// depends on what get() gives for no elements.
bool real_vector(Call& c, types::InternalType* a, int k, const double** v, int* n) {
    if (a && a->isDouble()) {
        types::Double* d = a->getAs<types::Double>();
        if (!d->isComplex() && d->getDims() == 2 && (d->getRows() <= 1 || d->getCols() <= 1)) {
            static const double none[1] = {0};
            *n = d->getSize();
            *v = *n > 0 ? d->get() : none;
            return true;
        }
    }
    return c.fail(kRefused, "%s: Wrong type for input argument #%d: A real vector expected.", c.name(), k);
}

// Null both for a value that is no struct and for a struct array or an empty one; struct_arg looks
// at the type again to word the two refusals differently.
types::SingleStruct* one_struct(types::InternalType* a) {
    if (!a || !a->isStruct()) return nullptr;
    types::Struct* st = a->getAs<types::Struct>();
    return st->getSize() == 1 ? st->get(0) : nullptr;
}

// Field i of a struct, in the order of its fields.
types::InternalType* field(types::SingleStruct* ss, int i, std::wstring* name) {
    if (!ss) return nullptr;
    // The fields are keyed by name, so position i has to be searched for among the stored indexes.
    for (auto& [key, index] : ss->getFields())
        if (index == i) {
            if (name) *name = key;
            return ss->getData()[size_t(index)];
        }
    return nullptr;
}

}  // namespace

const char* Call::name() const { return s_.def->name; }
int Call::inputs() const { return static_cast<int>(s_.in->size()); }
int Call::outputs() const { return s_.nout; }

// The message is formatted here and cut at 4095 bytes. It then reaches Scierror as data for "%s",
// so a percent sign from a file or field name is not read as a format again. The raised flag tells
// dispatch that the user already has a reason.
bool Call::fail(int code, const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Scierror(code, "%s\n", buf);
    s_.raised = true;
    return false;
}

void Call::print(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    sciprint("%s", buf);
}

bool Call::is_string(int k) const {
    types::InternalType* a = argument(s_, k);
    return a && a->isString() && a->getAs<types::String>()->getSize() == 1;
}

// The converter's result is malloc storage, so it is copied and freed here. When conversion fails,
// the text is still kept, one wide character per byte.
std::wstring wide(const char* s) {
    if (wchar_t* w = to_wide_string(s)) {
        std::wstring r(w);
        std::free(w);
        return r;
    }
    std::wstring r;
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes 233, not a negative
    // value widened.
    for (; *s; ++s) r += static_cast<wchar_t>(static_cast<unsigned char>(*s));
    return r;
}

bool Call::string_arg(int k, const char** s) {
    if (!is_string(k))
        return fail(kRefused, "%s: Wrong type for input argument #%d: A single string expected.", name(), k);
    // The UTF-8 text is a fresh malloc copy. Once it is in s_.strings, dispatch frees it after the
    // function has returned, which is what keeps *s valid for the whole call.
    char* u = wide_string_to_UTF8(argument(s_, k)->getAs<types::String>()->get(0));
    if (!u) return no_memory(*this);
    try {
        s_.strings.push_back(u);
    } catch (...) {
        // The list did not take the pointer, so dispatch will not free it.
        std::free(u);
        return no_memory(*this);
    }
    *s = u;
    return true;
}

bool Call::vector_arg(int k, int len, const double** v) {
    int n = 0;
    if (!real_vector(*this, argument(s_, k), k, v, &n)) return false;
    if (n == len) return true;
    return fail(kRefused, "%s: Wrong size for input argument #%d: %d elements expected.", name(), k, len);
}

bool Call::vector_arg_min(int k, int len, const double** v) {
    int n = 0;
    if (!real_vector(*this, argument(s_, k), k, v, &n)) return false;
    if (n >= len) return true;
    return fail(kRefused, "%s: Wrong size for input argument #%d: at least %d elements expected.", name(), k,
                len);
}

// NaN and infinities are real scalars and pass here; int_arg turns them away itself.
bool Call::scalar_arg(int k, double* v) {
    types::InternalType* a = argument(s_, k);
    if (a && a->isDouble()) {
        types::Double* d = a->getAs<types::Double>();
        if (!d->isComplex() && d->getSize() == 1) {
            *v = d->get(0);
            return true;
        }
    }
    return fail(kRefused, "%s: Wrong type for input argument #%d: A real scalar expected.", name(), k);
}

bool Call::int_arg(int k, int* v) {
    double d = 0;
    if (!scalar_arg(k, &d)) return false;
    // NaN fails the comparison with its own floor, and an infinity passes that but fails the range
    // test. The test must come before the cast, because converting a double outside int's range is
    // undefined. 3.5 and 2147483648 are refused, -2147483647 is accepted.
    if (!(d == std::floor(d) && std::fabs(d) <= 2147483647.0))
        return fail(kRefused, "%s: Wrong value for input argument #%d: An integer value expected.", name(), k);
    *v = static_cast<int>(d);
    return true;
}

bool Call::struct_arg(int k, int* nfields) {
    types::SingleStruct* ss = one_struct(argument(s_, k));
    if (!ss) {
        types::InternalType* a = argument(s_, k);
        if (a && a->isStruct())
            return fail(kRefused, "%s: Wrong size for input argument #%d: A single struct expected, not a struct array.",
                        name(), k);
        return fail(kRefused, "%s: Wrong type for input argument #%d: A struct expected.", name(), k);
    }
    *nfields = ss->getNumFields();
    return true;
}

// Answers "" without raising an error when there is no such field or memory runs out, so the
// caller has to treat an empty name as a refusal.
const char* Call::struct_field_name(int k, int i) {
    std::wstring key;
    if (!field(one_struct(argument(s_, k)), i, &key)) return "";
    char* u = wide_string_to_UTF8(key.c_str());
    if (!u) return "";
    try {
        s_.strings.push_back(u);
    } catch (...) {
        std::free(u);
        return "";
    }
    return u;
}

bool Call::struct_field_ints(int k, int i, int len, int* out) {
    std::wstring key;
    types::InternalType* f = field(one_struct(argument(s_, k)), i, &key);
    const char* fname = struct_field_name(k, i);
    // Stays -1 for a missing field or one of another type, which no length can match, so the size
    // test at the end refuses those too.
    int n = -1;
    bool whole = true;
    if (f && f->isDouble() && !f->getAs<types::Double>()->isComplex()) {
        types::Double* d = f->getAs<types::Double>();
        n = d->getSize();
        // Bounded by both sizes: out has room for len values only, and a longer or shorter field
        // is refused after the loop by its count.
        for (int q = 0; q < n && q < len; ++q) {
            double v = d->get(q);
            // Once one value fails, whole stays false and the remaining entries are stored as 0,
            // so no value out of range is ever cast. After a refusal out may be partly filled.
            whole = whole && v == std::floor(v) && std::fabs(v) <= 2147483647.0;
            out[q] = whole ? static_cast<int>(v) : 0;
        }
    } else if (f && f->isInt32()) {
        types::Int32* d = f->getAs<types::Int32>();
        n = d->getSize();
        for (int q = 0; q < n && q < len; ++q) out[q] = d->get(q);
    }
    if (n == len && whole) return true;
    return fail(kRefused,
                "%s: Wrong value for input argument #%d: field %s: %d integer values expected (doubles, or int32, within "
                "+-2147483647).",
                name(), k, fname, len);
}

bool Call::handle_arg(int k, void** problem) {
    bool is_handle = false;
    // A null problem has two causes, and is_handle tells them apart: not a handle at all, or a
    // handle whose problem was already released.
    void* p = handle_problem(argument(s_, k), &is_handle);
    if (!is_handle)
        return fail(kRefused, "%s: Wrong type for input argument #%d: A problem handle from ampl_init expected.",
                    name(), k);
    if (!p)
        return fail(kRefused,
                    "%s: Wrong value for input argument #%d: not a live handle from ampl_init (released by "
                    "ampl_free).",
                    name(), k);
    *problem = p;
    return true;
}

// The Scilab value stays; only the problem behind it goes. A problem pointer read earlier with
// handle_arg dangles after this.
void Call::release_handle(int k) {
    if (types::InternalType* a = argument(s_, k)) release_handle_value(a);
}

// Makers answer null when memory runs out, and that is reported here, so their result can be
// passed straight in.
bool Call::put(Value* v) {
    if (!v) return no_memory(*this);
    try {
        s_.results.push_back(as_type(v));
    } catch (...) {
        discard(v);
        return no_memory(*this);
    }
    return true;
}

// Scilab's sizes are ints: a result of more elements cannot be made.
bool Call::fits(int rows, int cols) {
    // The product is taken in 64 bits because it can overflow an int: 46340 x 46340 is 2147395600
    // and fits, 46341 x 46341 is 2147488281 and is refused.
    if (rows >= 0 && cols >= 0 && static_cast<long long>(rows) * cols <= 0x7fffffffLL) return true;
    return fail(kRefused, "%s: Can not create a %d x %d result: more elements than a Scilab matrix holds.",
                name(), rows, cols);
}

// The value is already in the result list when its storage is handed out, so the caller fills it
// in place and frees nothing. If the call fails later, dispatch deletes it.
double* Call::real_result(int rows, int cols) {
    if (!fits(rows, cols)) return nullptr;
    double* data = nullptr;
    return put(real_value(rows, cols, &data)) ? data : nullptr;
}

int* Call::int32_result(int rows, int cols) {
    if (!fits(rows, cols)) return nullptr;
    int* data = nullptr;
    return put(int32_value(rows, cols, &data)) ? data : nullptr;
}

bool Call::string_result(const char* s) { return put(string_value(s)); }

// When making the value throws, only its Owner record is deleted; the problem itself has not been
// released.
bool Call::handle_result(void* problem, const HandleOps* ops) {
    types::InternalType* h = nullptr;
    try {
        h = new_handle_value(problem, ops);
    } catch (...) {
        return no_memory(*this);
    }
    return put(as_value(h));
}

// Runs one call from start to end: checks the counts, runs the function, hands over its results
// and frees what the call collected. The function is not entered when a count is wrong.
types::Function::ReturnValue dispatch(const FunctionDef& def, types::typed_list& in, int nout,
                                      types::typed_list& out) {
    Call::State s;
    s.def = &def;
    s.in = &in;
    // A statement asks for no result; one with results then gives one (ans).
    s.nout = nout == 0 && def.max_out > 0 ? 1 : nout;
    Call call(s);
    const int nin = static_cast<int>(in.size());
    char expected[32];
    bool ok = false;
    if (nin < def.min_in || nin > def.max_in) {
        counts(expected, sizeof expected, def.min_in, def.max_in);
        const char* usage = def.usage;
        size_t len = 0;
        while (usage[len]) ++len;
        // Puts the error on a line of its own after the usage text, without a blank line when the
        // text already ends in a break.
        const char* brk = len > 0 && usage[len - 1] == '\n' ? "" : "\n";
        call.fail(kWrongInputCount, "%s%s%s: Wrong number of input arguments: %d given, %s expected.", usage, brk,
                  def.name, nin, expected);
    } else if (s.nout < def.min_out || s.nout > def.max_out) {
        counts(expected, sizeof expected, def.min_out, def.max_out);
        call.fail(kWrongOutputCount, "%s: Wrong number of output argument(s): %s expected.", def.name, expected);
    } else {
        try {
            // Any exception is caught here, such as a failed resize in a function that reads
            // suffixes, so the cleanup below still runs.
            ok = def.run(call);
        } catch (...) {
            ok = no_memory(call);
        }
        // A refusal always reaches the user: the interpreter would end on an
        // error without a message.
        if (!ok && !s.raised) call.fail(kRefused, "%s: internal error (refused without a reason).", def.name);
    }
    if (ok) {
        // Results beyond those asked for are dropped here.
        size_t keep = s.results.size() < size_t(s.nout) ? s.results.size() : size_t(s.nout);
        for (size_t k = 0; k < keep; ++k) out.push_back(s.results[k]);
        // What went to out now belongs to the interpreter and must leave the list before the rest
        // is deleted. With three results made and one asked for, the first is handed over and two
        // are deleted.
        s.results.erase(s.results.begin(), s.results.begin() + long(keep));
    }
    // After a failure nothing was moved, so this deletes all results, including half-filled ones.
    // Deleting a handle that holds the last reference also releases its problem.
    for (types::InternalType* r : s.results) delete r;
    for (char* str : s.strings) std::free(str);
    return ok ? types::Function::OK : types::Function::Error;
}

}  // namespace host
