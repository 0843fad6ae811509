// The host operations over Scilab 6.1's api_scilab.
//
// One call runs at a time on the interpreter's thread; the state of the
// running call lives in `call` below, set up and torn down by sci_gateway.
#include "host.h"

#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {
#include "api_scilab.h"
#include "c_gateway_prototype.h"
#include "addfunction.h"
}

namespace {

// Serves gateway functions that address arguments and results by position and one-letter type
// code, and maps each request onto api_scilab. sci_gateway fills the shared `call`, runs the
// gateway function, and then finish_call creates the assigned strings and frees the buffers.
// Results are numbered after the inputs, so position rhs + 1 is result slot 1. A read or create
// that fails raises the Scilab error, sets `refused` and answers 0.
constexpr int kMaxResults = 64;  // Scilab 6.1's MAX_OUTPUT_VARIABLE
constexpr int kMaxStrings = 8;   // string arguments read by one call

// A string result in the making. The gateway may go on writing into buf after createvar_ has
// returned, so the Scilab string is only created in finish_call. buf has len + 1 bytes, which
// leaves room for the terminator.
struct PendingString {
    int pos;
    char* buf;
    int len;
};

// A plain copy of this struct is enough to save and restore a call, as sci_gateway does. The copy
// shares the buffers in pending and strings, so only the call that allocated them may free them,
// and it does so in finish_call.
struct Call {
    void* ctx = nullptr;
    const char* fname = "";
    int rhs = 0;
    int lhs = 0;
    // Set together with every error raised in these functions; finish_call then creates no
    // strings.
    bool refused = false;
    // Lists made by createvar_ "m", by result slot (pos - rhs).
    int* lists[kMaxResults + 1] = {};
    PendingString pending[kMaxResults] = {};
    int npending = 0;
    char* strings[kMaxStrings] = {};
    int nstrings = 0;
};

// Replaced as a whole by sci_gateway for each call, so positions and pointers from one call mean
// nothing in the next.
Call call;

// Storage handed out for empty matrices, so that no caller sees null.
double empty_in[1];
double empty_out[1];
int empty_int[1];

// Raises the first message held in err, or a fixed text when there is none. It answers 0 so that
// callers can return its value directly as their own failure.
int refuse_api(const SciErr& err) {
    call.refused = true;
    const char* msg = (err.iMsgCount > 0 && err.pstMsg[0]) ? err.pstMsg[0] : "interpreter refused";
    Scierror(999, "%s: %s\n", call.fname, msg);
    return 0;
}

int refuse_internal() {
    call.refused = true;
    Scierror(999, "%s: Internal error in the interpreter's interface.\n", call.fname);
    return 0;
}

// Matches the whole code, not just its first letter: "d" matches 'd', while "dx", "" and null do
// not.
bool is_code(const char* code, char c) { return code && code[0] == c && code[1] == '\0'; }

// Finds the list begun at pos by createvar_ with "m", or null when there is none. With rhs = 3,
// position 4 is slot 1; slot 0 is not used.
int* result_list(int pos) {
    int slot = pos - call.rhs;
    if (slot < 1 || slot > kMaxResults) return nullptr;
    return call.lists[slot];
}

// Positions 1 to rhs belong to the arguments, so results must lie above them. With rhs = 2,
// positions 3 to 66 are accepted. The check also keeps the index into call.lists within its
// bounds.
bool result_position_ok(int pos) {
    int slot = pos - call.rhs;
    if (slot >= 1 && slot <= kMaxResults) return true;
    call.refused = true;
    Scierror(999, "%s: Can not create a result at position %d.\n", call.fname, pos);
    return false;
}

// Address of argument pos, or null after reporting a missing argument.
int* argument(int pos) {
    if (pos < 1 || pos > call.rhs) {
        call.refused = true;
        Scierror(999, "%s: Wrong number of input arguments: argument #%d expected.\n", call.fname,
                 pos);
        return nullptr;
    }
    int* addr = nullptr;
    SciErr err = getVarAddressFromPosition(call.ctx, pos, &addr);
    if (err.iErr) {
        refuse_api(err);
        return nullptr;
    }
    return addr;
}

// A real (not complex) matrix; anything else is refused in Scilab's words.
int* real_matrix_argument(int pos) {
    int* addr = argument(pos);
    if (!addr) return nullptr;
    int type = 0;
    SciErr err = getVarType(call.ctx, addr, &type);
    if (err.iErr) {
        refuse_api(err);
        return nullptr;
    }
    // Real and complex matrices share the type code sci_matrix, so complexity has to be tested
    // separately.
    if (type != sci_matrix || isVarComplex(call.ctx, addr)) {
        call.refused = true;
        Scierror(999, "%s: Wrong type for input argument #%d: A real matrix expected.\n",
                 call.fname, pos);
        return nullptr;
    }
    return addr;
}

// Gives the address of the interpreter's own data, not a copy, so writing through it would change
// the argument. An empty matrix yields empty_in, so that the pointer is not null.
int read_real(int pos, int* rows, int* cols, void** loc) {
    int* addr = real_matrix_argument(pos);
    if (!addr) return 0;
    double* p = nullptr;
    SciErr err = getMatrixOfDouble(call.ctx, addr, rows, cols, &p);
    if (err.iErr) return refuse_api(err);
    *loc = (p && *rows * *cols > 0) ? p : empty_in;
    return 1;
}

// Hands back the stored pointer itself through loc, not the address where it is kept, and reports
// the size as 1 x 1.
int read_pointer(int pos, int* rows, int* cols, void** loc) {
    int* addr = argument(pos);
    if (!addr) return 0;
    int type = 0;
    SciErr err = getVarType(call.ctx, addr, &type);
    if (err.iErr) return refuse_api(err);
    if (type != sci_pointer) {
        call.refused = true;
        Scierror(999, "%s: Wrong type for input argument #%d: A pointer expected.\n", call.fname,
                 pos);
        return 0;
    }
    void* p = nullptr;
    err = getPointer(call.ctx, addr, &p);
    if (err.iErr) return refuse_api(err);
    *rows = *cols = 1;
    *loc = p;
    return 1;
}

// Hands back a copy of the string that lives until finish_call. The size is given as one row with
// as many columns as there are bytes before the terminator: "abc" gives rows 1 and cols 3.
int read_string(int pos, int* rows, int* cols, void** loc) {
    int* addr = argument(pos);
    if (!addr) return 0;
    int type = 0;
    SciErr err = getVarType(call.ctx, addr, &type);
    if (err.iErr) return refuse_api(err);
    // Dimensions are asked for only when the argument is a string matrix; for another type r and c
    // stay 0 and the test below refuses it.
    int r = 0, c = 0;
    if (type == sci_strings) {
        err = getVarDimension(call.ctx, addr, &r, &c);
        if (err.iErr) return refuse_api(err);
    }
    if (type != sci_strings || r != 1 || c != 1) {
        call.refused = true;
        Scierror(999, "%s: Wrong type for input argument #%d: A single string expected.\n",
                 call.fname, pos);
        return 0;
    }
    // Tested before the string is allocated, so that each allocated string has a slot from which
    // finish_call can free it.
    if (call.nstrings == kMaxStrings) return refuse_internal();
    char* s = nullptr;
    if (getAllocatedSingleString(call.ctx, addr, &s) != 0 || !s) {
        call.refused = true;
        Scierror(999, "%s: Can not read input argument #%d.\n", call.fname, pos);
        return 0;
    }
    call.strings[call.nstrings++] = s;
    *rows = 1;
    *cols = static_cast<int>(std::strlen(s));
    *loc = s;
    return 1;
}

// Hands the strings made by createvar_ "c" to the interpreter, when they are
// results of the call; releases everything the call held.
void finish_call() {
    // After a refusal this whole part is skipped and only the freeing at the end is done.
    if (!call.refused) {
        int nout = call.lhs < 1 ? 1 : call.lhs;
        for (int i = 0; i < call.npending; ++i) {
            PendingString& p = call.pending[i];
            bool assigned = false;
            // A string counts as a result only if the gateway assigned its position to one of the
            // outputs asked for. One that was made but not assigned is merely freed.
            for (int k = 1; k <= nout && !assigned; ++k)
                assigned = *assignOutputVariable(call.ctx, k) == p.pos;
            if (!assigned) continue;
            // Puts the terminator back into the extra byte in case the gateway wrote over it;
            // createSingleString reads up to the terminator.
            p.buf[p.len] = '\0';
            if (createSingleString(call.ctx, p.pos, p.buf) != 0) {
                call.refused = true;
                Scierror(999, "%s: Can not create output argument at position %d.\n",
                         call.fname, p.pos);
                // Clears all the output assignments, so that the interpreter does not look for a
                // result at a position where none was made.
                for (int k = 1; k <= nout; ++k) *assignOutputVariable(call.ctx, k) = 0;
                break;
            }
        }
    }
    for (int i = 0; i < call.npending; ++i) std::free(call.pending[i].buf);
    for (int i = 0; i < call.nstrings; ++i) freeAllocatedSingleString(call.strings[i]);
}

}  // namespace

