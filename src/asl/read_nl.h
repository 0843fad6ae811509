// Helpers shared by jac0dim, pfgh_read and write_sol.
#ifndef NARVEL_READ_NL_H
#define NARVEL_READ_NL_H

#include <string>

#include "engine.h"

namespace narvel::nlread {

// Records why the last read or write failed; errmsg points into the engine.
inline void set_error(ASL* asl, int status, std::string msg) {
    asl->status = status;
    asl->engine->errmsg = std::move(msg);
    asl->errmsg = asl->engine->errmsg.c_str();
}

inline void clear_error(ASL* asl) {
    asl->status = ASL_ok;
    asl->engine->errmsg.clear();
    asl->errmsg = asl->engine->errmsg.c_str();
}

// This machine's arith code: 1 IEEE little-endian, 2 IEEE big-endian.
inline int native_arith() {
    const unsigned one = 1;
    return *reinterpret_cast<const unsigned char*>(&one) == 1 ? 1 : 2;
}

}  // namespace narvel::nlread

#endif
