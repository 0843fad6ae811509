// The registry of live handles; the helpers the gateway functions share.
#include <cstdint>
#include <new>
#include <unordered_map>

#include "sci_ampl.h"

namespace {
// Keys count up from 1 and are never handed out twice; no key is a real
// address, since no object lives in the first page.
std::uintptr_t next_key = 1;
std::unordered_map<std::uintptr_t, ampl_handle*>* live = nullptr;
}  // namespace

const char* const ampl_not_read = "ampl_init(filename) has not been called\n";

void* handle_register(ampl_handle* h) {
    try {
        if (!live) live = new std::unordered_map<std::uintptr_t, ampl_handle*>();
        std::uintptr_t key = next_key;
        live->emplace(key, h);
        ++next_key;
        return reinterpret_cast<void*>(key);
    } catch (...) {
        return nullptr;
    }
}

void handle_unregister(void* key) {
    if (!live) return;
    live->erase(reinterpret_cast<std::uintptr_t>(key));
    // Nothing stays behind once every problem is released (keys still count on).
    if (live->empty()) {
        delete live;
        live = nullptr;
    }
}

ampl_handle* handle_lookup(void* key) {
    if (!live) return nullptr;
    auto it = live->find(reinterpret_cast<std::uintptr_t>(key));
    return it == live->end() ? nullptr : it->second;
}

ampl_handle* handle_argument() {
    int m = 0, n = 0;
    void* key = nullptr;
    if (!getrhsvar_(1, "p", &m, &n, &key)) return nullptr;
    return handle_checked(key);
}

ampl_handle* handle_checked(void* key) {
    ampl_handle* h = handle_lookup(key);
    if (!h)
        Scierror(999,
                 "%s: Wrong value for input argument #1: not a live handle from ampl_init "
                 "(released by ampl_free, or never made by ampl_init).\n",
                 narvel_host_fname());
    return h;
}

void give_back(SciSparse& s) {
    if (s.mnel) SCI_AMPL_FREE(s.mnel);
    if (s.icol) SCI_AMPL_FREE(s.icol);
    if (s.R) SCI_AMPL_FREE(s.R);
    s.mnel = nullptr;
    s.icol = nullptr;
    s.R = nullptr;
}

bool take_sparse(SciSparse& s, int m, int n, int nel) {
    s.m = m;
    s.n = n;
    s.nel = nel;
    s.mnel = static_cast<int*>(SCI_AMPL_ALLOC(static_cast<size_t>(m) * sizeof(int)));
    s.icol = static_cast<int*>(SCI_AMPL_ALLOC(static_cast<size_t>(nel) * sizeof(int)));
    s.R = static_cast<real*>(SCI_AMPL_ALLOC(static_cast<size_t>(nel) * sizeof(real)));
    return s.mnel && s.icol && s.R;
}

ampl_handle* problem_frame(const char* usage) {
    if (Lhs != 1 || Rhs != 1) {
        sciprint("%s", usage);
        return nullptr;
    }
    ampl_handle* h = handle_argument();
    if (!h) return nullptr;
    if (!h->asl->filename) {
        sciprint("%s", ampl_not_read);
        return nullptr;
    }
    return h;
}
