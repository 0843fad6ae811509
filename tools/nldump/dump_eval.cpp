// Placeholder until evaluation lands.
#include "dump_eval.h"

int dump_eval(ASL*, const DumpEvalOptions&, std::string& out, std::string&) {
    out += "\"eval\": null";
    return 0;
}
