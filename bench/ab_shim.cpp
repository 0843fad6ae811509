// One build's engine behind two C functions, for ab_run (see ab_builds.sh):
// the same source is built once against each build's libnarvel_asl.a.
#include <chrono>
#include <cstring>
#include <vector>

#include "asl.h"

namespace {

struct Model {
    ASL* asl = nullptr;
    std::vector<double> x0, x1, g, c, J, y, H;
    long calls = 0;
};

}  // namespace

// The model at path, ready for operation op (see ab_time); null on failure.
extern "C" void* ab_load(const char* path, int op) {
    Model* m = new Model;
    m->asl = ASL_alloc(ASL_read_pfgh);
    FILE* f = jac0dim(m->asl, path, static_cast<ftnlen>(std::strlen(path)));
    if (!f || pfgh_read(m->asl, f, ASL_findgroups) != 0) return nullptr;
    ASL* a = m->asl;
    m->x0.assign(a->X0, a->X0 + a->n_var);
    m->x1 = m->x0;
    for (double& v : m->x1) v += 1e-3;
    m->g.resize(size_t(a->n_var) + 1);
    m->c.resize(size_t(a->n_con) + 1);
    m->J.resize(size_t(a->nzc) + 1);
    m->y.assign(size_t(a->n_con) + 1, 0.5);
    fint ne = 0;
    objval(a, 0, m->x0.data(), &ne);
    if (op == 4) m->H.resize(size_t(sphsetup(a, -1, 1, a->n_con > 0, 1)) + 1);
    return m;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Parts {
    double read = 0, first = 0, setup = 0;
};

// A fresh read of path with its first evaluation (objval, or conval without
// an objective: where the tape is compiled) and sphsetup (after the first
// evaluations), in seconds.
Parts fresh(const char* path) {
    const auto r0 = Clock::now();
    ASL* a = ASL_alloc(ASL_read_pfgh);
    FILE* f = jac0dim(a, path, static_cast<ftnlen>(std::strlen(path)));
    if (f) pfgh_read(a, f, ASL_findgroups);
    const auto r1 = Clock::now();
    std::vector<double> x(a->X0, a->X0 + a->n_var), c(size_t(a->n_con) + 1);
    fint ne = 0;
    volatile double sink = 0;
    const auto e0 = Clock::now();
    if (a->n_obj)
        sink = objval(a, 0, x.data(), &ne);
    else
        conval(a, x.data(), c.data(), &ne);
    const auto e1 = Clock::now();
    if (a->n_obj && a->n_con) conval(a, x.data(), c.data(), &ne);
    const auto s0 = Clock::now();
    sink = double(sphsetup(a, -1, 1, a->n_con > 0, 1));
    const auto s1 = Clock::now();
    (void)sink;
    ASL_free(&a);
    auto sec = [](Clock::time_point p, Clock::time_point q) { return std::chrono::duration<double>(q - p).count(); };
    return {sec(r0, r1), sec(e0, e1), sec(s0, s1)};
}

// The parts of a fresh read that op times: 7 the first evaluation, 8
// sphsetup, 9 the read, the first evaluation and sphsetup.
double fresh(const char* path, int op) {
    const Parts p = fresh(path);
    return op == 7 ? p.first : op == 8 ? p.setup : p.read + p.first + p.setup;
}

}  // namespace

// The read, the first evaluation and sphsetup of path in seconds, for a
// process that does nothing else (ab_first.cpp): the pages and caches a
// Scilab session's first ampl_init meets.
extern "C" void ab_first(const char* path, double* read, double* first, double* setup) {
    const Parts p = fresh(path);
    *read = p.read;
    *first = p.first;
    *setup = p.setup;
}

// Seconds for n calls of op at two alternating points: 0 objval, 1 objgrd,
// 2 conval, 3 jacval, 4 sphes (after objval and conval at the point, as a
// solver does), 5 reading the file again (jac0dim and pfgh_read); 7-9 parts
// of the set-up of a fresh read (see fresh).
extern "C" double ab_time(void* model, int op, int n) {
    Model& m = *static_cast<Model*>(model);
    ASL* a = m.asl;
    if (op >= 7) {
        double s = 0;
        for (int r = 0; r < n; ++r) s += fresh(a->filename, op);
        return s;
    }
    fint ne = 0;
    double sink = 0, ow = 1;
    const auto t0 = Clock::now();
    for (int r = 0; r < n; ++r) {
        double* x = (m.calls++ & 1) ? m.x1.data() : m.x0.data();
        switch (op) {
        case 0: sink += objval(a, 0, x, &ne); break;
        case 1: objgrd(a, 0, x, m.g.data(), &ne); break;
        case 2: conval(a, x, m.c.data(), &ne); break;
        case 3: jacval(a, x, m.J.data(), &ne); break;
        case 4:
            objval(a, 0, x, &ne);
            if (a->n_con > 0) conval(a, x, m.c.data(), &ne);
            sphes(a, m.H.data(), -1, &ow, a->n_con > 0 ? m.y.data() : nullptr);
            break;
        default: {
            ASL* b = ASL_alloc(ASL_read_pfgh);
            FILE* f = jac0dim(b, a->filename, static_cast<ftnlen>(std::strlen(a->filename)));
            if (f) pfgh_read(b, f, ASL_findgroups);
            ASL_free(&b);
        }
        }
    }
    const auto t1 = Clock::now();
    volatile double keep = sink + m.g[0] + m.c[0] + m.J[0];
    (void)keep;
    return std::chrono::duration<double>(t1 - t0).count();
}
