// compile(): the reader's model into the evaluator's state, in named steps.
#include <algorithm>
#include <span>

#include "eval.h"
#include "eval_compile.h"
#include "eval_partials.h"
#include "funcs.h"

namespace narvel {
namespace {

// The problem's sizes and the first entry slot, after the point and room
// for one constant per number node (close_constant_gap trims it), the
// sums long enough to be shared (find_shared_sums) and the counts the
// emitter reserves by; false when the model lacks an expression list.
bool bind_problem(EvalState& s, const ASL* asl, std::vector<int32_t>& long_sums, NodeCounts& counts) {
    Tape& t = s.tape;
    const Model& m = asl->engine->model;
    t.m = &m;
    t.cgrad_id = asl->Cgrad;
    t.n_var = asl->n_var;
    t.n_con = asl->n_con;
    t.n_obj = asl->n_obj;
    t.ncom = t.file_ncom = static_cast<int32_t>(m.defvars.size());
    if (int32_t(m.con_root.size()) < t.n_con || int32_t(m.obj_root.size()) < t.n_obj) return false;
    counts = count_nodes(m, long_sums);
    t.E0 = t.n_var + static_cast<int32_t>(counts.numbers);
    t.a0.assign(1, 0);
    return true;
}

// Direct defined-variable references of defined variable k's tree (a
// repeated sum in it is one).
void tree_refs(const Tape& t, const SharedSums& shared, int32_t k, std::vector<int32_t>& out, std::vector<int32_t>& work) {
    const Model& m = *t.m;
    const int32_t root = t.dv_root(k), self = t.shared_node(k);
    out.clear();
    if (root < 0) return;
    work.clear();
    work.push_back(root);
    while (!work.empty()) {
        int32_t v = work.back();
        work.pop_back();
        const Node& nd = m.nodes[size_t(v)];
        if (nd.op == op::var) {
            if (nd.index >= t.n_var) out.push_back(nd.index - t.n_var);
        } else if (const int32_t j = shared.dv(m, v, self); j >= 0) {
            out.push_back(j);
        } else if (nd.op != op::num && nd.op != op::str) {
            for (int32_t k = 0; k < nd.nargs; ++k) work.push_back(m.kids[size_t(nd.first + k)]);
        }
    }
}

// Defined variables in dependency order (rank, by_rank); false on a cycle,
// which the reader rules out.
bool order_defined_variables(Tape& t, const SharedSums& shared) {
    const int32_t ncom = t.ncom;
    if (!t.m->defvar_reads_defvar && ncom == t.file_ncom) {  // none reads another: index order
        t.by_rank.resize(size_t(ncom));
        for (int32_t k = 0; k < ncom; ++k) t.by_rank[size_t(k)] = k;
        t.rank = t.by_rank;
        return true;
    }
    // Each defined variable's direct references, once each: refs[rb[k] .. rb[k + 1]).
    std::vector<int32_t> rb(size_t(ncom) + 1, 0), refs, work, tmp;
    for (int32_t k = 0; k < ncom; ++k) {
        tree_refs(t, shared, k, tmp, work);
        std::sort(tmp.begin(), tmp.end());
        refs.insert(refs.end(), tmp.begin(), std::unique(tmp.begin(), tmp.end()));
        rb[size_t(k) + 1] = int32_t(refs.size());
    }
    auto refs_of = [&](int32_t k) { return std::span<const int32_t>(refs.data() + rb[size_t(k)], refs.data() + rb[size_t(k) + 1]); };
    std::vector<int32_t> indeg(size_t(ncom), 0), users_start(size_t(ncom) + 1, 0), users;
    for (int32_t k = 0; k < ncom; ++k)
        for (int32_t j : refs_of(k)) ++users_start[size_t(j) + 1];
    for (int32_t k = 0; k < ncom; ++k) users_start[size_t(k) + 1] += users_start[size_t(k)];
    users.resize(size_t(users_start[size_t(ncom)]));
    std::vector<int32_t> fill(users_start.begin(), users_start.end() - 1);
    for (int32_t k = 0; k < ncom; ++k) {
        indeg[size_t(k)] = rb[size_t(k) + 1] - rb[size_t(k)];
        for (int32_t j : refs_of(k)) users[size_t(fill[size_t(j)]++)] = k;
    }
    t.by_rank.clear();
    for (int32_t k = 0; k < ncom; ++k)
        if (indeg[size_t(k)] == 0) t.by_rank.push_back(k);
    for (size_t q = 0; q < t.by_rank.size(); ++q) {
        const int32_t j = t.by_rank[q];
        for (int32_t u = users_start[size_t(j)]; u < users_start[size_t(j) + 1]; ++u)
            if (--indeg[size_t(users[size_t(u)])] == 0) t.by_rank.push_back(users[size_t(u)]);
    }
    if (int32_t(t.by_rank.size()) != ncom) return false;
    t.rank.assign(size_t(ncom), 0);
    for (int32_t r = 0; r < ncom; ++r) t.rank[size_t(t.by_rank[size_t(r)])] = r;
    return true;
}

// Expression `root` onto the tape, its readings of defined variables as
// its entries' operands; one with if-then-else parts again, with op::ref
// entries for them (which are evaluated, and stamped, where they stand).
// branched: whether it has control entries.
int32_t emit_expression(TapeEmitter& em, int32_t root, bool& branched) {
    const TapeEmitter::Mark m = em.mark();
    em.keep_refs(false);
    em.branched();
    int32_t r = em.expression(root);
    branched = em.branched();
    if (branched) {
        em.rollback(m);
        em.keep_refs(true);
        r = em.expression(root);
    }
    return r;
}

// Whether an entry of operator op with operands a can have constant
// partials: a linear operator, a product with a constant operand, a
// quotient by a constant (set_constant_partials fixes that one only when
// the constant is not 0).
bool constant_partials_possible(const Tape& t, int32_t op, const int32_t* a) {
    switch (op_info(op).linear) {
    case Linear::yes: return true;
    case Linear::const_factor: return t.is_const(a[0]) || t.is_const(a[1]);
    case Linear::const_divisor: return t.is_const(a[1]);
    case Linear::no: return false;
    }
    return false;
}

// Whether slot `root`, the expression just emitted for segment g (without
// control entries), can be a defined variable's value itself: the
// segment's last entry, whose partials are not constants (the Hessian keeps
// it as a node), of an operator that reads no aux.
bool value_entry(const Tape& t, const Seg& g, int32_t root) {
    const int32_t j = root - t.E0;
    if (j < g.begin || j != int32_t(t.op.size()) - 1) return false;
    const int32_t o = t.op[size_t(j)];
    return o != op::call && o != op::ref && !constant_partials_possible(t, o, t.args.data() + t.a0[size_t(j)]);
}

// The segments: defined variables in rank order (each ends with its op::lin
// entry, or its expression's value entry when it has no linear terms), then
// constraints and objectives; false when a defined variable's linear term
// names no variable.
bool emit_segments(EvalState& s, TapeEmitter& em) {
    Tape& t = s.tape;
    const Model& m = *t.m;
    t.dv.assign(size_t(t.ncom), Seg{});
    t.dvout.assign(size_t(t.ncom), -1);
    std::vector<int32_t> a;
    std::vector<double> co;
    const std::vector<LinTerm> none;  // a repeated sum's linear terms
    for (int32_t r = 0; r < t.ncom; ++r) {
        const int32_t k = t.by_rank[size_t(r)];
        const std::vector<LinTerm>& lin = k < t.file_ncom ? m.defvars[size_t(k)].lin : none;
        Seg& g = t.dv[size_t(k)];
        g.begin = int32_t(t.op.size());
        g.ref_b = int32_t(t.refs.size());
        bool branched = false;
        em.self(t.shared_node(k));
        const int32_t root = emit_expression(em, t.dv_root(k), branched);
        em.self(-1);
        int32_t value = root;
        if (lin.empty() && !branched && value_entry(t, g, root)) {
            // The expression's last entry is the value: no copy into a slot of its own.
            t.aux[size_t(root - t.E0)] = k;
        } else {
            a.clear();
            co.clear();
            if (root >= 0) {
                a.push_back(root);
                co.push_back(1.0);
            }
            for (const LinTerm& lt : lin) {
                if (lt.var < 0 || lt.var >= t.n_var) return false;
                a.push_back(lt.var);
                co.push_back(lt.coef);
            }
            const int32_t e = em.emit(op::lin, a.data(), int32_t(a.size()), k);
            std::copy(co.begin(), co.end(), s.point.dd.begin() + t.a0[size_t(e)]);
            value = t.E0 + e;
        }
        g.end = int32_t(t.op.size());
        g.ref_e = int32_t(t.refs.size());
        g.root = value;
        t.dvout[size_t(k)] = value;
    }
    const int32_t nc = t.n_con;
    t.fn.assign(size_t(nc + t.n_obj), Seg{});
    for (int32_t f = 0; f < nc + t.n_obj; ++f) {
        Seg& g = t.fn[size_t(f)];
        g.begin = int32_t(t.op.size());
        g.ref_b = int32_t(t.refs.size());
        bool branched = false;
        g.root = emit_expression(em, f < nc ? m.con_root[size_t(f)] : m.obj_root[size_t(f - nc)], branched);
        g.end = int32_t(t.op.size());
        g.ref_e = int32_t(t.refs.size());
    }
    return true;
}

// The entries' slots follow the constants the emitter made: their room
// was one per number node of the model, but a number taken as an
// operand's coefficient in a sum makes no constant. The entries' slots move
// down over the unused ones.
void close_constant_gap(Tape& t, size_t nconst) {
    const int32_t E0 = t.n_var + int32_t(nconst), gap = t.E0 - E0;
    if (gap == 0) return;
    auto move = [&](int32_t& slot) {
        if (slot >= t.E0) slot -= gap;
    };
    for (int32_t& a : t.args) move(a);
    for (std::vector<Seg>* gs : {&t.dv, &t.fn})
        for (Seg& g : *gs) move(g.root);
    for (int32_t& o : t.dvout) move(o);
    t.E0 = E0;
}

// Values (the point X0, the constants), adjoints, and where each entry's
// second partials go (their room is made by make_second_partials_room).
void size_point_arrays(EvalState& s, const std::vector<double>& constants, const real* X0) {
    Tape& t = s.tape;
    PointState& pt = s.point;
    const size_t ne = t.op.size();
    pt.val.assign(size_t(t.E0) + ne, 0.0);
    std::copy(constants.begin(), constants.end(), pt.val.begin() + t.n_var);
    for (int32_t j = 0; j < t.n_var; ++j) pt.val[size_t(j)] = X0 ? X0[j] : 0.0;
    pt.adj.assign(pt.val.size(), 0.0);
    t.hoff.assign(ne, -1);
    int32_t nh = 0;
    for (size_t i = 0; i < ne; ++i)
        if (const int h = second_partials(t.op[i], t.a0[i + 1] - t.a0[i])) {
            t.hoff[i] = nh;
            nh += h;
        }
    t.nhh = nh;
}

// Whether derivatives reach every entry of segment g. Its entries form a
// tree below its root, the last one (each other entry is read once, by an
// entry after it), so they all are reached when every reading of an entry
// carries a derivative; most operators' operands all do. every: so do all
// operands of all its entries (then its readings of defined variables too).
bool all_active(const Tape& t, const Seg& g, bool& every) {
    const int32_t lo = t.E0 + g.begin, hi = t.E0 + g.end;
    every = false;
    if (g.root != hi - 1) return false;
    bool all = true;
    for (int32_t i = g.begin; i < g.end; ++i) {
        const int32_t o = t.op[size_t(i)];
        if (op_info(o).deriv == Deriv::all) continue;
        all = false;
        if (op_info(o).kind == Kind::control) return false;
        const int32_t b = t.a0[size_t(i)], n = t.a0[size_t(i) + 1] - b;
        const OperandRange dk = deriv_operands(o, n);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t a = t.args[size_t(b + k)];
            if ((k < dk.k0 || k >= dk.k1) && a >= lo && a < hi) return false;
        }
    }
    every = all;
    return true;
}

// Entries that derivatives reach from a segment's root, along operands
// that carry a derivative; true when they reach every entry along every
// operand (see all_active).
bool mark_active(Tape& t, const Seg& g) {
    bool every = false;
    if (g.begin < g.end && all_active(t, g, every)) {
        std::fill(t.active.begin() + g.begin, t.active.begin() + g.end, uint8_t(1));
        return every;
    }
    const int32_t lo = t.E0 + g.begin, hi = t.E0 + g.end;
    if (g.root >= lo && g.root < hi) t.active[size_t(g.root - t.E0)] = 1;
    for (int32_t i = g.end - 1; i >= g.begin; --i) {
        if (!t.active[size_t(i)]) continue;
        const int32_t b = t.a0[size_t(i)], n = t.a0[size_t(i) + 1] - b;
        const OperandRange dk = deriv_operands(t.op[size_t(i)], n);
        for (int32_t k = dk.k0; k < dk.k1; ++k) {
            const int32_t a = t.args[size_t(b + k)];
            if (a >= lo && a < hi) t.active[size_t(a - t.E0)] = 1;
        }
    }
    return false;
}

// The entry of segment g whose operand reading d's `use` is: at d.at (the
// next entry when the reading was made) or a few after, found by steps
// that double from there.
int32_t reader_entry(const int32_t* a0, const Seg& g, const DvRef& d) {
    int64_t lo = d.at, step = 1;  // a0[lo] <= use
    while (step <= g.end - lo && a0[lo + step] <= d.use) {
        lo += step;
        step *= 2;
    }
    const int64_t hi = lo + std::min(step, g.end - lo) + 1;
    return int32_t(std::upper_bound(a0 + lo, a0 + hi, d.use) - a0) - 1;
}

// The active entries of every segment, which of its readings of defined
// variables derivatives flow through, and which segments have branches.
void mark_segments(Tape& t) {
    t.active.assign(t.op.size(), 0);
    for (std::vector<Seg>* gs : {&t.dv, &t.fn})
        for (Seg& g : *gs) {
            if (mark_active(t, g)) {  // no branches either (a branch carries no derivative)
                for (int32_t r = g.ref_b; r < g.ref_e; ++r) t.refs[size_t(r)].active = 1;
                continue;
            }
            for (int32_t i = g.begin; i < g.end; ++i)
                if (t.op[size_t(i)] == op::brz) g.branches = true;
            for (int32_t r = g.ref_b; r < g.ref_e; ++r) {
                DvRef& d = t.refs[size_t(r)];
                if (d.kept) {
                    d.active = t.active[size_t(d.at)];
                    continue;
                }
                const int32_t* a0 = t.a0.data();
                const int32_t u = reader_entry(a0, g, d);
                const int32_t n = a0[u + 1] - a0[u];
                d.active = t.active[size_t(u)] && carries_deriv(t.op[size_t(u)], d.use - a0[u], n);
            }
        }
}

// Entry i's partials when they are constants (Op linear, a product with a
// constant operand, a quotient by a nonzero constant): made once, in dd,
// and the entry marked fixed; the constant operand of a product or quotient
// gets 0.
template <int32_t Op>
[[gnu::always_inline]] inline void constant_partials(EvalState& s, size_t i) {
    constexpr OpInfo info = op_info(Op);
    static_assert(info.linear != Linear::no && info.kind != Kind::control);
    Tape& t = s.tape;
    const int32_t b = t.a0[i];
    const int32_t* a = t.args.data() + b;
    if (!constant_partials_possible(t, Op, a)) return;
    bool zero[2] = {false, false};  // operands whose partial is set to 0
    if constexpr (info.linear == Linear::const_factor) {
        zero[0] = t.is_const(a[0]);
        zero[1] = t.is_const(a[1]);
    } else if constexpr (info.linear == Linear::const_divisor) {
        if (s.point.val[size_t(a[1])] == 0) return;
        zero[1] = true;
    }
    entry_derivs_of<Op>(s, int32_t(i), false);
    for (int32_t k = 0; k < 2; ++k)
        if (zero[k]) s.point.dd[size_t(b + k)] = 0;
    t.fixed[i] = 1;
}

// The operators whose partials can be constants (a static_assert below
// checks the list against the operator table).
#define NARVEL_CONSTANT_PARTIALS_OPS(X) X(add) X(sub) X(mul) X(div) X(neg) X(sum) X(lin) X(ref)

// The constant partials of every entry that has them, a run of one
// operator at a time (one dispatch per run).
void set_constant_partials(EvalState& s) {
    Tape& t = s.tape;
    const size_t ne = t.op.size();
    t.fixed.assign(ne, 0);
    for (size_t i = 0; i < ne;) {
        const int32_t o = t.op[i];
        size_t j = i + 1;
        while (j < ne && t.op[j] == o) ++j;
        switch (o) {
#define NARVEL_CONSTANT_PARTIALS_CASE(name)                               \
    case op::name:                                                        \
        for (size_t k = i; k < j; ++k) constant_partials<op::name>(s, k); \
        break;
            NARVEL_CONSTANT_PARTIALS_OPS(NARVEL_CONSTANT_PARTIALS_CASE)
#undef NARVEL_CONSTANT_PARTIALS_CASE
        default:
            break;
        }
        i = j;
    }
}

constexpr bool constant_partials_listed() {
    for (int32_t c = 0; c < op::kCount; ++c) {
        bool listed = false;
#define NARVEL_CONSTANT_PARTIALS_IS(name) listed = listed || c == op::name;
        NARVEL_CONSTANT_PARTIALS_OPS(NARVEL_CONSTANT_PARTIALS_IS)
#undef NARVEL_CONSTANT_PARTIALS_IS
        const bool possible = op_info(c).linear != Linear::no && op_info(c).kind != Kind::control;
        if (listed != possible) return false;
    }
    return true;
}
static_assert(constant_partials_listed());
#undef NARVEL_CONSTANT_PARTIALS_OPS

// Per function: the defined variables it reads (closure, by rank), its
// linear part, and the variables its expression reads outside the linear
// part; false when the record's gradient lists name no variable.
bool gather_function_parts(Tape& t, const ASL* asl) {
    const int32_t nv = t.n_var, nc = t.n_con, no = t.n_obj;
    std::vector<uint32_t> dmark(size_t(t.ncom), 0), vmark(size_t(nv), 0);
    std::vector<int32_t> work;
    uint32_t tick = 0;
    // The records' gradient lists hold nzc and nzo entries in all.
    const size_t nlin = size_t(std::max(asl->nzc, 0)) + size_t(std::max(asl->nzo, 0));
    t.lin_var.reserve(nlin);
    t.lin_coef.reserve(nlin);
    t.lin_goff.reserve(nlin);
    auto seg_refs = [&](const Seg& g, std::vector<int32_t>& out) {
        for (int32_t r = g.ref_b; r < g.ref_e; ++r) out.push_back(t.refs[size_t(r)].dv);
    };
    for (int32_t f = 0; f < nc + no; ++f) {
        Seg& g = t.fn[size_t(f)];
        ++tick;
        g.clo_b = int32_t(t.closure.size());
        work.clear();
        seg_refs(g, work);
        while (!work.empty()) {
            const int32_t k = work.back();
            work.pop_back();
            if (dmark[size_t(k)] == tick) continue;
            dmark[size_t(k)] = tick;
            t.closure.push_back(k);
            seg_refs(t.dv[size_t(k)], work);
        }
        g.clo_e = int32_t(t.closure.size());
        std::sort(t.closure.begin() + g.clo_b, t.closure.end(),
                  [&](int32_t x, int32_t y) { return t.rank[size_t(x)] < t.rank[size_t(y)]; });

        g.lin_b = int32_t(t.lin_var.size());
        if (f < nc) {
            for (const cgrad* p = asl->Cgrad ? asl->Cgrad[f] : nullptr; p; p = p->next) {
                t.lin_var.push_back(p->varno);
                t.lin_coef.push_back(p->coef);
                t.lin_goff.push_back(p->goff);
            }
        } else {
            for (const ograd* p = asl->Ograd ? asl->Ograd[f - nc] : nullptr; p; p = p->next) {
                t.lin_var.push_back(p->varno);
                t.lin_coef.push_back(p->coef);
                t.lin_goff.push_back(-1);
            }
        }
        g.lin_e = int32_t(t.lin_var.size());
        g.lin_all = g.lin_e - g.lin_b == nv;
        for (int32_t q = g.lin_b; q < g.lin_e && g.lin_all; ++q)
            if (t.lin_var[size_t(q)] != q - g.lin_b) g.lin_all = false;
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) {
            const int32_t v = t.lin_var[size_t(q)];
            if (v < 0 || v >= nv) return false;
            vmark[size_t(v)] = tick;
        }
        g.ext_b = int32_t(t.ext.size());
        auto strays = [&](const Seg& h) {
            for (int32_t q = t.a0[size_t(h.begin)]; q < t.a0[size_t(h.end)]; ++q) {
                const int32_t a = t.args[size_t(q)];
                if (a < nv && vmark[size_t(a)] != tick) {
                    vmark[size_t(a)] = tick;
                    t.ext.push_back(a);
                }
            }
        };
        if (!g.lin_all) {  // else every variable is marked: no strays
            if (g.root >= 0 && g.root < nv && vmark[size_t(g.root)] != tick) {
                vmark[size_t(g.root)] = tick;
                t.ext.push_back(g.root);
            }
            strays(g);
            for (int32_t q = g.clo_b; q < g.clo_e; ++q) strays(t.dv[size_t(t.closure[size_t(q)])]);
        }
        g.ext_e = int32_t(t.ext.size());
    }
    return true;
}

