// The evaluation trap (trap.h).
#include "trap.h"

#include <cstring>

// Turns an evaluation failure inside the engine, which arrives as a long jump, into a Scilab
// error. run_trapped arms err_jmp1 and runs the body; each Trap method records its label before it
// forwards to the engine, so the label in place at the jump names the operation that failed.
// err_jmp1 is cleared after a normal end and after a jump alike, because jumping into jb_ once
// this frame has returned would be undefined.
bool run_trapped(host::Call& call, Trap& t, void (*body)(Trap&, void*), void* ctx) {
    t.asl_->err_jmp1 = &t.jb_;
    if (setjmp(t.jb_.jb)) {
        t.asl_->err_jmp1 = nullptr;
        const char* why = eval_errmsg(t.asl_);
        // Drops the engine's eight-character prefix, since the message already opens with the name
        // of the Scilab function.
        if (std::strncmp(why, "narvel: ", 8) == 0) why += 8;
        return call.fail(host::kEvalFailure, "%s: trouble evaluating %s: %s", call.name(), t.label_, why);
    }
    body(t, ctx);
    t.asl_->err_jmp1 = nullptr;
    return true;
}

real Trap::objval(const real* x) {
    label_ = "f";
    return ::objval(asl_, nobj_, const_cast<real*>(x), &nerror_);
}

void Trap::conval(const real* x, real* c) {
    label_ = "c";
    ::conval(asl_, const_cast<real*>(x), c, &nerror_);
}

void Trap::objgrd(const real* x, real* g) {
    label_ = "g";
    ::objgrd(asl_, nobj_, const_cast<real*>(x), g, &nerror_);
}

void Trap::jacval(const real* x, real* J) {
    label_ = "J";
    ::jacval(asl_, const_cast<real*>(x), J, &nerror_);
}

void Trap::fullhes(real* H, fint LH, const real* y) {
    label_ = "W";
    ::fullhes(asl_, H, LH, nobj_, nullptr, const_cast<real*>(y));
}

fint Trap::sphsetup(bool with_y) {
    label_ = "W";
    return ::sphsetup(asl_, nobj_, 0, with_y ? 1 : 0, 0);
}

void Trap::sphes(real* H, const real* ow, const real* y) {
    label_ = "W";
    ::sphes(asl_, H, nobj_, const_cast<real*>(ow), const_cast<real*>(y));
}

void Trap::hvcomp(real* hv, const real* p, const real* ow, const real* y) {
    label_ = "W";
    ::hvcomp(asl_, hv, const_cast<real*>(p), nobj_, const_cast<real*>(ow), const_cast<real*>(y));
}

void Trap::jacvec(const real* x, const real* d, real* jd) {
    label_ = "J";
    ::jacvec(asl_, const_cast<real*>(x), const_cast<real*>(d), jd, &nerror_);
}

void Trap::jactvec(const real* x, const real* w, real* jtw) {
    label_ = "J";
    ::jactvec(asl_, const_cast<real*>(x), const_cast<real*>(w), jtw, &nerror_);
}
