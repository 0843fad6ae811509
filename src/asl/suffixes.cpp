// suf_get, suf_count, suf_name: the file's suffixes by name and item kind.
//
// The S segments the reader kept are grouped by name and item kind at the
// first request; a suffix's dense values are made only when it is asked for,
// so that listing costs nothing per item and a file of many suffixes on many
// items never makes them all at once.
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine.h"

namespace narvel {

namespace {

struct SuffixGroup {
    size_t segment = 0;  // into Model::suffixes: the last one of this name and item kind
    std::vector<int> ivalues;
    std::vector<real> rvalues;
    bool made = false;
    SufDesc desc{};
};

}  // namespace

struct SuffixTable {
    const char* read_for = nullptr;  // asl->filename the suffixes belong to
    std::vector<SuffixGroup> groups;
    std::vector<size_t> by_kind[4];  // groups in order of first appearance
};

void SuffixTableDeleter::operator()(SuffixTable* t) const { delete t; }

namespace {

int items_of(const ASL* asl, int kind) {
    switch (kind) {
    case ASL_Sufkind_var: return asl->n_var;
    case ASL_Sufkind_con: return asl->n_con + asl->n_lcon;
    case ASL_Sufkind_obj: return asl->n_obj;
    default: return 1;
    }
}

// A name given twice for the same item kind: the later segment replaces the
// earlier one, values and type, as the ASL reads it.
void group(SuffixTable& t, const ASL* asl, const Model& m) {
    std::unordered_map<std::string_view, size_t> seen[4];
    for (size_t s = 0; s < m.suffixes.size(); ++s) {
        const Suffix& x = m.suffixes[s];
        int kind = x.kind & ASL_Sufkind_mask;
        auto [at, fresh] = seen[kind].try_emplace(x.name, t.groups.size());
        if (fresh) {
            t.groups.emplace_back();
            t.by_kind[kind].push_back(at->second);
        }
        SuffixGroup& g = t.groups[at->second];
        g.segment = s;
        g.desc.sufname = x.name.c_str();  // the model is not changed after the read
        g.desc.kind = x.kind & (ASL_Sufkind_mask | ASL_Sufkind_real);
        g.desc.n = items_of(asl, kind);
    }
}

void make_values(SuffixGroup& g, const Model& m) {
    const Suffix& x = m.suffixes[g.segment];
    const size_t n = size_t(g.desc.n);  // the reader checked every index against it
    if (g.desc.kind & ASL_Sufkind_real) {
        g.rvalues.assign(n, 0.0);
        for (size_t j = 0; j < x.index.size(); ++j) g.rvalues[size_t(x.index[j])] = x.rvalue[j];
        g.desc.u.r = g.rvalues.data();
    } else {
        g.ivalues.assign(n, 0);
        for (size_t j = 0; j < x.index.size(); ++j) g.ivalues[size_t(x.index[j])] = x.ivalue[j];
        g.desc.u.i = g.ivalues.data();
    }
    g.made = true;
}

// The grouped suffixes of the problem read, or null.
SuffixTable* table(ASL* asl) noexcept {
    if (!asl || !asl->engine || !asl->engine->read_done || !asl->filename) return nullptr;
    Engine& e = *asl->engine;
    if (e.suffix_table && e.suffix_table->read_for == asl->filename) return e.suffix_table.get();
    e.suffix_table.reset();
    try {
        e.suffix_table.reset(new SuffixTable());
        e.suffix_table->read_for = asl->filename;
        group(*e.suffix_table, asl, e.model);
    } catch (const std::bad_alloc&) {
        e.suffix_table.reset();
    }
    return e.suffix_table.get();
}

}  // namespace
}  // namespace narvel

const SufDesc* suf_get(ASL* asl, const char* name, int kind) {
    narvel::SuffixTable* t = narvel::table(asl);
    if (!t || !name) return nullptr;
    for (size_t g : t->by_kind[kind & ASL_Sufkind_mask]) {
        narvel::SuffixGroup& s = t->groups[g];
        if (std::strcmp(s.desc.sufname, name) != 0) continue;
        if (!s.made) {
            try {
                narvel::make_values(s, asl->engine->model);
            } catch (const std::bad_alloc&) {
                s.ivalues = {};
                s.rvalues = {};
                return nullptr;
            }
        }
        return &s.desc;
    }
    return nullptr;
}

int suf_count(ASL* asl, int kind) {
    narvel::SuffixTable* t = narvel::table(asl);
    return t ? int(t->by_kind[kind & ASL_Sufkind_mask].size()) : 0;
}

const char* suf_name(ASL* asl, int kind, int k) {
    narvel::SuffixTable* t = narvel::table(asl);
    if (!t) return nullptr;
    const auto& list = t->by_kind[kind & ASL_Sufkind_mask];
    if (k < 0 || size_t(k) >= list.size()) return nullptr;
    return t->groups[list[size_t(k)]].desc.sufname;
}
