// Compiles the reader's expression trees into the evaluator's tape.
#include <algorithm>
#include <climits>
#include <cstring>

#include "eval.h"

namespace narvel {
namespace {

bool is_const(const EvalState& s, int32_t slot) { return slot >= s.n_var && slot < s.E0; }

struct Compiler {
    EvalState& s;
    const Model& m;
    std::vector<double> kval;  // constants, slot n_var + k
    std::vector<int32_t> vstack, patches;
    // Coefficients of the operands of sums, parallel to the operands' slots
    // on vstack from each sum's frame on (see strip).
    std::vector<double> cstack;
    struct Frame {
        int32_t node, k, p0, v0, c0;
    };
    std::vector<Frame> stack;

    Compiler(EvalState& st, const Model& mod) : s(st), m(mod) {}

    int32_t konst(double v) {
        kval.push_back(v);
        return s.n_var + static_cast<int32_t>(kval.size() - 1);
    }
    double kv(int32_t slot) const { return kval[size_t(slot - s.n_var)]; }

    int32_t emit(int32_t op, const int32_t* a, int32_t n, int32_t aux) {
        int32_t i = static_cast<int32_t>(s.op.size());
        s.op.push_back(op);
        s.aux.push_back(aux);
        for (int32_t k = 0; k < n; ++k) {
            s.args.push_back(a[k]);
            s.dd.push_back(0.0);
        }
        s.a0.push_back(static_cast<int32_t>(s.args.size()));
        if (n > s.max_nargs) s.max_nargs = n;
        return i;
    }

    static bool sum_like(int32_t op) { return op == 0 || op == 1 || op == 54; }

    // An operand c * X or X * c of a sum (c a number) is taken as X with the
    // coefficient c: sums keep their operands' coefficients in dd.
    std::pair<int32_t, double> strip(int32_t v) const {
        const Node& nd = m.nodes[size_t(v)];
        if (nd.op != 2) return {v, 1.0};
        int32_t a = m.kids[size_t(nd.first)], b = m.kids[size_t(nd.first + 1)];
        bool ka = m.nodes[size_t(a)].op == OP_NUM, kb = m.nodes[size_t(b)].op == OP_NUM;
        if (ka && !kb) return {b, m.nodes[size_t(a)].value};
        if (kb && !ka) return {a, m.nodes[size_t(b)].value};
        return {v, 1.0};
    }

    // A sum entry: o0/o1 stay themselves when no operand is scaled.
    int32_t emit_sum(int32_t op, const int32_t* a, const double* c, int32_t n) {
        if (op != 54 && c[0] == 1.0 && c[1] == 1.0) return emit(op, a, n, 0);
        int32_t e = emit(54, a, n, 0);
        double* D = s.dd.data() + s.a0[size_t(e)];
        for (int32_t k = 0; k < n; ++k) D[k] = c[k];
        if (op == 1) D[1] = -D[1];
        return e;
    }

    int32_t specialize(int32_t op, const int32_t* a) const {
        if (op != 5) return op;
        if (is_const(s, a[1])) return kv(a[1]) == 2.0 ? T_SQR : T_POWK;
        if (is_const(s, a[0])) return T_KPOW;
        return op;
    }

    // Control entries between the operands of short-circuit operators.
    void before_child(int32_t op, int32_t k) {
        switch (op) {
        case 35:
        case 72:
            if (k == 1) {
                int32_t c = vstack.back();
                patches.push_back(emit(T_BRZ, &c, 1, -1));
            } else if (k == 2) {
                patches.push_back(emit(T_JMP, nullptr, 0, -1));
            }
            break;
        case 21:
        case 70:
            if (k >= 1) {
                int32_t c = vstack.back();
                patches.push_back(emit(T_SETZ, &c, 1, -1));
            }
            break;
        case 20:
        case 71:
            if (k >= 1) {
                int32_t c = vstack.back();
                patches.push_back(emit(T_SETNZ, &c, 1, -1));
            }
            break;
        default:
            break;
        }
    }

