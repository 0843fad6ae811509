// Building the record's structures from what the segments read: the arrays
// the record owns (made before the first segment), and after the last one
// the checks of the whole file, the column starts, the Cgrad and Ograd
// lists, and complementarity constants moved into the bounds.
#ifndef NARVEL_NL_BUILD_H
#define NARVEL_NL_BUILD_H

#include <cstddef>

#include "engine.h"

namespace narvel::nlread {

// What the segments said, for the checks after the last one.
struct BodyTally {
    bool seen_b = false, seen_r = false;
    bool unsorted_rows = false, unsorted_obj = false;  // a J / G list not in variable order
    long long nzc = 0, nzo = 0;                        // entries of the J / G segments
    int ncc = 0, nlcc = 0;                             // complementarity conditions (nonlinear ones)
};

class RecordBuilder {
public:
    explicit RecordBuilder(ASL* asl) : asl_(asl), m_(asl->engine->model) {}

    // The record's arrays (the caller's own are cleared) and an empty model
    // with room for node_guess nodes.
    void setup(size_t node_guess);
    // Entries per column as the J segments list them: column j at [j + 1].
    int* column_counts() { return colstarts_; }
    // After the last segment: the node arrays cut to the nn nodes and nk
    // kids read, the whole-file checks, then the record's structures.
    void finish(const BodyTally& t, size_t nn, size_t nk);

private:
    void check(const BodyTally& t) const;
    void build_jacobian(const BodyTally& t);
    void build_ograd(const BodyTally& t);
    void fold_complementarity_constants();

    ASL* asl_;
    Model& m_;
    int* colstarts_ = nullptr;  // column counts until finish()
};

}  // namespace narvel::nlread

#endif
