// Comparing two reads of one model (see same_model.h).
#include "same_model.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <type_traits>
#include <vector>

#include "engine.h"

namespace nltest {
namespace {

// Stricter than == on zeros and looser on NaN: 0.0 and -0.0 differ because their sign bits do,
// while two NaNs agree although they are not == to each other. Equal infinities pass through the
// first branch.
bool same_num(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : std::isnan(a) && std::isnan(b); }

// Gathers differences as text. The comparison functions below all write into one Differ and carry
// on after a mismatch, so one run reports several; an empty str() means agreement.
class Differ {
public:
    // Needs only operator== of T, so whole vectors can be compared; the price is that the report
    // names the item without its values.
    template <class T>
    void eq(const std::string& what, const T& a, const T& b) {
        if (!(a == b)) note(what);
    }
    void num(const std::string& what, double a, double b) {
        if (!same_num(a, b)) note(what + ": " + show(a) + " vs " + show(b));
    }
    // Both arrays must hold n elements when both are present. If just one is null, that alone is
    // reported; two nulls agree.
    template <class T>
    void arr(const std::string& what, const T* a, const T* b, int n) {
        if (!a || !b) return eq(what + " present", a != nullptr, b != nullptr);
        for (int i = 0; i < n; ++i) {
            // Floating-point elements go through num(), so that NaN, signed zeros and the printed
            // values are handled there; other types need plain equality.
            if constexpr (std::is_floating_point_v<T>)
                num(what + "[" + std::to_string(i) + "]", a[i], b[i]);
            else
                eq(what + "[" + std::to_string(i) + "]", a[i], b[i]);
        }
    }
    void note(const std::string& what) {
        // The count runs on after the text stops at 12 lines, which is how str() knows to add the
        // "..." line: 12 differences print in full, a 13th adds the dots.
        if (++count_ <= 12) out_ << what << '\n';
    }
    std::string str() const { return count_ > 12 ? out_.str() + "...\n" : out_.str(); }

private:
    static std::string show(double v) {
        std::ostringstream s;
        // 17 significant digits tell any two different doubles apart; with the stream's default of
        // 6, a last-bit difference would print as two equal numbers.
        s.precision(17);
        s << v;
        return s.str();
    }
    std::ostringstream out_;
    int count_ = 0;
};

// Compares two trees by content, not by node number: the two models may store equal trees at
// different places in their node arrays, so a and b are indices each into its own model.
bool same_tree(const narvel::Model& ma, int32_t a, const narvel::Model& mb, int32_t b) {
    // A negative index stands for no tree and must not reach nodes[]; -1 against -1 agrees, -1
    // against 5 does not.
    if (a < 0 || b < 0) return a == b;
    const narvel::Node& x = ma.nodes[size_t(a)];
    const narvel::Node& y = mb.nodes[size_t(b)];
    // Equal nargs here is what lets the loop over the children below use x.nargs for both nodes.
    if (x.op != y.op || x.nargs != y.nargs) return false;
    if (x.op == narvel::op::num) return same_num(x.value(), y.value());
    if (x.op == narvel::op::var) return x.index == y.index;
    // The index points into each model's own string table, so the texts are compared and the
    // indices may differ.
    if (x.op == narvel::op::str) return ma.strings[size_t(x.index)] == mb.strings[size_t(y.index)];
    // The children of a node are the nargs entries of kids starting at first. Their order counts:
    // v0 - v1 is not v1 - v0.
    for (int32_t k = 0; k < x.nargs; ++k)
        if (!same_tree(ma, ma.kids[size_t(x.first + k)], mb, mb.kids[size_t(y.first + k)])) return false;
    return true;
}

// Terms are compared by position, so the same terms in another order are differences. After a
// length mismatch the common part is still compared.
void lin(Differ& d, const std::string& what, const std::vector<narvel::LinTerm>& a, const std::vector<narvel::LinTerm>& b) {
    d.eq(what + " length", a.size(), b.size());
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
        d.eq(what + " var " + std::to_string(k), a[k].var, b[k].var);
        d.num(what + " coef " + std::to_string(k), a[k].coef, b[k].coef);
    }
}

// Runs first, because the array lengths and loop bounds in arrays() come from these counts. The
// table pairs each printed name with a pointer to the int member, so a new count needs one entry
// here.
void counts(Differ& d, const ASL& a, const ASL& b) {
    const std::pair<const char*, int ASL::*> f[] = {
        {"n_var", &ASL::n_var}, {"n_con", &ASL::n_con}, {"n_obj", &ASL::n_obj}, {"n_lcon", &ASL::n_lcon},
        {"nranges", &ASL::nranges}, {"n_eqn", &ASL::n_eqn}, {"nlc", &ASL::nlc}, {"nlo", &ASL::nlo},
        {"n_cc", &ASL::n_cc}, {"nlcc", &ASL::nlcc}, {"ndcc", &ASL::ndcc}, {"nzlb", &ASL::nzlb},
        {"nlnc", &ASL::nlnc}, {"lnc", &ASL::lnc}, {"nlvc", &ASL::nlvc}, {"nlvo", &ASL::nlvo},
        {"nlvb", &ASL::nlvb}, {"nwv", &ASL::nwv}, {"nfunc", &ASL::nfunc}, {"flags", &ASL::flags},
        {"nbv", &ASL::nbv}, {"niv", &ASL::niv}, {"nlvbi", &ASL::nlvbi}, {"nlvci", &ASL::nlvci},
        {"nlvoi", &ASL::nlvoi}, {"nzc", &ASL::nzc}, {"nzo", &ASL::nzo}, {"maxrownamelen", &ASL::maxrownamelen},
        {"maxcolnamelen", &ASL::maxcolnamelen}, {"comb", &ASL::comb}, {"comc", &ASL::comc}, {"como", &ASL::como},
        {"comc1", &ASL::comc1}, {"como1", &ASL::como1},
    };
    for (const auto& [name, m] : f) d.eq(name, a.*m, b.*m);
    d.arr("ampl_options", a.ampl_options, b.ampl_options, 10);
    d.num("ampl_vbtol", a.ampl_vbtol, b.ampl_vbtol);
}

// Takes its sizes from a alone, which is valid only once counts() has found no difference;
// otherwise b's arrays could be read past their end.
void arrays(Differ& d, const ASL& a, const ASL& b) {
    const int nv = a.n_var, nc = a.n_con;
    d.arr("X0", a.X0, b.X0, nv);
    d.arr("havex0", a.havex0, b.havex0, nv);
    d.arr("LUv", a.LUv, b.LUv, nv);
    d.arr("Uvx", a.Uvx, b.Uvx, nv);
    d.arr("pi0", a.pi0, b.pi0, nc);
    d.arr("havepi0", a.havepi0, b.havepi0, nc);
    d.arr("LUrhs", a.LUrhs, b.LUrhs, nc);
    d.arr("Urhsx", a.Urhsx, b.Urhsx, nc);
    d.arr("cvar", a.cvar, b.cvar, nc);
    d.arr("objtype", a.objtype, b.objtype, a.n_obj);
    // One entry more than there are columns: the last one closes the final column.
    d.arr("A_colstarts", a.A_colstarts, b.A_colstarts, nv + 1);
    for (int i = 0; i < nc; ++i) {
        // The two linked lists are walked in step, so the order of the entries is compared too.
        const cgrad *p = a.Cgrad[i], *q = b.Cgrad[i];
        for (; p && q; p = p->next, q = q->next) {
            std::string w = "Cgrad[" + std::to_string(i) + "] var " + std::to_string(p->varno);
            d.eq(w + " varno", p->varno, q->varno);
            d.num(w + " coef", p->coef, q->coef);
            // The place of this coefficient in the Jacobian values, so that equal gradients stored
            // at different positions also show.
            d.eq(w + " goff", p->goff, q->goff);
        }
        // The loop ends when either list does; the lengths agree only if both pointers are null by
        // now.
        d.eq("Cgrad[" + std::to_string(i) + "] length", p == nullptr, q == nullptr);
    }
    for (int i = 0; i < a.n_obj; ++i) {
        const ograd *p = a.Ograd[i], *q = b.Ograd[i];
        for (; p && q; p = p->next, q = q->next) {
            std::string w = "Ograd[" + std::to_string(i) + "] var " + std::to_string(p->varno);
            d.eq(w + " varno", p->varno, q->varno);
            d.num(w + " coef", p->coef, q->coef);
        }
        d.eq("Ograd[" + std::to_string(i) + "] length", p == nullptr, q == nullptr);
    }
}

// Compares the engine's own representation, which arrays() does not reach. Sizes are noted and
// loops stop at the shorter vector, as counts() does not cover these lengths.
void model(Differ& d, const narvel::Model& a, const narvel::Model& b) {
    auto roots = [&](const char* what, const std::vector<int32_t>& ra, const std::vector<int32_t>& rb) {
        d.eq(std::string(what) + " count", ra.size(), rb.size());
        for (size_t i = 0; i < ra.size() && i < rb.size(); ++i)
            if (!same_tree(a, ra[i], b, rb[i])) d.note(std::string(what) + " " + std::to_string(i) + " expression");
    };
    roots("constraint", a.con_root, b.con_root);
    roots("objective", a.obj_root, b.obj_root);
    roots("logical constraint", a.lcon_root, b.lcon_root);
    d.eq("defined variable count", a.defvars.size(), b.defvars.size());
    for (size_t k = 0; k < a.defvars.size() && k < b.defvars.size(); ++k) {
        const std::string w = "defined variable " + std::to_string(k);
        if (!same_tree(a, a.defvars[k].root, b, b.defvars[k].root)) d.note(w + " expression");
        d.eq(w + " pos", a.defvars[k].pos, b.defvars[k].pos);
        lin(d, w + " linear part", a.defvars[k].lin, b.defvars[k].lin);
    }
    d.eq("J segment count", a.con_lin.size(), b.con_lin.size());
    for (size_t i = 0; i < a.con_lin.size() && i < b.con_lin.size(); ++i)
        lin(d, "J" + std::to_string(i), a.con_lin[i], b.con_lin[i]);
    d.eq("G segment count", a.obj_lin.size(), b.obj_lin.size());
    for (size_t i = 0; i < a.obj_lin.size() && i < b.obj_lin.size(); ++i)
        lin(d, "G" + std::to_string(i), a.obj_lin[i], b.obj_lin[i]);
    d.eq("objective constants length", a.obj_const.size(), b.obj_const.size());
    // arr() takes one length for both sides, hence the smaller of the two after the mismatch has
    // been noted.
    d.arr("objective constant", a.obj_const.data(), b.obj_const.data(), int(std::min(a.obj_const.size(), b.obj_const.size())));
    d.eq("function count", a.funcs.size(), b.funcs.size());
    for (size_t k = 0; k < a.funcs.size() && k < b.funcs.size(); ++k) {
        const narvel::FuncDecl &f = a.funcs[k], &g = b.funcs[k];
        if (f.name != g.name || f.type != g.type || f.nargs != g.nargs) d.note("function " + std::to_string(k));
    }
    d.eq("suffix count", a.suffixes.size(), b.suffixes.size());
    // Suffixes are matched by position, not by name, so both reads must keep them in the same
    // order.
    for (size_t k = 0; k < a.suffixes.size() && k < b.suffixes.size(); ++k) {
        const narvel::Suffix &s = a.suffixes[k], &t = b.suffixes[k];
        const std::string w = "suffix " + s.name;
        d.eq(w + " name", s.name, t.name);
        d.eq(w + " kind", s.kind, t.kind);
        d.eq(w + " indices", s.index, t.index);
        d.eq(w + " integer values", s.ivalue, t.ivalue);
        d.eq(w + " real values length", s.rvalue.size(), t.rvalue.size());
        d.arr(w + " real value", s.rvalue.data(), t.rvalue.data(), int(std::min(s.rvalue.size(), t.rvalue.size())));
    }
}

// Every first- and second-order result at x, with the failure flags.
struct Results {
    // A reported "result k" is an index into this sequence. With 2 objectives, 2 constraints and 3
    // variables, 0-1 are objective values, 2-3 constraints, 4-9 the gradients, and the Jacobian
    // starts at 10.
    std::vector<double> v;  // f_i, c, g_i, J, H
    // One flag per objective value, one for conval, one per gradient, then one each for jacval and
    // sphes.
    std::vector<int> failed;
    std::vector<fint> hcol, hrow;
};

// Runs the evaluations in a fixed order for both problems. The Hessian comes last because sphes
// takes no point: it works at the x of the calls before it.
Results evaluate(ASL* asl, std::vector<double> x) {
    Results r;
    const int nv = asl->n_var, nc = asl->n_con, no = asl->n_obj;
    fint ne = 0;
    for (int i = 0; i < no; ++i) {
        // Cleared before each call, so that one failure is not charged to the next evaluation.
        ne = 0;
        r.v.push_back(objval(asl, i, x.data(), &ne));
        r.failed.push_back(ne != 0);
    }
    // The extra element keeps data() pointing at real storage when a count is 0; it is not copied
    // into the results.
    std::vector<double> c(size_t(nc) + 1), g(size_t(nv) + 1), J(size_t(asl->nzc) + 1);
    ne = 0;
    conval(asl, x.data(), c.data(), &ne);
    r.failed.push_back(ne != 0);
    r.v.insert(r.v.end(), c.begin(), c.begin() + nc);
    for (int i = 0; i < no; ++i) {
        ne = 0;
        objgrd(asl, i, x.data(), g.data(), &ne);
        r.failed.push_back(ne != 0);
        r.v.insert(r.v.end(), g.begin(), g.begin() + nv);
    }
    ne = 0;
    jacval(asl, x.data(), J.data(), &ne);
    r.failed.push_back(ne != 0);
    r.v.insert(r.v.end(), J.begin(), J.begin() + asl->nzc);
    std::vector<double> ow(size_t(no) + 1), y(size_t(nc) + 1);
    for (int i = 0; i < no; ++i) ow[size_t(i)] = 1.0 / (i + 1);
    // Gives 1, 0.625, 0.25, -0.125 and so on: distinct, of both signs and never 0, so each
    // constraint keeps its weight in the Hessian.
    for (int i = 0; i < nc; ++i) y[size_t(i)] = 1 - 0.375 * i;
    // Objective -1 with weights and multipliers on asks for the Hessian of the whole Lagrangian,
    // and the last 0 for the full matrix instead of a triangle. It must precede sphes: it returns
    // the size of H and sets up the structure read below.
    fint nnz = sphsetup(asl, -1, 1, 1, 0);
    std::vector<double> H(size_t(nnz) + 1);
    sphes(asl, H.data(), -1, ow.data(), y.data());
    r.failed.push_back(eval_error(asl));
    r.v.insert(r.v.end(), H.begin(), H.begin() + nnz);
    r.hcol.assign(asl->sputinfo->hcolstarts, asl->sputinfo->hcolstarts + nv + 1);
    r.hrow.assign(asl->sputinfo->hrownos, asl->sputinfo->hrownos + nnz);
    return r;
}

}  // namespace

