// Text-to-binary .nl conversion, used by the nl2bin tool and by the engine
// tests (one text fixture then serves both formats and both byte orders).
//
// The ten header lines stay text (format letter 'b', arith set to the byte
// order written); every body field becomes a fixed-size binary value in the
// same order. Handles every segment and expression node of the text form,
// and a text `s` node (binary only in real files) as a 2-byte constant.
#ifndef NARVEL_NL2BIN_NL_BINARY_H
#define NARVEL_NL2BIN_NL_BINARY_H

#include <string>
#include <string_view>

namespace nl2bin {

struct Converted {
    std::string bytes;
    std::string error;  // empty on success, else "line N: what"
};

// Converts text .nl contents, in this machine's byte order or, if `swapped`,
// the other one. On malformed input `error` is set and `bytes` holds the
// output up to the fault; after an unknown segment letter, node key, opcode or
// bound code it ends with that item, which tests use to build broken files.
Converted convert(std::string_view text, bool swapped = false);

// The converted contents, or an empty string and `*error` set on malformed
// input.
std::string nl_to_binary(std::string_view text, bool swapped = false, std::string* error = nullptr);

}  // namespace nl2bin

#endif