    void after_node(int32_t op, int32_t p0, int32_t e) {
        if (op == 35 || op == 72) {
            int32_t brz = patches[size_t(p0)], jmp = patches[size_t(p0) + 1];
            s.aux[size_t(brz)] = jmp + 1;
            s.aux[size_t(jmp)] = e;
        } else {
            for (size_t k = size_t(p0); k < patches.size(); ++k) s.aux[size_t(patches[k])] = e;
        }
        patches.resize(size_t(p0));
    }

    // Post-order emission without recursion (trees can be very deep).
    // Re-entrant: a nested call works above the frames of the outer one.
    int32_t expr(int32_t root) {
        if (root < 0) return -1;
        const size_t base = stack.size();
        stack.push_back({root, 0, int32_t(patches.size()), int32_t(vstack.size()), int32_t(cstack.size())});
        while (stack.size() > base) {
            Frame f = stack.back();
            const Node& nd = m.nodes[size_t(f.node)];
            if (nd.op == OP_NUM || nd.op == OP_STR) {
                vstack.push_back(konst(nd.op == OP_NUM ? nd.value : double(nd.index)));
                stack.pop_back();
                continue;
            }
            if (nd.op == OP_VAR) {
                vstack.push_back(var_slot(nd));
                stack.pop_back();
                continue;
            }
            if (f.k == 0 && nd.op == 54 && nd.nargs >= kGroupMin) {
                sum_terms(nd);
                stack.back().k = nd.nargs;
                continue;
            }
            if (f.k < nd.nargs) {
                before_child(nd.op, f.k);
                stack.back().k++;
                int32_t child = m.kids[size_t(nd.first + f.k)];
                if (sum_like(nd.op)) {
                    auto [x, c] = strip(child);
                    child = x;
                    cstack.push_back(c);
                }
                stack.push_back({child, 0, int32_t(patches.size()), int32_t(vstack.size()), int32_t(cstack.size())});
                continue;
            }
            const int32_t* a = vstack.data() + f.v0;
            int32_t e;
            if (sum_like(nd.op)) {
                e = emit_sum(nd.op, a, cstack.data() + f.c0, nd.nargs);
                cstack.resize(size_t(f.c0));
            } else {
                e = emit(specialize(nd.op, a), a, nd.nargs, 0);
            }
            vstack.resize(size_t(f.v0));
            after_node(nd.op, f.p0, e);
            vstack.push_back(s.E0 + e);
            stack.pop_back();
        }
        int32_t r = vstack.back();
        vstack.pop_back();
        return r;
    }

    int32_t var_slot(const Node& nd) {
        if (nd.index < s.n_var) return nd.index;
        int32_t k = nd.index - s.n_var;
        int32_t a = s.dvout[size_t(k)];
        return s.E0 + emit(T_REF, &a, 1, k);
    }

    // The terms of a large sum that share one shape are emitted position by
    // position across the group, so that equal operators stand in runs (the
    // interpreter runs those as loops). The sum's operands keep their order.
    static constexpr int32_t kGroupMin = 8, kShapeMax = 64;

    // Operator code of a node as it will be compiled; leaves -1 (variable),
    // -2 (constant); shapes with control flow are not grouped (-3).
    int32_t code(int32_t v) const {
        const Node& nd = m.nodes[size_t(v)];
        switch (nd.op) {
        case OP_NUM: case OP_STR: return -2;
        case OP_VAR: return nd.index < s.n_var ? -1 : T_REF;
        case 35: case 72: case 20: case 21: case 70: case 71: return -3;
        case 5: {
            const Node& b = m.nodes[size_t(m.kids[size_t(nd.first + 1)])];
            if (b.op == OP_NUM) return b.value == 2.0 ? T_SQR : T_POWK;
            return m.nodes[size_t(m.kids[size_t(nd.first)])].op == OP_NUM ? T_KPOW : 5;
        }
        default: return nd.op;
        }
    }

