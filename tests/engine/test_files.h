// Files for the engine tests: a temporary folder, whole-file reading and
// writing, the header of a binary .nl file, and a .nl file loaded the way the
// gateway loads it. The text-to-binary converter is nl2bin's (nl_binary.h).
#ifndef NARVEL_TEST_FILES_H
#define NARVEL_TEST_FILES_H

#include <string>

#include "asl.h"

namespace nltest {

// Byte offset where the binary body starts (after the ten header lines).
size_t header_size(const std::string& nl);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A fresh directory under the system's temporary folder, removed by the
// destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A problem loaded the way the gateway loads it: ASL_alloc, jac0dim with
// return_nofile, optionally the six arrays M1alloc'd by the caller, then
// pfgh_read. `error` holds errmsg when a step failed.
struct Problem {
    ASL* asl = nullptr;
    bool opened = false;
    bool ok = false;
    std::string error;

    explicit Problem(const std::string& name, bool caller_arrays = true);
    ~Problem() { ASL_free(&asl); }
    Problem(const Problem&) = delete;
    Problem& operator=(const Problem&) = delete;
};

}  // namespace nltest

#endif
