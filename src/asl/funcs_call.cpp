// The calls of imported functions at evaluation (see funcs.h): a call site
// per op::call entry, the arglist filled from the entry's operands, and
// what a call made at the current point covers (its value, its first
// partials, its second ones), so that no call is repeated at a point.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "eval.h"
#include "funcs.h"

namespace narvel {

void CallTableDeleter::operator()(CallTable* c) const { delete c; }

namespace {

constexpr size_t kMessageMax = 1000;  // of a function's Errmsg, kept

std::string number(double x) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", x);
    return b;
}

// A call's operands: the numeric arguments, then the string ones.
struct Args {
    const double* v;
    const int32_t* a;
    double x(int32_t k) const { return v[a[k]]; }
};

// Out of the way of calls that succeed: what a function's Errmsg says (its
// kind: a leading ' the first partials, " the second ones, otherwise the
// value), and a result that is not finite; the message kept in msg.
[[gnu::noinline]] int errmsg_kind(std::string* msg, const char* m) {
    const int kind = *m == '\'' ? fail_first : *m == '"' ? fail_second : fail_value;
    if (kind != fail_value) ++m;
    msg[kind - 1].assign(m, strnlen(m, kMessageMax));
    return kind;
}
[[gnu::noinline]] int not_finite(std::string* msg, int kind, double v) {
    static const char* const what[] = {"its value is", "a first partial is", "a second partial is"};
    msg[kind - 1] = std::string(what[kind - 1]) + " not finite (" + number(v) + ")";
    return kind;
}
[[gnu::noinline]] int not_a_string(std::string* msg, int32_t j, double v) {
    msg[0] = "string argument " + std::to_string(j + 1) + " is not a string (" + number(v) + ")";
    return fail_value;
}
// The first value of p[0 .. n) that is not finite, or -1.
inline int32_t first_not_finite(const double* p, int32_t n) {
    for (int32_t k = 0; k < n; ++k)
        if (!std::isfinite(p[k])) return k;
    return -1;
}

// Calls the function of `site` at the operands' values, with its first
// partials into the site's derivs when with_d and its second ones (zeroed
// first) into its hes when with_h; records what the call covers at the
// current point (stamps st) and what failed.
void call(CallTable& c, int32_t site, Args o, bool with_d, bool with_h, uint32_t* st, uint32_t ep) {
    CallSite& cs = c.sites[size_t(site)];
    std::string* msg = c.msg.data() + 3 * size_t(site);
    int kv = 0, k1 = 0, k2 = 0;  // failure kinds of the value, the first and the second partials
    double* ra = c.ra.data();
    for (int32_t k = 0; k < cs.nr; ++k) ra[k] = o.x(k);
    for (int32_t j = 0; j < cs.n - cs.nr && !kv; ++j) {
        const double sx = o.x(cs.nr + j);
        if (sx >= 0 && sx < double(c.strings->size()) && sx == std::floor(sx))
            c.sa[size_t(j)] = (*c.strings)[size_t(sx)].c_str();
        else
            kv = not_a_string(msg, j, sx);
    }
    double* derivs = c.derivs.data() + cs.d_b;
    double* hes = c.hes.data() + cs.h_b;
    const int32_t nh = cs.nr * (cs.nr + 1) / 2;
    if (!kv) {
        if (with_h) std::fill(hes, hes + nh, 0.0);
        // The fields a call may change; the others keep their values from bind_calls.
        arglist& al = c.al;
        al.n = cs.n;
        al.nr = cs.nr;
        al.at = c.at.data() + cs.at_b;
        al.derivs = with_d ? derivs : nullptr;
        al.hes = with_h ? hes : nullptr;
        al.dig = with_d ? c.dig.data() + cs.dig_b : nullptr;
        al.funcinfo = cs.funcinfo;
        al.Errmsg = nullptr;
        const double v = cs.f(&al);
        if (al.Errmsg) {
            // Read before the call's temporary memory (where it may live) goes.
            const int k = errmsg_kind(msg, al.Errmsg);
            (k == fail_value ? kv : k == fail_first ? k1 : k2) = k;
        }
        if (!c.tmi.blocks.empty()) c.tmi.release();
        if (!kv && !std::isfinite(v)) kv = not_finite(msg, fail_value, v);
        if (!kv) cs.value = v;
        if (with_d && !kv && !k1)
            if (const int32_t k = first_not_finite(derivs, cs.nr); k >= 0) k1 = not_finite(msg, fail_first, derivs[k]);
        if (with_h && !kv && !k1 && !k2)
            if (const int32_t k = first_not_finite(hes, nh); k >= 0) k2 = not_finite(msg, fail_second, hes[k]);
    }
    if (st[0] != ep || kv) {
        cs.fail[0] = kv;
        st[0] = ep;
    }
    if (with_d) {
        cs.fail[1] = kv ? kv : k1;
        st[1] = ep;
    }
    if (with_h) {
        cs.fail[2] = kv ? kv : k1 ? k1 : k2;
        st[2] = ep;
    }
}

// Makes what `level` needs at the current point (0 the value, 1 the first
// partials, 2 the second ones) unless an earlier call there made it: 0 or
// the failure kind.
int refresh(CallTable& c, int32_t site, Args o, int level) {
    const CallSite& cs = c.sites[size_t(site)];
    PointState& pt = *c.pt;
    uint32_t* st = pt.call_stamp.data() + 3 * size_t(site);
    if (st[level] != pt.epoch) call(c, site, o, level >= 1 || cs.want_d, level == 2, st, pt.epoch);
    for (int l = 0; l <= level; ++l)
        if (cs.fail[l]) return cs.fail[l];
    return 0;
}

}  // namespace