    // Post-order of a term, with its shape (code, operand count per node).
    bool shape(int32_t root, std::vector<int32_t>& post, std::vector<int64_t>& sig) {
        post.clear();
        sig.clear();
        work.clear();
        work.push_back(root);
        while (!work.empty()) {
            int32_t v = work.back();
            work.pop_back();
            post.push_back(v);
            if (post.size() > size_t(kShapeMax)) return false;
            const Node& nd = m.nodes[size_t(v)];
            if (nd.op == OP_NUM || nd.op == OP_STR || nd.op == OP_VAR) continue;
            for (int32_t k = 0; k < nd.nargs; ++k) work.push_back(m.kids[size_t(nd.first + k)]);
        }
        std::reverse(post.begin(), post.end());
        for (int32_t v : post) {
            int32_t c = code(v);
            if (c == -3) return false;
            const Node& nd = m.nodes[size_t(v)];
            int32_t n = (nd.op == OP_NUM || nd.op == OP_STR || nd.op == OP_VAR) ? 0 : nd.nargs;
            sig.push_back((int64_t(c) << 32) | uint32_t(n));
        }
        return true;
    }

    void sum_terms(const Node& nd) {
        const int32_t n = nd.nargs;
        std::vector<int32_t> res(size_t(n), -1);
        // Terms with a shape: their post-orders and shapes, flat.
        std::vector<int32_t> term, beg{0}, flat_post;
        std::vector<int64_t> flat_sig;
        std::vector<std::vector<int32_t>> groups;  // terms (indices into `term`)
        std::vector<int32_t> post;
        std::vector<int64_t> sig;
        auto same = [&](int32_t t, const std::vector<int64_t>& sg) {
            size_t b0 = size_t(beg[size_t(t)]), len = size_t(beg[size_t(t) + 1]) - b0;
            return len == sg.size() && std::equal(sg.begin(), sg.end(), flat_sig.begin() + std::ptrdiff_t(b0));
        };
        std::vector<int32_t> root(static_cast<size_t>(n), -1);
        const size_t cbase = cstack.size();
        for (int32_t c = 0; c < n; ++c) {
            auto [x, co] = strip(m.kids[size_t(nd.first + c)]);
            root[size_t(c)] = x;
            cstack.push_back(co);
        }
        for (int32_t c = 0; c < n; ++c) {
            if (!shape(root[size_t(c)], post, sig)) continue;
            // Terms in sums are often alike in long stretches: try the last groups.
            int32_t found = -1;
            for (int32_t g = int32_t(groups.size()) - 1; g >= 0 && g >= int32_t(groups.size()) - 4 && found < 0; --g)
                if (same(groups[size_t(g)][0], sig)) found = g;
            int32_t t = int32_t(term.size());
            term.push_back(c);
            flat_post.insert(flat_post.end(), post.begin(), post.end());
            flat_sig.insert(flat_sig.end(), sig.begin(), sig.end());
            beg.push_back(int32_t(flat_post.size()));
            if (found < 0) {
                groups.push_back({});
                found = int32_t(groups.size()) - 1;
            }
            groups[size_t(found)].push_back(t);
        }
        std::vector<int32_t> slots, kids_of, kid_pos, stackp, a;
        std::vector<double> ones;
        for (const std::vector<int32_t>& g : groups) {
            if (int32_t(g.size()) < kGroupMin) continue;
            const size_t S = size_t(beg[size_t(g[0]) + 1] - beg[size_t(g[0])]), M = g.size();
            const int64_t* sg = flat_sig.data() + beg[size_t(g[0])];
            // Operand positions of each position, from the shape.
            kids_of.assign(S + 1, 0);
            kid_pos.clear();
            stackp.clear();
            for (size_t p = 0; p < S; ++p) {
                int32_t na = int32_t(sg[p] & 0xffffffff);
                kids_of[p] = int32_t(kid_pos.size());
                for (int32_t k = 0; k < na; ++k) kid_pos.push_back(stackp[stackp.size() - size_t(na) + size_t(k)]);
                stackp.resize(stackp.size() - size_t(na));
                stackp.push_back(int32_t(p));
            }
            kids_of[S] = int32_t(kid_pos.size());
            slots.assign(S * M, -1);
            // In blocks of 255 terms (a run's longest), which stay in cache.
            for (size_t t0 = 0; t0 < M; t0 += 255)
            for (size_t p = 0; p < S; ++p)
                for (size_t t = t0; t < std::min(M, t0 + 255); ++t) {
                    const Node& x = m.nodes[size_t(flat_post[size_t(beg[size_t(g[t])]) + p])];
                    int32_t& out = slots[t * S + p];
                    if (x.op == OP_NUM || x.op == OP_STR) {
                        out = konst(x.op == OP_NUM ? x.value : double(x.index));
                    } else if (x.op == OP_VAR) {
                        out = var_slot(x);
                    } else {
                        a.clear();
                        for (int32_t q = kids_of[p]; q < kids_of[p + 1]; ++q) a.push_back(slots[t * S + size_t(kid_pos[size_t(q)])]);
                        if (sum_like(x.op)) {
                            // Inside a grouped term: no operand is stripped.
                            ones.resize(std::max(ones.size(), a.size()), 1.0);
                            out = s.E0 + emit_sum(x.op, a.data(), ones.data(), x.nargs);
                        } else {
                            out = s.E0 + emit(specialize(x.op, a.data()), a.data(), x.nargs, 0);
                        }
                    }
                }
            for (size_t t = 0; t < M; ++t) res[size_t(term[size_t(g[t])])] = slots[t * S + S - 1];
        }
        for (int32_t c = 0; c < n; ++c)
            if (res[size_t(c)] < 0) res[size_t(c)] = expr(root[size_t(c)]);
        // Operands in slot order: the terms of each group then stand in
        // stretches of consecutive slots (see find_sum_runs).
        std::vector<int32_t> ord(static_cast<size_t>(n));
        for (int32_t c = 0; c < n; ++c) ord[size_t(c)] = c;
        std::stable_sort(ord.begin(), ord.end(), [&](int32_t x, int32_t y) { return res[size_t(x)] < res[size_t(y)]; });
        std::vector<double> co(cstack.begin() + std::ptrdiff_t(cbase), cstack.begin() + std::ptrdiff_t(cbase) + n);
        for (int32_t c = 0; c < n; ++c) {
            vstack.push_back(res[size_t(ord[size_t(c)])]);
            cstack[cbase + size_t(c)] = co[size_t(ord[size_t(c)])];
        }
    }

