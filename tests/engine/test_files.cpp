// Files for the engine tests (see test_files.h).
#include "test_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace nltest {

// Moves raw bytes between disk and tests and loads .nl files into an ASL. A test typically writes
// bytes into a TempDir, then builds a Problem on that path. A Problem loads in its constructor,
// header before body, and records failure in its fields instead of throwing.
size_t header_size(const std::string& nl) {
    size_t p = 0;
    for (int i = 0; i < 10; ++i) {
        p = nl.find('\n', p);
        if (p == std::string::npos) return nl.size();
        ++p;
    }
    return p;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Problem::Problem(const std::string& name, bool caller_arrays) {
    asl = ASL_alloc(ASL_read_pfgh);
    asl->return_nofile = 1;
    FILE* f = jac0dim(asl, name.c_str(), static_cast<ftnlen>(name.size()));
    if (!f) {
        error = asl->errmsg ? asl->errmsg : "";
        // Leaves opened and ok false; asl stays allocated for the caller until the destructor.
        return;
    }
    opened = true;
    // Must sit between the two reads: jac0dim supplies the counts, pfgh_read fills the arrays.
    // With Uvx and Urhsx set, LUv and LUrhs hold lower bounds only, hence nv and nc entries.
    if (caller_arrays) {
        size_t nv = static_cast<size_t>(asl->n_var), nc = static_cast<size_t>(asl->n_con);
        asl->X0 = static_cast<real*>(M1alloc(asl, nv * sizeof(real)));
        asl->LUv = static_cast<real*>(M1alloc(asl, nv * sizeof(real)));
        asl->Uvx = static_cast<real*>(M1alloc(asl, nv * sizeof(real)));
        asl->pi0 = static_cast<real*>(M1alloc(asl, nc * sizeof(real)));
        asl->LUrhs = static_cast<real*>(M1alloc(asl, nc * sizeof(real)));
        asl->Urhsx = static_cast<real*>(M1alloc(asl, nc * sizeof(real)));
    }
    ok = pfgh_read(asl, f, ASL_findgroups) == 0;
    if (!ok) error = asl->errmsg ? asl->errmsg : "";
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "narvel-test-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace nltest
