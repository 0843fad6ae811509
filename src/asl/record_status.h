// The record's status after a read or a write: why it failed (status,
// errmsg) and where (err_place, err_at). Used by jac0dim, pfgh_read and
// write_sol.
#ifndef NARVEL_RECORD_STATUS_H
#define NARVEL_RECORD_STATUS_H

#include <string>

#include "engine.h"

namespace narvel {

// Records why the last read or write failed; errmsg points into the engine.
inline void set_status(ASL* asl, int status, std::string msg, int place = ASL_place_none, long at = 0) {
    asl->status = status;
    asl->engine->errmsg = std::move(msg);
    asl->errmsg = asl->engine->errmsg.c_str();
    asl->err_place = place;
    asl->err_at = at;
}

inline void clear_status(ASL* asl) { set_status(asl, ASL_ok, std::string()); }

}  // namespace narvel

#endif