    std::vector<int32_t> work;
};

bool run_op(int32_t op) {
    switch (op) {
    case 0: case 1: case 2: case 15: case 16: case 37: case 41: case 43: case 44: case 46: case 49: case T_SQR:
        return true;
    default:
        return false;
    }
}

// Direct defined-variable references of a tree.
void tree_refs(const Model& m, int32_t root, int32_t n_var, std::vector<int32_t>& out, std::vector<int32_t>& work) {
    out.clear();
    if (root < 0) return;
    work.clear();
    work.push_back(root);
    while (!work.empty()) {
        int32_t v = work.back();
        work.pop_back();
        const Node& nd = m.nodes[size_t(v)];
        if (nd.op == OP_VAR) {
            if (nd.index >= n_var) out.push_back(nd.index - n_var);
        } else if (nd.op != OP_NUM && nd.op != OP_STR) {
            for (int32_t k = 0; k < nd.nargs; ++k) work.push_back(m.kids[size_t(nd.first + k)]);
        }
    }
}

void mark_active(EvalState& s, const Seg& g) {
    int32_t lo = s.E0 + g.begin, hi = s.E0 + g.end;
    if (g.root >= lo && g.root < hi) s.active[size_t(g.root - s.E0)] = 1;
    for (int32_t i = g.end - 1; i >= g.begin; --i) {
        if (!s.active[size_t(i)]) continue;
        int32_t b = s.a0[size_t(i)], n = s.a0[size_t(i) + 1] - b;
        for (int32_t k = 0; k < n; ++k) {
            int32_t a = s.args[size_t(b + k)];
            if (a >= lo && a < hi && edge_has_deriv(s.op[size_t(i)], k, n)) s.active[size_t(a - s.E0)] = 1;
        }
    }
}

// Long sums whose operands stand in stretches of consecutive slots: the
// stretches, so that the sum runs as dot products without index loads.
void find_sum_runs(EvalState& s) {
    const size_t ne = s.op.size();
    s.sum_runs_at.assign(ne, -1);
    s.sum_runs.clear();
    for (size_t i = 0; i < ne; ++i) {
        if (s.op[i] != 54) continue;
        const int32_t b = s.a0[i], n = s.a0[i + 1] - b;
        if (n < 16) continue;
        const int32_t* a = s.args.data() + b;
        int32_t count = 1;
        for (int32_t k = 1; k < n; ++k)
            if (a[k] != a[k - 1] + 1) ++count;
        if (n < 4 * count) continue;  // stretches too short to pay
        s.sum_runs_at[i] = int32_t(s.sum_runs.size());
        for (int32_t k = 0; k < n;) {
            int32_t e = k + 1;
            while (e < n && a[e] == a[e - 1] + 1) ++e;
            s.sum_runs.push_back(EvalState::SumRun{k, a[k], e - k});
            k = e;
        }
        s.sum_runs.push_back(EvalState::SumRun{n, 0, 0});
    }
    s.sum_runs.shrink_to_fit();
}

// Operands a run's loop reads (a^2: the base only).
int32_t run_operands(int32_t op) { return op == 0 || op == 1 || op == 2 ? 2 : 1; }

void find_affine_runs(EvalState& s) {
    const size_t ne = s.op.size();
    s.aff_f.assign(ne, -1);
    s.aff_r.assign(ne, -1);
    s.aff_runs.clear();
    auto affine = [&](size_t first, size_t L) -> int32_t {
        EvalState::AffRun r{{0, 0}, {0, 0}, true};
        const int32_t n = run_operands(s.op[first]);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t b = s.args[size_t(s.a0[first] + k)];
            const int64_t st = int64_t(s.args[size_t(s.a0[first + 1] + k)]) - b;
            if (st < INT32_MIN || st > INT32_MAX) return -1;
            for (size_t j = 0; j < L; ++j)
                if (int64_t(s.args[size_t(s.a0[first + j] + k)]) != b + st * int64_t(j)) return -1;
            r.b[k] = b;
            r.st[k] = int32_t(st);
        }
        for (size_t j = 0; j < L; ++j)
            if (!s.active[first + j]) r.all_active = false;
        s.aff_runs.push_back(r);
        return int32_t(s.aff_runs.size() - 1);
    };
    for (size_t i = 0; i < ne; ++i) {
        const bool cont = i > 0 && s.op[i - 1] == s.op[i] && s.runf[i - 1] == s.runf[i] + 1;
        if (s.runf[i] >= 4 && !cont) s.aff_f[i] = affine(i, s.runf[i]);
        const bool goes_on = i + 1 < ne && s.op[i + 1] == s.op[i] && s.runr[i + 1] == s.runr[i] + 1;
        if (s.runr[i] >= 4 && !goes_on) s.aff_r[i] = affine(i + 1 - s.runr[i], s.runr[i]);
    }
    s.aff_runs.shrink_to_fit();
}

}  // namespace

