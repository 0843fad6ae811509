// The evaluation trap. evaluate(call, asl, body) runs body(t) with the
// problem's err_jmp1 set to the trap's jump buffer and nerror at -1, so that
// an evaluation failure anywhere in body comes back here, by the engine's
// long jump, as the Scilab error
//   NAME: trouble evaluating L: <the engine's diagnostic>
// with code host::kEvalFailure; L is the label of the operation that failed
// ("f", "c", "g", "J" or "W"). The problem stays usable.
//
// The jump leaves body's frame: body keeps nothing with a destructor (plain
// pointers and numbers only) and calls the engine only through the Trap.
#ifndef NARVEL_TRAP_H
#define NARVEL_TRAP_H

#include <type_traits>

#include "asl.h"
#include "host.h"
#include "sci_ampl.h"

// The engine's operations on one problem, with its objective in use; ow
// (null: weight 1) weighs the objectives in the Hessian operations.
class Trap {
public:
    explicit Trap(const ampl_handle* h) : asl_(h->asl), nobj_(h->nobj) {}

    real objval(const real* x);
    void conval(const real* x, real* c);
    void objgrd(const real* x, real* g);
    void jacval(const real* x, real* J);
    void fullhes(real* H, fint LH, const real* y);
    fint sphsetup(bool with_y);
    void sphes(real* H, const real* ow, const real* y);
    void hvcomp(real* hv, const real* p, const real* ow, const real* y);
    void jacvec(const real* x, const real* d, real* jd);
    void jactvec(const real* x, const real* w, real* jtw);

private:
    friend bool run_trapped(host::Call&, Trap&, void (*)(Trap&, void*), void*);
    ASL* asl_;
    int nobj_;
    fint nerror_ = -1;
    const char* volatile label_ = "";
    Jmp_buf jb_;
};

bool run_trapped(host::Call& call, Trap& t, void (*body)(Trap&, void*), void* ctx);

// True when body ran to its end; false after raising the failure.
template <class F>
bool evaluate(host::Call& call, const ampl_handle* h, F&& body) {
    using Body = std::remove_reference_t<F>;
    static_assert(std::is_trivially_destructible_v<Body>, "a trapped body must not own anything");
    Trap t(h);
    return run_trapped(
        call, t, [](Trap& trap, void* f) { (*static_cast<Body*>(f))(trap); }, &body);
}

#endif