// The Jacobian's linear coefficients at their goff; false when a goff is
// out of range.
bool set_jacobian_constants(Tape& t, int32_t nzc) {
    t.jconst.assign(size_t(nzc > 0 ? nzc : 0), 0.0);
    for (int32_t f = 0; f < t.n_con; ++f)
        for (int32_t q = t.fn[size_t(f)].lin_b; q < t.fn[size_t(f)].lin_e; ++q) {
            const int32_t go = t.lin_goff[size_t(q)];
            if (go < 0 || go >= nzc) return false;
            t.jconst[size_t(go)] = t.lin_coef[size_t(q)];
        }
    return true;
}

// Stamps and values per function and defined variable (and per entry,
// where segments have branches), the rules' environment, the Hessian's
// weights: nothing is valid yet.
void size_point_caches(EvalState& s) {
    const Tape& t = s.tape;
    PointState& pt = s.point;
    const size_t nf = size_t(t.n_con + t.n_obj), ncom = size_t(t.ncom);
    pt.fstamp.assign(nf, 0);
    pt.pstamp.assign(nf, 0);
    pt.fval.assign(nf, 0.0);
    pt.dvstamp.assign(ncom, 0);
    pt.dverr.assign(ncom, 0);
    pt.dvmark.assign(ncom, 0);
    // Which entries were evaluated matters only in segments with branches.
    bool branches = false;
    for (const std::vector<Seg>* gs : {&t.dv, &t.fn})
        for (const Seg& g : *gs) branches = branches || g.branches;
    pt.stamp.assign(branches ? t.op.size() : 0, 0);
    pt.cons_epoch = 0;
    pt.scratch.assign(size_t(t.max_nargs) + 1, 0.0);
    pt.env = RuleEnv{&t.m->strings, pt.scratch.data()};
    pt.epoch = 1;
    s.hes.live.assign(ncom, 0);
    s.hes.live_fn.assign(ncom, -1);
    s.hes.weights.assign(nf, 0.0);
}

}  // namespace

bool compile(EvalState& s, const ASL* asl) {
    std::vector<int32_t> long_sums;
    NodeCounts counts;
    if (!bind_problem(s, asl, long_sums, counts)) return false;
    SharedSums shared;
    find_shared_sums(s.tape, long_sums, shared);
    TapeEmitter em(s.tape, s.point.dd, *s.tape.m, shared);
    em.reserve(counts);
    if (!order_defined_variables(s.tape, shared)) return false;
    if (!emit_segments(s, em)) return false;
    close_constant_gap(s.tape, em.constants().size());
    size_point_arrays(s, em.constants(), asl->X0);
    mark_segments(s.tape);
    size_point_caches(s);
    set_constant_partials(s);
    index_runs(s.tape, s.runs);
    if (!gather_function_parts(s.tape, asl)) return false;
    if (!set_jacobian_constants(s.tape, asl->nzc)) return false;
    plan_one_pass(s.tape, s.runs);
    return bind_calls(s, asl);
}

void make_second_partials_room(EvalState& s) {
    if (s.point.hh.size() != size_t(s.tape.nhh)) s.point.hh.assign(size_t(s.tape.nhh), 0.0);
}

}  // namespace narvel
