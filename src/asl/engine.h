// The engine's inside: what the reader builds and the evaluator consumes.
#ifndef NARVEL_ENGINE_H
#define NARVEL_ENGINE_H

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asl.h"
#include "big_alloc.h"
#include "opcodes.h"

namespace narvel {

// One node of an expression tree: a file operator, a call of an imported
// function (op::call, Node::index its F declaration) or a leaf (op::num,
// op::var, op::str; see opcodes.h). Nodes live in Model::nodes; the
// children of a node are Model::kids[first .. first + nargs), in file order.
// Piecewise-linear (op::plterm): 2p children, the 2p-1 constants s1 b1 ...
// sp (op::num nodes) followed by the argument (an op::var node).
// A number keeps its value's bits in first and index (number(), value()):
// 16 bytes a node, where the reader writes one per item of the file.
struct Node {
    int32_t op;
    int32_t nargs;
    int32_t first;
    int32_t index;

    static Node number(double v) {
        const uint64_t b = std::bit_cast<uint64_t>(v);
        return Node{op::num, 0, int32_t(uint32_t(b)), int32_t(uint32_t(b >> 32))};
    }
    double value() const { return std::bit_cast<double>(uint64_t(uint32_t(first)) | uint64_t(uint32_t(index)) << 32); }
};
static_assert(sizeof(Node) == 16);

struct LinTerm {
    int32_t var;
    double coef;
};

struct DefinedVar {
    int32_t root = -1;          // expression node, -1 until its V segment is read
    std::vector<LinTerm> lin;   // the V segment's linear terms
    int32_t pos = 0;            // the V segment's third field (0 shared, else single use)
};

struct Suffix {
    std::string name;
    int kind = 0;  // bits as in the file: 0 var, 1 con, 2 obj, 3 problem; +4 real
    std::vector<int32_t> index;
    std::vector<double> rvalue;  // kind & 4
    std::vector<int32_t> ivalue;  // otherwise
};

struct FuncDecl {
    std::string name;
    int type = 0;
    int nargs = 0;
    int32_t impl = -1;  // the library function that provides it (FuncLibs::funcs), -1: none
};

struct Model {
    std::vector<Node, UninitAlloc<Node>> nodes;
    std::vector<int32_t, UninitAlloc<int32_t>> kids;
    std::vector<std::string> strings;

    std::vector<int32_t> con_root;   // n_con; -1 when the file has no C segment
    std::vector<int32_t> obj_root;   // n_obj
    std::vector<int32_t> lcon_root;  // n_lcon
    std::vector<DefinedVar> defvars;  // v-index n_var + k is defvars[k]
    bool defvar_reads_defvar = false;  // some V segment's expression reads a defined variable
    std::vector<std::vector<LinTerm>> con_lin;  // J segments, file order
    std::vector<std::vector<LinTerm>> obj_lin;  // G segments, file order
    std::vector<double> obj_const;  // value when the O expression is one number, else 0

    std::vector<FuncDecl> funcs;
    std::vector<Suffix> suffixes;
};

struct EvalState;                  // defined by the evaluator
void destroy_eval_state(EvalState*);

struct EvalStateDeleter {
    void operator()(EvalState* s) const { destroy_eval_state(s); }
};

// Tables built at the first request: names.cpp, suffixes.cpp.
struct NameTable;
struct SuffixTable;
struct NameTableDeleter {
    void operator()(NameTable* t) const;
};
// The function libraries of the problem (funcs.h), loaded at the first F segment.
struct FuncLibs;
struct FuncLibsDeleter {
    void operator()(FuncLibs* f) const;
};
struct SuffixTableDeleter {
    void operator()(SuffixTable* t) const;
};

struct Engine {
    Model model;
    std::string errmsg;
    std::vector<void*> blocks;  // M1alloc
    std::unique_ptr<EvalState, EvalStateDeleter> eval;
    bool read_done = false;
    std::unique_ptr<NameTable, NameTableDeleter> names;
    std::unique_ptr<SuffixTable, SuffixTableDeleter> suffix_table;
    std::unique_ptr<FuncLibs, FuncLibsDeleter> funcs;
};

}  // namespace narvel

#endif
