// nldump MODEL[.nl] [--x FILE] [--y FILE]: the loaded problem as one JSON object.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asl.h"
#include "dump_eval.h"
#include "engine.h"
#include "json_out.h"

namespace {

int usage() {
    std::fputs("usage: nldump MODEL[.nl] [--x FILE] [--y FILE]\n", stderr);
    return 1;
}

// "key": [the names of the items],
template <class Items>
void put_names(std::string& out, const char* key, const Items& items) {
    narvel::json::put_key(out, key);
    out += '[';
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        narvel::json::put_string(out, items[k].name.c_str());
    }
    out += "],\n";
}

void dump(ASL* asl, std::string& out) {
    using namespace narvel::json;
    struct Count {
        const char* name;
        int value;
    };
    const Count sizes[] = {
        {"nbv", asl->nbv},     {"niv", asl->niv},     {"nlc", asl->nlc},     {"n_eqn", asl->n_eqn},
        {"n_cc", asl->n_cc},   {"nlcc", asl->nlcc},   {"nlnc", asl->nlnc},   {"nlo", asl->nlo},
        {"nlvb", asl->nlvb},   {"nlvc", asl->nlvc},   {"nlvo", asl->nlvo},   {"nlvbi", asl->nlvbi},
        {"nlvci", asl->nlvci}, {"nlvoi", asl->nlvoi}, {"nwv", asl->nwv},     {"nzc", asl->nzc},
        {"nzo", asl->nzo},     {"n_var", asl->n_var}, {"n_con", asl->n_con}, {"n_obj", asl->n_obj},
        {"n_lcon", asl->n_lcon}, {"n_prob", asl->n_prob}, {"lnc", asl->lnc},
    };
    size_t nv = static_cast<size_t>(asl->n_var), nc = static_cast<size_t>(asl->n_con);
    out += "{\n";
    put_key(out, "sizes");
    out += '{';
    bool first = true;
    for (const Count& c : sizes) {
        if (!first) out += ", ";
        first = false;
        put_key(out, c.name);
        put_int(out, c.value);
    }
    out += "},\n";
    const struct {
        const char* name;
        const real* a;
        size_t n;
    } arrays[] = {{"x0", asl->X0, nv},    {"bl", asl->LUv, nv},   {"bu", asl->Uvx, nv},
                  {"v0", asl->pi0, nc},   {"cl", asl->LUrhs, nc}, {"cu", asl->Urhsx, nc}};
    for (const auto& a : arrays) {
        put_key(out, a.name);
        put_real_array(out, a.a, a.n);
        out += ",\n";
    }
    put_key(out, "cvar");
    if (asl->n_cc > 0 && asl->cvar)
        put_int_array(out, asl->cvar, nc);
    else
        out += "[]";
    out += ",\n";
    put_key(out, "obj_sense");
    out += '[';
    for (int i = 0; i < asl->n_obj; ++i) {
        if (i) out += ',';
        out += asl->objtype[i] ? "\"max\"" : "\"min\"";
    }
    out += "],\n";
    // The file opcodes that occur in any expression (defined variables and
    // logical constraints included), the imported functions declared and the
    // suffixes given.
    std::vector<int> ops;
    {
        std::vector<char> seen(narvel::op::kFileEnd, 0);
        for (const narvel::Node& nd : asl->engine->model.nodes)
            if (narvel::is_file_operator(nd.op)) seen[static_cast<size_t>(nd.op)] = 1;
        for (size_t k = 0; k < seen.size(); ++k)
            if (seen[k]) ops.push_back(static_cast<int>(k));
    }
    put_key(out, "operators");
    put_int_array(out, ops.data(), ops.size());
    out += ",\n";
    put_names(out, "funcs", asl->engine->model.funcs);
    put_names(out, "suffixes", asl->engine->model.suffixes);
    std::vector<int> row(static_cast<size_t>(asl->nzc)), col(static_cast<size_t>(asl->nzc));
    for (int i = 0; i < asl->n_con; ++i)
        for (cgrad* g = asl->Cgrad[i]; g; g = g->next) {
            row[static_cast<size_t>(g->goff)] = i;
            col[static_cast<size_t>(g->goff)] = g->varno;
        }
    put_key(out, "jacobian_structure");
    out += "{\"row\": ";
    put_int_array(out, row.data(), row.size());
    out += ", \"col\": ";
    put_int_array(out, col.data(), col.size());
    out += "},\n";
}

}  // namespace

int main(int argc, char** argv) {
    const char* model = nullptr;
    DumpEvalOptions opt;
    for (int i = 1; i < argc; ++i) {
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
    asl->return_nofile = 1;
    FILE* nl = jac0dim(asl, model, static_cast<ftnlen>(std::strlen(model)));
    if (!nl || pfgh_read(asl, nl, ASL_findgroups) != 0) {
        std::fprintf(stderr, "nldump: %s\n", asl->errmsg);
        ASL_free(&asl);
        return 1;
    }
    std::string out, err;
    dump(asl, out);
    int rc = dump_eval(asl, opt, out, err);
    out += "\n}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!err.empty()) std::fprintf(stderr, "nldump: %s\n", err.c_str());
    ASL_free(&asl);
    return rc;
}