int narvel_host_rhs() { return call.rhs; }
int narvel_host_lhs() { return call.lhs; }
// Answers the address of the k-th output's assignment. The gateway stores a result position there,
// and finish_call reads it back to decide which strings to create.
int* narvel_host_lhsvar(int k) { return assignOutputVariable(call.ctx, k); }
const char* narvel_host_fname() { return call.fname; }

// Saves the outer call's state first and restores it last, so a gateway entered while another is
// running does not disturb it. `name` is used in messages, while fname is passed through to f. The
// return value is 0 even after a failure, which the interpreter learns of through Scierror.
int sci_gateway(const char* name, GatewayFunction f, char* fname, void* pvApiCtx) {
    Call saved = call;
    call = Call();
    call.ctx = pvApiCtx;
    call.fname = name;
    try {
        int rhs = nbInputArgument(pvApiCtx);
        call.rhs = rhs < 0 ? 0 : rhs;
        // A call made as a statement asks for one result (ans); Scilab 6.1
        // reports 0 for it.
        int lhs = nbOutputArgument(pvApiCtx);
        call.lhs = lhs < 1 ? 1 : lhs;
        f(fname, pvApiCtx);
        finish_call();
    } catch (...) {
        // Sets `refused` before finish_call runs below, so that it creates no strings and only
        // releases what the call holds.
        refuse_internal();
        for (int k = 1; k <= (call.lhs < 1 ? 1 : call.lhs); ++k)
            *assignOutputVariable(call.ctx, k) = 0;
        finish_call();
    }
    call = saved;
    return 0;
}

