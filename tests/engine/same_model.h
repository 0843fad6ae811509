// Whether two loaded problems are the same model: the same header counts,
// bounds, starting values, linear parts, expression trees, defined variables,
// functions and suffixes, and the same results (bit for bit) of every
// evaluation at two points. For reads of one model in two encodings.
#ifndef NARVEL_TEST_SAME_MODEL_H
#define NARVEL_TEST_SAME_MODEL_H

#include <string>

#include "asl.h"

namespace nltest {

// Empty when a and b agree; else the first differences, one per line. The
// encoding itself (binary_nl, arith) is not compared.
std::string model_differences(ASL* a, ASL* b);

}  // namespace nltest

#endif
