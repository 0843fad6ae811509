// nl2bin: rewrite a text .nl file in the binary .nl form of this machine.
//
//   nl2bin IN.nl OUT.nl
//
// The conversion itself is in nl_binary.h.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "nl_binary.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: nl2bin IN.nl OUT.nl\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "nl2bin: can't open " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    std::string bin = nl2bin::nl_to_binary(text.str(), false, &error);
    if (bin.empty()) {
        std::cerr << "nl2bin: " << argv[1] << ": " << error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << bin;
    if (!out) {
        std::cerr << "nl2bin: can't write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