std::string model_differences(ASL* a, ASL* b) {
    Differ d;
    counts(d, *a, *b);
    std::string head = d.str();
    if (!head.empty()) return head;  // nothing else can be laid side by side
    arrays(d, *a, *b);
    model(d, a->engine->model, b->engine->model);
    // Both problems are evaluated at the same point, taken from a.
    std::vector<double> x(a->X0, a->X0 + a->n_var);
    for (int pass = 0; pass < 2; ++pass) {
        const std::string at = pass ? "at the shifted point" : "at X0";
        Results ra = evaluate(a, x), rb = evaluate(b, x);
        d.eq("evaluation failures " + at, ra.failed, rb.failed);
        d.eq("Hessian structure " + at, ra.hcol == rb.hcol && ra.hrow == rb.hrow, true);
        d.eq("result count " + at, ra.v.size(), rb.v.size());
        for (size_t k = 0; k < ra.v.size() && k < rb.v.size(); ++k) d.num("result " + std::to_string(k) + " " + at, ra.v[k], rb.v[k]);
        // Moves each variable by its own exactly representable step, 0.125, 0.25, 0.375 and so on,
        // so the second pass leaves any special values at X0 and separates variables that were
        // equal there.
        for (size_t j = 0; j < x.size(); ++j) x[j] += 0.125 * double(j + 1);
    }
    return d.str();
}

}  // namespace nltest