void register_gateway(const wchar_t* name, GatewayFunction f, const wchar_t* module) {
    addCStackFunction(name, f, module);
}

// Takes "d" for a real matrix, "p" for a pointer and "c" for a single string; another code is an
// internal error. The catch keeps C++ exceptions from passing into the gateway, which expects only
// 1 or 0.
int getrhsvar_(int pos, const char* code, int* rows, int* cols, void** loc) {
    try {
        if (is_code(code, 'd')) return read_real(pos, rows, cols, loc);
        if (is_code(code, 'p')) return read_pointer(pos, rows, cols, loc);
        if (is_code(code, 'c')) return read_string(pos, rows, cols, loc);
    } catch (...) {
        return refuse_internal();
    }
    return refuse_internal();
}

// Makes a result and hands back storage for the gateway to fill. For "d" and "i" the storage is
// the interpreter's, and for "c" it is a buffer kept here until finish_call. For "m", rows is the
// number of list elements and loc is left untouched.
int createvar_(int pos, const char* code, int rows, int cols, void** loc) {
    if (!result_position_ok(pos)) return 0;
    if (rows < 0 || cols < 0) return refuse_internal();
    // The product is formed in long long, since it may not fit an int: 50000 x 50000 is
    // 2500000000, above the limit of 2147483647, and is refused.
    if ((is_code(code, 'd') || is_code(code, 'i')) &&
        static_cast<long long>(rows) * cols > std::numeric_limits<int>::max()) {
        call.refused = true;
        Scierror(999, "%s: Can not create a %d x %d result: more elements than a Scilab matrix holds.\n",
                 call.fname, rows, cols);
        return 0;
    }
    try {
        SciErr err{};
        if (is_code(code, 'd')) {
            // A size such as 0 x 5 becomes Scilab's empty matrix []. The gateway still gets a
            // non-null address, but there is no element to write.
            if (rows == 0 || cols == 0) {
                if (createEmptyMatrix(call.ctx, pos) != 0) return refuse_internal();
                *loc = empty_out;
                return 1;
            }
            double* p = nullptr;
            err = allocMatrixOfDouble(call.ctx, pos, rows, cols, &p);
            if (err.iErr) return refuse_api(err);
            *loc = p;
            return 1;
        }
        if (is_code(code, 'i')) {
            // An empty result stays an int32 matrix (0 x 0, as Scilab 6 keeps empties).
            int* p = nullptr;
            err = allocMatrixOfInteger32(call.ctx, pos, rows, cols, &p);
            if (err.iErr) return refuse_api(err);
            *loc = (p && rows > 0 && cols > 0) ? p : empty_int;
            return 1;
        }
        if (is_code(code, 'c')) {
            if (call.npending == kMaxResults) return refuse_internal();
            // Only the product counts for a string: 1 x 20 and 20 x 1 both reserve 21 zeroed
            // bytes.
            size_t len = static_cast<size_t>(rows) * static_cast<size_t>(cols);
            char* buf = static_cast<char*>(std::calloc(len + 1, 1));
            if (!buf) {
                call.refused = true;
                Scierror(999, "%s: No more memory.\n", call.fname);
                return 0;
            }
            call.pending[call.npending++] = {pos, buf, static_cast<int>(len)};
            *loc = buf;
            return 1;
        }
        if (is_code(code, 'm')) {
            int* addr = nullptr;
            err = createMList(call.ctx, pos, rows, &addr);
            if (err.iErr) return refuse_api(err);
            // Kept so that the list functions below can find the list again by its position. The
            // slot is in range because result_position_ok has passed.
            call.lists[pos - call.rhs] = addr;
            return 1;
        }
    } catch (...) {
        return refuse_internal();
    }
    return refuse_internal();
}

