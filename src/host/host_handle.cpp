// The problem handle as a Scilab value of its own type.
//
// Copies of a handle (b = a, arguments, list elements) are the same Scilab
// object or clones sharing one Owner; the problem is released when the last
// of them goes, or at once by release_handle_value (ampl_free), after which
// every copy is dead.
#include <sstream>
#include <string>

#include "bool.hxx"
#include "host_internal.h"
#include "user.hxx"

namespace host {

namespace {

struct Owner {
    void* problem;
    const HandleOps* ops;
    long refs;
};

void release(Owner* o) {
    if (!o->problem) return;
    void* p = o->problem;
    o->problem = nullptr;
    o->ops->release(p);
}

class ProblemValue final : public types::UserType {
public:
    explicit ProblemValue(Owner* o) : owner_(o) { ++owner_->refs; }
    ~ProblemValue() override {
        if (--owner_->refs == 0) {
            release(owner_);
            delete owner_;
        }
    }
    ProblemValue(const ProblemValue&) = delete;
    ProblemValue& operator=(const ProblemValue&) = delete;

    std::wstring getTypeStr() const override { return L"ampl_problem"; }
    std::wstring getShortTypeStr() const override { return L"ampl_problem"; }
    ProblemValue* clone() override { return new ProblemValue(owner_); }
    bool isInvokable() const override { return false; }
    bool hasToString() override { return true; }
    bool toString(std::wostringstream& out) override {
        if (!owner_->problem) {
            out << L"ampl problem (released by ampl_free)\n";
            return true;
        }
        char buf[1024] = "";
        owner_->ops->describe(owner_->problem, buf, sizeof buf);
        out << wide(buf) << L"\n";  // the file's name in UTF-8, as Scilab gave it
        return true;
    }
    bool operator==(const types::InternalType& it) override { return same(&it); }
    // a == b: the same problem.
    types::Bool* equal(types::UserType*& other) override { return new types::Bool(same(other)); }

    Owner* owner() const { return owner_; }

private:
    bool same(const types::InternalType* it) const {
        const ProblemValue* o = dynamic_cast<const ProblemValue*>(it);
        return o && o->owner_ == owner_;
    }

    Owner* owner_;
};

}  // namespace

types::InternalType* new_handle_value(void* problem, const HandleOps* ops) {
    Owner* o = new Owner{problem, ops, 0};
    try {
        return new ProblemValue(o);
    } catch (...) {
        delete o;
        throw;
    }
}

void* handle_problem(types::InternalType* arg, bool* is_handle) {
    const ProblemValue* h = arg ? dynamic_cast<const ProblemValue*>(arg) : nullptr;
    *is_handle = h != nullptr;
    return h ? h->owner()->problem : nullptr;
}

void release_handle_value(types::InternalType* arg) {
    if (ProblemValue* h = dynamic_cast<ProblemValue*>(arg)) release(h->owner());
}

}  // namespace host
