// Test helper: turns a text .nl file into the binary form, in this
// machine's byte order or the other one, so that one fixture serves both.
#ifndef NARVEL_TEST_NL_BINARY_H
#define NARVEL_TEST_NL_BINARY_H

#include <string>

#include "asl.h"

namespace nltest {

// Converts text .nl contents. `swapped` writes every multi-byte value in
// the other byte order and sets arith accordingly. A text `s` node (not
// valid in text files) becomes a binary 2-byte constant. On malformed input
// returns an empty string and sets `error`.
std::string nl_to_binary(const std::string& text, bool swapped, std::string* error = nullptr);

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
