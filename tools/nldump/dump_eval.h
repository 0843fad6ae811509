// The "eval" section of nldump's output.
#ifndef NARVEL_NLDUMP_EVAL_H
#define NARVEL_NLDUMP_EVAL_H

#include <string>

#include "asl.h"
#include "json_doc.h"

struct DumpEvalOptions {
    const char* x_file = nullptr;  // --x FILE, or null for the starting point
    const char* y_file = nullptr;  // --y FILE, or null for pi0
};

// Sets eval to the values and derivatives ({"error": message} when an
// evaluation failed). Returns the exit status nldump should end with: 0, 2
// when an evaluation failed, 1 when an input file could not be used
// (message in err, eval left unset).
int dump_eval(ASL* asl, const DumpEvalOptions& opt, narvel::json::Doc& eval, std::string& err);

#endif