bool compile(EvalState& s, const ASL* asl) {
    const Model& m = asl->engine->model;
    s.m = &m;
    s.cgrad_id = asl->Cgrad;
    s.n_var = asl->n_var;
    s.n_con = asl->n_con;
    s.n_obj = asl->n_obj;
    s.ncom = static_cast<int32_t>(m.defvars.size());
    int32_t nv = s.n_var, nc = s.n_con, no = s.n_obj, ncom = s.ncom;
    if (int32_t(m.con_root.size()) < nc || int32_t(m.obj_root.size()) < no) return false;

    size_t nconst = 0;
    for (const Node& nd : m.nodes)
        if (nd.op == OP_NUM || nd.op == OP_STR) ++nconst;
    s.E0 = nv + static_cast<int32_t>(nconst);
    s.a0.assign(1, 0);
    {
        // At most one entry per node, plus the control entries and the
        // defined variables' T_LIN: reserving avoids regrowing big arrays.
        size_t nent = m.nodes.size() + size_t(ncom) + 16, narg = m.kids.size() + size_t(ncom) + 16;
        for (const DefinedVar& d : m.defvars) narg += d.lin.size();
        for (const Node& nd : m.nodes)
            if (nd.op == 35 || nd.op == 72 || nd.op == 20 || nd.op == 21 || nd.op == 70 || nd.op == 71)
                nent += size_t(nd.nargs);
        s.op.reserve(nent);
        s.aux.reserve(nent);
        s.a0.reserve(nent + 1);
        s.args.reserve(narg + nent);
        s.dd.reserve(narg + nent);
    }

    // Defined variables in dependency order.
    std::vector<std::vector<int32_t>> refs(static_cast<size_t>(ncom));
    std::vector<int32_t> work, tmp;
    for (int32_t k = 0; k < ncom; ++k) {
        tree_refs(m, m.defvars[size_t(k)].root, nv, tmp, work);
        std::sort(tmp.begin(), tmp.end());
        tmp.erase(std::unique(tmp.begin(), tmp.end()), tmp.end());
        refs[size_t(k)] = tmp;
    }
    {
        std::vector<int32_t> indeg(size_t(ncom), 0), users_start(size_t(ncom) + 1, 0), users;
        for (int32_t k = 0; k < ncom; ++k)
            for (int32_t j : refs[size_t(k)]) ++users_start[size_t(j) + 1];
        for (int32_t k = 0; k < ncom; ++k) users_start[size_t(k) + 1] += users_start[size_t(k)];
        users.resize(size_t(users_start[size_t(ncom)]));
        std::vector<int32_t> fill(users_start.begin(), users_start.end() - 1);
        for (int32_t k = 0; k < ncom; ++k) {
            indeg[size_t(k)] = int32_t(refs[size_t(k)].size());
            for (int32_t j : refs[size_t(k)]) users[size_t(fill[size_t(j)]++)] = k;
        }
        s.by_rank.clear();
        for (int32_t k = 0; k < ncom; ++k)
            if (indeg[size_t(k)] == 0) s.by_rank.push_back(k);
        for (size_t q = 0; q < s.by_rank.size(); ++q) {
            int32_t j = s.by_rank[q];
            for (int32_t u = users_start[size_t(j)]; u < users_start[size_t(j) + 1]; ++u)
                if (--indeg[size_t(users[size_t(u)])] == 0) s.by_rank.push_back(users[size_t(u)]);
        }
        if (int32_t(s.by_rank.size()) != ncom) return false;  // a cycle: the reader rules it out
        s.rank.assign(size_t(ncom), 0);
        for (int32_t r = 0; r < ncom; ++r) s.rank[size_t(s.by_rank[size_t(r)])] = r;
    }

    Compiler c(s, m);
    s.dv.assign(size_t(ncom), Seg{});
    s.dvout.assign(size_t(ncom), -1);
    for (int32_t r = 0; r < ncom; ++r) {
        int32_t k = s.by_rank[size_t(r)];
        const DefinedVar& d = m.defvars[size_t(k)];
        Seg& g = s.dv[size_t(k)];
        g.begin = int32_t(s.op.size());
        int32_t root = c.expr(d.root);
        std::vector<int32_t> a;
        std::vector<double> co;
        if (root >= 0) {
            a.push_back(root);
            co.push_back(1.0);
        }
        for (const LinTerm& t : d.lin) {
            if (t.var < 0 || t.var >= nv) return false;
            a.push_back(t.var);
            co.push_back(t.coef);
        }
        int32_t e = c.emit(T_LIN, a.data(), int32_t(a.size()), k);
        for (size_t q = 0; q < co.size(); ++q) s.dd[size_t(s.a0[size_t(e)]) + q] = co[q];
        g.end = int32_t(s.op.size());
        g.root = s.E0 + e;
        s.dvout[size_t(k)] = g.root;
    }
    s.fn.assign(size_t(nc + no), Seg{});
    for (int32_t f = 0; f < nc + no; ++f) {
        Seg& g = s.fn[size_t(f)];
        g.begin = int32_t(s.op.size());
        g.root = c.expr(f < nc ? m.con_root[size_t(f)] : m.obj_root[size_t(f - nc)]);
        g.end = int32_t(s.op.size());
    }

    size_t ne = s.op.size();
    s.val.assign(size_t(s.E0) + ne, 0.0);
    std::copy(c.kval.begin(), c.kval.end(), s.val.begin() + nv);
    for (int32_t j = 0; j < nv; ++j) s.val[size_t(j)] = asl->X0 ? asl->X0[j] : 0.0;
    s.adj.assign(s.val.size(), 0.0);
    s.stamp.assign(ne, 0);
    s.active.assign(ne, 0);
    s.fixed.assign(ne, 0);
    s.hoff.assign(ne, -1);
    int32_t nh = 0;
    for (size_t i = 0; i < ne; ++i) {
        int h = hes_size(s.op[i]);
        if (h) {
            s.hoff[i] = nh;
            nh += h;
        }
    }
    s.hh.assign(size_t(nh), 0.0);
    for (std::vector<Seg>* gs : {&s.dv, &s.fn})
        for (Seg& g : *gs) {
            mark_active(s, g);
            for (int32_t i = g.begin; i < g.end; ++i)
                if (s.op[size_t(i)] == T_BRZ) g.branches = true;
        }
    // Linear operators: constant partials, kept in dd.
    for (size_t i = 0; i < ne; ++i) {
        int32_t b = s.a0[i];
        double* D = s.dd.data() + b;
        const int32_t* a = s.args.data() + b;
        switch (s.op[i]) {
        case 0: D[0] = 1; D[1] = 1; break;
        case 1: D[0] = 1; D[1] = -1; break;
        case 16: D[0] = -1; break;
        case T_REF: D[0] = 1; break;
        case 54: break;  // coefficients, set when emitted
        case 2:
            if (is_const(s, a[0]) || is_const(s, a[1])) {
                D[0] = is_const(s, a[0]) ? 0 : s.val[size_t(a[1])];
                D[1] = is_const(s, a[1]) ? 0 : s.val[size_t(a[0])];
                break;
            }
            continue;
        case 3:
            if (is_const(s, a[1]) && s.val[size_t(a[1])] != 0) {
                D[0] = 1 / s.val[size_t(a[1])];
                D[1] = 0;
                break;
            }
            continue;
        case T_LIN: break;
        default: continue;
        }
        s.fixed[i] = 1;
    }

    // Runs of one simple operator (the interpreter loops over them).
    s.runf.assign(ne, 1);
    s.runr.assign(ne, 1);
    for (size_t i = ne; i-- > 1;)
        if (run_op(s.op[i]) && s.op[i - 1] == s.op[i] && s.runf[i] < 255) s.runf[i - 1] = uint8_t(s.runf[i] + 1);
    for (size_t i = 1; i < ne; ++i)
        if (run_op(s.op[i]) && s.op[i - 1] == s.op[i] && s.runr[i - 1] < 255) s.runr[i] = uint8_t(s.runr[i - 1] + 1);

    find_affine_runs(s);
    find_sum_runs(s);

    // Closures, linear parts, stray variables.
    std::vector<uint32_t> dmark(size_t(ncom), 0), vmark(size_t(nv), 0);
    uint32_t tick = 0;
    auto seg_refs = [&](const Seg& g, std::vector<int32_t>& out) {
        for (int32_t i = g.begin; i < g.end; ++i)
            if (s.op[size_t(i)] == T_REF) out.push_back(s.aux[size_t(i)]);
    };
    for (int32_t f = 0; f < nc + no; ++f) {
        Seg& g = s.fn[size_t(f)];
        ++tick;
        g.clo_b = int32_t(s.closure.size());
        work.clear();
        seg_refs(g, work);
        while (!work.empty()) {
            int32_t k = work.back();
            work.pop_back();
            if (dmark[size_t(k)] == tick) continue;
            dmark[size_t(k)] = tick;
            s.closure.push_back(k);
            seg_refs(s.dv[size_t(k)], work);
        }
        g.clo_e = int32_t(s.closure.size());
        std::sort(s.closure.begin() + g.clo_b, s.closure.end(),
                  [&](int32_t x, int32_t y) { return s.rank[size_t(x)] < s.rank[size_t(y)]; });

        g.lin_b = int32_t(s.lin_var.size());
        if (f < nc) {
            for (const cgrad* p = asl->Cgrad ? asl->Cgrad[f] : nullptr; p; p = p->next) {
                s.lin_var.push_back(p->varno);
                s.lin_coef.push_back(p->coef);
                s.lin_goff.push_back(p->goff);
            }
        } else {
            for (const ograd* p = asl->Ograd ? asl->Ograd[f - nc] : nullptr; p; p = p->next) {
                s.lin_var.push_back(p->varno);
                s.lin_coef.push_back(p->coef);
                s.lin_goff.push_back(-1);
            }
        }
        g.lin_e = int32_t(s.lin_var.size());
        g.lin_all = g.lin_e - g.lin_b == nv;
        for (int32_t q = g.lin_b; q < g.lin_e && g.lin_all; ++q)
            if (s.lin_var[size_t(q)] != q - g.lin_b) g.lin_all = false;
        for (int32_t q = g.lin_b; q < g.lin_e; ++q) {
            int32_t v = s.lin_var[size_t(q)];
            if (v < 0 || v >= nv) return false;
            vmark[size_t(v)] = tick;
        }
        g.ext_b = int32_t(s.ext.size());
        auto strays = [&](const Seg& h) {
            for (int32_t q = s.a0[size_t(h.begin)]; q < s.a0[size_t(h.end)]; ++q) {
                int32_t a = s.args[size_t(q)];
                if (a < nv && vmark[size_t(a)] != tick) {
                    vmark[size_t(a)] = tick;
                    s.ext.push_back(a);
                }
            }
        };
        if (g.root >= 0 && g.root < nv && vmark[size_t(g.root)] != tick) {
            vmark[size_t(g.root)] = tick;
            s.ext.push_back(g.root);
        }
        strays(g);
        for (int32_t q = g.clo_b; q < g.clo_e; ++q) strays(s.dv[size_t(s.closure[size_t(q)])]);
        g.ext_e = int32_t(s.ext.size());
    }

    s.jconst.assign(size_t(asl->nzc > 0 ? asl->nzc : 0), 0.0);
    for (int32_t f = 0; f < nc; ++f)
        for (int32_t q = s.fn[size_t(f)].lin_b; q < s.fn[size_t(f)].lin_e; ++q) {
            const int32_t go = s.lin_goff[size_t(q)];
            if (go < 0 || go >= asl->nzc) return false;
            s.jconst[size_t(go)] = s.lin_coef[size_t(q)];
        }
    s.cons_plain = true;
    s.cons_closures = false;
    for (int32_t f = 0; f < nc; ++f) {
        if (s.fn[size_t(f)].branches) s.cons_plain = false;
        if (s.fn[size_t(f)].clo_b < s.fn[size_t(f)].clo_e) s.cons_closures = true;
    }
    s.cons_epoch = 0;
    s.jac_plain = s.cons_plain && !s.cons_closures && nc > 0;
    s.jtgt.clear();
    s.joff = int32_t(s.val.size());
    if (s.jac_plain) {
        std::vector<int32_t> goff(size_t(nv), -1);
        const int32_t ab = s.a0[size_t(s.fn[0].begin)];
        s.jtgt.assign(size_t(s.a0[size_t(s.fn[size_t(nc - 1)].end)] - ab), -1);
        for (int32_t f = 0; f < nc && s.jac_plain; ++f) {
            const Seg& g = s.fn[size_t(f)];
            if (g.ext_b < g.ext_e || (g.root >= 0 && g.root < nv)) {
                s.jac_plain = false;
                break;
            }
            for (int32_t q = g.lin_b; q < g.lin_e; ++q) goff[size_t(s.lin_var[size_t(q)])] = s.lin_goff[size_t(q)];
            for (int32_t q = s.a0[size_t(g.begin)]; q < s.a0[size_t(g.end)]; ++q) {
                const int32_t a = s.args[size_t(q)];
                s.jtgt[size_t(q - ab)] = a < nv ? s.joff + goff[size_t(a)] : a;
            }
            for (int32_t q = g.lin_b; q < g.lin_e; ++q) goff[size_t(s.lin_var[size_t(q)])] = -1;
        }
        if (s.jac_plain) s.adj.resize(s.val.size() + size_t(asl->nzc), 0.0);
        else s.jtgt.clear();
    }
    s.fstamp.assign(size_t(nc + no), 0);
    s.pstamp.assign(size_t(nc + no), 0);
    s.fval.assign(size_t(nc + no), 0.0);
    s.dvstamp.assign(size_t(ncom), 0);
    s.dverr.assign(size_t(ncom), 0);
    s.dvmark.assign(size_t(ncom), 0);
    s.live.assign(size_t(ncom), 0);
    s.live_fn.assign(size_t(ncom), -1);
    s.weights.assign(size_t(nc + no), 0.0);
    s.scratch.assign(size_t(s.max_nargs) + 1, 0.0);
    s.epoch = 1;
    return true;
}

}  // namespace narvel