bool bind_calls(EvalState& s, const ASL* asl) {
    Tape& t = s.tape;
    if (t.calls.empty()) return true;
    const Model& m = *t.m;
    FuncLibs* libs = asl->engine->funcs.get();
    if (!libs) return false;
    s.calls.reset(new CallTable());
    CallTable& c = *s.calls;
    c.strings = &m.strings;
    c.libs = libs;
    c.pt = &s.point;
    c.sites.resize(t.calls.size());
    size_t max_nr = 0, max_ns = 0;
    for (size_t i = 0; i < t.op.size(); ++i) {
        if (t.op[i] != op::call) continue;
        const int32_t site = t.aux[i];
        const Node& nd = m.nodes[size_t(t.calls[size_t(site)])];
        const FuncDecl& fd = m.funcs[size_t(nd.index)];
        if (fd.impl < 0 || size_t(fd.impl) >= libs->funcs.size()) return false;
        const LibFunc& lf = libs->funcs[size_t(fd.impl)];
        CallSite& cs = c.sites[size_t(site)];
        cs.f = lf.f;
        cs.funcinfo = lf.funcinfo;
        cs.fn = fd.impl;
        cs.n = nd.nargs;
        cs.at_b = int32_t(c.at.size());
        int32_t nr = 0, ns = 0;
        for (int32_t k = 0; k < nd.nargs; ++k)
            c.at.push_back(string_valued(m.nodes[size_t(m.kids[size_t(nd.first + k)])].op) ? -(++ns) : nr++);
        cs.nr = nr;
        const int32_t* a = t.args.data() + t.a0[i];
        bool var_arg = false;
        cs.dig_b = int32_t(c.dig.size());
        for (int32_t k = 0; k < nr; ++k) {
            c.dig.push_back(t.is_const(a[k]) ? 1 : 0);
            var_arg |= !t.is_const(a[k]);
        }
        cs.var_arg = var_arg;
        cs.want_d = t.active[i] && var_arg;
        cs.d_b = int32_t(c.derivs.size());
        c.derivs.resize(c.derivs.size() + size_t(nr), 0.0);
        cs.h_b = int32_t(c.hes.size());
        c.hes.resize(c.hes.size() + size_t(nr) * size_t(nr + 1) / 2, 0.0);
        max_nr = std::max(max_nr, size_t(nr));
        max_ns = std::max(max_ns, size_t(ns));
    }
    c.ra.assign(max_nr + 1, 0.0);
    c.sa.assign(max_ns + 1, nullptr);
    c.al = arglist{};
    c.al.ra = c.ra.data();
    c.al.sa = c.sa.data();
    c.al.AE = &libs->ae;
    c.al.TMI = &c.tmi;
    c.msg.assign(3 * c.sites.size(), std::string());
    s.point.call_stamp.assign(3 * c.sites.size(), 0);
    s.point.env.calls = &c;
    return true;
}

bool call_value(CallTable* c, int32_t site, const double* v, const int32_t* a, double& r) {
    if (refresh(*c, site, Args{v, a}, 0)) return false;
    r = c->sites[size_t(site)].value;
    return true;
}

int call_partials(CallTable* c, int32_t site, const double* v, const int32_t* a, double* D, double* H, bool want_h) {
    const CallSite& cs = c->sites[size_t(site)];
    const int32_t n = cs.n;
    if (!cs.var_arg) {  // constant arguments only: nothing to differentiate
        std::fill(D, D + n, 0.0);
        if (want_h) std::fill(H, H + size_t(n) * size_t(n + 1) / 2, 0.0);
        return 0;
    }
    if (const int rc = refresh(*c, site, Args{v, a}, want_h ? 2 : 1)) return rc;
    const double* d = c->derivs.data() + cs.d_b;
    const char* dig = c->dig.data() + cs.dig_b;
    for (int32_t k = 0; k < cs.nr; ++k) D[k] = dig[k] ? 0.0 : d[k];
    for (int32_t k = cs.nr; k < n; ++k) D[k] = 0;  // the strings
    if (want_h) {
        const size_t nh = size_t(cs.nr) * size_t(cs.nr + 1) / 2, all = size_t(n) * size_t(n + 1) / 2;
        std::copy(c->hes.begin() + cs.h_b, c->hes.begin() + cs.h_b + std::ptrdiff_t(nh), H);
        std::fill(H + nh, H + all, 0.0);
    }
    return 0;
}

std::string call_failure_words(const EvalState& s, const ErrInfo& e) {
    const CallTable* c = s.calls.get();
    if (!c || e.aux < 0 || size_t(e.aux) >= c->sites.size()) return "an imported function failed";
    const CallSite& cs = c->sites[size_t(e.aux)];
    const std::string name = "imported function " + c->libs->funcs[size_t(cs.fn)].name;
    const int kind = e.kind >= fail_value && e.kind <= fail_second ? e.kind : fail_value;
    const std::string& m = c->msg[3 * size_t(e.aux) + size_t(kind - 1)];
    return m.empty() ? name + " failed" : name + ": " + m;
}

}  // namespace narvel
