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
#include "json_doc.h"
#include "sol_reader.h"

namespace {

using namespace narvel::json;

// Reads one solution file and prints everything found in it, as lines of text or as a JSON object.
// main first takes the model's sizes through model_sizes if a model is named, then has the reader
// fill a Solution, and hands that to text_out or json_doc. The output is collected in one string
// and written at the end, so a file that fails to read prints nothing on stdout. Optional parts
// appear only when their has_ flag is set.
int usage() {
    std::fputs("usage: solread [--json] [--nl MODEL] FILE.sol\n", stderr);
    return 2;
}

// Shortest round-trip form; non-finite values as the JSON writer spells them.
void put_number(std::string& out, double v) {
    // to_chars would write "inf" or "nan", so these values go through the JSON library's helpers,
    // which keeps both output forms alike.
    if (!std::isfinite(v)) {
        out += dump(number(v));
        return;
    }
    // The shortest form of a double takes at most 24 characters, so the buffer is large enough.
    char b[32];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// A string in JSON's quotes.
void put_string(std::string& out, const std::string& s) { out += dump(Doc(s)); }

// The low two bits of a suffix kind choose the item and the mask keeps the index in 0..3: kind 5
// is 4 + 1, a constraint suffix with real values.
const char* item_name(int kind) {
    static const char* const names[] = {"variable", "constraint", "objective", "problem"};
    return names[kind & 3];
}

bool model_sizes(const char* stub, solread::Sizes& sizes) {
    ASL* asl = ASL_alloc(ASL_read_fg);
    if (!asl) return false;
    // Makes jac0dim return null for a missing file instead of ending the program, so the error can
    // be reported here.
    asl->return_nofile = 1;
    FILE* f = jac0dim(asl, stub, static_cast<ftnlen>(std::strlen(stub)));
    if (f) {
        // jac0dim has already read the header with the sizes, so the rest of the model is not
        // needed.
        std::fclose(f);
        sizes.n_con = asl->n_con;
        sizes.n_var = asl->n_var;
    } else {
        std::fprintf(stderr, "solread: %s\n", asl->errmsg ? asl->errmsg : "cannot read the model");
    }
    // Comes after the last use of asl, including the error text read through it.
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
    // Quoting escapes the line breaks of a message of several lines, which keeps it on one output
    // line.
    put_string(out, s.message);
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
            // Bit 4 of the kind tells which of the two value arrays runs parallel to index; the
            // reader fills only that one.
            if (x.kind & 4)
                put_number(out, x.rvalue[j]);
            else
                out += std::to_string(x.ivalue[j]);
        }
        out += '\n';
        if (x.has_table) {
            out += "table ";
            put_string(out, x.table);
            out += '\n';
        }
    }
}

Doc json_doc(const solread::Solution& s) {
    Doc d;
    d["form"] = s.binary ? "binary" : "text";
    d["swapped"] = s.swapped;
    d["message"] = s.message;
    if (s.has_options) d["options"] = integers(s.options.data(), s.options.size());
    if (s.has_vbtol) d["vbtol"] = number(s.vbtol);
    d["n_con"] = s.n_con;
    d["n_var"] = s.n_var;
    d["y"] = numbers(s.y.data(), s.y.size());
    d["x"] = numbers(s.x.data(), s.x.size());
    if (s.has_objno) d["objno"] = s.objno;
    if (s.has_solve_result) d["solve_result_num"] = s.solve_result_num;
    // Set even when there are no suffixes, so the key is present in the object either way.
    Doc& sufs = d["suffixes"] = Doc::array();
    for (const solread::Suffix& x : s.suffixes) {
        Doc e;
        e["name"] = x.name;
        // The whole number is kept, so the inout bit (8), which has no key of its own, can still
        // be read from it.
        e["kind"] = x.kind;
        e["items"] = item_name(x.kind);
        e["real"] = (x.kind & 4) != 0;
        if (x.has_table) e["table"] = x.table;
        Doc& values = e["values"] = Doc::object();
        for (size_t j = 0; j < x.index.size(); ++j)
            values[std::to_string(x.index[j])] = (x.kind & 4) ? number(x.rvalue[j]) : Doc(x.ivalue[j]);
        sufs.push_back(std::move(e));
    }
    return d;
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
    // A null sizes pointer tells the reader that no model was given; an empty result means
    // success.
    std::string err = solread::read_sol_file(file, sol, nl ? &sizes : nullptr);
    if (!err.empty()) {
        std::fprintf(stderr, "solread: %s\n", err.c_str());
        return 1;
    }
    std::string out;
    if (json)
        out = dump(json_doc(sol)) + "\n";
    else
        text_out(sol, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
