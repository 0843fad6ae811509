// libFuzzer target for the .nl reader. One input is one .nl file, text or
// binary (its first byte decides, as for a real file). It is loaded the way
// ampl_init loads a problem: jac0dim with return_nofile, the six arrays and
// the Jacobian buffer taken with M1alloc, then pfgh_read. Every input must
// either be read into a record whose structure the gateway can trust, or be
// rejected with a status and a message; a model that was read is then
// evaluated once at its starting point with errors returned through nerror.
// Anything else (a crash, a sanitizer report, a broken invariant) aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asl.h"
#include "nl_invariants.h"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "narvel fuzz: broken invariant: %s\n", what);
    std::abort();
}

// The stub of this process's input file (the file is stub + ".nl").
const std::string& input_stub() {
    static const std::string stub = [] {
        const char* dir = std::getenv("NARVEL_FUZZ_TMP");
        std::string d = dir && *dir ? dir : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        return d + "/narvel-fuzz-" + std::to_string(getpid());
    }();
    return stub;
}

void write_input(const uint8_t* data, size_t size) {
    FILE* f = std::fopen((input_stub() + ".nl").c_str(), "wb");
    require(f != nullptr, "cannot create the input file");
    if (size) require(std::fwrite(data, 1, size, f) == size, "cannot write the input file");
    require(std::fclose(f) == 0, "cannot write the input file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input(data, size);
    const std::string& name = input_stub();
    ASL* asl = ASL_alloc(ASL_read_pfgh);
    require(asl != nullptr, "ASL_alloc");
    asl->return_nofile = 1;
    FILE* nl = jac0dim(asl, name.c_str(), static_cast<ftnlen>(name.size()));
    // The open file is all the reader needs: no input outlives a killed run.
    std::remove((name + ".nl").c_str());
    if (!nl) {
        require(!nlcheck::rejection_fault(asl, name.c_str()), nlcheck::rejection_fault(asl, name.c_str()));
        require(asl->filename == nullptr, "a rejected header left a filename");
        ASL_free(&asl);
        return 0;
    }
    require(asl->filename != nullptr && asl->n_var >= 1, "an accepted header");
    // As ampl_init: the buffers the gateway takes between the header and the body.
    require(nlcheck::take_arrays_as_ampl_init(asl), "M1alloc");
    if (pfgh_read(asl, nl, ASL_findgroups) != 0) {
        const char* fault = nlcheck::rejection_fault(asl, name.c_str());
        require(!fault, fault);
    } else {
        const char* fault = nlcheck::structure_fault(asl);
        require(!fault, fault);
        nlcheck::evaluate_once(asl);
    }
    ASL_free(&asl);
    return 0;
}
