// nldump MODEL[.nl] [--x FILE] [--y FILE]: the loaded problem as one JSON object.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "asl.h"
#include "dump_eval.h"
#include "engine.h"
#include "json_doc.h"

namespace {

// Loads a model through the ASL interface and prints it as one JSON object on standard output.
// main() reads the options and loads the problem, then fills a single document in two steps:
// dump() adds what the loader stored, dump_eval() what has to be computed. The text is written
// only when both are done, and messages go to standard error, apart from the JSON. Once the model
// is loaded, the exit status is the one dump_eval() returns.
int usage() {
    std::fputs("usage: nldump MODEL[.nl] [--x FILE] [--y FILE]\n", stderr);
    return 1;
}

// The names of the items.
template <class Items>
narvel::json::Doc names(const Items& items) {
    narvel::json::Doc d = narvel::json::Doc::array();
    for (const auto& it : items) d.push_back(it.name);
    return d;
}

// Needs a problem that pfgh_read() has loaded, since it walks the bounds, the expression nodes and
// the constraint gradient lists.
void dump(ASL* asl, narvel::json::Doc& doc) {
    using namespace narvel::json;
    const size_t nv = static_cast<size_t>(asl->n_var), nc = static_cast<size_t>(asl->n_con);
    // This reference, like sense and js below, is finished with before doc gains another key, so
    // it doesn't matter whether adding one moves the members.
    Doc& sizes = doc["sizes"];
    for (const auto& [name, value] : {std::pair{"nbv", asl->nbv},     {"niv", asl->niv},     {"nlc", asl->nlc},
                                      {"n_eqn", asl->n_eqn},           {"n_cc", asl->n_cc},   {"nlcc", asl->nlcc},
                                      {"nlnc", asl->nlnc},             {"nlo", asl->nlo},     {"nlvb", asl->nlvb},
                                      {"nlvc", asl->nlvc},             {"nlvo", asl->nlvo},   {"nlvbi", asl->nlvbi},
                                      {"nlvci", asl->nlvci},           {"nlvoi", asl->nlvoi}, {"nwv", asl->nwv},
                                      {"nzc", asl->nzc},               {"nzo", asl->nzo},     {"n_var", asl->n_var},
                                      {"n_con", asl->n_con},           {"n_obj", asl->n_obj}, {"n_lcon", asl->n_lcon},
                                      {"n_prob", asl->n_prob},         {"lnc", asl->lnc}})
        sizes[name] = value;
    doc["x0"] = numbers(asl->X0, nv);
    // Lower and upper bounds are taken from two separate arrays, here and for the constraints, not
    // as interleaved pairs.
    doc["bl"] = numbers(asl->LUv, nv);
    doc["bu"] = numbers(asl->Uvx, nv);
    doc["v0"] = numbers(asl->pi0, nc);
    doc["cl"] = numbers(asl->LUrhs, nc);
    doc["cu"] = numbers(asl->Urhsx, nc);
    doc["cvar"] = asl->n_cc > 0 && asl->cvar ? integers(asl->cvar, nc) : Doc::array();
    Doc& sense = doc["obj_sense"] = Doc::array();
    for (int i = 0; i < asl->n_obj; ++i) sense.push_back(asl->objtype[i] ? "max" : "min");
    // The file opcodes that occur in any expression (defined variables and
    // logical constraints included), the imported functions declared and the
    // suffixes given.
    std::vector<int> ops;
    {
        // One flag for each opcode removes duplicates and sorts in a single pass: nodes with file
        // opcodes 5, 2, 5 give 2, 5. The is_file_operator() test keeps other node codes from being
        // used as an index.
        std::vector<char> seen(narvel::op::kFileEnd, 0);
        for (const narvel::Node& nd : asl->engine->model.nodes)
            if (narvel::is_file_operator(nd.op)) seen[static_cast<size_t>(nd.op)] = 1;
        for (size_t k = 0; k < seen.size(); ++k)
            if (seen[k]) ops.push_back(static_cast<int>(k));
    }
    doc["operators"] = integers(ops.data(), ops.size());
    doc["funcs"] = names(asl->engine->model.funcs);
    doc["suffixes"] = names(asl->engine->model.suffixes);
    std::vector<int> row(static_cast<size_t>(asl->nzc)), col(static_cast<size_t>(asl->nzc));
    for (int i = 0; i < asl->n_con; ++i)
        for (cgrad* g = asl->Cgrad[i]; g; g = g->next) {
            // goff is the entry's place in the Jacobian value array, so row and col line up with
            // the values in the eval section whatever order the lists are walked in. An entry of
            // constraint 1 with goff 4 sets row[4] to 1.
            row[static_cast<size_t>(g->goff)] = i;
            col[static_cast<size_t>(g->goff)] = g->varno;
        }
    Doc& js = doc["jacobian_structure"];
    js["row"] = integers(row.data(), row.size());
    js["col"] = integers(col.data(), col.size());
}

}  // namespace

int main(int argc, char** argv) {
    const char* model = nullptr;
    DumpEvalOptions opt;
    for (int i = 1; i < argc; ++i) {
        // An option given last, without its file, fails the i + 1 test, falls through to the "--"
        // case and ends in the usage message.
        if (!std::strcmp(argv[i], "--x") && i + 1 < argc)
            opt.x_file = argv[++i];
        else if (!std::strcmp(argv[i], "--y") && i + 1 < argc)
            opt.y_file = argv[++i];
        else if (argv[i][0] == '-' && argv[i][1] == '-')
            return usage();
        else if (!model)
            model = argv[i];
        else
            return usage();
    }
    if (!model) return usage();

    ASL* asl = ASL_alloc(ASL_read_pfgh);
    if (!asl) {
        std::fputs("nldump: out of memory\n", stderr);
        return 1;
    }
    // Makes jac0dim() return null for a file it can't open instead of ending the process, so the
    // error is reported below.
    asl->return_nofile = 1;
    FILE* nl = jac0dim(asl, model, static_cast<ftnlen>(std::strlen(model)));
    if (!nl || pfgh_read(asl, nl, ASL_findgroups) != 0) {
        std::fprintf(stderr, "nldump: %s\n", asl->errmsg);
        ASL_free(&asl);
        return 1;
    }
    narvel::json::Doc doc;
    std::string err;
    dump(asl, doc);
    // The status is kept, not acted on at once, because the document is printed even when the
    // evaluation fails.
    const int rc = dump_eval(asl, opt, doc["eval"], err);
    const std::string out = narvel::json::text(std::move(doc));
    std::fwrite(out.data(), 1, out.size(), stdout);
    // err is filled only when an --x or --y file can't be used; a failed evaluation is reported
    // inside the JSON instead.
    if (!err.empty()) std::fprintf(stderr, "nldump: %s\n", err.c_str());
    ASL_free(&asl);
    return rc;
}
