// The "eval" section of nldump's output.
#ifndef NARVEL_NLDUMP_EVAL_H
#define NARVEL_NLDUMP_EVAL_H

#include <string>

#include "asl.h"

struct DumpEvalOptions {
    const char* x_file = nullptr;  // --x FILE, or null for the starting point
    const char* y_file = nullptr;  // --y FILE, or null for pi0
};

// Appends `"eval": {...}` (without a leading comma) to out. Returns the exit
// status nldump should end with: 0, 2 when an evaluation failed, 1 when an
// input file could not be used (message in err).
int dump_eval(ASL* asl, const DumpEvalOptions& opt, std::string& out, std::string& err);

#endif
