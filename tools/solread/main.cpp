// solread [--json] [--nl MODEL] FILE.sol: an AMPL solution file, as plain
// text (default) or as one JSON object. --nl gives the model the file is
// for: its sizes are needed for a text file without an Options block, and
// are checked against the file otherwise.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "asl.h"
#include "json_out.h"
#include "sol_reader.h"

namespace {

using namespace narvel::json;

int usage() {
    std::fputs("usage: solread [--json] [--nl MODEL] FILE.sol\n", stderr);
    return 2;
}

// Shortest round-trip form; non-finite values as the JSON writer spells them.
void put_number(std::string& out, double v) {
    if (!std::isfinite(v)) return put_real(out, v);
    char b[32];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

const char* item_name(int kind) {
    static const char* const names[] = {"variable", "constraint", "objective", "problem"};
    return names[kind & 3];
}

bool model_sizes(const char* stub, solread::Sizes& sizes) {
    ASL* asl = ASL_alloc(ASL_read_fg);
    if (!asl) return false;
    asl->return_nofile = 1;
    FILE* f = jac0dim(asl, stub, static_cast<ftnlen>(std::strlen(stub)));
    if (f) {
        std::fclose(f);
        sizes.n_con = asl->n_con;
        sizes.n_var = asl->n_var;
    } else {
        std::fprintf(stderr, "solread: %s\n", asl->errmsg ? asl->errmsg : "cannot read the model");
    }
    ASL_free(&asl);
    return f != nullptr;
}

void text_out(const solread::Solution& s, std::string& out) {
    auto numbers = [&](const char* key, const std::vector<double>& v) {
        out += key;
        for (double d : v) {
            out += ' ';
            put_number(out, d);
        }
        out += '\n';
    };
    out += s.binary ? (s.swapped ? "form binary (other byte order)\n" : "form binary\n") : "form text\n";
    out += "message ";
    put_string(out, s.message.c_str());
    out += '\n';
    if (s.has_options) {
        out += "options";
        for (int w : s.options) out += ' ' + std::to_string(w);
        out += '\n';
    }
    if (s.has_vbtol) {
        out += "vbtol ";
        put_number(out, s.vbtol);
        out += '\n';
    }
    out += "n_con " + std::to_string(s.n_con) + "\nn_var " + std::to_string(s.n_var) + '\n';
    numbers("y", s.y);
    numbers("x", s.x);
    if (s.has_objno) {
        out += "objno " + std::to_string(s.objno);
        if (s.has_solve_result) out += ' ' + std::to_string(s.solve_result_num);
        out += '\n';
    }
    for (const solread::Suffix& x : s.suffixes) {
        out += "suffix " + x.name + ' ' + item_name(x.kind) + ((x.kind & 4) ? " real" : " integer");
        if (x.kind & 8) out += " inout";
        for (size_t j = 0; j < x.index.size(); ++j) {
            out += ' ' + std::to_string(x.index[j]) + '=';
            if (x.kind & 4)
                put_number(out, x.rvalue[j]);
            else
                out += std::to_string(x.ivalue[j]);
        }
        out += '\n';
        if (x.has_table) {
            out += "table ";
            put_string(out, x.table.c_str());
            out += '\n';
        }
    }
}

// ", " and the key of the next field.
void next_key(std::string& out, const char* key) {
    out += ", ";
    put_key(out, key);
}

void json_out(const solread::Solution& s, std::string& out) {
    out += '{';
    put_key(out, "form");
    put_string(out, s.binary ? "binary" : "text");
    next_key(out, "swapped");
    out += s.swapped ? "true" : "false";
    next_key(out, "message");
    put_string(out, s.message.c_str());
    if (s.has_options) {
        next_key(out, "options");
        put_int_array(out, s.options.data(), s.options.size());
    }
    if (s.has_vbtol) {
        next_key(out, "vbtol");
        put_number(out, s.vbtol);
    }
    next_key(out, "n_con");
    put_int(out, s.n_con);
    next_key(out, "n_var");
    put_int(out, s.n_var);
    for (const auto& [key, v] : {std::pair{"y", &s.y}, std::pair{"x", &s.x}}) {
        next_key(out, key);
        out += '[';
        for (size_t i = 0; i < v->size(); ++i) {
            if (i) out += ',';
            put_number(out, (*v)[i]);
        }
        out += ']';
    }
    if (s.has_objno) {
        next_key(out, "objno");
        put_int(out, s.objno);
    }
    if (s.has_solve_result) {
        next_key(out, "solve_result_num");
        put_int(out, s.solve_result_num);
    }
    next_key(out, "suffixes");
    out += '[';
    for (size_t k = 0; k < s.suffixes.size(); ++k) {
        const solread::Suffix& x = s.suffixes[k];
        out += k ? ",\n  {" : "\n  {";
        put_key(out, "name");
        put_string(out, x.name.c_str());
        next_key(out, "kind");
        put_int(out, x.kind);
        next_key(out, "items");
        put_string(out, item_name(x.kind));
        next_key(out, "real");
        out += (x.kind & 4) ? "true" : "false";
        if (x.has_table) {
            next_key(out, "table");
            put_string(out, x.table.c_str());
        }
        next_key(out, "values");
        out += '{';
        for (size_t j = 0; j < x.index.size(); ++j) {
            if (j) out += ", ";
            put_key(out, std::to_string(x.index[j]).c_str());
            if (x.kind & 4)
                put_number(out, x.rvalue[j]);
            else
                put_int(out, x.ivalue[j]);
        }
        out += "}}";
    }
    out += "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    const char* nl = nullptr;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (std::strcmp(argv[i], "--nl") == 0 && i + 1 < argc)
            nl = argv[++i];
        else if (argv[i][0] == '-' || file)
            return usage();
        else
            file = argv[i];
    }
    if (!file) return usage();
    solread::Sizes sizes;
    if (nl && !model_sizes(nl, sizes)) return 1;
    solread::Solution sol;
    std::string err = solread::read_sol_file(file, sol, nl ? &sizes : nullptr);
    if (!err.empty()) {
        std::fprintf(stderr, "solread: %s\n", err.c_str());
        return 1;
    }
    std::string out;
    if (json)
        json_out(sol, out);
    else
        text_out(sol, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
