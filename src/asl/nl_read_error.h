// A fault found while reading a .nl file: where it is, as data, and what is
// wrong. Thrown inside the reader only (nl_input.h, nl_grammar.h,
// nl_build.cpp); pfgh_read records it in the record with the file's name.
#ifndef NARVEL_NL_READ_ERROR_H
#define NARVEL_NL_READ_ERROR_H

#include <string>

#include "asl.h"

namespace narvel::nlread {

struct ReadError {
    int place;         // ASL_place
    long at;           // the line or byte offset (0 for ASL_place_end)
    std::string what;  // what is wrong, with the offending line of a text file
};

// The place in words, as messages give it: "line 12", "byte 40", "header
// line 8", "end of file".
inline std::string place_words(int place, long at) {
    switch (place) {
    case ASL_place_line: return "line " + std::to_string(at);
    case ASL_place_byte: return "byte " + std::to_string(at);
    case ASL_place_header: return "header line " + std::to_string(at);
    case ASL_place_end: return "end of file";
    default: return "";
    }
}

}  // namespace narvel::nlread

#endif