// Makes a result directly from data the caller already has. With "p" the address src itself
// becomes the Scilab pointer; with "s" src is a SciSparse, whose mnel gives the number of entries
// in each row and icol their columns.
int createvarfromptr_(int pos, const char* code, int rows, int cols, const void* src) {
    if (!result_position_ok(pos)) return 0;
    try {
        SciErr err{};
        if (is_code(code, 'p')) {
            err = createPointer(call.ctx, pos, const_cast<void*>(src));
            if (err.iErr) return refuse_api(err);
            return 1;
        }
        if (is_code(code, 's')) {
            const SciSparse* sp = static_cast<const SciSparse*>(src);
            err = createSparseMatrix(call.ctx, pos, rows, cols, sp->nel, sp->mnel, sp->icol, sp->R);
            if (err.iErr) return refuse_api(err);
            return 1;
        }
    } catch (...) {
        return refuse_internal();
    }
    return refuse_internal();
}

// Sets element elem of a list that createvar_ with "m" must have begun at lpos; without that step
// result_list answers null and the call is refused.
int createlistvarfromptr_(int lpos, int elem, const char* code, int rows, int cols,
                          const char* const* strs) {
    int* list = result_list(lpos);
    if (!list || !is_code(code, 'S')) return refuse_internal();
    try {
        SciErr err = createMatrixOfStringInList(call.ctx, lpos, list, elem, rows, cols, strs);
        if (err.iErr) return refuse_api(err);
        return 1;
    } catch (...) {
        return refuse_internal();
    }
}

int createlistvarfrom_(int lpos, int elem, const char* code, int rows, int cols, void** loc,
                       const void* from) {
    int* list = result_list(lpos);
    if (!list || !is_code(code, 'i')) return refuse_internal();
    try {
        SciErr err = createMatrixOfInteger32InList(call.ctx, lpos, list, elem, rows, cols,
                                                   static_cast<const int*>(from));
        if (err.iErr) return refuse_api(err);
        // The caller gets its own source array back, not the address of the element inside the
        // list.
        if (loc) *loc = const_cast<void*>(from);
        return 1;
    } catch (...) {
        return refuse_internal();
    }
}

namespace {
// Accepts a row, a column or []. For len = 3 a 1 x 3 or 3 x 1 matrix passes, while 3 x 3 fails
// even when more elements are allowed, because neither dimension is 1 or less. An empty matrix
// passes when len is 0.
int check_real_vector(int pos, int len, bool exact) {
    try {
        int* addr = real_matrix_argument(pos);
        if (!addr) return 0;
        int r = 0, c = 0;
        SciErr err = getVarDimension(call.ctx, addr, &r, &c);
        if (err.iErr) return refuse_api(err);
        long n = static_cast<long>(r) * c;
        bool vector = r <= 1 || c <= 1;
        if (vector && (exact ? n == len : n >= len)) return 1;
        call.refused = true;
        if (exact)
            Scierror(999, "%s: Wrong size for input argument #%d: A vector of %d elements expected.\n",
                     call.fname, pos, len);
        else
            Scierror(999,
                     "%s: Wrong size for input argument #%d: A vector of at least %d elements "
                     "expected.\n",
                     call.fname, pos, len);
        return 0;
    } catch (...) {
        return refuse_internal();
    }
}
}  // namespace

// The exact count required is the product len * one, so 4 and 1 ask for four elements.
int check_vector(int pos, int len, int one) { return check_real_vector(pos, len * one, true); }
int check_vector_min(int pos, int len) { return check_real_vector(pos, len, false); }

// Answers 0 without raising an error when the argument is missing or its type cannot be read, so a
// gateway can use it to test for an optional argument.
int gettype_(int pos) {
    if (pos < 1 || pos > call.rhs) return 0;
    try {
        int* addr = nullptr;
        int type = 0;
        SciErr err = getVarAddressFromPosition(call.ctx, pos, &addr);
        if (err.iErr) return 0;
        err = getVarType(call.ctx, addr, &type);
        if (err.iErr) return 0;
        return type;
    } catch (...) {
        return 0;
    }
}

// A request for 0 bytes is raised to 1, so that a null answer means only that memory ran out.
void* MyHeapAlloc(size_t size, const char*, int) { return std::malloc(size ? size : 1); }
void MyHeapFree(void* p, const char*, int) { std::free(p); }
