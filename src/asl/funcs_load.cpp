// Loading a problem's function libraries: where they come from, the
// problem's AmplExports record, funcadd_ASL, and what a library registers
// (see funcs.h). The checks of a call against its declaration and its
// library, for the reader.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "funcs.h"

// Frees what tempmem handed out against this record. Clearing the list makes a second call free
// nothing, and pointers a library still holds to these blocks are dead afterwards.
void TMInfo::release() {
    for (void* p : blocks) std::free(p);
    blocks.clear();
}

namespace narvel {

void FuncLibsDeleter::operator()(FuncLibs* f) const { delete f; }

namespace {

constexpr long kASLdate = 20190605;  // the interface date libraries test

// Goes back from the record a library holds to the problem's library state: fill_exports stored
// the ASL pointer in ae->asl as a char*, and this casts it back. The result is null when the
// record, the problem, its engine or the state is absent, so the callbacks below test it and then
// do nothing.
FuncLibs* libs_of(AmplExports* ae) {
    if (!ae || !ae->asl) return nullptr;
    const ASL* asl = reinterpret_cast<const ASL*>(ae->asl);
    return asl->engine ? asl->engine->funcs.get() : nullptr;
}

// ---- what the record offers a library (no C++ exception leaves these)

// Real-valued functions only: string-valued, random and output-argument
// functions are AMPL's own. The first library to register a name keeps it.
void addfunc(const char* name, ufunc* f, int type, int nargs, void* funcinfo, AmplExports* ae) noexcept {
    FuncLibs* L = libs_of(ae);
    if (!L || !name || !f) return;
    // Refused without a message: the name never enters by_name, so find_imported later answers -1
    // for it as for an unknown name.
    if (type & (FUNCADD_STRING_VALUED | FUNCADD_RANDOM_VALUED | FUNCADD_OUTPUT_ARGS)) return;
    try {
        // The index stored is the size of funcs before the push, which is where the next line puts
        // the record. With two functions registered, a third name maps to 2. A repeated name fails
        // to insert and returns before funcs grows, which keeps the two in step.
        if (!L->by_name.emplace(name, int32_t(L->funcs.size())).second) return;
        L->funcs.push_back(LibFunc{name, f, type, nargs, funcinfo, L->loading});
    } catch (...) {
        // The library's own frames lie between here and load_libraries, so the failure is only
        // noted; load_libraries throws std::bad_alloc once funcadd_ASL has returned.
        L->out_of_memory = true;
    }
}

void add_callback(AmplExports* ae, Exitfunc* f, void* v, bool at_exit) noexcept {
    FuncLibs* L = libs_of(ae);
    if (!L || !f) return;
    try {
        (at_exit ? L->at_exit : L->at_reset).emplace_back(f, v);
    } catch (...) {
        L->out_of_memory = true;
    }
}
void at_exit(AmplExports* ae, Exitfunc* f, void* v) noexcept { add_callback(ae, f, v, true); }
// Kept with the problem; narvel has no reset, so they never run.
void at_reset(AmplExports* ae, Exitfunc* f, void* v) noexcept { add_callback(ae, f, v, false); }

// Memory for a library function that lives until release() is called on t. Null means that nothing
// was allocated or recorded.
char* tempmem(TMInfo* t, size_t n) noexcept {
    if (!t) return nullptr;
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    void* p = std::malloc(n ? n : 1);
    if (!p) return nullptr;
    try {
        t->blocks.push_back(p);
    } catch (...) {
        // A block that could not be recorded would never be released, so it goes back at once and
        // the caller sees a failed allocation.
        std::free(p);
        return nullptr;
    }
    return static_cast<char*>(p);
}

// These three stand in for registrations that are accepted and dropped, so that a library can call
// through the record without meeting a null pointer. A function offered through Addrand therefore
// never reaches by_name.
void no_table_handler(TableHandler*, TableHandler*, char*, int, void*) noexcept {}
void no_addrand(const char*, ufunc*, ufunc*, int, int, void*, AmplExports*) noexcept {}
void no_addrandinit(AmplExports*, RandSeedSetter*, void*) noexcept {}

// The C library's tmpnam and tempnam, looked up at run time: naming them
// makes the linker warn on every build.
template <class F>
F c_library(const char* name) {
    // Null when the running process has no such symbol; the record's field is then null too.
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

void fill_exports(AmplExports& ae, ASL* asl) {
    // Resets the whole record first, so a field not assigned below holds its default and not
    // leftover bytes.
    ae = AmplExports{};
    ae.StdErr = stderr;
    ae.Addfunc = addfunc;
    ae.ASLdate = kASLdate;
    ae.FprintF = std::fprintf;
    ae.PrintF = std::printf;
    ae.SprintF = std::sprintf;
    ae.VfprintF = std::vfprintf;
    ae.VsprintF = std::vsprintf;
    ae.Strtod = std::strtod;
    ae.asl = reinterpret_cast<char*>(asl);
    ae.AtExit = at_exit;
    ae.AtReset = at_reset;
    ae.Tempmem = tempmem;
    ae.Add_table_handler = no_table_handler;
    ae.Qsortv = ::qsort_r;
    ae.StdIn = stdin;
    ae.StdOut = stdout;
    ae.Clearerr = std::clearerr;
    ae.Fclose = std::fclose;
    ae.Fdopen = ::fdopen;
    ae.Feof = std::feof;
    ae.Ferror = std::ferror;
    ae.Fflush = std::fflush;
    ae.Fgetc = std::fgetc;
    ae.Fgets = std::fgets;
    ae.Fileno = ::fileno;
    ae.Fopen = std::fopen;
    ae.Fputc = std::fputc;
    ae.Fputs = std::fputs;
    ae.Fread = std::fread;
    ae.Freopen = std::freopen;
    ae.Fscanf = std::fscanf;
    ae.Fseek = std::fseek;
    ae.Ftell = std::ftell;
    ae.Fwrite = std::fwrite;
    ae.Pclose = ::pclose;
    ae.Perror = std::perror;
    ae.Popen = ::popen;
    ae.Puts = std::puts;
    ae.Rewind = std::rewind;
    ae.Scanf = std::scanf;
    ae.Setbuf = std::setbuf;
    ae.Setvbuf = std::setvbuf;
    ae.Sscanf = std::sscanf;
    ae.Tempnam = c_library<char* (*)(const char*, const char*)>("tempnam");
    ae.Tmpfile = std::tmpfile;
    ae.Tmpnam = c_library<char* (*)(char*)>("tmpnam");
    ae.Ungetc = std::ungetc;
    ae.Getenv = std::getenv;
    ae.SnprintF = std::snprintf;
    ae.VsnprintF = std::vsnprintf;
    ae.Addrand = no_addrand;
    ae.Addrandinit = no_addrandinit;
}

// The offsets real libraries use (x86-64).
static_assert(sizeof(void*) != 8 || (offsetof(AmplExports, AtExit) == 0x58 && offsetof(AmplExports, Tempmem) == 0x68 &&
                                     offsetof(AmplExports, Getenv) == 0x198 && offsetof(arglist, AE) == 0x40 &&
                                     offsetof(arglist, Errmsg) == 0x58 && offsetof(arglist, TMI) == 0x60),
              "AmplExports or arglist out of line with the binary interface");

bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The libraries to load: one path per line of ampl_funclibs or AMPLFUNC (a
// directory: amplfunc.dll in it), else amplfunc.dll in the current
// directory when there is one. A name without a slash is taken in the
// current directory, never from the loader's search path.
std::vector<std::string> library_paths(std::string& where) {
    const char* var = "ampl_funclibs";
    const char* list = std::getenv(var);
    // AMPLFUNC is read only when ampl_funclibs is unset. An ampl_funclibs that is set but empty
    // still counts as the list: it names no library, and amplfunc.dll in the current directory is
    // not tried either. var keeps the name that was used, for the message.
    if (!list) list = std::getenv(var = "AMPLFUNC");
    std::vector<std::string> out;
    auto add = [&out](std::string p) {
        // The directory test comes before the slash test: a directory "lib" becomes
        // "lib/amplfunc.dll", which has a slash and stays as it is, while a plain "my.dll" becomes
        // "./my.dll". dlopen searches its own path for a name without a slash, hence the prefix.
        if (is_dir(p)) p += "/amplfunc.dll";
        if (p.find('/') == std::string::npos) p = "./" + p;
        out.push_back(std::move(p));
    };
    if (!list) {
        where = "AMPLFUNC is not set and there is no amplfunc.dll in the current directory";
        if (is_file("amplfunc.dll")) add("amplfunc.dll");
        return out;
    }
    where = std::string(var) + " names no library";
    for (const char* p = list; *p;) {
        const char* e = std::strchr(p, '\n');
        if (!e) e = p + std::strlen(p);
        std::string line(p, e);
        // Lists with CRLF line ends work too: "a.dll\r\n\r\n/x/b.dll" gives "./a.dll" and
        // "/x/b.dll", the middle line being empty once its '\r' is gone.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) add(std::move(line));
        // Steps over the newline, but stays on the terminating zero so that the loop ends there.
        p = *e ? e + 1 : e;
    }
    return out;
}

// Opens each library once and runs its funcadd_ASL; "" or what is wrong.
std::string load_libraries(FuncLibs& L) {
    std::string where;
    const std::vector<std::string> paths = library_paths(where);
    L.where = std::move(where);
    for (const std::string& p : paths) {
        // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of
        // an evaluation. RTLD_LOCAL keeps one library's symbols from resolving those of the
        // libraries loaded after it.
        void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = dlerror();
            return "the library " + p + " cannot be opened" + (why ? std::string(": ") + why : std::string());
        }
        bool again = false;
        // dlopen gives the same handle for a file that is already open and counts one more
        // reference. Dropping that reference leaves one per entry in handles, which the destructor
        // closes, and funcadd_ASL is not run twice.
        for (void* o : L.handles) again |= o == h;
        if (again) {  // the same file named twice
            dlclose(h);
            continue;
        }
        void* sym = dlsym(h, "funcadd_ASL");
        // dlsym also searches what the library depends on, so it can come back with this program's
        // own funcadd_ASL; that counts as the library having none.
        if (!sym || sym == reinterpret_cast<void*>(&::funcadd_ASL)) {
            dlclose(h);
            return "the library " + p + " has no funcadd_ASL";
        }
        L.handles.push_back(h);
        L.paths.push_back(p);
        // While funcadd_ASL runs, addfunc copies this index into each LibFunc, and call_fault uses
        // it to name the library's path. Hence the path is pushed before the call; -1 means that
        // no library is being loaded.
        L.loading = int32_t(L.paths.size()) - 1;
        reinterpret_cast<Funcadd*>(sym)(&L.ae);
        L.loading = -1;
        if (L.out_of_memory) throw std::bad_alloc();
    }
    return "";
}

// A negative nargs stands for a minimum of -(nargs + 1): -1 accepts any count from 0, and -3 reads
// "at least 2 arguments". count_fits applies the same rule.
std::string arg_count(int nargs) {
    if (nargs >= 0) return std::to_string(nargs) + (nargs == 1 ? " argument" : " arguments");
    const int least = -(nargs + 1);
    return "at least " + std::to_string(least) + (least == 1 ? " argument" : " arguments");
}
bool count_fits(int nargs, int32_t n) { return nargs >= 0 ? n == nargs : n >= -(nargs + 1); }

}  // namespace

// Exit callbacks run in reverse order of registration, and before any dlclose, because their code
// lies in the libraries. Each entry is copied and popped before its call, so nothing refers into
// the vector while library code runs. The libraries then close from the last opened to the first.
FuncLibs::~FuncLibs() {
    while (!at_exit.empty()) {
        const auto [f, v] = at_exit.back();
        at_exit.pop_back();
        f(v);
    }
    for (auto h = handles.rbegin(); h != handles.rend(); ++h) dlclose(*h);
}

// The index of name in funcs, or -1. The first call for a problem loads the libraries, and later
// ones only look the name up. fault is set only when that loading fails; a name that no library
// registered gives -1 and leaves fault alone.
int32_t find_imported(ASL* asl, const std::string& name, std::string& fault) {
    Engine& e = *asl->engine;
    if (!e.funcs) {
        // Must be in place before the libraries load: addfunc and the other callbacks reach it
        // through asl->engine. It stays after a failed load, so the next lookup does not try the
        // libraries again.
        e.funcs.reset(new FuncLibs());
        fill_exports(e.funcs->ae, asl);
        const std::string why = load_libraries(*e.funcs);
        if (!why.empty()) {
            fault = "imported function " + name + ": " + why;
            return -1;
        }
    }
    const auto it = e.funcs->by_name.find(name);
    return it == e.funcs->by_name.end() ? -1 : it->second;
}

// The paths that were loaded, or, when there are none, the reason library_paths left in where.
std::string libraries_tried(const FuncLibs* libs) {
    if (!libs || libs->paths.empty()) return libs ? libs->where : "no library";
    std::string s = libs->paths.size() == 1 ? "library tried: " : "libraries tried: ";
    for (size_t k = 0; k < libs->paths.size(); ++k) s += (k ? ", " : "") + libs->paths[k];
    return s;
}

// Runs the exit callbacks and closes the libraries, so the function pointers taken from them must
// not be called after this.
void release_function_libraries(Engine& e) { e.funcs.reset(); }

// Returns "" for a call that fits. The test of impl and libs comes first because it guards the
// index into funcs below.
std::string call_fault(const FuncDecl& fd, const FuncLibs* libs, int32_t n) {
    const std::string fn = "imported function " + fd.name;
    if (fd.impl < 0 || !libs) return fn + " is not available: no library provides it (" + libraries_tried(libs) + ")";
    if (n < 0) return fn + ": argument count " + std::to_string(n);
    const LibFunc& lf = libs->funcs[size_t(fd.impl)];
    const std::string given = " is called with " + std::to_string(n) + (n == 1 ? " argument" : " arguments");
    // The count must suit both sides. With -2 declared in the F segment (at least 1) and 2
    // registered by the library, a call with 3 arguments passes here and is refused on the next
    // line.
    if (!count_fits(fd.nargs, n)) return fn + given + ", its F segment declares " + arg_count(fd.nargs);
    if (!count_fits(lf.nargs, n)) return fn + given + ", the library " + libs->paths[size_t(lf.lib)] + " takes " + arg_count(lf.nargs);
    return "";
}

// k counts from 0, and the message from 1. A string has to be allowed by the declaration (type 1)
// and, when a library provides the function, by its FUNCADD_STRING_ARGS bit.
std::string string_arg_fault(const FuncDecl& fd, const FuncLibs* libs, int32_t k) {
    const std::string fn = "imported function " + fd.name + ": argument " + std::to_string(k + 1) + " is a string, ";
    if (fd.type != 1) return fn + "its F segment declares numeric arguments only";
    if (libs && fd.impl >= 0 && !(libs->funcs[size_t(fd.impl)].type & FUNCADD_STRING_ARGS))
        return fn + "the library's function takes numeric arguments only";
    return "";
}

}  // namespace narvel
