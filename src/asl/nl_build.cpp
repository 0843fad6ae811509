// The record's structures from what the segments read (see nl_build.h).
#include "nl_build.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "nl_read_error.h"

namespace narvel::nlread {
namespace {

template <class T>
T* alloc(ASL* asl, size_t n) {
    void* p = M1alloc(asl, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}

// Like alloc, for arrays whose every element is written before use: the
// block is not cleared (it is released with the record, as M1alloc's are).
template <class T>
T* alloc_unset(ASL* asl, size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    try {
        asl->engine->blocks.push_back(p);
    } catch (...) {
        std::free(p);
        throw;
    }
    return static_cast<T*>(p);
}

bool by_var(const LinTerm& a, const LinTerm& b) { return a.var < b.var; }

[[noreturn]] void fail_at(int place, long at, const std::string& what) { throw ReadError{place, at, what}; }

}  // namespace

void RecordBuilder::setup(size_t node_guess) {
    const size_t nv = size_t(asl_->n_var), nc = size_t(asl_->n_con), no = size_t(asl_->n_obj);
    const size_t ncom = size_t(asl_->comb + asl_->comc + asl_->como + asl_->comc1 + asl_->como1);
    m_ = Model();
    m_.con_root.assign(nc, -1);
    m_.obj_root.assign(no, -1);
    m_.lcon_root.assign(size_t(asl_->n_lcon), -1);
    m_.defvars.resize(ncom);
    m_.con_lin.resize(nc);
    m_.obj_lin.resize(no);
    m_.obj_const.assign(no, 0.0);
    m_.funcs.resize(size_t(asl_->nfunc));
    // Room for as many nodes as most files can hold (binary 's' constants
    // are shorter: the arrays grow then); resize() leaves them unset.
    m_.nodes.resize(node_guess);
    m_.kids.resize(node_guess);

    // M1alloc clears what it gives; the caller's arrays are cleared here.
    auto arr = [&](real*& a, size_t n) {
        if (!a)
            a = alloc<real>(asl_, n);
        else
            std::fill(a, a + n, 0.0);
    };
    arr(asl_->X0, nv);
    arr(asl_->LUv, nv);
    arr(asl_->Uvx, nv);
    arr(asl_->pi0, nc);
    arr(asl_->LUrhs, nc);
    arr(asl_->Urhsx, nc);
    auto flags = [&](char*& a, size_t n) {
        if (!a)
            a = alloc<char>(asl_, n);
        else
            std::fill(a, a + n, char(0));
    };
    flags(asl_->havex0, nv);
    flags(asl_->havepi0, nc);
    asl_->objtype = alloc<int>(asl_, no);
    asl_->cvar = asl_->n_cc > 0 ? alloc<int>(asl_, nc) : nullptr;
    asl_->Cgrad = nullptr;
    asl_->Ograd = nullptr;
    asl_->A_colstarts = nullptr;
    colstarts_ = alloc<int>(asl_, nv + 1);
}

void RecordBuilder::finish(const BodyTally& t, size_t nn, size_t nk) {
    m_.nodes.resize(nn);
    m_.kids.resize(nk);
    check(t);
    build_jacobian(t);
    build_ograd(t);
    fold_complementarity_constants();
}

// What only the whole file can show: required segments, and the header's
// counts against the body.
void RecordBuilder::check(const BodyTally& t) const {
    const int32_t n_var = asl_->n_var;
    if (!t.seen_b) fail_at(ASL_place_end, 0, "no b segment (variable bounds)");
    if (asl_->n_con > 0 && !t.seen_r) fail_at(ASL_place_end, 0, "no r segment (constraint bounds)");
    for (size_t k = 0; k < m_.defvars.size(); ++k)
        if (m_.defvars[k].root < 0)
            fail_at(ASL_place_end, 0, "defined variable " + std::to_string(n_var + int32_t(k)) + " has no V segment");
    if (t.nzc != asl_->nzc)
        fail_at(ASL_place_header, 8, "nzc = " + std::to_string(asl_->nzc) + ", but the J segments hold " +
                                         std::to_string(t.nzc) + " entries");
    if (t.ncc != asl_->n_cc)
        fail_at(ASL_place_header, 3, "the header declares " + std::to_string(asl_->n_cc) +
                                         " complementarity conditions, the r segment has " + std::to_string(t.ncc));
    if (t.nlcc != asl_->nlcc)
        fail_at(ASL_place_header, 3, "the header declares " + std::to_string(asl_->nlcc) +
                                         " nonlinear complementarity conditions, the r segment has " +
                                         std::to_string(t.nlcc));
}

namespace {

// The record's gradient lists of rows (cgrad or ograd nodes) from the
// segments' lists, each in increasing variable order, in one pool of
// entries; with_goff(node, var) sets what a cgrad adds (its goff).
template <class G, class Goff>
G** gradient_lists(ASL* asl, const std::vector<std::vector<LinTerm>>& rows, long long entries, bool unsorted, Goff with_goff) {
    G** heads = alloc<G*>(asl, rows.empty() ? 1 : rows.size());
    G* p = alloc_unset<G>(asl, entries > 0 ? size_t(entries) : 1);
    std::vector<LinTerm> tmp;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<LinTerm>* row = &rows[i];
        if (unsorted && !std::is_sorted(row->begin(), row->end(), by_var)) {
            tmp = *row;
            std::sort(tmp.begin(), tmp.end(), by_var);
            row = &tmp;
        }
        G** tail = &heads[i];
        for (const LinTerm& lt : *row) {
            p->coef = lt.coef;
            p->varno = lt.var;
            with_goff(*p, lt.var);
            p->next = nullptr;
            *tail = p;
            tail = &p->next;
            ++p;
        }
    }
    return heads;
}

}  // namespace

// Column starts and the Cgrad lists, with goff in column-major order.
void RecordBuilder::build_jacobian(const BodyTally& t) {
    const size_t nv = size_t(asl_->n_var);
    int* cs = colstarts_;
    for (size_t j = 0; j < nv; ++j) cs[j + 1] += cs[j];
    // A k segment that disagrees with the J segments is not trusted
    // (the J segments are the structure); its form was checked on reading.
    asl_->A_colstarts = cs;
    std::vector<int> next(cs, cs + nv);
    asl_->Cgrad = gradient_lists<cgrad>(asl_, m_.con_lin, t.nzc, t.unsorted_rows,
                                        [&next](cgrad& g, int32_t var) { g.goff = next[size_t(var)]++; });
}

void RecordBuilder::build_ograd(const BodyTally& t) {
    asl_->Ograd = gradient_lists<ograd>(asl_, m_.obj_lin, t.nzo, t.unsorted_obj, [](ograd&, int32_t) {});
}

// A linear complementarity constraint whose C expression is a constant
// t: t moves into the (finite) bounds and the expression becomes 0.
void RecordBuilder::fold_complementarity_constants() {
    if (!asl_->cvar) return;
    for (int32_t i = asl_->nlc; i < asl_->n_con; ++i) {
        const int32_t r = m_.con_root[size_t(i)];
        if (!asl_->cvar[i] || r < 0) continue;
        Node& nd = m_.nodes[size_t(r)];
        if (nd.op != op::num || nd.value() == 0) continue;
        const double t = nd.value();
        if (std::isfinite(asl_->LUrhs[i])) asl_->LUrhs[i] -= t;
        if (std::isfinite(asl_->Urhsx[i])) asl_->Urhsx[i] -= t;
        nd = Node::number(0);
    }
}

}  // namespace narvel::nlread
